// Argument readers shared by the bridge operations. Pure functions, callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek {

// The member `name` of `args` when `args` is an object and the member is a JSON string, untrimmed
// (the empty text passes); otherwise the error "missing <name>".
std::expected<std::string, std::string> required_str_arg(nlohmann::json const& args, std::string_view name);

// The member `app`, trimmed of white space at both ends; "app required" when it is missing, not a
// string, or blank.
std::expected<std::string, std::string> app_name_arg(nlohmann::json const& args);

// The string elements of a JSON array, each trimmed, the empty ones and every non-string element
// dropped, order kept. Anything but an array gives the empty list.
std::vector<std::string> text_list_arg(nlohmann::json const& value);

} // namespace tolvek
