#include "local_bridge/request.h"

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

nlohmann::json const* member(nlohmann::json const& object, std::string_view name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

std::expected<Request, std::string> read_request(nlohmann::json const& payload)
{
    nlohmann::json const* id = nullptr;
    nlohmann::json const* op = nullptr;
    nlohmann::json const* args = nullptr;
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
    return Request { std::move(*id_text), std::move(*op_text), args ? *args : nlohmann::json() };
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
