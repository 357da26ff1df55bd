/*
 * Implements the three screen-capture operations: listing displays and windows with thumbnail
 * previews, capturing a picked target, and capturing the main display. Each one first calls
 * capture_consent, which checks focus, claims capture_busy through a CaptureGuard, checks
 * screen-recording access and asks the user. capture_consent remembers the time of a "Share" in
 * capture_consent_at. The guard lives until the operation returns, so the busy flag covers the
 * whole capture. The _using forms take the facility and clock as parameters; the plain forms pass
 * the default facility and steady_clock.
 */
#include "local_bridge/capture_ops.h"

#include <fmt/format.h>

#include "bridge_core/args.h"
#include "bridge_core/prompts.h"
#include "support/base64.h"

namespace tolvek {

namespace {

constexpr std::string_view PREVIEW_PREFIX = "data:image/png;base64,";
// Joins app name and title in a window's listed name.
constexpr std::string_view EM_DASH_SEPARATOR = " \xE2\x80\x94 ";

std::string with_detail(std::string_view pattern, std::string const& detail)
{
    // The pattern is not a literal, so fmt::runtime is needed, and a malformed pattern throws
    // fmt::format_error here.
    return fmt::format(fmt::runtime(pattern), detail);
}

std::chrono::steady_clock::time_point system_now()
{
    // steady_clock is CLOCK_MONOTONIC, which stands still while the computer is suspended.
    return std::chrono::steady_clock::now();
}

bool recent_share(SharedBridge& bridge, CaptureClock const& clock)
{
    // The lambda copies the time out, so the lock is held only for that one read.
    auto recorded = bridge.capture_consent_at.with([](auto& at) { return at; });
    // An empty result of with and no remembered Share both mean a prompt is needed.
    if (!recorded || !*recorded)
        return false;
    auto const elapsed = clock() - **recorded;
    // A remembered time ahead of the clock, as a fixed test clock can give, is not reused.
    if (elapsed < std::chrono::steady_clock::duration::zero())
        return false;
    // Flooring to whole seconds means 119.9 s floors to 119 and is reused, while 120.0 s is not.
    return std::chrono::floor<std::chrono::seconds>(elapsed) <= CONSENT_REUSE_LIMIT;
}

// The capped picture as the reply of capture_target and capture_screen.
OpResult picture_reply(RgbaImage picture)
{
    // The reply's width and height come from the capped picture, so they match the encoded PNG.
    RgbaImage capped = cap_picture(std::move(picture));
    auto png = encode_png(capped);
    if (!png)
        return std::unexpected(with_detail(ENCODE_FAILED_PATTERN, png.error()));
    return nlohmann::json {
        { "contentB64", base64_encode(*png) },
        { "width", capped.width },
        { "height", capped.height },
    };
}

OpResult captured_reply(std::expected<RgbaImage, std::string> picture)
{
    if (!picture)
        return std::unexpected(with_detail(CAPTURE_FAILED_PATTERN, picture.error()));
    return picture_reply(std::move(*picture));
}

std::string window_name(CaptureWindow const& window)
{
    // A missing app name gives an empty start; with no title the separator is left out, so a
    // window with neither gives an empty name.
    std::string name = window.app_name.value_or(std::string());
    std::string const title = window.title.value_or(std::string());
    if (!title.empty()) {
        name += EM_DASH_SEPARATOR;
        name += title;
    }
    return name;
}

// The id argument: a JSON integer that is not negative (a number written with a fraction or an
// exponent is parsed as a float and does not qualify); its low 32 bits.
std::optional<std::uint32_t> id_arg(Args const& args)
{
    auto const it = args.take("id", ArgKind::integer);
    if (!it)
        return std::nullopt;
    // Unsigned integers and non-negative signed ones both keep their low 32 bits, so 4294967297
    // becomes 1.
    if (it->is_number_unsigned())
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

std::expected<CaptureGuard, std::string> capture_consent(ShellHandle& shell, SharedBridge& bridge,
    ScreenCapture& facility, std::string_view message, bool reuse, CaptureClock const& clock)
{
    // Focus is checked before capture_busy is claimed, so this refusal leaves the flag untouched.
    if (!main_window_focused(shell))
        return std::unexpected(std::string(CAPTURE_NOT_IN_FRONT_ERROR));
    // exchange claims the flag in one atomic step; a true result means another capture holds it,
    // and no guard may be made here, because it would clear that other capture's flag.
    if (bridge.capture_busy.exchange(true))
        return std::unexpected(std::string(CAPTURE_BUSY_ERROR));
    // From here the guard owns the flag: error returns clear it as the guard is destroyed, and
    // success returns move it out to the caller.
    CaptureGuard guard(bridge);
    if (!facility.preflight_access()) {
        facility.request_access();
        return std::unexpected(std::string(SCREEN_RECORDING_REFUSED_ERROR));
    }
    // A remembered Share skips only the prompt, not the focus, busy and access checks above.
    if (reuse && recent_share(bridge, clock))
        return guard;
    bool const shared = ask_user(shell, message, "Share", "Cancel");
    if (shared) {
        auto const now = clock();
        // Only a fresh Share is recorded, and a reuse does not refresh the time, so the two
        // minutes run from the last prompt answered.
        bridge.capture_consent_at.with([&](auto& at) { return at = now; });
        return guard;
    }
    // A Cancel forgets any earlier Share, so the next capture_target prompts again.
    bridge.capture_consent_at.with([](auto& at) { return at = std::nullopt; });
    return std::unexpected(std::string(CAPTURE_CANCELLED_ERROR));
}

std::optional<std::string> preview_data_url(RgbaImage picture)
{
    RgbaImage const thumbnail = thumbnail_box(picture, PREVIEW_MAX_SIDE);
    picture = {}; // the full picture is not needed past this point
    auto png = encode_png(thumbnail);
    if (!png)
        return std::nullopt;
    std::string url(PREVIEW_PREFIX);
    // Appending to the prefix avoids building a second copy of the Base64 text.
    base64_encode_append(url, reinterpret_cast<unsigned char const*>(png->data()), png->size());
    return url;
}

OpResult list_capture_targets_using(ShellHandle& shell, SharedBridge& bridge, Args const& args,
    ScreenCapture& facility, CaptureClock const& clock)
{
    args.let_go();
    // Without reuse, listing prompts even after a recent Share.
    auto guard = capture_consent(shell, bridge, facility, LIST_TARGETS_PROMPT, false, clock);
    if (!guard)
        return std::unexpected(guard.error());

    auto displays = facility.list_displays();
    if (!displays)
        return std::unexpected(with_detail(LIST_DISPLAYS_FAILED_PATTERN, displays.error()));
    nlohmann::json targets = nlohmann::json::array();
    for (auto const& display : *displays) {
        nlohmann::json preview = nullptr;
        // A display whose capture or encoding fails is still listed, with a null preview.
        if (auto picture = facility.capture_display(display.id)) {
            if (auto url = preview_data_url(std::move(*picture)))
                preview = std::move(*url);
        }
        targets.push_back({
            { "kind", "display" },
            { "id", display.id },
            { "name", fmt::format("Display #{}", display.model_number) },
            { "preview", std::move(preview) },
        });
    }

    // Without a window list the reply holds the displays alone.
    auto windows = facility.list_windows();
    std::size_t listed = 0;
    // The limit counts windows actually listed, not windows inspected; a failed window list skips
    // the loop.
    for (std::size_t i = 0; windows && i < windows->size() && listed < MAX_LISTED_WINDOWS; ++i) {
        CaptureWindow const& window = (*windows)[i];
        if (!window.width || *window.width < MIN_LISTED_WINDOW_WIDTH)
            continue;
        if (!window.height || *window.height < MIN_LISTED_WINDOW_HEIGHT)
            continue;
        // A window is skipped when it is known minimized or when its state is unknown.
        if (!window.minimized || *window.minimized)
            continue;
        if (window.app_name.value_or("").empty() && window.title.value_or("").empty())
            continue;
        // Unlike a display, a window whose capture or preview fails is dropped and does not count
        // toward the limit.
        auto picture = facility.capture_window(window.id);
        if (!picture)
            continue;
        auto url = preview_data_url(std::move(*picture));
        if (!url)
            continue;
        targets.push_back({
            { "kind", "window" },
            { "id", window.id },
            { "name", window_name(window) },
            { "preview", std::move(*url) },
        });
        ++listed;
    }
    return nlohmann::json { { "targets", std::move(targets) } };
}

OpResult capture_target_using(ShellHandle& shell, SharedBridge& bridge, Args const& args,
    ScreenCapture& facility, CaptureClock const& clock)
{
    // Read before the question, answered after it.
    auto kind = required_str_arg(args, "kind");
    auto id = id_arg(args);
    args.let_go();

    // With reuse, a Share given within the limit, for example when the targets were listed, skips
    // the prompt.
    auto guard = capture_consent(shell, bridge, facility, CAPTURE_TARGET_PROMPT, true, clock);
    if (!guard)
        return std::unexpected(guard.error());

    // Argument errors come out only after consent, so a malformed request still goes through the
    // checks, the busy flag and any prompt.
    if (!kind)
        return std::unexpected(kind.error());
    if (!id)
        return std::unexpected(std::string("id required"));

    if (*kind == "window") {
        auto windows = facility.list_windows();
        if (!windows)
            return std::unexpected(with_detail(LIST_WINDOWS_FAILED_PATTERN, windows.error()));
        // The id is looked up in a fresh list, so a window closed since it was listed reports that
        // it is gone instead of a capture failure.
        for (auto const& window : *windows) {
            if (window.id == *id)
                return captured_reply(facility.capture_window(window.id));
        }
        return std::unexpected(std::string("that window is gone"));
    }
    if (*kind == "display") {
        auto displays = facility.list_displays();
        if (!displays)
            return std::unexpected(with_detail(LIST_DISPLAYS_FAILED_PATTERN, displays.error()));
        for (auto const& display : *displays) {
            if (display.id == *id)
                return captured_reply(facility.capture_display(display.id));
        }
        return std::unexpected(std::string("that display is gone"));
    }
    return std::unexpected(fmt::format("unknown capture kind: {}", *kind));
}

OpResult capture_screen_using(ShellHandle& shell, SharedBridge& bridge, Args const& args,
    ScreenCapture& facility, CaptureClock const& clock)
{
    args.let_go();
    auto guard = capture_consent(shell, bridge, facility, CAPTURE_SCREEN_PROMPT, false, clock);
    if (!guard)
        return std::unexpected(guard.error());

    auto displays = facility.list_displays();
    if (!displays)
        return std::unexpected(with_detail(LIST_DISPLAYS_FAILED_PATTERN, displays.error()));
    if (displays->empty())
        return std::unexpected(std::string("no display to capture"));
    // The first display is used when none is marked main.
    CaptureDisplay const* chosen = &displays->front();
    for (auto const& display : *displays) {
        if (display.is_main) {
            chosen = &display;
            break;
        }
    }
    return captured_reply(facility.capture_display(chosen->id));
}

OpResult list_capture_targets(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    // system_now serves as the clock here, so a remembered Share is timed on the monotonic clock.
    return list_capture_targets_using(*shell, bridge, args, default_screen_capture(), system_now);
}

OpResult capture_target(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    return capture_target_using(*shell, bridge, args, default_screen_capture(), system_now);
}

OpResult capture_screen(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    return capture_screen_using(*shell, bridge, args, default_screen_capture(), system_now);
}

} // namespace tolvek
