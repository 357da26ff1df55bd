// Turns any text into an AppleScript string literal. Pure, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvek {

// The value between double quotes, with a double quote, a backslash, a line feed and a carriage
// return written as \" \\ \n \r; every other byte (tabs, control characters, non-ASCII text) is
// copied unchanged. Never fails.
std::string applescript_quote(std::string_view value);

// The same literal appended to `out`, for scripts built in one buffer.
void append_applescript_quoted(std::string& out, std::string_view value);

} // namespace tolvek
