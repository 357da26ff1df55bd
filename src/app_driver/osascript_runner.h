// Runs one AppleScript with the system's osascript tool and turns its outcome into the script's
// output or one of the app driver's error texts.
//
// Thread: runs on the calling thread and blocks it until the tool has ended (no time limit).
// Nothing is shared between runs, so any number may run at once.
// Failure: every outcome the page can see is an error text; only a failure while reading the
// tool's pipes is an internal fault, thrown as std::system_error.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr char const OSASCRIPT_PATH[] = "/usr/bin/osascript";

// The longest script the tool can be handed: the system takes no longer single argument (32 pages
// with its closing NUL).
std::size_t max_script_bytes();

class OsascriptRunner {
public:
    // The tool to start. The product always uses OSASCRIPT_PATH; tests hand in a stand-in.
    explicit OsascriptRunner(std::filesystem::path tool = OSASCRIPT_PATH);

    std::filesystem::path const& tool() const { return m_tool; }

    // Starts the tool with the arguments "-e" and the whole script, standard input from the null
    // device. Success (exit status 0): standard output as valid UTF-8, white space trimmed at both
    // ends. Otherwise the error that map_osascript_error gives for its standard error, or
    // "could not run the app driver: <system error>" when the tool cannot be started or waited for,
    // or when the script holds a NUL (it cannot be passed whole; the tool is not started).
    // A script longer than max_script_bytes() is answered as the system answers its start, without
    // trying it: see script_too_long_error.
    std::expected<std::string, std::string> run_osascript(std::string const& script) const;

    // The answer to a script longer than max_script_bytes(): "could not run the app driver: " with
    // why the tool cannot be started at all (it is not there, not executable), else with the
    // system's "argument list too long".
    std::string script_too_long_error() const;

private:
    std::filesystem::path m_tool;
};

// The error text for a failed run from the tool's raw standard error: a known cause (missing
// Accessibility or Automation permission, menu item not found, app not running or not in front),
// else "app_driver_error: " with the first 200 characters of the trimmed text.
std::string map_osascript_error(std::string_view standard_error);

} // namespace tolvek
