#include "support/text.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

struct LossyCase {
    std::string_view input;
    std::string_view expected;
};

// Invalid sequences follow the maximal-subpart rule: one U+FFFD per maximal prefix of a valid
// sequence, and a byte that cannot continue starts over.
constexpr LossyCase LOSSY_CASES[] = {
    {"plain ascii", "plain ascii"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"a\xFF" "b", "a\uFFFD" "b"},
    {"\xC0\xAF", "\uFFFD\uFFFD"}, // overlong
    {"\xE2\x82", "\uFFFD"}, // truncated at the end: one replacement
    {"\xE2\x82X", "\uFFFDX"},
    {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
    {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"}, // overlong 4-byte lead
    {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
    {"\xF0\x9F\x98", "\uFFFD"},
    {"\x80\x80", "\uFFFD\uFFFD"},
    {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
};

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters)
{
    for (auto const& c : LOSSY_CASES) {
        EXPECT_EQ(to_valid_utf8(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(encode_utf8(decode_utf8_lossy(c.input)), c.expected);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
        EXPECT_EQ(count_scalar_values(c.input), decode_utf8_lossy(c.expected).size());
    }
}

TEST(Utf8, EncodeReplacesValuesThatAreNotScalarValues)
{
    EXPECT_EQ(encode_utf8(U"a\U0010FFFF"), "a\xF4\x8F\xBF\xBF");
    EXPECT_EQ(encode_utf8(std::u32string {char32_t {0xD800}, char32_t {0x110000}}), "\uFFFD\uFFFD");
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly)
{
    struct Case {
        std::string_view input, expected;
    } const cases[] = {
        {"  x  ", "x"},
        {"\t\r\n\v\fx y\n", "x y"},
        {"\u00A0\u3000\u2028x\u0085\u205F", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"}, // zero width space is not White_Space
        {" \u00A0 ", ""},
        {"", ""},
        {" x\xFF ", "x\xFF"}, // undecodable bytes stop trimming and are kept
        {"\x80 x", "\x80 x"},
        {" \xA0x", "\xA0x"}, // a lone continuation byte is not U+00A0
    };
    for (auto const& c : cases)
        EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(Text, CutCountsScalarValuesNotBytes)
{
    std::string_view const text = "h\xC3\xA9llo\xF0\x9F\x98\x80!";
    EXPECT_EQ(count_scalar_values(text), 7u);
    EXPECT_EQ(cut_scalar_values(text, 0), "");
    EXPECT_EQ(cut_scalar_values(text, 2), "h\xC3\xA9");
    EXPECT_EQ(cut_scalar_values(text, 6), "h\xC3\xA9llo\xF0\x9F\x98\x80");
    EXPECT_EQ(cut_scalar_values(text, 7), text);
    EXPECT_EQ(cut_scalar_values(text, 1000), text);
    // An invalid subpart counts as one value and is never split.
    EXPECT_EQ(cut_scalar_values("\xE2\x82" "ab", 2), "\xE2\x82" "a");
}

TEST(Text, AsciiLowerLeavesNonAsciiAlone)
{
    EXPECT_EQ(ascii_lower("NOT Running \xC3\x80\xC3\x89 [-1743]"), "not running \xC3\x80\xC3\x89 [-1743]");
}

TEST(Text, UnicodeLowerUsesFullMappingAndFinalSigma)
{
    struct Case {
        std::string_view input, expected;
    } const cases[] = {
        {"README.TXT", "readme.txt"},
        {"\u00C0\u00C9\u00D6", "\u00E0\u00E9\u00F6"},
        {"\u0130", "i\u0307"}, // capital I with dot above: two characters
        {"\u212A", "k"}, // Kelvin sign
        {"\u01C5", "\u01C6"}, // title case
        {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"}, // final sigma
        {"\u03A3\u0391", "\u03C3\u03B1"}, // initial sigma
        {"\u03A3", "\u03C3"}, // alone
        {"\u0391\u03A3.", "\u03B1\u03C2."},
        {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"}, // apostrophe is case-ignorable
        {"\u00DF\u1E9E", "\u00DF\u00DF"},
        {"A\xFF", "a\uFFFD"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(unicode_lower(c.input), c.expected) << testing::PrintToString(c.input);
}

TEST(Text, CharacterProperties)
{
    struct Case {
        char32_t c;
        bool alphanumeric;
        bool white_space;
    } const cases[] = {
        {U'a', true, false},
        {U'Z', true, false},
        {U'7', true, false},
        {U'\u00E9', true, false},
        {U'\u4E2D', true, false}, // CJK ideograph
        {U'\u0663', true, false}, // Arabic-Indic digit three (Nd)
        {U'\u2167', true, false}, // Roman numeral eight (Nl)
        {U'\u00BD', true, false}, // vulgar fraction one half (No)
        {U'\u0345', true, false}, // a mark that is Alphabetic
        {U'\u0301', false, false}, // combining acute accent: a mark that is not
        {U'_', false, false},
        {U'!', false, false},
        {U'\U0001F600', false, false},
        {U' ', false, true},
        {U'\u00A0', false, true},
        {U'\u1680', false, true},
        {U'\u3000', false, true},
        {U'\u200B', false, false},
        {U'\u180E', false, false}, // Mongolian vowel separator: no longer White_Space
        {U'\U0010FFFF', false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_alphabetic_or_numeric(c.c), c.alphanumeric) << std::hex << static_cast<std::uint32_t>(c.c);
        EXPECT_EQ(is_white_space(c.c), c.white_space) << std::hex << static_cast<std::uint32_t>(c.c);
    }
}

} // namespace
} // namespace tolvek
