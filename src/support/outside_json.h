#pragma once

// The one reader of JSON text that comes from outside the program: page events, the update
// manifest. JSON text never starts with a byte order mark, so text that does is not JSON (the JSON
// library would skip the mark and read the rest). A caller may also bound the text's length and
// the nesting of its arrays and objects; text beyond either bound is refused before it is parsed,
// so it costs no more than a scan. Pure; never throws for bad text.

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

struct OutsideJsonLimits {
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    // The deepest nesting of arrays and objects; the value itself is level 1.
    std::size_t max_nesting = std::numeric_limits<std::size_t>::max();
};

// The parsed value, or none when the text is not JSON or breaks a limit. `callback` is
// nlohmann's parser callback, passed on unchanged (null for none).
std::optional<nlohmann::json> parse_outside_json(std::string_view text, OutsideJsonLimits const& limits = {},
    nlohmann::json::parser_callback_t callback = nullptr);

// Whether the text opens more than `limit` arrays and objects at once, counting brackets outside
// strings. Exact for valid JSON, which is all that matters: anything else fails to parse anyway.
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

} // namespace tolvek
