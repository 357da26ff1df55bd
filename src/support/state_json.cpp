/*
 * Serialises a BridgeState to the fixed JSON layout and reads it back with a hand-written strict
 * parser. The writer builds the text in one string, escaping each text field and printing 128-bit
 * times as decimal digits; text that is not valid UTF-8 is repaired first, so the output can be
 * read back. The reader rejects any input that is not valid UTF-8, then StrictReader walks the
 * text with one cursor, m_pos. Its parse_object and parse_array drive callbacks that parse each
 * known field in place and skip unknown ones, and a refusal at any depth discards the whole
 * record.
 */
#include "support/state_json.h"

#include "support/text.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tolvek {

std::string uint128_to_decimal(UInt128 value)
{
    // Forty bytes hold the 39 digits of 2^128 - 1. Digits come out least significant first, so 120
    // is stored as "021" and reversed into "120".
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    std::string out(n, '0');
    std::reverse_copy(digits, digits + n, out.begin());
    return out;
}

void append_state_json_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

namespace {

// Strings in the record are valid UTF-8 already; a stray invalid sequence must still not make the
// next start read the file as unreadable and drop every grant.
void append_text(std::string& out, std::string_view text)
{
    if (is_valid_utf8(text))
        append_state_json_string(out, text);
    else
        append_state_json_string(out, to_valid_utf8(text));
}

} // namespace

// Equal records produce identical bytes: the members come in a fixed order, roots follow the map's
// byte-wise key order, and there is no trailing line feed.
std::string write_state_json(BridgeState const& state)
{
    std::string out;
    out += "{\n  \"device_id\": ";
    append_text(out, state.device_id);
    out += ",\n  \"roots\": ";
    // An empty map is written as {} on the same line rather than as an opened and closed block.
    if (state.roots.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        for (auto const& [key, root] : state.roots) {
            // The separator goes before every entry but the first, so no trailing comma is
            // produced.
            if (!first)
                out += ",\n";
            first = false;
            out += "    ";
            append_text(out, key);
            out += ": {\n      \"path\": ";
            append_text(out, root.path);
            out += ",\n      \"label\": ";
            append_text(out, root.label);
            out += ",\n      \"connected_at_ms\": ";
            out += uint128_to_decimal(root.connected_at_ms);
            out += "\n    }";
        }
        out += "\n  }";
    }
    out += ",\n  \"apps_allowed_at_ms\": ";
    // A missing time is written as null and a present zero as 0, so the two stay distinct on
    // reload.
    out += state.apps_allowed_at_ms ? uint128_to_decimal(*state.apps_allowed_at_ms) : "null";
    out += "\n}";
    return out;
}

namespace {

// Nesting beyond this (in skipped members) is refused rather than recursed into.
constexpr int MAX_DEPTH = 128;

// Parses by recursive descent over m_text with a single position. Each parse method starts at the
// cursor, advances it past what it accepted and returns false on anything unexpected. It leaves
// the cursor wherever it stopped, and the caller then gives up entirely.
class StrictReader {
public:
    explicit StrictReader(std::string_view text)
        : m_text(text)
    {
    }

    std::optional<BridgeState> read()
    {
        BridgeState state;
        skip_white_space();
        if (!parse_state(state))
            return std::nullopt;
        skip_white_space();
        // Anything after the value other than white space, even a second value, refuses the
        // record.
        if (m_pos != m_text.size())
            return std::nullopt;
        return state;
    }

private:
    bool at_end() const { return m_pos >= m_text.size(); }
    // Returning NUL at the end lets callers compare peek() without a bounds check, since NUL
    // matches none of the characters they look for.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

    void skip_white_space()
    {
        while (!at_end()) {
            char const c = m_text[m_pos];
            // Only the four JSON white-space bytes count; a form feed or non-breaking space ends
            // the skipping and then fails whatever parse comes next.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_pos;
        }
    }

    bool consume(char expected)
    {
        skip_white_space();
        if (peek() != expected)
            return false;
        ++m_pos;
        return true;
    }

    bool consume_literal(std::string_view word)
    {
        // substr clamps at the end of the text, so a literal cut short simply compares unequal.
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }

    // Walks the members of an object (after white space, at "{"), calling on_member(key) with the
    // position at the member's value; on_member parses the value and returns false to refuse.
    template <class OnMember>
    bool parse_object(OnMember&& on_member)
    {
        if (!consume('{'))
            return false;
        skip_white_space();
        // An empty object is accepted only here. After a comma a key must follow, so {"a":1,} is
        // refused when parse_string meets the brace.
        if (peek() == '}') {
            ++m_pos;
            return true;
        }
        while (true) {
            skip_white_space();
            std::string key;
            if (!parse_string(key))
                return false;
            if (!consume(':'))
                return false;
            skip_white_space();
            // The callback must consume exactly the member's value; a false return ends the walk
            // with a refusal.
            if (!on_member(key))
                return false;
            skip_white_space();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                return true;
            }
            return false;
        }
    }

    // Walks the elements of an array (at "["), calling on_element(index) at each value.
    template <class OnElement>
    bool parse_array(OnElement&& on_element, std::size_t& count)
    {
        count = 0;
        if (!consume('['))
            return false;
        skip_white_space();
        if (peek() == ']') {
            ++m_pos;
            return true;
        }
        while (true) {
            skip_white_space();
            // on_element receives the number of elements already parsed, which is the zero-based
            // index, so callers can map positions to fields.
            if (!on_element(count))
                return false;
            ++count;
            skip_white_space();
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                return true;
            }
            return false;
        }
    }

    bool parse_hex4(std::uint32_t& out)
    {
        // The length is checked before reading, so a truncated escape at the end of the text never
        // reads past it.
        if (m_text.size() - m_pos < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char const c = m_text[m_pos++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // A JSON string. The input was checked to be valid UTF-8 beforehand, so raw bytes are copied;
    // escapes must form scalar values (a lone surrogate is refused).
    bool parse_string(std::string& out)
    {
        if (peek() != '"')
            return false;
        ++m_pos;
        while (true) {
            if (at_end())
                return false;
            char const c = m_text[m_pos++];
            if (c == '"')
                return true;
            // JSON requires raw control bytes to be escaped, so an unescaped one refuses the
            // string.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                // Bytes are appended without clearing out, so callers pass a string that is still
                // empty.
                out.push_back(c);
                continue;
            }
            if (at_end())
                return false;
            char const e = m_text[m_pos++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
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
                std::uint32_t unit = 0;
                if (!parse_hex4(unit))
                    return false;
                char32_t scalar = unit;
                // A low surrogate with no high one before it is refused.
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false;
                // A high surrogate must be followed at once by an escaped low one. D83D followed
                // by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!consume_literal("\\u") || !parse_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, scalar);
                break;
            }
            default:
                return false;
            }
        }
    }

    bool is_digit(char c) const { return c >= '0' && c <= '9'; }

    // An unsigned integer field: digits only, no leading zero, at most 2^128 - 1, and not the
    // start of a fraction or exponent.
    bool parse_integer(UInt128& out)
    {
        // A minus sign fails here, so negative numbers are refused.
        if (!is_digit(peek()))
            return false;
        // A leading 0 must be the whole number: "0" yields zero, while "007" and "0.5" are
        // refused.
        if (peek() == '0') {
            ++m_pos;
            out = 0;
            return !is_digit(peek()) && !continues_number();
        }
        UInt128 value = 0;
        constexpr UInt128 max = ~UInt128 { 0 };
        while (is_digit(peek())) {
            auto const digit = static_cast<unsigned>(m_text[m_pos] - '0');
            // The overflow test runs before multiplying. value * 10 + digit fits exactly when
            // value <= (max - digit) / 10, so 2^128 - 1 is accepted and any further digit refuses.
            if (value > (max - digit) / 10)
                return false;
            value = value * 10 + digit;
            ++m_pos;
        }
        out = value;
        return !continues_number();
    }

    bool continues_number() const
    {
        char const c = peek();
        return c == '.' || c == 'e' || c == 'E';
    }

    // Any JSON value, thrown away (members of other names; duplicates inside are fine).
    bool skip_value(int depth)
    {
        // Depth counts the objects and arrays nested inside a skipped member, which bounds the
        // recursion at MAX_DEPTH levels.
        if (depth > MAX_DEPTH)
            return false;
        skip_white_space();
        switch (peek()) {
        case '{':
            return parse_object([&](std::string const&) { return skip_value(depth + 1); });
        case '[': {
            std::size_t count = 0;
            return parse_array([&](std::size_t) { return skip_value(depth + 1); }, count);
        }
        case '"': {
            std::string ignored;
            return parse_string(ignored);
        }
        case 't':
            return consume_literal("true");
        case 'f':
            return consume_literal("false");
        case 'n':
            return consume_literal("null");
        default:
            // Any other first character, including the end of the text, goes to skip_number, which
            // refuses anything that does not start with a minus or a digit.
            return skip_number();
        }
    }

    // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool skip_number()
    {
        // Unlike parse_integer, this accepts the full number grammar, because a skipped value only
        // has to be well formed.
        if (peek() == '-')
            ++m_pos;
        if (peek() == '0') {
            ++m_pos;
        } else if (is_digit(peek())) {
            while (is_digit(peek()))
                ++m_pos;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++m_pos;
            if (!is_digit(peek()))
                return false;
            while (is_digit(peek()))
                ++m_pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (!is_digit(peek()))
                return false;
            while (is_digit(peek()))
                ++m_pos;
        }
        return true;
    }

    // null clears the field, so the record keeps no time; anything else must be a plain unsigned
    // integer.
    bool parse_optional_integer(std::optional<UInt128>& out)
    {
        if (peek() == 'n') {
            out.reset();
            return consume_literal("null");
        }
        UInt128 value = 0;
        if (!parse_integer(value))
            return false;
        out = value;
        return true;
    }

    bool parse_granted_root(GrantedRoot& root)
    {
        // Array form is exactly [path, label, connected_at_ms]. A fourth element makes the
        // callback refuse, and fewer elements fail the count check.
        if (peek() == '[') {
            std::size_t count = 0;
            bool const ok = parse_array(
                [&](std::size_t index) {
                    switch (index) {
                    case 0:
                        return parse_string(root.path);
                    case 1:
                        return parse_string(root.label);
                    case 2:
                        return parse_integer(root.connected_at_ms);
                    default:
                        return false;
                    }
                },
                count);
            return ok && count == 3;
        }
        // seen holds every key of this root, known or not, so any repeated member name refuses the
        // root; unknown members are skipped.
        std::set<std::string> seen;
        bool const ok = parse_object([&](std::string const& key) {
            if (!seen.insert(key).second)
                return false;
            if (key == "path")
                return parse_string(root.path);
            if (key == "label")
                return parse_string(root.label);
            if (key == "connected_at_ms")
                return parse_integer(root.connected_at_ms);
            return skip_value(1);
        });
        // All three fields are required; a missing one refuses the root even though the struct has
        // defaults.
        return ok && seen.contains("path") && seen.contains("label") && seen.contains("connected_at_ms");
    }

    bool parse_granted_roots(std::map<std::string, GrantedRoot>& roots)
    {
        return parse_object([&](std::string const& key) {
            // Each key gets a fresh root, so a later duplicate key replaces the earlier entry
            // wholesale instead of merging fields.
            GrantedRoot root;
            if (!parse_granted_root(root))
                return false;
            // The same key twice: the later entry wins.
            roots.insert_or_assign(key, std::move(root));
            return true;
        });
    }

    bool parse_state(BridgeState& state)
    {
        // Array form of the record is [device_id, roots] or [device_id, roots,
        // apps_allowed_at_ms]; with two elements the time stays absent.
        if (peek() == '[') {
            std::size_t count = 0;
            bool const ok = parse_array(
                [&](std::size_t index) {
                    switch (index) {
                    case 0:
                        return parse_string(state.device_id);
                    case 1:
                        return parse_granted_roots(state.roots);
                    case 2:
                        return parse_optional_integer(state.apps_allowed_at_ms);
                    default:
                        return false;
                    }
                },
                count);
            return ok && count >= 2;
        }
        std::set<std::string> seen;
        bool const ok = parse_object([&](std::string const& key) {
            if (!seen.insert(key).second)
                return false;
            if (key == "device_id")
                return parse_string(state.device_id);
            if (key == "roots")
                return parse_granted_roots(state.roots);
            if (key == "apps_allowed_at_ms")
                return parse_optional_integer(state.apps_allowed_at_ms);
            return skip_value(1);
        });
        // apps_allowed_at_ms may be missing, which leaves it absent; device_id and roots are
        // required.
        return ok && seen.contains("device_id") && seen.contains("roots");
    }

    std::string_view m_text;
    std::size_t m_pos { 0 };
};

} // namespace

std::optional<BridgeState> read_state_json(std::string_view text)
{
    // Checking the whole text here lets parse_string copy raw bytes without decoding them.
    if (!is_valid_utf8(text))
        return std::nullopt;
    return StrictReader(text).read();
}

} // namespace tolvek
