#pragma once

// Compact JSON text of a value, as sent to the page: no white space, object members in byte
// order of their names (nlohmann::json objects are kept sorted), non-ASCII written as UTF-8,
// and every invalid UTF-8 sequence inside a string replaced by U+FFFD. Never throws: should
// even memory run out, the text is "null". Thread-safe.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/json_outline.h"

namespace tolvek {

std::string to_compact_json(nlohmann::json const& value) noexcept;

// The same text appended to `out`, which is grown once to hold it (plus `reserve_extra` bytes
// for what the caller writes after it), so a large value is written straight into its final
// buffer. Throws only when memory runs out; `out` is then left as it was.
void append_compact_json(std::string& out, nlohmann::json const& value, std::size_t reserve_extra = 0);

// The compact JSON text of the string `text`, as the two above write it, appended to `out` without
// making a JSON value of it first. Throws only when memory runs out; `out` is then left as it was.
void append_json_string(std::string& out, std::string_view text);

// The compact JSON text of the value `value` of text that scan_json accepted, written straight
// from the text without building the value: byte for byte what append_compact_json writes for the
// value the JSON library reads from it (of a key named twice the last counts). Costs, beside what
// it writes, four bytes for each member of the objects being written at the time. Throws only when
// memory runs out; `out` is then left as it was.
void append_compact_json(std::string& out, std::string_view text, JsonSpan value);

} // namespace tolvek
