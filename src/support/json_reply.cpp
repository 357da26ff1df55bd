#include "support/json_reply.h"

#include "support/json_outline.h"
#include "support/plain_runs.h"
#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

namespace tolvek {

namespace {

// Replies can carry tens of megabytes of Base64; nlohmann's dump() walks such a string one byte at a
// time through its UTF-8 checker, which costs more than reading and encoding the file. This writer
// copies runs of plain ASCII eight bytes at a time and only looks closer at what needs escaping or
// checking. Its output is the same as dump() with error_handler_t::replace.

// True when all eight bytes are printable ASCII other than '"' and '\\'.
bool plain_word(std::uint64_t w)
{
    using namespace plain_runs;
    return !(w & k_highs) && !has_control(w) && !has_byte(w, '"') && !has_byte(w, '\\');
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The text of a string between its quotes.
void write_string_content(std::string& out, std::string_view s)
{
    std::size_t i = 0;
    std::size_t const n = s.size();
    while (i < n) {
        std::size_t const run = plain_runs::run_end(s, i, plain_word, plain_byte);
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n)
            break;
        auto const c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A UTF-8 sequence is made of bytes >= 0x80 only, so the non-ASCII run can be checked
            // (and repaired) on its own.
            std::size_t end = i;
            while (end < n && static_cast<unsigned char>(s[end]) >= 0x80)
                ++end;
            auto const chunk = s.substr(i, end - i);
            if (is_valid_utf8(chunk))
                out.append(chunk);
            else
                out.append(to_valid_utf8(chunk));
            i = end;
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
        }
        ++i;
    }
}

void write_string(std::string& out, std::string_view s)
{
    out.push_back('"');
    write_string_content(out, s);
    out.push_back('"');
}

void write_value(std::string& out, nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: out.append("null"); return;
    case nlohmann::json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case nlohmann::json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::string: write_string(out, value.get_ref<std::string const&>()); return;
    case nlohmann::json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (auto const& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            write_value(out, element);
        }
        out.push_back(']');
        return;
    }
    case nlohmann::json::value_t::object: {
        out.push_back('{');
        bool first = true;
        // nlohmann::json objects are std::map: iteration is in byte order of the names.
        for (auto const& [name, member] : value.get_ref<nlohmann::json::object_t const&>()) {
            if (!first)
                out.push_back(',');
            first = false;
            write_string(out, name);
            out.push_back(':');
            write_value(out, member);
        }
        out.push_back('}');
        return;
    }
    default:
        // Floating-point numbers (and anything else) in nlohmann's own form.
        out.append(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
}

// Close to the output's size (exact for plain strings), so a large reply is written without regrowth.
std::size_t estimated_size(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get_ref<std::string const&>().size() + 2;
    case nlohmann::json::value_t::array: {
        std::size_t total = 2;
        for (auto const& element : value)
            total += estimated_size(element) + 1;
        return total;
    }
    case nlohmann::json::value_t::object: {
        std::size_t total = 2;
        for (auto const& [name, member] : value.get_ref<nlohmann::json::object_t const&>())
            total += name.size() + 4 + estimated_size(member);
        return total;
    }
    default: return 24;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as the library writes the value it reads from the number's text.
void write_number(std::string& out, std::string_view number)
{
    // Up to 18 digits and nothing else: an integer the library keeps digit for digit, but for the
    // sign of zero.
    std::string_view const digits = number.starts_with('-') ? number.substr(1) : number;
    if (digits.size() <= 18 && std::all_of(digits.begin(), digits.end(), is_digit)) {
        out.append(digits == "0" ? digits : number);
        return;
    }
    write_value(out, nlohmann::json::parse(number));
}

// Whether an array or object span holds nothing but white space: a common value written at once.
bool is_empty_container(std::string_view text, JsonSpan span)
{
    return text.find_first_not_of(" \t\n\r", span.begin + 1) == span.end - 1;
}

// The value `span` of accepted text as write_value writes it once built.
void write_text_value(std::string& out, std::string_view text, JsonSpan span)
{
    switch (span.kind) {
    case JsonKind::string:
        out.push_back('"');
        for_each_json_string_piece(text, span, [&](std::string_view piece) {
            // A piece is whole UTF-8: a run ends before a backslash, an escape stands for one character.
            write_string_content(out, piece);
            return true;
        });
        out.push_back('"');
        return;
    case JsonKind::number:
        write_number(out, span.in(text));
        return;
    case JsonKind::array: {
        if (is_empty_container(text, span)) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        bool first = true;
        for_each_json_element(text, span, [&](JsonSpan element) {
            if (!first)
                out.push_back(',');
            first = false;
            write_text_value(out, text, element);
            return true;
        });
        out.push_back(']');
        return;
    }
    case JsonKind::object: {
        if (is_empty_container(text, span)) {
            out.append("{}");
            return;
        }
        out.push_back('{');
        bool first = true;
        JsonMembers(text, span).for_each_kept([&](std::string_view raw_key, JsonSpan value) {
            if (!first)
                out.push_back(',');
            first = false;
            auto const quote = static_cast<std::size_t>(raw_key.data() - text.data()) - 1;
            write_text_value(out, text, JsonSpan { quote, quote + raw_key.size() + 2, JsonKind::string });
            out.push_back(':');
            write_text_value(out, text, value);
        });
        out.push_back('}');
        return;
    }
    case JsonKind::boolean:
    case JsonKind::null:
        out.append(span.in(text));
        return;
    }
}

} // namespace

std::string to_compact_json(nlohmann::json const& value) noexcept
{
    try {
        std::string out;
        append_compact_json(out, value);
        return out;
    } catch (...) {
        return "null";
    }
}

void append_compact_json(std::string& out, nlohmann::json const& value, std::size_t reserve_extra)
{
    std::size_t const before = out.size();
    try {
        out.reserve(before + estimated_size(value) + reserve_extra);
        write_value(out, value);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

void append_json_string(std::string& out, std::string_view text)
{
    std::size_t const before = out.size();
    try {
        out.reserve(before + text.size() + 2);
        write_string(out, text);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

void append_compact_json(std::string& out, std::string_view text, JsonSpan value)
{
    std::size_t const before = out.size();
    try {
        // With white space and members named twice left out, what is written is rarely longer than
        // the text: grown once in the common case.
        out.reserve(before + value.size());
        write_text_value(out, text, value);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

} // namespace tolvek
