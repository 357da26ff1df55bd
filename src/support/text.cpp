/*
 * Decodes, validates, repairs and re-encodes UTF-8, and applies Unicode lower-casing and property
 * lookups. decode_step is the one decoder beneath them all. Every function walks the bytes step by
 * step with it, so counting, cutting, trimming and repairing agree on where characters and invalid
 * sequences begin and end. Property and case data come from the included tables.
 */
#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tolvek {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

struct LowerPair {
    char32_t from;
    char32_t to;
};

struct SpecialLower {
    char32_t from;
    char32_t first;
    char32_t second;
};

#include "support/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(CodePointRange const (&ranges)[N], char32_t c)
{
    // upper_bound finds the first range starting after c, and only the range before it can hold c.
    // With ranges [0x41,0x5A] and [0x61,0x7A], c = 0x62 lands after the second range, which
    // contains it. c = 0x5F lands after the first, whose last is below it. This relies on the
    // ranges being sorted by first and not overlapping.
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
        [](char32_t value, CodePointRange const& r) { return value < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

struct Step {
    char32_t value; // U+FFFD when the sequence is invalid
    std::size_t length; // bytes consumed, at least 1
    bool valid;
};

// One step of the WHATWG UTF-8 decoder: an invalid sequence consumes its maximal subpart, so
// a byte that cannot continue the sequence starts the next step.
Step decode_step(std::string_view s, std::size_t i)
{
    auto const b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return {b0, 1, true};
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        needed = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 2;
        value = b0 & 0x0F;
        // E0 with a second byte below A0, or F0 below 90, would be overlong. ED above 9F would
        // encode a surrogate, and F4 above 8F would pass U+10FFFF. Only the second byte is
        // narrowed.
        if (b0 == 0xE0)
            lower = 0xA0;
        if (b0 == 0xED)
            upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0)
            lower = 0x90;
        if (b0 == 0xF4)
            upper = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each yields a
        // one-byte step and one replacement.
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    std::size_t length = 1;
    for (std::size_t k = 0; k < needed; ++k) {
        if (i + length >= s.size())
            return {REPLACEMENT_CHARACTER, length, false};
        auto const b = static_cast<unsigned char>(s[i + length]);
        // For E0 80, byte 80 is below A0, so the step is one byte long; 80 then decodes on its own
        // as a second U+FFFD.
        if (b < lower || b > upper)
            return {REPLACEMENT_CHARACTER, length, false};
        lower = 0x80;
        upper = 0xBF;
        value = (value << 6) | (b & 0x3F);
        ++length;
    }
    return {value, length, true};
}

// Decodes the last character of s[0, end) for trimming from the right. Returns its start, or
// npos when the bytes before `end` do not end in a complete valid character.
std::size_t last_char_start(std::string_view s, std::size_t end, char32_t& value)
{
    std::size_t start = end;
    // Steps back over at most three continuation bytes to find a lead byte. The forward decode
    // from there must land exactly on end, which rejects a truncated tail and surplus continuation
    // bytes alike.
    for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
        start = end - back;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
            break;
    }
    if (start == end)
        return std::string_view::npos;
    auto const step = decode_step(s, start);
    if (!step.valid || start + step.length != end)
        return std::string_view::npos;
    value = step.value;
    return start;
}

char32_t simple_lower(char32_t c)
{
    auto it = std::lower_bound(std::begin(SIMPLE_LOWER), std::end(SIMPLE_LOWER), c,
        [](LowerPair const& p, char32_t value) { return p.from < value; });
    // Relies on SIMPLE_LOWER being sorted by from; code points absent from it map to themselves.
    return it != std::end(SIMPLE_LOWER) && it->from == c ? it->to : c;
}

bool is_cased(char32_t c) { return in_ranges(CASED_RANGES, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(CASE_IGNORABLE_RANGES, c); }

// U+03A3 at index i is final when a cased letter precedes it (case-ignorables between) and no
// cased letter follows it (case-ignorables between).
bool is_final_sigma(std::u32string const& text, std::size_t i)
{
    bool cased_before = false;
    // k counts down from i - 1 to 0. When i is 0 the loop does not run, and the sigma is not
    // final.
    for (std::size_t k = i; k-- > 0;) {
        if (is_case_ignorable(text[k]))
            continue;
        cased_before = is_cased(text[k]);
        break;
    }
    if (!cased_before)
        return false;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k]))
            continue;
        return !is_cased(text[k]);
    }
    // Reaching the end of the text after a cased letter counts as final, so a word-final capital
    // sigma becomes U+03C2.
    return true;
}

} // namespace

char const* const UNICODE_DATA_VERSION = UNICODE_VERSION;

std::u32string decode_utf8_lossy(std::string_view bytes)
{
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto const step = decode_step(bytes, i);
        out.push_back(step.value);
        i += step.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = REPLACEMENT_CHARACTER;
    // U+20AC takes the three-byte branch and becomes E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        auto const step = decode_step(bytes, i);
        if (!step.valid)
            return false;
        i += step.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Copy the valid run in one go; most text is valid.
        std::size_t run = i;
        Step step {};
        // step keeps the invalid step that ended the run, so its length tells how many bytes the
        // single replacement covers: "a\xFFb" becomes "a", U+FFFD, "b".
        while (run < bytes.size() && (step = decode_step(bytes, run)).valid)
            run += step.length;
        out.append(bytes.substr(i, run - i));
        if (run >= bytes.size())
            break;
        append_utf8(out, REPLACEMENT_CHARACTER);
        i = run + step.length;
    }
    return out;
}

std::string trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto const step = decode_step(text, begin);
        // The scan also stops at the first invalid byte, so invalid text at either edge is kept.
        if (!step.valid || !is_white_space(step.value))
            break;
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        char32_t value = 0;
        auto const start = last_char_start(text, end, value);
        // start < begin stops the right scan from reaching into bytes the left scan already
        // removed.
        if (start == std::string_view::npos || start < begin || !is_white_space(value))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t count_scalar_values(std::string_view text)
{
    std::size_t count = 0;
    // An invalid maximal subpart counts as one, matching the single U+FFFD that decode_utf8_lossy
    // produces for it.
    for (std::size_t i = 0; i < text.size(); ++count)
        i += decode_step(text, i).length;
    return count;
}

std::string cut_scalar_values(std::string_view text, std::size_t n)
{
    std::size_t i = 0;
    // The cut falls only on step boundaries, so a valid character is never split; n of zero gives
    // an empty string.
    for (std::size_t count = 0; count < n && i < text.size(); ++count)
        i += decode_step(text, i).length;
    return std::string(text.substr(0, i));
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string unicode_lower(std::string_view text)
{
    auto const decoded = decode_utf8_lossy(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        char32_t const c = decoded[i];
        // ASCII is mapped directly, without table lookups.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            continue;
        }
        if (c == U'\u03A3') {
            append_utf8(out, is_final_sigma(decoded, i) ? U'\u03C2' : U'\u03C3');
            continue;
        }
        // A special entry maps one code point to one or two; a zero second means only the first is
        // written.
        auto special = std::find_if(std::begin(SPECIAL_LOWER), std::end(SPECIAL_LOWER),
            [c](SpecialLower const& s) { return s.from == c; });
        if (special != std::end(SPECIAL_LOWER)) {
            append_utf8(out, special->first);
            if (special->second != 0)
                append_utf8(out, special->second);
            continue;
        }
        append_utf8(out, simple_lower(c));
    }
    return out;
}

bool is_alphabetic_or_numeric(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return in_ranges(ALPHANUMERIC_RANGES, c);
}

bool is_white_space(char32_t c)
{
    return in_ranges(WHITE_SPACE_RANGES, c);
}

} // namespace tolvek
