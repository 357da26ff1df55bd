#pragma once

// Compact JSON text of a value, as sent to the page: no white space, object members in byte
// order of their names (nlohmann::json objects are kept sorted), non-ASCII written as UTF-8,
// and every invalid UTF-8 sequence inside a string replaced by U+FFFD. Never throws: should
// even memory run out, the text is "null". Thread-safe.

#include <nlohmann/json.hpp>
#include <string>

namespace tolvek {

std::string to_compact_json(nlohmann::json const& value) noexcept;

} // namespace tolvek
