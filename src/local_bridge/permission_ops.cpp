/*
 * Builds the questions the user is asked about permissions and keeps the apps grant: reporting it,
 * asking for it and taking it back. A question about the browser names the first browser in a
 * fixed list whose executable exists as a regular file. A subject sent by the page is cleaned
 * before it goes into a question text. Asking needs the main window in focus, and only an allowed
 * local_apps answer is recorded, through allow_apps.
 */
#include "local_bridge/permission_ops.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "bridge_core/args.h"
#include "bridge_core/prompts.h"
#include "support/text.h"

namespace tolvek {

namespace {

constexpr std::string_view LOCAL_APPS = "local_apps";
constexpr std::string_view LOCAL_BROWSER = "local_browser";
constexpr std::string_view FALLBACK_BROWSER = "Chromium";
// Counted in decoded characters and applied before filtering, so a kept subject can end up shorter
// than this.
constexpr std::size_t SUBJECT_MAX_CHARACTERS = 80;
constexpr std::string_view PLATFORM = "macos";

// The macOS bundle paths come first so the order of preference is the same everywhere; the
// Linux locations are where the vendors' packages and the distributions put the executables.
std::vector<BrowserCandidate> make_default_browsers()
{
    return {
        { "Chrome",
            { "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "/opt/google/chrome/chrome",
                "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome" } },
        { "Edge",
            { "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge", "/opt/microsoft/msedge/msedge",
                "/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge" } },
        { "Brave",
            { "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser", "/opt/brave.com/brave/brave",
                "/usr/bin/brave-browser-stable", "/usr/bin/brave-browser" } },
        { "Vivaldi",
            { "/Applications/Vivaldi.app/Contents/MacOS/Vivaldi", "/opt/vivaldi/vivaldi", "/usr/bin/vivaldi-stable",
                "/usr/bin/vivaldi" } },
    };
}

// The error_code overload does not throw, so an unreadable or missing path just counts as absent;
// any one existing executable is enough.
bool is_installed(BrowserCandidate const& browser)
{
    for (auto const& executable : browser.executables) {
        std::error_code error;
        if (std::filesystem::is_regular_file(executable, error))
            return true;
    }
    return false;
}

// The first installed browser in list order wins; with none installed the question still names
// Chromium.
std::string_view installed_browser_name(std::span<BrowserCandidate const> browsers)
{
    for (auto const& browser : browsers) {
        if (is_installed(browser))
            return browser.name;
    }
    return FALLBACK_BROWSER;
}

// A member that is absent or not a string, or args that are not an object, read as "".
std::string optional_trimmed_text(Args const& args, std::string_view name)
{
    auto const text = optional_str_arg(args, name);
    if (!text)
        return {};
    return trim_white_space(*text);
}

// Covers the C0 range, DEL and the C1 range.
bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_kept_in_subject(char32_t c)
{
    switch (c) {
    case U' ':
    case U'\'':
    case U'-':
    case U'.':
    case U'/':
    case U':':
    case U'_':
        return true;
    default:
        return is_alphabetic_or_numeric(c);
    }
}

nlohmann::json allowed_reply(bool allowed)
{
    return nlohmann::json { { "allowed", allowed } };
}

} // namespace

std::span<BrowserCandidate const> default_browsers()
{
    // Built once on the first call; the initialisation of a function-local static is thread-safe
    // in C++.
    static std::vector<BrowserCandidate> const browsers = make_default_browsers();
    return browsers;
}

std::string clean_permission_subject(std::string_view subject)
{
    // The cut comes before filtering, so if the first 80 characters are all symbols that get
    // dropped, the result is empty and the question falls back to "apps" or "pages".
    auto characters = decode_utf8_lossy(subject);
    if (characters.size() > SUBJECT_MAX_CHARACTERS)
        characters.resize(SUBJECT_MAX_CHARACTERS);

    std::u32string kept;
    kept.reserve(characters.size());
    for (char32_t c : characters) {
        // A control character becomes a space, which is kept, so "a\tb" reads "a b" rather than
        // "ab".
        if (is_control(c))
            c = U' ';
        if (is_kept_in_subject(c))
            kept.push_back(c);
    }

    // Drops leading and trailing white space and collapses each run inside to one space; for
    // example, "  open   Mail " becomes "open Mail".
    std::u32string words;
    std::size_t i = 0;
    while (i < kept.size()) {
        while (i < kept.size() && is_white_space(kept[i]))
            ++i;
        std::size_t start = i;
        while (i < kept.size() && !is_white_space(kept[i]))
            ++i;
        if (i > start) {
            if (!words.empty())
                words.push_back(U' ');
            words.append(kept, start, i - start);
        }
    }
    return encode_utf8(words);
}

std::expected<std::string, std::string> permission_prompt_text(std::string_view capability, std::string_view subject,
    std::span<BrowserCandidate const> browsers)
{
    if (capability == LOCAL_APPS) {
        auto cleaned = clean_permission_subject(subject);
        return fmt::format("Tolvek wants to control {} on this computer.", cleaned.empty() ? "apps" : cleaned);
    }
    if (capability == LOCAL_BROWSER) {
        auto cleaned = clean_permission_subject(subject);
        return fmt::format("Tolvek wants to use {} on this computer to open {}.", installed_browser_name(browsers),
            cleaned.empty() ? "pages" : cleaned);
    }
    // Any capability other than the two known ones is an error that names it.
    return std::unexpected(fmt::format("unknown permission: {}", capability));
}

std::expected<std::string, std::string> permission_prompt_text(std::string_view capability, std::string_view subject)
{
    return permission_prompt_text(capability, subject, default_browsers());
}

OpResult apps_status(ShellRef const&, SharedBridge& bridge, Args const&)
{
    return nlohmann::json { { "allowed", apps_allowed(bridge) }, { "platform", PLATFORM } };
}

OpResult apps_allow(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    args.let_go();
    // An existing grant answers at once, without a question and without needing focus.
    if (apps_allowed(bridge))
        return allowed_reply(true);
    if (!main_window_focused(*shell))
        return std::unexpected(std::string("bring Tolvek to the front to allow this"));
    bool allowed = ask_user(*shell, "Tolvek wants to control apps on this computer.", "Allow", "Cancel");
    if (allowed)
        allow_apps(bridge);
    return allowed_reply(allowed);
}

OpResult apps_forget(ShellRef const&, SharedBridge& bridge, Args const&)
{
    bool had_grant = false;
    {
        // When the lock reports failure, nothing is changed, had_grant stays false and the reply
        // is {forgotten: false}.
        auto held = bridge.state.lock();
        if (!held.failed()) {
            had_grant = held->apps_allowed_at_ms.has_value();
            held->apps_allowed_at_ms.reset();
        }
    }
    // A grant taken back must not come back at the next start unnoticed.
    if (had_grant) {
        // Saved only when a grant was actually removed; a failed save is reported as an error even
        // though the grant in memory is already gone.
        if (auto saved = save_bridge_state(bridge); !saved)
            return std::unexpected(not_recorded_error(saved.error()));
    }
    return nlohmann::json { { "forgotten", had_grant } };
}

OpResult permission_prompt(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    auto capability = required_str_arg(args, "capability");
    if (!capability)
        return std::unexpected(capability.error());
    auto subject = optional_trimmed_text(args, "subject");
    // Read like the subject for the page's sake, but they do not shape the question.
    (void)optional_trimmed_text(args, "title");
    (void)optional_trimmed_text(args, "words");
    args.let_go();

    auto reply = [&](bool allowed) {
        return nlohmann::json { { "allowed", allowed }, { "capability", *capability } };
    };

    // Only local_apps can be answered from a stored grant; local_browser is asked every time.
    if (*capability == LOCAL_APPS && apps_allowed(bridge))
        return reply(true);
    if (!main_window_focused(*shell))
        return std::unexpected(std::string("bring Tolvek to the front to answer this"));
    auto question = permission_prompt_text(*capability, subject);
    if (!question)
        return std::unexpected(question.error());
    bool allowed = ask_user(*shell, *question, "Allow", "Don't allow");
    // A local_browser answer is returned to the page but not stored here.
    if (allowed && *capability == LOCAL_APPS)
        allow_apps(bridge);
    return reply(allowed);
}

} // namespace tolvek
