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
#include <string>
#include <string_view>

namespace tolvek {

inline constexpr std::uintmax_t SHELL_LOG_MAX_BYTES = 1'048'576;

void shell_log(ShellHandle& shell, std::string_view message);

// A text from outside (an id, an op, an error that echoes one) as a log line shows it: whole when
// it is at most LOG_FIELD_BYTES long, else its first LOG_FIELD_BYTES bytes (cut before a character
// that would be split) followed by "... (<size> bytes)". A line of megabytes would cost the thread
// that writes it, possibly the main loop, far more than whatever the line is about. The second
// form takes the text's first bytes (at least LOG_FIELD_BYTES + 1 of them when it is longer) and
// its full size, for a text never built whole. Pure.
inline constexpr std::size_t LOG_FIELD_BYTES = 200;
std::string log_field(std::string_view text);
std::string log_field(std::string_view head, std::size_t size);

// The same with the wall-clock reading supplied (for callers and tests that fix the time).
void shell_log_at(ShellHandle& shell, std::string_view message, std::chrono::system_clock::time_point now);

// Whole milliseconds since the Unix epoch (fraction dropped); 0 for a time before the epoch.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

} // namespace tolvek
