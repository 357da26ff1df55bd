#include "support/outside_json.h"

#include <cstring>

namespace tolvek {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

} // namespace

bool json_nests_deeper_than(std::string_view text, std::size_t limit)
{
    // String contents are skipped with memchr, so a large Base64 member costs little.
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (c == '"') {
            std::size_t const opening = i;
            for (;;) {
                auto const* quote = static_cast<char const*>(std::memchr(text.data() + i + 1, '"', text.size() - i - 1));
                if (!quote)
                    return false; // an unterminated string: not JSON
                i = static_cast<std::size_t>(quote - text.data());
                std::size_t backslashes = 0;
                while (i - backslashes - 1 > opening && text[i - backslashes - 1] == '\\')
                    ++backslashes;
                if (backslashes % 2 == 0)
                    break; // this quote closes the string
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return false;
}

std::optional<nlohmann::json> parse_outside_json(std::string_view text, OutsideJsonLimits const& limits,
    nlohmann::json::parser_callback_t callback)
{
    if (text.size() > limits.max_bytes || text.starts_with(BYTE_ORDER_MARK))
        return std::nullopt;
    if (limits.max_nesting != std::numeric_limits<std::size_t>::max() && json_nests_deeper_than(text, limits.max_nesting))
        return std::nullopt;
    auto parsed = nlohmann::json::parse(text, std::move(callback), /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

} // namespace tolvek
