#pragma once

// Unicode text helpers on UTF-8 strings. Pure functions, safe from any thread.
//
// Invalid UTF-8 is never an error here: where a function decodes, each maximal invalid
// subpart (the rule of the WHATWG Encoding standard) stands for one U+FFFD. The property
// tables come from the Unicode Character Database (see UNICODE_DATA_VERSION).

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvek {

extern char const* const UNICODE_DATA_VERSION;

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// Encodes scalar values as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// The text with each invalid sequence replaced by U+FFFD (valid input comes back unchanged).
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes characters with the White_Space property from both ends. Bytes that do not decode
// are not white space and stop the trimming; the middle is copied as it stands.
std::string trim_white_space(std::string_view text);

// Number of scalar values (an invalid subpart counts as one, as it would once replaced).
std::size_t count_scalar_values(std::string_view text);

// The first n scalar values of the text, never splitting a character (the whole text when it
// is shorter). Bytes are copied as they stand; an invalid subpart counts as one value.
std::string cut_scalar_values(std::string_view text, std::size_t n);

// Lower-cases ASCII A-Z only; every other byte is unchanged.
std::string ascii_lower(std::string_view text);

// Lower-cases by the Unicode default rules: the full lower-case mapping (U+0130 becomes two
// characters) and the final-sigma rule for U+03A3. No language-specific rules. Invalid
// sequences come out as U+FFFD.
std::string unicode_lower(std::string_view text);

// Unicode property Alphabetic, or general category Nd, Nl or No.
bool is_alphabetic_or_numeric(char32_t c);

// Unicode property White_Space.
bool is_white_space(char32_t c);

} // namespace tolvek
