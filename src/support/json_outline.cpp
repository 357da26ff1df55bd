#include "support/json_outline.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "support/text.h"

namespace tolvek {

namespace {

// Byte classes inside a string: plain bytes are copied as they stand.
enum : std::uint8_t { PLAIN, QUOTE, BACKSLASH, CONTROL, MULTIBYTE };

constexpr std::array<std::uint8_t, 256> make_string_classes()
{
    std::array<std::uint8_t, 256> classes {};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20)
            classes[c] = CONTROL;
        else if (c == '"')
            classes[c] = QUOTE;
        else if (c == '\\')
            classes[c] = BACKSLASH;
        else if (c >= 0x80)
            classes[c] = MULTIBYTE;
        else
            classes[c] = PLAIN;
    }
    return classes;
}

constexpr auto STRING_CLASSES = make_string_classes();

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The kind of the value whose first character is `c`, in accepted text.
JsonKind kind_of(char c)
{
    switch (c) {
    case '{':
        return JsonKind::object;
    case '[':
        return JsonKind::array;
    case '"':
        return JsonKind::string;
    case 't':
    case 'f':
        return JsonKind::boolean;
    case 'n':
        return JsonKind::null;
    default:
        return JsonKind::number;
    }
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    long value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int const digit = hex_value(text[at + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Whether the \\u escape at `at` (its backslash), whose four digits are a surrogate, lacks its
// partner: a low half alone, or a high half not followed by the escape of a low one.
bool lone_surrogate_at(std::string_view text, std::size_t at)
{
    long const unit = hex4(text, at + 2);
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return true;
    if (unit < 0xD800 || unit > 0xDBFF)
        return false;
    if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u')
        return true;
    long const low = hex4(text, at + 8);
    return low < 0xDC00 || low > 0xDFFF;
}

// Whether the three bytes at `at` encode a surrogate as UTF-8 would encode a character. Never
// well-formed: the two halves of a pair, written so, are still two lone ones.
bool raw_surrogate_at(unsigned char const* bytes, std::size_t size, std::size_t at)
{
    return at + 3 <= size && bytes[at] == 0xED && bytes[at + 1] >= 0xA0 && bytes[at + 1] <= 0xBF
        && bytes[at + 2] >= 0x80 && bytes[at + 2] <= 0xBF;
}

class Scanner {
public:
    Scanner(std::string_view text, std::size_t max_nesting, bool lone_surrogates_pass = false)
        : m_text(text)
        , m_max_nesting(max_nesting)
        , m_lone_surrogates_pass(lone_surrogates_pass)
    {
    }

    // The most arrays and objects open at once in the text scanned.
    std::size_t deepest() const { return m_deepest; }

    // Where the first lone surrogate escape lies, when they pass.
    std::optional<std::size_t> first_lone_surrogate() const { return m_first_lone_surrogate; }

    std::optional<JsonSpan> scan()
    {
        skip_white_space();
        JsonSpan top;
        top.begin = m_at;
        if (m_at >= m_text.size())
            return std::nullopt;
        top.kind = kind_of(m_text[m_at]);
        std::vector<bool> open; // true: an object
        for (;;) {
            // A value starts here.
            skip_white_space();
            if (m_at >= m_text.size())
                return std::nullopt;
            char const c = m_text[m_at];
            bool closed_at_once = false;
            if (c == '{' || c == '[') {
                if (open.size() >= m_max_nesting)
                    return std::nullopt;
                bool const object = c == '{';
                open.push_back(object);
                m_deepest = std::max(m_deepest, open.size());
                ++m_at;
                skip_white_space();
                if (m_at < m_text.size() && m_text[m_at] == (object ? '}' : ']')) {
                    ++m_at;
                    open.pop_back();
                    closed_at_once = true;
                } else if (object && !key_and_colon()) {
                    return std::nullopt;
                }
                if (!closed_at_once)
                    continue;
            } else if (c == '"') {
                if (!string())
                    return std::nullopt;
            } else if (c == '-' || is_digit(c)) {
                if (!number())
                    return std::nullopt;
            } else if (!literal()) {
                return std::nullopt;
            }
            // A value ended here: close what it ends, or go on to the next member or element.
            for (;;) {
                if (open.empty()) {
                    top.end = m_at;
                    skip_white_space();
                    if (m_at != m_text.size())
                        return std::nullopt;
                    return top;
                }
                skip_white_space();
                if (m_at >= m_text.size())
                    return std::nullopt;
                char const next = m_text[m_at++];
                if (next == ',') {
                    if (open.back() && !key_and_colon())
                        return std::nullopt;
                    break;
                }
                if (next != (open.back() ? '}' : ']'))
                    return std::nullopt;
                open.pop_back();
            }
        }
    }

private:
    void skip_white_space()
    {
        while (m_at < m_text.size() && is_white_space(m_text[m_at]))
            ++m_at;
    }

    bool key_and_colon()
    {
        skip_white_space();
        if (m_at >= m_text.size() || m_text[m_at] != '"' || !string())
            return false;
        skip_white_space();
        if (m_at >= m_text.size() || m_text[m_at] != ':')
            return false;
        ++m_at;
        return true;
    }

    bool literal()
    {
        for (std::string_view word : { std::string_view("true"), std::string_view("false"), std::string_view("null") }) {
            if (m_text.substr(m_at, word.size()) == word) {
                m_at += word.size();
                return true;
            }
        }
        return false;
    }

    // A string from its opening quote; leaves m_at after the closing quote.
    bool string()
    {
        auto const* bytes = reinterpret_cast<unsigned char const*>(m_text.data());
        std::size_t const size = m_text.size();
        std::size_t at = m_at + 1;
        for (;;) {
            while (at < size && STRING_CLASSES[bytes[at]] == PLAIN)
                ++at;
            if (at >= size)
                return false;
            switch (STRING_CLASSES[bytes[at]]) {
            case QUOTE:
                m_at = at + 1;
                return true;
            case CONTROL:
                return false;
            case BACKSLASH:
                if (!escape(at))
                    return false;
                break;
            default:
                if (!multibyte(bytes, size, at) && !raw_surrogate(bytes, size, at))
                    return false;
                break;
            }
        }
    }

    // One escape at `at` (its backslash); moves `at` past it. Surrogate escapes come in pairs; one
    // that does not is refused, or, when lone ones pass, noted and skipped alone.
    bool escape(std::size_t& at)
    {
        if (at + 1 >= m_text.size())
            return false;
        char const e = m_text[at + 1];
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
            at += 2;
            return true;
        }
        if (e != 'u')
            return false;
        long const unit = hex4(m_text, at + 2);
        if (unit < 0)
            return false;
        std::size_t const start = at;
        at += 6;
        if (unit < 0xD800 || unit > 0xDFFF)
            return true;
        if (lone_surrogate_at(m_text, start))
            return lone_surrogate(start);
        at += 6; // the low half of the pair
        return true;
    }

    bool lone_surrogate(std::size_t at)
    {
        if (!m_lone_surrogates_pass)
            return false;
        if (!m_first_lone_surrogate)
            m_first_lone_surrogate = at;
        return true;
    }

    // A surrogate encoded as if it were a character (ED A0..BF 80..BF), as a UTF-16 string with
    // half a pair in it becomes when converted leniently; when lone ones pass, noted like a lone
    // escape and skipped.
    bool raw_surrogate(unsigned char const* bytes, std::size_t size, std::size_t& at)
    {
        if (!raw_surrogate_at(bytes, size, at) || !lone_surrogate(at))
            return false;
        at += 3;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes at `at`; moves `at` past it.
    static bool multibyte(unsigned char const* bytes, std::size_t size, std::size_t& at)
    {
        unsigned char const lead = bytes[at];
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (at + length > size)
            return false;
        if (bytes[at + 1] < low || bytes[at + 1] > high)
            return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (bytes[at + i] < 0x80 || bytes[at + i] > 0xBF)
                return false;
        }
        at += length;
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, whose value must fit a double as the JSON
    // library reads it (1e400 is refused, 1e-400 reads as 0).
    bool number()
    {
        std::size_t const start = m_at;
        std::size_t at = m_at;
        if (m_text[at] == '-')
            ++at;
        if (at >= m_text.size() || !is_digit(m_text[at]))
            return false;
        // The value lies in [10^(magnitude - 1), 10^magnitude) before the exponent: magnitude counts
        // the integer digits, or minus the zeros that open the fraction of a number below 1.
        long long magnitude = 0;
        bool zero = true;
        bool plain_integer = true;
        if (m_text[at] == '0') {
            ++at;
        } else {
            zero = false;
            while (at < m_text.size() && is_digit(m_text[at])) {
                ++at;
                ++magnitude;
            }
        }
        if (at < m_text.size() && m_text[at] == '.') {
            plain_integer = false;
            ++at;
            if (at >= m_text.size() || !is_digit(m_text[at]))
                return false;
            while (at < m_text.size() && is_digit(m_text[at])) {
                if (zero) {
                    if (m_text[at] == '0')
                        --magnitude;
                    else
                        zero = false;
                }
                ++at;
            }
        }
        long long exponent = 0;
        if (at < m_text.size() && (m_text[at] == 'e' || m_text[at] == 'E')) {
            plain_integer = false;
            ++at;
            bool negative = false;
            if (at < m_text.size() && (m_text[at] == '+' || m_text[at] == '-'))
                negative = m_text[at++] == '-';
            if (at >= m_text.size() || !is_digit(m_text[at]))
                return false;
            // Saturates far beyond any exponent a double can take.
            while (at < m_text.size() && is_digit(m_text[at])) {
                if (exponent < 1000000000)
                    exponent = exponent * 10 + (m_text[at] - '0');
                ++at;
            }
            if (negative)
                exponent = -exponent;
        }
        m_at = at;
        // Integers of up to 19 digits are read as 64-bit integers; zero, and any value below 10^308,
        // is finite (a value too small for a double reads as 0), and any from 10^309 on is not. Only
        // the decade between is read, by a reader that ignores the locale as the JSON library does.
        if (zero || (plain_integer && magnitude <= 19))
            return true;
        long long const decade = magnitude + exponent;
        if (decade <= 308)
            return true;
        if (decade > 309)
            return false;
        double value = 0;
        auto const read = std::from_chars(m_text.data() + start, m_text.data() + at, value);
        return read.ec == std::errc() && std::isfinite(value);
    }

    std::string_view m_text;
    std::size_t m_max_nesting;
    bool m_lone_surrogates_pass;
    std::optional<std::size_t> m_first_lone_surrogate;
    std::size_t m_deepest = 0;
    std::size_t m_at = 0;
};

// The end of the value that starts at `at` in accepted text (white space before it skipped).
std::size_t skip_value(std::string_view text, std::size_t at);

std::size_t skip_string(std::string_view text, std::size_t at)
{
    ++at;
    for (;;) {
        char const c = text[at];
        if (c == '"')
            return at + 1;
        at += c == '\\' ? 2 : 1;
    }
}

std::size_t skip_value(std::string_view text, std::size_t at)
{
    char const c = text[at];
    if (c == '"')
        return skip_string(text, at);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        for (;;) {
            char const d = text[at];
            if (d == '"') {
                at = skip_string(text, at);
                continue;
            }
            if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0)
                    return at + 1;
            }
            ++at;
        }
    }
    while (at < text.size() && !is_white_space(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}')
        ++at;
    return at;
}

std::size_t skip_white_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_white_space(text[at]))
        ++at;
    return at;
}

JsonSpan span_at(std::string_view text, std::size_t at)
{
    return JsonSpan { at, skip_value(text, at), kind_of(text[at]) };
}

// Appends what the escape at `at` (its backslash) in accepted text stands for to `out`, as UTF-8; a
// lone surrogate stands for U+FFFD. Gives where the escape ends.
std::size_t decode_escape(std::string_view text, std::size_t at, std::string& out)
{
    switch (char const e = text[at + 1]) {
    case 'b':
        out.push_back('\b');
        break;
    case 'f':
        out.push_back('\f');
        break;
    case 'n':
        out.push_back('\n');
        break;
    case 'r':
        out.push_back('\r');
        break;
    case 't':
        out.push_back('\t');
        break;
    case 'u': {
        auto code_point = static_cast<unsigned long>(hex4(text, at + 2));
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            auto const low = lone_surrogate_at(text, at) ? -1 : hex4(text, at + 8);
            if (low < 0) {
                code_point = 0xFFFD;
            } else {
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
                at += 6;
            }
        }
        append_utf8(out, static_cast<char32_t>(code_point));
        return at + 6;
    }
    default:
        out.push_back(e);
        break;
    }
    return at + 2;
}

// The bytes a key stands for, one at a time: a raw key's escapes undone as they come, so that two
// keys are ordered without building either.
class KeyBytes {
public:
    KeyBytes(std::string_view key, bool raw)
        : m_key(key)
        , m_raw(raw)
    {
    }

    // The next byte, or -1 past the end.
    int next()
    {
        if (m_decoded_at < m_decoded.size())
            return static_cast<unsigned char>(m_decoded[m_decoded_at++]);
        if (m_at >= m_key.size())
            return -1;
        if (!m_raw || m_key[m_at] != '\\')
            return static_cast<unsigned char>(m_key[m_at++]);
        m_decoded.clear();
        m_decoded_at = 1;
        m_at = decode_escape(m_key, m_at, m_decoded);
        return static_cast<unsigned char>(m_decoded[0]);
    }

private:
    std::string_view m_key;
    bool m_raw;
    std::size_t m_at = 0;
    std::string m_decoded; // what the last escape stands for: at most four bytes
    std::size_t m_decoded_at = 0;
};

int compare_keys(std::string_view a, bool a_raw, std::string_view b, bool b_raw)
{
    bool const a_plain = !a_raw || a.find('\\') == std::string_view::npos;
    bool const b_plain = !b_raw || b.find('\\') == std::string_view::npos;
    if (a_plain && b_plain) {
        int const order = a.compare(b);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    KeyBytes x(a, !a_plain);
    KeyBytes y(b, !b_plain);
    for (;;) {
        int const p = x.next();
        int const q = y.next();
        if (p != q)
            return p < q ? -1 : 1;
        if (p < 0)
            return 0;
    }
}

} // namespace

std::optional<JsonSpan> scan_json(std::string_view text, std::size_t max_nesting)
{
    return Scanner(text, max_nesting).scan();
}

std::optional<ScannedJson> scan_json_nesting(std::string_view text)
{
    Scanner scanner(text, std::numeric_limits<std::size_t>::max(), /*lone_surrogates_pass=*/true);
    auto const value = scanner.scan();
    if (!value)
        return std::nullopt;
    return ScannedJson { *value, scanner.deepest(), scanner.first_lone_surrogate() };
}

void for_each_json_member(std::string_view text, JsonSpan object,
    std::function<void(std::string_view raw_key, JsonSpan value)> const& visit)
{
    std::size_t at = skip_white_space(text, object.begin + 1);
    if (text[at] == '}')
        return;
    for (;;) {
        std::size_t const key_end = skip_string(text, at);
        std::string_view const raw_key = text.substr(at + 1, key_end - at - 2);
        at = skip_white_space(text, key_end) + 1; // past the colon
        at = skip_white_space(text, at);
        JsonSpan const value = span_at(text, at);
        visit(raw_key, value);
        at = skip_white_space(text, value.end);
        if (text[at] == '}')
            return;
        at = skip_white_space(text, at + 1); // past the comma
    }
}

void for_each_json_element(std::string_view text, JsonSpan array, std::function<bool(JsonSpan element)> const& visit)
{
    std::size_t at = skip_white_space(text, array.begin + 1);
    if (text[at] == ']')
        return;
    for (;;) {
        JsonSpan const element = span_at(text, at);
        if (!visit(element))
            return;
        at = skip_white_space(text, element.end);
        if (text[at] == ']')
            return;
        at = skip_white_space(text, at + 1);
    }
}

void for_each_json_string_piece(std::string_view text, JsonSpan string,
    std::function<bool(std::string_view piece)> const& visit)
{
    std::size_t at = string.begin + 1;
    std::size_t const end = string.end - 1;
    std::string decoded;
    while (at < end) {
        // memchr finds the next escape many bytes at a time: an id or a text of megabytes without
        // one costs little more than its copy.
        auto const* found = static_cast<char const*>(std::memchr(text.data() + at, '\\', end - at));
        std::size_t run = found ? static_cast<std::size_t>(found - text.data()) : end;
        if (run > at && !visit(text.substr(at, run - at)))
            return;
        if (run >= end)
            return;
        decoded.clear();
        at = decode_escape(text, run, decoded);
        if (!visit(decoded))
            return;
    }
}

bool json_string_has_lone_surrogate(std::string_view text, JsonSpan string)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const end = string.end - 1;
    for (std::size_t at = string.begin + 1; at < end; ++at) {
        if (raw_surrogate_at(bytes, end, at))
            return true;
        if (text[at] != '\\')
            continue;
        if (text[at + 1] == 'u') {
            if (lone_surrogate_at(text, at))
                return true;
            // A pair's low half is skipped with it: it is no lone one.
            long const unit = hex4(text, at + 2);
            at += unit >= 0xD800 && unit <= 0xDBFF ? 11 : 5;
        } else {
            ++at;
        }
    }
    return false;
}

std::string json_string_value(std::string_view text, JsonSpan string)
{
    std::string value;
    value.reserve(string.size() - 2);
    for_each_json_string_piece(text, string, [&](std::string_view piece) {
        value.append(piece);
        return true;
    });
    return value;
}

int compare_json_keys(std::string_view raw_a, std::string_view raw_b)
{
    return compare_keys(raw_a, true, raw_b, true);
}

JsonMembers::JsonMembers(std::string_view text, JsonSpan object)
    : m_text(text)
    , m_object_begin(object.begin)
{
    for_each_json_member(text, object, [&](std::string_view key, JsonSpan) {
        auto const quote = static_cast<std::size_t>(key.data() - text.data()) - 1;
        m_members.push_back(static_cast<std::uint32_t>(quote - object.begin));
    });
    // Members of one key keep their text order: the last is the one that counts.
    std::sort(m_members.begin(), m_members.end(), [&](std::uint32_t a, std::uint32_t b) {
        int const order = compare_json_keys(raw_key(a), raw_key(b));
        return order < 0 || (order == 0 && a < b);
    });
}

std::string_view JsonMembers::raw_key(std::uint32_t member) const
{
    std::size_t const at = m_object_begin + member;
    return m_text.substr(at + 1, skip_string(m_text, at) - at - 2);
}

JsonSpan JsonMembers::value(std::uint32_t member) const
{
    std::size_t const key_end = skip_string(m_text, m_object_begin + member);
    std::size_t const colon = skip_white_space(m_text, key_end);
    return span_at(m_text, skip_white_space(m_text, colon + 1));
}

std::optional<JsonSpan> JsonMembers::find(std::string_view name) const
{
    auto const after = std::upper_bound(m_members.begin(), m_members.end(), name,
        [&](std::string_view wanted, std::uint32_t member) { return compare_keys(wanted, false, raw_key(member), true) < 0; });
    if (after == m_members.begin() || compare_keys(name, false, raw_key(*(after - 1)), true) != 0)
        return std::nullopt;
    return value(*(after - 1));
}

void JsonMembers::for_each_kept(std::function<void(std::string_view raw_key, JsonSpan value)> const& visit) const
{
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        auto const key = raw_key(m_members[i]);
        if (i + 1 < m_members.size() && compare_json_keys(key, raw_key(m_members[i + 1])) == 0)
            continue;
        visit(key, value(m_members[i]));
    }
}

bool json_key_equals(std::string_view raw_key, std::string_view name)
{
    return compare_keys(raw_key, true, name, false) == 0;
}

} // namespace tolvek
