/*
 * Adds a picture of a driven app's window to a successful app operation's JSON reply.
 * window_picture_needle reads withFrame and app from the args before the operation runs. The
 * attach functions and with_window_picture then pass that needle, for an object result only, to
 * make_picture. make_picture checks screen-recording access, lists the windows, picks one with
 * choose_window, then captures, caps, PNG-encodes and Base64-encodes it. Failures on that path
 * become a frameError member, not an error of the operation, and a needle that matches no window
 * adds nothing.
 */
#include "local_bridge/app_window_picture.h"

#include <limits>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/image.h"
#include "support/text.h"

namespace tolvek {

namespace {

bool picture_wanted(Args const& args)
{
    // An absent value and a false one both mean that no picture is wanted.
    auto const wanted = args.take("withFrame", ArgKind::boolean);
    return wanted && wanted->get<bool>();
}

std::string app_needle(Args const& args)
{
    auto const app = optional_str_arg(args, "app");
    if (!app)
        return {};
    // The needle is trimmed and lower-cased so it compares with lower-cased names and titles; an
    // app of spaces alone gives an empty needle, which means no picture.
    return unicode_lower(trim_white_space(*app));
}

// Width x height as an unsigned 32-bit product, saturated; 0 when a side is unknown.
std::uint32_t window_area(CaptureWindow const& window)
{
    if (!window.width || !window.height)
        return 0;
    // Widening to 64 bits before multiplying keeps 70000 x 70000 (4.9e9) from wrapping; the result
    // saturates to 4294967295 instead.
    std::uint64_t const area = std::uint64_t { *window.width } * *window.height;
    return area > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(area);
}

bool window_matches(CaptureWindow const& window, std::string const& needle)
{
    auto const holds = [&](std::optional<std::string> const& text) {
        return text && unicode_lower(*text).find(needle) != std::string::npos;
    };
    return holds(window.app_name) || holds(window.title);
}

// The frontmost of the largest matching windows that are known not to be minimized.
std::optional<std::uint32_t> choose_window(std::vector<CaptureWindow> const& windows, std::string const& needle)
{
    std::optional<std::uint32_t> chosen;
    std::uint32_t chosen_area = 0;
    for (auto const& window : windows) {
        // A window whose minimized state is unknown is skipped like a minimized one.
        if (!window.minimized || *window.minimized)
            continue;
        if (!window_matches(window, needle))
            continue;
        std::uint32_t const area = window_area(window);
        // Strictly greater keeps the earlier window on a tie, so list order decides among equal
        // areas; the first match is taken even when its area is 0.
        if (!chosen || area > chosen_area) {
            chosen = window.id;
            chosen_area = area;
        }
    }
    return chosen;
}

// The value to add under `frameB64` or `frameError`, or nothing.
std::optional<std::pair<char const*, std::string>> make_picture(ScreenCapture& capture, std::string const& needle)
{
    if (!capture.preflight_access()) {
        // Access is requested, but this call still reports the refusal in frameError.
        capture.request_access();
        return std::pair { "frameError", std::string(SCREEN_RECORDING_REFUSED_ERROR) };
    }
    auto windows = capture.list_windows();
    if (!windows)
        return std::pair { "frameError", fmt::format(fmt::runtime(LIST_WINDOWS_FAILED_PATTERN), windows.error()) };
    auto const id = choose_window(*windows, needle);
    if (!id)
        return std::nullopt;
    auto picture = capture.capture_window(*id);
    if (!picture)
        return std::pair { "frameError", fmt::format(fmt::runtime(CAPTURE_FAILED_PATTERN), picture.error()) };
    // The size is capped before encoding, and the moved-from picture is not used again.
    auto png = encode_png(cap_picture(std::move(*picture)));
    if (!png)
        return std::pair { "frameError", fmt::format(fmt::runtime(ENCODE_FAILED_PATTERN), png.error()) };
    return std::pair { "frameB64", base64_encode(*png) };
}

} // namespace

std::optional<std::string> window_picture_needle(Args const& args)
{
    if (!picture_wanted(args))
        return std::nullopt;
    auto needle = app_needle(args);
    if (needle.empty())
        return std::nullopt;
    return needle;
}

namespace {

void attach_picture(ScreenCapture& capture, std::string const& needle, nlohmann::json& result)
{
    std::optional<std::pair<char const*, std::string>> member;
    try {
        // Only std::bad_alloc is caught here; other exceptions reach the caller.
        member = make_picture(capture, needle);
    } catch (std::bad_alloc const&) {
        // A window too large to hold in memory must not turn the operation into a failure.
        member = std::pair { "frameError", fmt::format(fmt::runtime(ENCODE_FAILED_PATTERN), "out of memory") };
    }
    if (member)
        result[member->first] = std::move(member->second);
}

} // namespace

void attach_window_picture(ScreenCapture& capture, Args const& args, nlohmann::json& result)
{
    if (!result.is_object())
        return;
    if (auto const needle = window_picture_needle(args))
        attach_picture(capture, *needle, result);
}

void attach_window_picture(Args const& args, nlohmann::json& result)
{
    // Checking picture_wanted first keeps default_screen_capture untouched when no picture is
    // asked for; the other overload then reads the args again.
    if (!result.is_object() || !picture_wanted(args))
        return;
    attach_window_picture(default_screen_capture(), args, result);
}

OpResult with_window_picture(OpResult result, std::optional<std::string> const& needle, ScreenCapture& capture)
{
    // An error or a non-object success passes through unchanged, and no needle means nothing is
    // captured.
    if (result && result->is_object() && needle)
        attach_picture(capture, *needle, *result);
    return result;
}

} // namespace tolvek
