// Result of one page-facing operation: a JSON reply on success, or the
// plain error text the page sees on failure.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvek {

using OpResult = std::expected<nlohmann::json, std::string>;

}  // namespace tolvek
