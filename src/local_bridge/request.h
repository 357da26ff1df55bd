// What the page sends on "tolvek-local-request" and what it gets back on "tolvek-local-response".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "local_bridge/file_ops.h"
#include "support/json_outline.h"

namespace tolvek {

inline constexpr std::string_view LOCAL_REQUEST_EVENT = "tolvek-local-request";
inline constexpr std::string_view LOCAL_RESPONSE_EVENT = "tolvek-local-response";

struct Request {
    std::string id;        // echoed in the reply; any text, the empty one included
    std::string op;        // the operation name, matched exactly
    Args args;             // null when the payload has none; read only when it is an object
};

struct Reply {
    std::string id;
    OpResult result;       // ok: the data; otherwise the error text
};

// The deepest nesting of arrays and objects a Request may have; the payload itself is level 1. A
// payload nested deeper is read only for its request line and its "not understood" reply.
inline constexpr std::size_t MAX_PAYLOAD_NESTING = 128;
// The longest payload text read: far beyond the largest request an operation can carry out (a
// write_file of FILE_SIZE_LIMIT bytes travels as some 35 MB of Base64), so that every request a page
// means is answered, if only with the operation's size error. Longer text is dropped unread.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 512 * 1048576;

// A payload as far as the road reads it before it admits the request. Of the payload only `id` and
// `op` are built; where `args` lies is kept, so that an admitted request can carry it (payload_args)
// for its operation to build the members it reads.
struct PayloadReading {
    std::string log_id;                           // the object's string `id` as the log shows it (log_field), else empty
    std::string log_op;                           // the object's string `op` as the log shows it, else "?"
    std::string reply_id;                         // when an object is not understood: its string `id` whole, else empty
    std::expected<Request, std::string> request;  // its `args` still null; on failure the reader's message
    std::optional<JsonSpan> args;                 // where `args` lies in the payload; none when absent
};

// Reads the payload text checked as JSON from outside (see scan_json): none when it is not JSON or
// longer than MAX_PAYLOAD_BYTES. Builds no value but `id` and `op`, each whole at most once, so it
// costs a scan whatever else the payload holds. A Request is an object with string `id` and `op` (and any `args`; other members
// are ignored; a member named twice counts as its last), or an array [id, op] / [id, op, args],
// nested no deeper than MAX_PAYLOAD_NESTING. Text that is JSON but for lone surrogates, escaped or
// raw (see ScannedJson), is read as far as its request line, is no Request, and so is answered as
// not understood when it has an id to answer; a string holding one is not read as an id or an op.
// Never throws for bad text.
std::optional<PayloadReading> read_payload(std::string_view payload);

// The args of a Request from where `args` lies in an accepted payload: a copy of its text, whose
// members the operation builds as it reads them.
Args payload_args(std::string_view payload, JsonSpan args);

// The reply as it goes on the wire: one compact JSON object, members in byte order of their names
// ({"data"|"error", "id", "ok"}). Never throws for bad text: invalid UTF-8 is replaced.
std::string reply_payload(Reply const& reply);
// The same from its parts, which are not copied.
std::string reply_payload(std::string_view id, OpResult const& result);

} // namespace tolvek
