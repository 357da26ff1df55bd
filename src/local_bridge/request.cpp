#include "local_bridge/request.h"

#include <fmt/format.h>

#include "bridge_core/shell_log.h"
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

// A lone surrogate as the reader's message names it: an escape as it was sent, a raw one (three
// bytes ED A0..BF 80..BF) as the escape that stands for it.
std::string surrogate_escape(std::string_view payload, std::size_t at)
{
    if (payload[at] == '\\')
        return std::string(payload.substr(at, 6));
    auto const byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(payload[at + i])); };
    return fmt::format("\\u{:04x}", 0xD000 | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
}

// A string as the log shows it (see log_field), without building more of it than that shows.
std::string logged_string(std::string_view payload, JsonSpan string)
{
    std::string head;
    std::size_t size = 0;
    for_each_json_string_piece(payload, string, [&](std::string_view piece) {
        if (head.size() <= LOG_FIELD_BYTES)
            head.append(piece.substr(0, LOG_FIELD_BYTES + 1 - head.size()));
        size += piece.size();
        return true;
    });
    return log_field(head, size);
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

    PayloadReading reading { {}, "?", {}, std::unexpected(std::string()), std::nullopt };
    bool id_readable = false;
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
        // A string with a lone surrogate stands for no text the page holds: it is not read.
        auto const readable = [&](std::optional<JsonSpan> value) {
            return value && value->kind == JsonKind::string
                && !(scanned->lone_surrogate && json_string_has_lone_surrogate(payload, *value));
        };
        id_readable = readable(id);
        if (id_readable)
            reading.log_id = logged_string(payload, *id);
        if (readable(op))
            reading.log_op = logged_string(payload, *op);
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

    // Not JSON, though whole but for this: answered when its id can be read.
    if (scanned->lone_surrogate) {
        reading.request = std::unexpected(fmt::format("lone surrogate {} at byte {}, not Unicode text",
            surrogate_escape(payload, *scanned->lone_surrogate), *scanned->lone_surrogate));
        reading.args.reset();
        if (id_readable)
            reading.reply_id = json_string_value(payload, *id);
        return reading;
    }
    auto id_text = string_field(payload, id, "id");
    if (!id_text) {
        reading.request = std::unexpected(std::move(id_text.error()));
        return reading;
    }
    auto op_text = string_field(payload, op, "op");
    // The id is built once: for the request, or for the answer to an object not understood.
    bool const object = top->kind == JsonKind::object;
    if (!op_text) {
        reading.request = std::unexpected(std::move(op_text.error()));
        if (object)
            reading.reply_id = std::move(*id_text);
        return reading;
    }
    // Read no further: building, copying or writing such a value recurses once per level.
    if (scanned->nesting > MAX_PAYLOAD_NESTING) {
        reading.request = std::unexpected(fmt::format("nested deeper than {} levels", MAX_PAYLOAD_NESTING));
        reading.args.reset();
        if (object)
            reading.reply_id = std::move(*id_text);
        return reading;
    }
    reading.request = Request { std::move(*id_text), std::move(*op_text), Args() };
    return reading;
}

// The members of the args text are indexed by 32-bit offsets (JsonMembers).
static_assert(MAX_PAYLOAD_BYTES <= UINT32_MAX);

Args payload_args(std::string_view payload, JsonSpan args)
{
    auto text = std::make_shared<std::string const>(args.in(payload));
    return Args(std::move(text), JsonSpan { 0, args.size(), args.kind });
}

std::string reply_payload(Reply const& reply)
{
    return reply_payload(reply.id, reply.result);
}

std::string reply_payload(std::string_view id, OpResult const& result)
{
    // Written by hand, straight into the one buffer that becomes the delivered message, so neither
    // the data (a file's Base64, a PNG) nor the id and the error text (which may echo megabytes the
    // page sent) is copied into a JSON value of its own or moved again; "data" and "error" sort
    // before "id", which sorts before "ok".
    std::string_view const head = result ? "{\"data\":" : "{\"error\":";
    std::string_view const tail = result ? ",\"ok\":true}" : ",\"ok\":false}";
    std::size_t const after = 8 + id.size() + tail.size();
    std::string payload(head);
    try {
        if (result) {
            append_compact_json(payload, *result, after);
        } else {
            payload.reserve(payload.size() + result.error().size() + 2 + after);
            append_json_string(payload, result.error());
        }
    } catch (...) {
        payload.append("null"); // as to_compact_json writes a value it cannot write
    }
    payload.append(",\"id\":");
    try {
        append_json_string(payload, id);
    } catch (...) {
        payload.append("null");
    }
    payload.append(tail);
    return payload;
}

} // namespace tolvek
