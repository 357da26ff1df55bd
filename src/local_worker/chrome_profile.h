#pragma once

// Which Chrome profile the worker may drive (one word in chrome-profile.mode in the worker data
// folder, read afresh at every use), where that profile lives, and where Google Chrome is
// installed. No function here reports an error: every failure means Off or "none". Callable from
// any thread; nothing is cached.
//
// The places searched for Google Chrome are the macOS ones the product was made for, the usual
// Linux install paths and the per-user and Windows places named by environment variables. The
// environment is read through an EnvLookup so callers and tests can supply their own; tests may
// also replace the fixed places with ScopedChromePlaces.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

enum class ChromeProfileMode { Off, Dedicated, Main };

inline constexpr std::string_view CHROME_PROFILE_MODE_FILE = "chrome-profile.mode";
inline constexpr std::string_view DEDICATED_PROFILE_FOLDER = "chrome-profile";
// Google Chrome's own profile folder on Linux, inside the user's configuration folder.
inline constexpr std::string_view MAIN_PROFILE_FOLDER = "google-chrome";

// "off", "dedicated" or "main".
std::string_view chrome_profile_mode_word(ChromeProfileMode mode);

// The text trimmed of Unicode white space; exactly "dedicated" or "main", anything else is Off.
ChromeProfileMode parse_chrome_profile_mode(std::string_view text);

// The mode recorded in chrome-profile.mode in the folder; Off when it is missing, unreadable, not
// valid UTF-8 or larger than SMALL_FILE_MAX_BYTES (then not read at all).
ChromeProfileMode read_chrome_profile_mode(std::filesystem::path const& worker_data_dir);

// An environment variable's raw bytes, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(char const* name)>;
EnvLookup process_env();

// The profile folder of the recorded mode: none for Off; "chrome-profile" in the worker data
// folder for Dedicated; for Main the folder Google Chrome keeps the user's profile in,
// "google-chrome" in XDG_CONFIG_HOME, or in HOME/.config when XDG_CONFIG_HOME is unset or empty
// (none when neither gives a folder). Neither created nor tested.
std::optional<std::filesystem::path> chrome_profile_dir(
    std::filesystem::path const& worker_data_dir, EnvLookup const& env = process_env());

// The fixed places, tried first and in this order.
std::vector<std::filesystem::path> default_chrome_places();

// The full candidate list in search order: the fixed places, then HOME/Applications/..., then
// PROGRAMFILES, PROGRAMFILES(X86) and LOCALAPPDATA with the Windows path below each (a variable
// counts when set, empty text included).
std::vector<std::filesystem::path> google_chrome_candidates(EnvLookup const& env = process_env());

// The first candidate that is a regular file (following symbolic links), or none.
std::optional<std::filesystem::path> find_google_chrome(EnvLookup const& env = process_env());

// The relay's looser check: whether any of the same places holds a regular file, the variables
// counting only when set to non-empty valid UTF-8 and an unset PROGRAMFILES meaning
// "C:\Program Files".
bool google_chrome_installed(EnvLookup const& env = process_env());

// For tests: replaces the fixed places while it lives.
class ScopedChromePlaces {
public:
    explicit ScopedChromePlaces(std::vector<std::filesystem::path> places);
    ~ScopedChromePlaces();
    ScopedChromePlaces(ScopedChromePlaces const&) = delete;
    ScopedChromePlaces& operator=(ScopedChromePlaces const&) = delete;

private:
    std::optional<std::vector<std::filesystem::path>> m_previous;
};

} // namespace tolvek
