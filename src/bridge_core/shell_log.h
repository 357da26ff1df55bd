#pragma once

// The shell's only log. Each call writes the message and a line feed to standard error, then
// appends "<milliseconds since the Unix epoch> <message>\n" to shell.log in the app data folder
// with a single write, so lines of overlapping calls never mix. A shell.log larger than 1 MiB is
// deleted first. Nothing is kept between calls: the folder is resolved (and made owner-only, see
// make_owner_only_folder) and the file (0600) opened and closed on every call. Callable from any
// thread; every failure is swallowed.

#include "shell/shell_handle.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tolvek {

inline constexpr std::uintmax_t SHELL_LOG_MAX_BYTES = 1'048'576;

void shell_log(ShellHandle& shell, std::string_view message);

// The same with the wall-clock reading supplied (for callers and tests that fix the time).
void shell_log_at(ShellHandle& shell, std::string_view message, std::chrono::system_clock::time_point now);

// Whole milliseconds since the Unix epoch (fraction dropped); 0 for a time before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

} // namespace tolvek
