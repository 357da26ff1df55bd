#pragma once

// The reader of small JSON texts that come from outside the program: the page's badge and deep-link
// events, the update manifest (request payloads, which may be very long, are scanned without being
// built: see json_outline.h). JSON text never starts with a byte order mark, so text that does is
// not JSON (the JSON library would skip the mark and read the rest). Pure; never throws for bad text.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

// The parsed value, or none when the text is not JSON. `callback` is nlohmann's parser callback,
// passed on unchanged (null for none).
std::optional<nlohmann::json> parse_outside_json(std::string_view text, nlohmann::json::parser_callback_t callback = nullptr);

} // namespace tolvek
