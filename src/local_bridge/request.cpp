#include "local_bridge/request.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "support/base64.h"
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

// How the reader's messages name a value, built only when it is a scalar.
std::string describe(std::string_view payload, JsonSpan value)
{
    switch (value.kind) {
    case JsonKind::string:
        return "string";
    case JsonKind::array:
        return "array";
    case JsonKind::object:
        return "object";
    default:
        return describe(nlohmann::json::parse(value.in(payload), nullptr, /*allow_exceptions=*/false));
    }
}

std::expected<std::string, std::string> string_field(std::string_view payload, std::optional<JsonSpan> value,
    std::string_view field)
{
    if (!value)
        return std::unexpected(fmt::format("missing field `{}`", field));
    if (value->kind != JsonKind::string)
        return std::unexpected(fmt::format("invalid type for field `{}`: {}, expected a string", field, describe(payload, *value)));
    return json_string_value(payload, *value);
}

// Builds one value of the payload; values longer than LARGE_PAYLOAD_BYTES one at a time, so that the
// delivery threads never hold several large ones half-built.
template<typename Build>
nlohmann::json build_value(JsonSpan span, Build const& build)
{
    if (span.size() <= LARGE_PAYLOAD_BYTES)
        return build();
    static std::mutex large_build;
    std::lock_guard lock(large_build);
    return build();
}

nlohmann::json parse_span(std::string_view payload, JsonSpan span)
{
    return build_value(span, [&] {
        auto value = nlohmann::json::parse(span.in(payload), nullptr, /*allow_exceptions=*/false);
        return value.is_discarded() ? nlohmann::json() : value;
    });
}

nlohmann::json build_member(std::string_view payload, JsonSpan value, ArgKind kind)
{
    switch (kind) {
    case ArgKind::text:
        if (value.kind != JsonKind::string)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        return build_value(value, [&] { return nlohmann::json(json_string_value(payload, value)); });
    case ArgKind::base64: {
        if (value.kind != JsonKind::string)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        if (value.size() - 2 > MAX_BUILT_BASE64_BYTES) {
            // Checked as it stands in the payload, never copied. Escapes can make the JSON text of a
            // short Base64 text long; only the Base64 text's own length counts.
            Base64StrictCheck check;
            for_each_json_string_piece(payload, value, [&](std::string_view piece) {
                check.feed(piece);
                return check.still_readable();
            });
            auto const decoded = check.decoded_size();
            if (!decoded || check.text_size() > MAX_BUILT_BASE64_BYTES)
                return long_base64_value(LongBase64 { decoded.has_value(), decoded.value_or(0) });
        }
        return build_value(value, [&] { return nlohmann::json(json_string_value(payload, value)); });
    }
    case ArgKind::text_list: {
        if (value.kind != JsonKind::array)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        return build_value(value, [&] {
            auto list = nlohmann::json::array();
            for_each_json_element(payload, value, [&](JsonSpan element) {
                if (element.kind == JsonKind::string)
                    list.push_back(json_string_value(payload, element));
                return true;
            });
            return list;
        });
    }
    case ArgKind::boolean:
        if (value.kind != JsonKind::boolean)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        return parse_span(payload, value);
    case ArgKind::integer:
        if (value.kind != JsonKind::number)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        return parse_span(payload, value);
    case ArgKind::any:
        return parse_span(payload, value);
    }
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

} // namespace

std::optional<PayloadReading> read_payload(std::string_view payload)
{
    if (payload.size() > MAX_PAYLOAD_BYTES)
        return std::nullopt;
    auto const scanned = scan_json_nesting(payload);
    if (!scanned)
        return std::nullopt;
    auto const top = &scanned->value;

    PayloadReading reading { {}, "?", std::unexpected(std::string()), std::nullopt };
    std::optional<JsonSpan> id;
    std::optional<JsonSpan> op;
    if (top->kind == JsonKind::object) {
        for_each_json_member(payload, *top, [&](std::string_view key, JsonSpan value) {
            if (json_key_equals(key, "id"))
                id = value;
            else if (json_key_equals(key, "op"))
                op = value;
            else if (json_key_equals(key, "args"))
                reading.args = value;
        });
        if (id && id->kind == JsonKind::string)
            reading.log_id = json_string_value(payload, *id);
        if (op && op->kind == JsonKind::string)
            reading.log_op = json_string_value(payload, *op);
    } else if (top->kind == JsonKind::array) {
        std::size_t elements = 0;
        for_each_json_element(payload, *top, [&](JsonSpan element) {
            if (elements == 0)
                id = element;
            else if (elements == 1)
                op = element;
            else if (elements == 2)
                reading.args = element;
            ++elements;
            return true;
        });
        if (elements < 2 || elements > 3) {
            reading.request = std::unexpected(fmt::format("invalid length {}, expected an array of 2 or 3 elements", elements));
            reading.args.reset();
            return reading;
        }
    } else {
        reading.request = std::unexpected(fmt::format("invalid type: {}, expected an object or an array", describe(payload, *top)));
        return reading;
    }

    auto id_text = string_field(payload, id, "id");
    if (!id_text) {
        reading.request = std::unexpected(std::move(id_text.error()));
        return reading;
    }
    auto op_text = string_field(payload, op, "op");
    if (!op_text) {
        reading.request = std::unexpected(std::move(op_text.error()));
        return reading;
    }
    // Read no further: building, copying or writing such a value recurses once per level.
    if (scanned->nesting > MAX_PAYLOAD_NESTING) {
        reading.request = std::unexpected(fmt::format("nested deeper than {} levels", MAX_PAYLOAD_NESTING));
        reading.args.reset();
        return reading;
    }
    reading.request = Request { std::move(*id_text), std::move(*op_text), nlohmann::json() };
    return reading;
}

nlohmann::json build_args(std::string_view payload, JsonSpan args, std::optional<std::span<ArgRead const>> reads)
{
    if (!reads)
        return parse_span(payload, args);
    if (args.kind != JsonKind::object)
        return nlohmann::json();
    // The last member of each name counts, as when the whole object is read.
    std::vector<std::optional<JsonSpan>> found(reads->size());
    for_each_json_member(payload, args, [&](std::string_view key, JsonSpan value) {
        for (std::size_t i = 0; i < reads->size(); ++i) {
            if (json_key_equals(key, (*reads)[i].name)) {
                found[i] = value;
                break;
            }
        }
    });
    auto built = nlohmann::json::object();
    for (std::size_t i = 0; i < reads->size(); ++i) {
        if (!found[i])
            continue;
        auto member = build_member(payload, *found[i], (*reads)[i].kind);
        if (!member.is_discarded())
            built[std::string((*reads)[i].name)] = std::move(member);
    }
    return built;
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
