// Argument readers shared by the bridge operations. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek {

// How an operation reads one member of its args object. A request builds only the members its
// operation reads, and only in the form the reader can use: a member in any other form reads as
// missing to these readers, so it is left out unbuilt.
enum class ArgKind {
    text,       // a JSON string
    text_list,  // a JSON array, of which only the string elements are read
    boolean,    // true or false
    integer,    // a JSON number
    any,        // any JSON value, built whole
    base64,     // a JSON string of Base64; one too long to be a file Tolvek writes is summed up
                // (see base64_arg) instead of being built
};

struct ArgRead {
    std::string_view name;
    ArgKind kind;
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
    std::string const* text = nullptr;   // set unless `long_text` is
    std::optional<LongBase64> long_text;
};
std::expected<Base64Arg, std::string> base64_arg(nlohmann::json const& args, std::string_view name);

// The member `name` of `args` when `args` is an object and the member is a JSON string, untrimmed
// (the empty text passes); otherwise the error "missing <name>".
std::expected<std::string, std::string> required_str_arg(nlohmann::json const& args, std::string_view name);

// The member `app`, trimmed of white space at both ends; "app required" when it is missing, not a
// string, or blank.
std::expected<std::string, std::string> app_name_arg(nlohmann::json const& args);

// The string elements of a JSON array, each trimmed, the empty ones and every non-string element
// dropped, order kept. Anything but an array gives the empty list.
std::vector<std::string> text_list_arg(nlohmann::json const& value);

} // namespace tolvek
