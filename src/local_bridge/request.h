// What the page sends on "tolvek-local-request" and what it gets back on "tolvek-local-response".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_core/op_result.h"
#include "local_bridge/file_ops.h"

namespace tolvek {

inline constexpr std::string_view LOCAL_REQUEST_EVENT = "tolvek-local-request";
inline constexpr std::string_view LOCAL_RESPONSE_EVENT = "tolvek-local-response";

struct Request {
    std::string id;        // echoed in the reply; any text, the empty one included
    std::string op;        // the operation name, matched exactly
    nlohmann::json args;   // null when the payload has none; read only when it is an object
};

struct Reply {
    std::string id;
    OpResult result;       // ok: the data; otherwise the error text
};

// The deepest nesting of arrays and objects a payload may have; the payload itself is level 1.
inline constexpr std::size_t MAX_PAYLOAD_NESTING = 128;
// The longest payload text: the largest request is a write_file of FILE_SIZE_LIMIT bytes, whose
// content travels as Base64, plus room for its id, op and path.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = (FILE_SIZE_LIMIT + 2) / 3 * 4 + 1048576;
// Payloads longer than this are parsed one at a time.
inline constexpr std::size_t LARGE_PAYLOAD_BYTES = 1048576;

// Parses the payload text as JSON from outside (see parse_outside_json); none when it is not JSON,
// is longer than MAX_PAYLOAD_BYTES (left unparsed, so a flood of long text costs no parsed values)
// or nests arrays and objects deeper than MAX_PAYLOAD_NESTING (copying or writing such a value
// recurses once per level and would exhaust the stack). Never throws for bad text.
std::optional<nlohmann::json> parse_payload(std::string_view text);

// Reads a Request from a parsed payload: an object with string `id` and `op` (and any `args`), or
// an array [id, op] / [id, op, args]. On failure the text says which field was wrong and how.
// `args` is moved out of the payload, which is left valid but unspecified.
std::expected<Request, std::string> read_request(nlohmann::json&& payload);

// The reply as it goes on the wire: one compact JSON object, members in byte order of their names
// ({"data"|"error", "id", "ok"}). Never throws for bad text: invalid UTF-8 is replaced.
std::string reply_payload(Reply const& reply);

} // namespace tolvek
