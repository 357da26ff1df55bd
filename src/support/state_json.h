#pragma once

// The persisted bridge record and the byte form of local-bridge.json.
//
// The writer produces the file's exact layout: two-space indentation, members in record order,
// standard string escapes with non-ASCII written as UTF-8, plain decimal numbers, no final line
// feed. The reader is strict: only space, tab, line feed and carriage return are white space;
// nothing but white space may follow the value; integers are unsigned, without fraction or
// exponent, at most 2^128 - 1; a member named twice in the record or in a root is refused,
// whatever its name (keys of "roots" may repeat, the later entry winning); records may also be
// written as arrays of their fields in order. Anything else yields no record. Both are pure
// functions, callable from any thread; the reader never throws.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

// Times in the record are unsigned 128-bit milliseconds since the Unix epoch: a file written by
// someone else may hold any value up to 2^128 - 1 and must survive a load and a save unchanged.
__extension__ typedef unsigned __int128 UInt128;

struct GrantedRoot {
    std::string path;
    std::string label;
    UInt128 connected_at_ms { 0 };

    bool operator==(GrantedRoot const&) const = default;
};

struct BridgeState {
    std::string device_id;
    // Keyed by the folder's path text; std::map<std::string> orders keys byte-wise.
    std::map<std::string, GrantedRoot> roots;
    // Present while the user allows the shell to control apps (0 included).
    std::optional<UInt128> apps_allowed_at_ms;

    bool operator==(BridgeState const&) const = default;
};

// Plain decimal form ("0", "340282366920938463463374607431768211455").
std::string uint128_to_decimal(UInt128 value);

// Appends text as a JSON string (quotes included) with the file's escapes.
void append_state_json_string(std::string& out, std::string_view text);

// The whole file content for a record.
std::string write_state_json(BridgeState const& state);

// The record in a file's text, or none when the text is unreadable (including text that is not
// valid UTF-8).
std::optional<BridgeState> read_state_json(std::string_view text);

} // namespace tolvek
