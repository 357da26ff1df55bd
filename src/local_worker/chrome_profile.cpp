/*
 * Decides which Chrome profile folder the worker uses and whether Google Chrome is present. The
 * mode is one word read afresh from a small file at each call, and chrome_profile_dir maps it to a
 * folder, using an EnvLookup for XDG_CONFIG_HOME and HOME. Executable candidates start from the
 * fixed places, which ScopedChromePlaces can replace under g_places_lock, and then add places
 * built from environment variables. find_google_chrome returns the first candidate stat reports as
 * a regular file, while google_chrome_installed builds its own list with stricter variable rules
 * and a PROGRAMFILES default.
 */
#include "local_worker/chrome_profile.h"

#include "local_worker/read_file.h"
#include "support/text.h"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace tolvek {

namespace {

constexpr std::string_view MAC_APP_BINARY = "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr std::string_view WINDOWS_BINARY = "Google\\Chrome\\Application\\chrome.exe";

// Guards g_places_override; readers copy the list out under the lock, so they never see it
// mid-swap.
std::mutex g_places_lock;
std::optional<std::vector<std::filesystem::path>> g_places_override;

// stat follows links, so a link to the binary counts; a dangling link or a folder does not.
bool is_regular_file_following_links(std::filesystem::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string_view chrome_profile_mode_word(ChromeProfileMode mode)
{
    // Off and any value outside the enum both reach the shared "off" return.
    switch (mode) {
    case ChromeProfileMode::Dedicated:
        return "dedicated";
    case ChromeProfileMode::Main:
        return "main";
    case ChromeProfileMode::Off:
        break;
    }
    return "off";
}

// After trimming, only the exact lower-case words match: " main\n" gives Main, while "Main" or
// "dedicated mode" give Off.
ChromeProfileMode parse_chrome_profile_mode(std::string_view text)
{
    std::string trimmed = trim_white_space(text);
    if (trimmed == "dedicated")
        return ChromeProfileMode::Dedicated;
    if (trimmed == "main")
        return ChromeProfileMode::Main;
    return ChromeProfileMode::Off;
}

ChromeProfileMode read_chrome_profile_mode(std::filesystem::path const& worker_data_dir)
{
    auto content = read_small_file(worker_data_dir / CHROME_PROFILE_MODE_FILE);
    if (!content || !is_valid_utf8(*content))
        return ChromeProfileMode::Off;
    return parse_chrome_profile_mode(*content);
}

EnvLookup process_env()
{
    return [](char const* name) -> std::optional<std::string> {
        // The value is copied into the string at lookup time; getenv's pointer is not kept.
        char const* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::filesystem::path> chrome_profile_dir(std::filesystem::path const& worker_data_dir, EnvLookup const& env)
{
    switch (read_chrome_profile_mode(worker_data_dir)) {
    case ChromeProfileMode::Off:
        return std::nullopt;
    case ChromeProfileMode::Dedicated:
        return worker_data_dir / DEDICATED_PROFILE_FOLDER;
    case ChromeProfileMode::Main:
        // Where Chrome itself looks: its configuration folder is XDG_CONFIG_HOME unless that is
        // unset or empty, then ~/.config.
        if (auto config = env("XDG_CONFIG_HOME"); config && !config->empty())
            return std::filesystem::path(*config) / MAIN_PROFILE_FOLDER;
        // An empty HOME still yields a path: the relative ".config/google-chrome".
        if (auto home = env("HOME"))
            return std::filesystem::path(*home) / ".config" / MAIN_PROFILE_FOLDER;
        return std::nullopt;
    }
    // Reached only for a value outside the enum.
    return std::nullopt;
}

std::vector<std::filesystem::path> default_chrome_places()
{
    std::lock_guard lock(g_places_lock);
    if (g_places_override)
        return *g_places_override;
    return {
        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        "/usr/bin/google-chrome",
        "/opt/google/chrome/chrome",
    };
}

std::vector<std::filesystem::path> google_chrome_candidates(EnvLookup const& env)
{
    std::vector<std::filesystem::path> candidates = default_chrome_places();
    if (auto home = env("HOME"))
        candidates.push_back(std::filesystem::path(*home) / MAC_APP_BINARY);
    // This order is the search order. A set but empty variable yields the bare relative path
    // "Google\Chrome\Application\chrome.exe".
    for (char const* name : { "PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA" }) {
        if (auto value = env(name))
            candidates.push_back(std::filesystem::path(*value) / WINDOWS_BINARY);
    }
    return candidates;
}

std::optional<std::filesystem::path> find_google_chrome(EnvLookup const& env)
{
    for (auto const& candidate : google_chrome_candidates(env)) {
        if (is_regular_file_following_links(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool google_chrome_installed(EnvLookup const& env)
{
    auto usable = [&](char const* name) -> std::optional<std::string> {
        auto value = env(name);
        if (!value || value->empty() || !is_valid_utf8(*value))
            return std::nullopt;
        return value;
    };
    std::vector<std::string> candidates;
    for (auto const& place : default_chrome_places())
        candidates.push_back(place.string());
    // Joined by hand with "/": HOME "/home/u" gives "/home/u/Applications/Google Chrome.app/...".
    if (auto home = usable("HOME"))
        candidates.push_back(*home + "/" + std::string(MAC_APP_BINARY));
    std::string program_files = "C:\\Program Files";
    // A set but empty PROGRAMFILES is kept, giving "\Google\Chrome\Application\chrome.exe";
    // invalid UTF-8 keeps the default.
    if (auto value = env("PROGRAMFILES"); value && is_valid_utf8(*value))
        program_files = *value;
    candidates.push_back(program_files + "\\" + std::string(WINDOWS_BINARY));
    for (char const* name : { "PROGRAMFILES(X86)", "LOCALAPPDATA" }) {
        if (auto value = usable(name))
            candidates.push_back(*value + "\\" + std::string(WINDOWS_BINARY));
    }
    for (auto const& candidate : candidates) {
        if (is_regular_file_following_links(candidate))
            return true;
    }
    return false;
}

// Saving the override already in force lets nested scopes restore in reverse order, down to none.
ScopedChromePlaces::ScopedChromePlaces(std::vector<std::filesystem::path> places)
{
    std::lock_guard lock(g_places_lock);
    m_previous = std::move(g_places_override);
    g_places_override = std::move(places);
}

ScopedChromePlaces::~ScopedChromePlaces()
{
    std::lock_guard lock(g_places_lock);
    g_places_override = std::move(m_previous);
}

} // namespace tolvek
