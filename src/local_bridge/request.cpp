#include "local_bridge/request.h"

#include <cstring>

#include <fmt/format.h>

#include "support/json_reply.h"

namespace tolvek {

namespace {

std::string describe(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean {}", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return fmt::format("number {}", value.dump());
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::array:
        return "array";
    case nlohmann::json::value_t::object:
        return "object";
    default:
        return "value";
    }
}

std::expected<std::string, std::string> string_field(nlohmann::json const* value, std::string_view field)
{
    if (!value)
        return std::unexpected(fmt::format("missing field `{}`", field));
    if (!value->is_string())
        return std::unexpected(fmt::format("invalid type for field `{}`: {}, expected a string", field, describe(*value)));
    return value->get<std::string>();
}

nlohmann::json* member(nlohmann::json& object, std::string_view name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Whether the text opens more than `limit` arrays and objects at once, counting brackets outside
// strings. Exact for valid JSON, which is all that matters: anything else fails to parse anyway.
// String contents are skipped with memchr, so a large Base64 member costs little.
bool nests_deeper_than(std::string_view text, std::size_t limit)
{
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

} // namespace

std::optional<nlohmann::json> parse_payload(std::string_view text)
{
    if (nests_deeper_than(text, MAX_PAYLOAD_NESTING))
        return std::nullopt;
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

std::expected<Request, std::string> read_request(nlohmann::json&& payload)
{
    nlohmann::json* id = nullptr;
    nlohmann::json* op = nullptr;
    nlohmann::json* args = nullptr;
    if (payload.is_object()) {
        id = member(payload, "id");
        op = member(payload, "op");
        args = member(payload, "args");
    } else if (payload.is_array()) {
        if (payload.size() < 2 || payload.size() > 3)
            return std::unexpected(fmt::format("invalid length {}, expected an array of 2 or 3 elements", payload.size()));
        id = &payload[0];
        op = &payload[1];
        if (payload.size() == 3)
            args = &payload[2];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected an object or an array", describe(payload)));
    }

    auto id_text = string_field(id, "id");
    if (!id_text)
        return std::unexpected(id_text.error());
    auto op_text = string_field(op, "op");
    if (!op_text)
        return std::unexpected(op_text.error());
    // Moved, not copied: args can be large (a file's Base64 content).
    return Request { std::move(*id_text), std::move(*op_text), args ? std::move(*args) : nlohmann::json() };
}

std::string reply_payload(Reply const& reply)
{
    // Written by hand so the data, which can be large, is not copied into a second JSON value;
    // "data" and "error" sort before "id", which sorts before "ok".
    std::string const id = to_compact_json(nlohmann::json(reply.id));
    std::string payload = reply.result ? to_compact_json(*reply.result) : to_compact_json(nlohmann::json(reply.result.error()));
    std::string_view const head = reply.result ? "{\"data\":" : "{\"error\":";
    std::string_view const tail = reply.result ? ",\"ok\":true}" : ",\"ok\":false}";
    // Grow the (possibly very large) data text in place rather than copying it into a new string.
    payload.reserve(payload.size() + head.size() + 6 + id.size() + tail.size());
    payload.insert(0, head);
    payload.append(",\"id\":").append(id).append(tail);
    return payload;
}

} // namespace tolvek
