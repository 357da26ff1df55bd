/*
 * Parses URL strings into Url values by the URL standard's state machine, and the Url getters
 * serialize them back. UrlParser::run decodes the input lossily and trims it, then steps through
 * State values one code point at a time, filling Url fields from one shared buffer; a state
 * reconsumes a code point by decrementing the position. Hosts go through parse_host_cp, which
 * chooses IPv6, opaque, IPv4 or domain handling, with non-ASCII labels sent to libidn2. Userinfo,
 * path, query and fragment characters are percent-encoded with the encode set of their part, and
 * dot segments are resolved as they are read.
 */
#include "support/url.h"

#include "support/text.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>

namespace tolvek {

namespace {

// No decoded scalar value can equal this, so at() can return it for any position outside the input
// without clashing with real text.
constexpr char32_t END = 0xFFFFFFFF; // the end-of-input marker of the state machine

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Assumes c passed is_ascii_hex; any other value falls through to the upper-case formula.
int hex_value(char32_t c)
{
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return static_cast<int>(c - 'A' + 10);
}

// ---------------------------------------------------------- percent-encoding

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every set escapes C0 controls and everything outside printable ASCII, and the sets nest: Query
// is inside SpecialQuery and Path, and Path is inside Userinfo. For example '?' is escaped in a
// path but kept in a query. The range from '[' to '^' covers [, backslash, ] and ^.
bool in_encode_set(char32_t c, EncodeSet set)
{
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
        return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
        return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@'
            || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Writes the byte as % and two upper-case hex digits, for example 0xC3 becomes "%C3".
void append_percent_byte(std::string& out, unsigned char b)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
}

// A code point outside the set is always printable ASCII, so the narrowing cast keeps it whole;
// otherwise each UTF-8 byte is escaped, so U+00E9 becomes "%C3%A9".
void append_encoded(std::string& out, char32_t c, EncodeSet set)
{
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (char b : bytes) append_percent_byte(out, static_cast<unsigned char>(b));
}

// A '%' not followed by two hex digits is copied literally, so "%41" gives "A" while "%zz" and a
// trailing "%4" stay as they are. The result may be invalid UTF-8; parse_host_cp decodes it
// lossily.
std::string percent_decode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char const c = in[i];
        if (c == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1]))
            && is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16
                                            + hex_value(static_cast<unsigned char>(in[i + 2]))));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ----------------------------------------------------------------- hosts

bool is_forbidden_host_code_point(char32_t c)
{
    // Code points refused in every host, opaque hosts included; '%' is not among them, so opaque
    // hosts may carry escapes.
    switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char32_t c)
{
    // Domains are checked after percent-decoding, so '%' is refused here, together with all C0
    // controls and DEL.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s)
{
    // A "0x" or "0X" prefix selects hex, a leading '0' on two or more characters selects octal,
    // anything else decimal: "010" is 8 and "0x" alone is 0. Any digit outside the radix fails.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        auto const c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Saturate well above 2^32 so huge inputs stay "too big" without overflow.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Always returns at least one part and keeps empty ones: "" gives one empty part and "a." gives
// "a" and "". The views point into s.
std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto const dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Ignores one trailing dot, then tests the last label: all decimal digits, or a hex form that
// parses. "example.1" and "a.0x1f" are true, "1.example" is false, and "a.09" is true, which later
// makes parse_ipv4 fail rather than treat it as a domain.
bool ends_in_a_number(std::string_view s)
{
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto const last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')
        && parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s)
{
    auto parts = split_dots(s);
    // One trailing dot is allowed, as in "1.2.3.4.", but an empty input stays one empty part and
    // fails below.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every number except the last is a single byte; the last fills all remaining bytes.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With 1 to 4 numbers the last must stay below 2^32, 2^24, 2^16 or 2^8. For "0x7f.1" the parts
    // are 127 and 1, 1 is below 2^24, and 127 shifted 24 bits plus 1 serializes as 127.0.0.1.
    std::uint64_t const limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a)
{
    // Dotted decimal, most significant byte first.
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF)
        + "." + std::to_string(a & 0xFF);
}

// piece is the next 16-bit slot to fill and compress the slot where "::" appeared, or -1. A
// leading colon must be part of "::".
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view in)
{
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : END; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != END) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits per piece; a fifth digit is neither '.', ':' nor the end, so the
        // input fails below.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != END) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    int const number = static_cast<int>(at(p) - '0');
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(piece)]
                    = static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // A single colon must be followed by more input, so a trailing colon fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == END) return std::nullopt;
        } else if (at(p) != END) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces after compress to the end of the array. For "1::2" the pieces are 1 at slot
    // 0 and 2 at slot 2 with compress 2, so one swap puts 2 in slot 7 and leaves slot 2 zero.
    // Without "::" all eight pieces are required.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& a)
{
    // Compress the first longest run of two or more zero pieces.
    int best = -1;
    // Starting at 1 with a strict comparison means only runs of two or more zeros compress, and a
    // tie keeps the first run.
    int best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        auto const v = a[static_cast<std::size_t>(i)];
        if (ignore0 && v == 0) continue;
        ignore0 = false;
        // The previous piece has already written its ':', so a run after slot 0 adds one more
        // colon; at slot 0 both are written. [1,0,0,0,0,0,0,2] serializes as "[1::2]".
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        // Leading zero digits are dropped but the last digit is always written, so 0x00a0 gives
        // "a0" and 0 gives "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned const d = (v >> shift) & 0xF;
            if (d != 0 || started || shift == 0) {
                out.push_back(digits[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Refuses forbidden host code points and escapes only controls and non-ASCII, so "é" becomes
// "%C3%A9" and an existing "%41" stays as is.
std::optional<std::string> parse_opaque_host(std::u32string_view in)
{
    std::string out;
    for (char32_t c : in) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        append_encoded(out, c, EncodeSet::C0Control);
    }
    return out;
}

bool starts_with_xn_label(std::string_view domain)
{
    // True when any dot-separated label begins with "xn--", in either case.
    for (auto label : split_dots(domain)) {
        if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N')
            && label[2] == '-' && label[3] == '-')
            return true;
    }
    return false;
}

// Full stop plus the ideographic, fullwidth and halfwidth ideographic full stops.
bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// One label through UTS #46 ToASCII. ASCII labels that are not A-labels only
// need lower-casing; everything else goes to libidn2. Working label by label
// keeps libidn2's whole-domain limits (length, empty labels) and its checks on
// one label from refusing the other, plain labels of a domain.
bool append_label_ascii(std::string& out, std::u32string_view label)
{
    bool const ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    std::string const utf8 = encode_utf8(label);
    if (ascii && !starts_with_xn_label(utf8)) {
        for (char c : utf8) out.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
        return true;
    }
    // An embedded NUL would end the C string early and send libidn2 a shorter label, so such a
    // label is refused.
    if (utf8.find('\0') != std::string::npos) return false;
    uint8_t* mapped = nullptr;
    // Asks for nontransitional processing with NFC normalization of the input.
    int const rc = idn2_lookup_u8(reinterpret_cast<uint8_t const*>(utf8.c_str()), &mapped,
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // The unique_ptr frees whatever libidn2 returned on every path below, including the failure
    // return.
    std::unique_ptr<uint8_t, decltype(&idn2_free)> owner(mapped, &idn2_free);
    if (rc != IDN2_OK || mapped == nullptr) return false;
    out += reinterpret_cast<char const*>(mapped);
    return true;
}

std::optional<std::string> finish_domain(std::string result)
{
    // Only ASCII is checked as forbidden; bytes of 0x80 and above pass.
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

// Domain to ASCII with beStrict false.
std::optional<std::string> domain_to_ascii(std::u32string_view domain)
{
    std::string result;
    if (std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; })) {
        // An ASCII domain is only lower-cased, A-labels included: the URL
        // standard does not re-validate Punycode that arrives already encoded.
        for (char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
        return finish_domain(std::move(result));
    }
    // The index equal to the size acts as a final separator. A trailing separator gives an empty
    // last label, which adds nothing, so "a" then U+3002 gives "a.".
    std::size_t start = 0;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size() && !is_label_separator(domain[i])) continue;
        if (!append_label_ascii(result, domain.substr(start, i - start))) return std::nullopt;
        if (i < domain.size()) result.push_back('.');
        start = i + 1;
    }
    return finish_domain(std::move(result));
}

// Brackets mean IPv6 even for opaque hosts; otherwise opaque hosts are only escaped, while others
// are percent-decoded, mapped to ASCII and, when the last label is numeric, parsed as IPv4.
std::optional<std::string> parse_host_cp(std::u32string_view in, bool is_opaque)
{
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']' || in.size() < 2) return std::nullopt;
        auto a = parse_ipv6(in.substr(1, in.size() - 2));
        if (!a) return std::nullopt;
        return serialize_ipv6(*a);
    }
    if (is_opaque) return parse_opaque_host(in);
    // Only non-opaque hosts must be non-empty; an opaque host may be "".
    if (in.empty()) return std::nullopt;
    // The round trip through UTF-8 lets escaped bytes join into characters, so "%C3%A9" becomes é
    // before domain mapping.
    auto const domain = decode_utf8_lossy(percent_decode(encode_utf8(in)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return serialize_ipv4(*v4);
    }
    return ascii;
}

// ----------------------------------------------------------------- paths

bool is_windows_drive_letter(std::u32string_view s)
{
    // Two code points: an ASCII letter, then ':' or '|'.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s)
{
    // The stored form, which allows only ':' as the second character.
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view s)
{
    // The drive letter must be the whole text or be followed by a separator, so "c:/x" matches but
    // "c:x" does not.
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char32_t const c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so bytes of multibyte characters compare exactly.
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Segments arrive already percent-encoded, so an escaped dot counts too, in either case of the hex
// letter.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }

bool is_double_dot(std::string_view s)
{
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

} // namespace

// ----------------------------------------------------------------- public helpers

bool is_special_scheme(std::string_view scheme)
{
    // Exact comparison; the parser lower-cases a scheme before it gets here.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme)
{
    // file and the non-special schemes have no default, so any port they carry is kept.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    // Special schemes get domain or IP parsing; the others get opaque hosts.
    return parse_host_cp(decode_utf8_lossy(input), !special);
}

// ----------------------------------------------------------------- Url getters

bool Url::is_special() const { return is_special_scheme(m_scheme); }

std::string Url::pathname() const
{
    // An opaque path is stored as one string; a list path writes each segment after a '/', so an
    // empty list gives "" and ["a", ""] gives "/a/".
    if (m_opaque_path) return m_opaque;
    std::string out;
    for (auto const& segment : m_path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Empty both when no port was given and when the given one equaled the scheme default.
std::string Url::port() const { return m_port ? std::to_string(*m_port) : std::string{}; }

std::string Url::host() const
{
    if (!m_host) return {};
    if (!m_port) return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::search() const
{
    // A query that is present but empty gives "" here, while href still writes its "?".
    if (!m_query || m_query->empty()) return {};
    return "?" + *m_query;
}

std::string Url::hash() const
{
    if (!m_fragment || m_fragment->empty()) return {};
    return "#" + *m_fragment;
}

std::string Url::href() const
{
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        // Credentials are written only with a host, and the '@' only when a username or password
        // is non-empty.
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += "@";
        }
        out += host();
    } else if (!m_opaque_path && m_path.size() > 1 && m_path.front().empty()) {
        // Keeps "scheme:/.//p" from re-parsing as a URL with a host.
        out += "/.";
    }
    out += pathname();
    // Present-but-empty query and fragment still write their '?' and '#', which keeps them through
    // a re-parse.
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

std::string Url::origin() const
{
    // A blob URL takes the origin of the URL in its path, but only when that URL is http or https.
    if (m_scheme == "blob") {
        auto inner = parse_url(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    // file and the non-special schemes fall through to "null".
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" || m_scheme == "ftp")
        return m_scheme + "://" + host();
    return "null";
}

// ----------------------------------------------------------------- the parser

class UrlParser {
public:
    // Holds the whole parse in one static call so it can write Url's fields directly.
    static std::optional<Url> run(std::string_view raw, Url const* base);
};

namespace {

// One state per step of the URL standard's basic parser; run switches on this once per code point.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

} // namespace

std::optional<Url> UrlParser::run(std::string_view raw, Url const* base)
{
    std::u32string const decoded = decode_utf8_lossy(raw);
    std::size_t begin = 0;
    std::size_t end = decoded.size();
    while (begin < end && decoded[begin] <= 0x20) ++begin;
    while (end > begin && decoded[end - 1] <= 0x20) --end;
    std::u32string input;
    input.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        char32_t const c = decoded[i];
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    }

    auto const n = static_cast<std::ptrdiff_t>(input.size());
    // Positions -1 and n read as END, which makes the p = -1 restart and the final step safe.
    auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? input[static_cast<std::size_t>(i)] : END; };
    // Looks at the code point after p, not at p.
    auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };

    Url url;
    State state = State::SchemeStart;
    // Collects the scheme, userinfo, host, port or path segment being read; each state clears it
    // when it hands off its content.
    std::u32string buffer;
    bool at_sign_seen = false;
    // Set between '[' and ']' so the colons of an IPv6 address do not start a port.
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Updated wherever the scheme is set, because backslash handling, encode sets and empty-host
    // rules depend on it.
    bool special = false;

    auto shorten_path = [&] {
        if (url.m_scheme == "file" && url.m_path.size() == 1 && is_normalized_windows_drive_letter(url.m_path[0]))
            return;
        if (!url.m_path.empty()) url.m_path.pop_back();
    };

    // Decrementing p before break makes the next state see the same code point; at END this chains
    // through states, for example Host to PathStart to Path, until one leaves p at n.
    for (std::ptrdiff_t p = 0;; ++p) {
        char32_t const c = at(p);
        switch (state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                buffer.push_back(ascii_lower(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;

        case State::Scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer.push_back(ascii_lower(c));
            } else if (c == ':') {
                url.m_scheme = encode_utf8(buffer);
                buffer.clear();
                special = is_special_scheme(url.m_scheme);
                // A special scheme equal to the base's may still be relative, as "http:foo"
                // against an http base.
                if (url.m_scheme == "file") {
                    state = State::File;
                } else if (special && base != nullptr && base->m_scheme == url.m_scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.m_opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // Any other code point, or END with no colon, means there was no scheme, so the
                // whole input is read again as a relative reference, as with "a/b:c".
                p = -1; // start over from the first code point
            }
            break;

        case State::NoScheme:
            // A relative reference needs a base, and a base with an opaque path accepts only a
            // fragment-only reference such as "#x".
            if (base == nullptr || (base->m_opaque_path && c != '#')) return std::nullopt;
            if (base->m_opaque_path && c == '#') {
                url.m_scheme = base->m_scheme;
                special = is_special_scheme(url.m_scheme);
                url.m_opaque_path = true;
                url.m_opaque = base->m_opaque;
                url.m_query = base->m_query;
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (base->m_scheme != "file") {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            url.m_scheme = base->m_scheme;
            special = is_special_scheme(url.m_scheme);
            if (c == '/' || (special && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                if (c == '?') {
                    url.m_query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                } else if (c != END) {
                    url.m_query.reset();
                    shorten_path();
                    state = State::Path;
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            // "//" begins a new authority; a single slash keeps the base's authority but starts
            // the path anew.
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.m_username = base->m_username;
                url.m_password = base->m_password;
                url.m_host = base->m_host;
                url.m_port = base->m_port;
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            // Skips any number of forward and back slashes before the authority.
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority:
            // At each '@' the buffer holds what followed the authority start or the previous '@'.
            // The first ':' splits username from password, and later '@'s are kept as "%40":
            // "a:b@c@h" gives username "a" and password "b%40c".
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, U"%40");
                at_sign_seen = true;
                for (char32_t bc : buffer) {
                    if (bc == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.m_password : url.m_username, bc, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                // Credentials with an empty host fail.
                if (at_sign_seen && buffer.empty()) return std::nullopt;
                // Rewinds to just before the buffered text so Host reads it again: for
                // "user@host/" p lands on '@' and the next step reads 'h'. Without '@' this goes
                // back to the authority start.
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer.push_back(c);
            }
            break;

        case State::Host:
            if (c == ':' && !inside_brackets) {
                // A port needs a host before it; ":80" alone fails.
                if (buffer.empty()) return std::nullopt;
                auto host = parse_host_cp(buffer, !special);
                if (!host) return std::nullopt;
                url.m_host = std::move(host);
                buffer.clear();
                state = State::Port;
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                if (special && buffer.empty()) return std::nullopt;
                auto host = parse_host_cp(buffer, !special);
                if (!host) return std::nullopt;
                url.m_host = std::move(host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer.push_back(c);
            }
            break;

        case State::Port:
            if (is_ascii_digit(c)) {
                buffer.push_back(c);
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    // Checking after each digit keeps the 32-bit value from overflowing. "h:080"
                    // gives 80, equals the http default and leaves no port; "h:/" leaves the port
                    // unset.
                    for (char32_t d : buffer) {
                        port = port * 10 + (d - '0');
                        if (port > 65535) return std::nullopt;
                    }
                    auto const def = default_port_for_scheme(url.m_scheme);
                    if (def && *def == port)
                        url.m_port.reset();
                    else
                        url.m_port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                // Any other code point fails, as in "h:8a".
                return std::nullopt;
            }
            break;

        case State::File:
            url.m_scheme = "file";
            special = true;
            url.m_host = std::string{};
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base != nullptr && base->m_scheme == "file") {
                url.m_host = base->m_host;
                url.m_path = base->m_path;
                url.m_query = base->m_query;
                if (c == '?') {
                    url.m_query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                } else if (c != END) {
                    // A reference that starts with a drive letter discards the base path instead
                    // of removing its last segment.
                    url.m_query.reset();
                    if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(static_cast<std::size_t>(p))))
                        shorten_path();
                    else
                        url.m_path.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base != nullptr && base->m_scheme == "file") {
                    url.m_host = base->m_host;
                    // Keeps the base's host and its drive letter for "/x" against a file base,
                    // unless the input brings its own drive letter; min keeps the start at most n.
                    if (!starts_with_windows_drive_letter(
                            std::u32string_view(input).substr(static_cast<std::size_t>(std::min(p, n))))
                        && !base->m_path.empty() && is_normalized_windows_drive_letter(base->m_path[0]))
                        url.m_path.push_back(base->m_path[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                // The buffer is left in place, so Path reconsumes the terminator and stores it as
                // the first segment, turning "c|" into "c:".
                if (is_windows_drive_letter(buffer)) {
                    state = State::Path; // the buffer becomes the first path segment
                } else if (buffer.empty()) {
                    url.m_host = std::string{};
                    state = State::PathStart;
                } else {
                    auto host = parse_host_cp(buffer, false);
                    if (!host) return std::nullopt;
                    // "localhost" is stored as the empty host.
                    if (*host == "localhost") host = std::string{};
                    url.m_host = std::move(host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer.push_back(c);
            }
            break;

        case State::PathStart:
            // Special paths always start: a leading slash or backslash is consumed, anything else
            // reconsumed. For non-special URLs END leaves the path empty.
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.m_query = std::string{};
                state = State::Query;
            } else if (c == '#') {
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (c != END) {
                state = State::Path;
                if (c != '/') --p;
            }
            break;

        case State::Path:
            // A segment ends here. ".." removes the last segment and "." adds none; either adds an
            // empty one when no slash follows, so "/a/b/../c" gives ["a", "c"] and "/a/.." gives
            // [""], shown as "/".
            if (c == END || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                bool const slash = c == '/' || (special && c == '\\');
                std::string segment = encode_utf8(buffer);
                if (is_double_dot(segment)) {
                    shorten_path();
                    if (!slash) url.m_path.emplace_back();
                } else if (is_single_dot(segment)) {
                    if (!slash) url.m_path.emplace_back();
                } else {
                    // Only the first segment of a file path is normalized, "c|" to "c:".
                    if (url.m_scheme == "file" && url.m_path.empty() && is_windows_drive_letter(buffer))
                        segment[1] = ':';
                    url.m_path.push_back(std::move(segment));
                }
                buffer.clear();
                if (c == '?') {
                    url.m_query = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url.m_fragment = std::string{};
                    state = State::Fragment;
                }
            } else {
                // Code points are escaped as they arrive, so the dot tests see the encoded text;
                // the encoded output is ASCII, so each byte maps back to one code point.
                std::string encoded;
                append_encoded(encoded, c, EncodeSet::Path);
                for (char e : encoded) buffer.push_back(static_cast<unsigned char>(e));
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                url.m_query = std::string{};
                state = State::Query;
            } else if (c == '#') {
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (c == ' ') {
                // A space right before the query or fragment is escaped so the
                // opaque path never ends in a space.
                char32_t const next = at(p + 1);
                url.m_opaque += (next == '?' || next == '#') ? "%20" : " ";
            } else if (c != END) {
                append_encoded(url.m_opaque, c, EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#') {
                url.m_fragment = std::string{};
                state = State::Fragment;
            } else if (c != END) {
                // The query was set to "" on entry to this state, so the dereference always has a
                // string; special schemes also escape the apostrophe.
                append_encoded(*url.m_query, c, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            }
            break;

        case State::Fragment:
            // The fragment was likewise set to "" when this state was entered.
            if (c != END) append_encoded(*url.m_fragment, c, EncodeSet::Fragment);
            break;
        }
        // Stops only after a step at or past the end, so END has been handled.
        if (p >= n) break;
    }
    return url;
}

std::optional<Url> parse_url(std::string_view input, Url const* base)
{
    // base may be null, in which case only absolute URLs parse.
    return UrlParser::run(input, base);
}

} // namespace tolvek
