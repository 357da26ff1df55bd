/*
 * Parses JSON text from outside the program without exceptions; a leading byte order mark or any
 * parse error gives an empty result.
 */
#include "support/outside_json.h"

namespace tolvek {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

} // namespace

std::optional<nlohmann::json> parse_outside_json(std::string_view text, nlohmann::json::parser_callback_t callback)
{
    if (text.starts_with(BYTE_ORDER_MARK))
        return std::nullopt;
    auto parsed = nlohmann::json::parse(text, std::move(callback), /*allow_exceptions=*/false);
    // With exceptions off, nlohmann reports bad text as a discarded value.
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

} // namespace tolvek
