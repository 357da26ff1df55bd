#include "local_bridge/request.h"

#include <mutex>

#include <fmt/format.h>

#include "support/json_reply.h"
#include "support/outside_json.h"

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

} // namespace

std::optional<nlohmann::json> parse_payload(std::string_view text)
{
    // What no reader looks at is skipped as it is read, so it builds no value: members of a
    // payload object other than id, op and args, and elements of a payload array past the third
    // (such an array is no Request; one null stands for them all, so that it still reads as too long).
    using Event = nlohmann::json::parse_event_t;
    bool top_is_array = false;
    std::size_t elements = 0;
    auto skip_unread = [&](int depth, Event event, nlohmann::json& parsed) {
        if (depth == 0) {
            if (event == Event::array_start)
                top_is_array = true;
            return true;
        }
        if (depth != 1)
            return true;
        if (event == Event::key)
            return parsed == "id" || parsed == "op" || parsed == "args";
        if (top_is_array && (event == Event::value || event == Event::array_start || event == Event::object_start))
            return ++elements <= 3;
        return true;
    };
    OutsideJsonLimits const limits { MAX_PAYLOAD_BYTES, MAX_PAYLOAD_NESTING };
    auto parse = [&] {
        auto parsed = parse_outside_json(text, limits, skip_unread);
        if (parsed && top_is_array && elements > 3)
            parsed->push_back(nullptr);
        return parsed;
    };
    if (text.size() <= LARGE_PAYLOAD_BYTES)
        return parse();
    // What is kept can still take many times its text (an empty array is two bytes of text and
    // some fifty of memory), so the delivery threads build one large value at a time.
    static std::mutex large_parse;
    std::lock_guard lock(large_parse);
    return parse();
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
    // Written by hand, straight into the one buffer that becomes the delivered message, so the
    // data (a file's Base64, a PNG) is neither copied into a second JSON value nor moved again;
    // "data" and "error" sort before "id", which sorts before "ok".
    std::string const id = to_compact_json(nlohmann::json(reply.id));
    std::string_view const head = reply.result ? "{\"data\":" : "{\"error\":";
    std::string_view const tail = reply.result ? ",\"ok\":true}" : ",\"ok\":false}";
    std::size_t const after = 6 + id.size() + tail.size();
    std::string payload(head);
    try {
        if (reply.result)
            append_compact_json(payload, *reply.result, after);
        else
            append_compact_json(payload, nlohmann::json(reply.result.error()), after);
    } catch (...) {
        payload.append("null"); // as to_compact_json writes a value it cannot write
    }
    payload.append(",\"id\":").append(id).append(tail);
    return payload;
}

} // namespace tolvek
