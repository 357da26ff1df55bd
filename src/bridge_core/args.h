// Argument readers shared by the bridge operations. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_outline.h"

namespace tolvek {

// How an operation reads one member of its args object, and so the form in which it is built: a
// member in any other form reads as missing, and is not built at all.
enum class ArgKind {
    text,       // a JSON string
    text_list,  // a JSON array, of which only the string elements are read
    boolean,    // true or false
    integer,    // a JSON number
    any,        // any JSON value, built whole
    base64,     // a JSON string of Base64; one too long to be a file Tolvek writes is summed up
                // (see base64_arg) instead of being built
};

// Values of request text longer than this are built one at a time in the whole process, so that
// several requests never hold large values half-built at once.
inline constexpr std::size_t LARGE_ARG_BYTES = 1048576;

// The args of a request: a JSON value whose members an operation reads by name. Either a value
// already built, or JSON text from outside whose members are built only when an operation reads
// them, each in the form its reader takes (ArgKind), straight from the text and handed over: a
// member nobody reads costs nothing but its share of the text. Operations read only an object:
// anything else has no members. Reading is const and safe from one thread at a time.
class Args {
public:
    // No args (null).
    Args() = default;
    // A value already built (tests and direct callers).
    Args(nlohmann::json value);
    Args(nlohmann::json::initializer_list_t value);
    Args(std::nullptr_t);
    // The value `span` of `text`, as scan_json accepted it.
    Args(std::shared_ptr<std::string const> text, JsonSpan span);

    // Whether the member `name` is there in the form a reader of `kind` takes, without building it.
    bool has(std::string_view name, ArgKind kind) const;

    // The member `name` built in that form, or none when has() is false. The last member of a name
    // counts. Each call builds anew; a value longer than LARGE_ARG_BYTES waits for the other large
    // builds of the process. Out of memory propagates as an internal fault.
    std::optional<nlohmann::json> take(std::string_view name, ArgKind kind) const;

    // The member `name`, of any form, as compact JSON text: what to_compact_json writes for
    // take(name, ArgKind::any), written straight from the request text without building the value.
    // None when the member is missing. Out of memory propagates as an internal fault.
    std::optional<std::string> compact_json(std::string_view name) const;

    // The string elements of the member `name` when it is an array, each trimmed, the empty ones
    // and every other element dropped, order kept; the empty list when it is missing or no array.
    // Read from the text one element at a time, never as a built array. Once the texts kept add
    // up to more than `max_bytes` none more is kept: the error then says how many there are.
    std::expected<std::vector<std::string>, std::size_t> text_list(std::string_view name,
        std::size_t max_bytes = SIZE_MAX) const;

    // The whole value, built (null when there are none).
    nlohmann::json whole() const;

    // Says that the operation has read all it reads: its share of the text (or the value) is let
    // go at once, so that an operation about to wait (for a person, the worker, the app driver, a
    // capture) holds none of it meanwhile. Reading afterwards is an internal fault
    // (std::logic_error). Const, as operations hold their args; the same thread rule holds.
    void let_go() const noexcept;

private:
    void check_held() const;

    std::optional<JsonSpan> member_span(std::string_view name, ArgKind kind) const;

    mutable nlohmann::json m_value;
    mutable std::shared_ptr<std::string const> m_text;
    JsonSpan m_span;
    // The object's members, read once on the first look-up.
    mutable std::optional<JsonMembers> m_members;
    mutable bool m_let_go = false;
};

// The longest Base64 text built for a base64 member: the encoding of the largest file read or
// written (26,214,400 bytes). A longer one decodes to more than that, or is not readable.
inline constexpr std::size_t MAX_BUILT_BASE64_BYTES = 34952536;

// A base64 member too long to build: whether its text is strict standard Base64, and if so the
// number of bytes it decodes to. Stands in the args object as a binary value, which no JSON text
// can make.
struct LongBase64 {
    bool readable = false;
    std::uint64_t decoded_bytes = 0;
};
nlohmann::json long_base64_value(LongBase64 summary);

// The member `name` of `args` read as Base64 text: the text itself, or the summary of one too long
// to build; "missing <name>" as for required_str_arg.
struct Base64Arg {
    std::string text;                    // meant unless `long_text` is set
    std::optional<LongBase64> long_text;
};
std::expected<Base64Arg, std::string> base64_arg(Args const& args, std::string_view name);

// The member `name` of `args` when `args` is an object and the member is a JSON string, untrimmed
// (the empty text passes); otherwise the error "missing <name>".
std::expected<std::string, std::string> required_str_arg(Args const& args, std::string_view name);

// The member `name` when it is a JSON string, else none.
std::optional<std::string> optional_str_arg(Args const& args, std::string_view name);

// The member `app`, trimmed of white space at both ends; "app required" when it is missing, not a
// string, or blank.
std::expected<std::string, std::string> app_name_arg(Args const& args);

} // namespace tolvek
