// What the page sends on "tolvek-local-request" and what it gets back on "tolvek-local-response".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "local_bridge/core/op_result.h"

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

// Reads a Request from a parsed payload: an object with string `id` and `op` (and any `args`), or
// an array [id, op] / [id, op, args]. On failure the text says which field was wrong and how.
std::expected<Request, std::string> read_request(nlohmann::json const& payload);

// The reply as it goes on the wire: one compact JSON object, members in byte order of their names
// ({"data"|"error", "id", "ok"}). Never throws for bad text: invalid UTF-8 is replaced.
std::string reply_payload(Reply const& reply);

} // namespace tolvek
