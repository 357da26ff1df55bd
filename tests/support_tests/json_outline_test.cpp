#include "support/json_outline.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace tolvek {
namespace {

constexpr std::size_t ANY_DEPTH = std::numeric_limits<std::size_t>::max();

// Numbers on both sides of what a double holds, in every form that reaches the edge.
std::vector<std::string> const& number_cases()
{
    static std::vector<std::string> const cases {
        "01", "1.", ".5", "-", "+1", "1e", "1e+", "1E-2", "1.5e3", "-0.0", "00", "1.e5", "0x10",
        "1e308", "1e309", "1e400", "-1e400", "1e-400", "123456789012345678901234567890", "1e+301",
        std::string(400, '9'), "1" + std::string(308, '0'), "1" + std::string(309, '0'),
        "0." + std::string(400, '0') + "1e700", "1e99999999999999999999", "1e-99999999999999999999",
        "0e99999999999999999999", "0.000e400", "1.5e308", "1.8e308", "-1.8e308", "1.5e400", "2.5e-324",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",
        "179769313486231570" + std::string(291, '0'), "179769313486231590" + std::string(291, '0'),
        "0.000001e314", "0.0000018e314", "0.00000179e314", "17.9e307", "-17.9e307",
        "4.9e-324", "1e-324", "0." + std::string(330, '0') + "5",
    };
    return cases;
}

void expect_numbers_read_as_the_library_reads_them()
{
    for (auto const& text : number_cases()) {
        SCOPED_TRACE(text.size() > 40 ? text.substr(0, 40) + "..." : text);
        EXPECT_EQ(scan_json(text, ANY_DEPTH).has_value(), nlohmann::json::accept(text));
        EXPECT_EQ(scan_json("[" + text + "]", ANY_DEPTH).has_value(), nlohmann::json::accept("[" + text + "]"));
    }
}

// The scan must accept exactly what the JSON library accepts: a page cannot tell the two apart.
TEST(JsonOutline, AcceptsExactlyWhatTheJsonLibraryAccepts)
{
    std::string const cases[] = {
        // values and white space
        "0", "-0", " 5 ", "\t[1,2]\r\n", "true", "false", "null", "\"\"", "{}", "[]", "{ }", "[ ]",
        "", " ", "tru", "nul", "True", "1 2", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}",
        "[1", "{\"a\":1", "]", "{\"a\":1}}", "[[[]]]", "[{\"a\":[{}]}]", "\"a\" x",
        // strings: escapes and surrogates
        R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20AC")", R"("\u0000")", R"("\x41")", R"("\u12")",
        R"("\u12G4")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")",
        R"("\ud83dx")", R"("\ud83d\ud83d")", "\"\\", "\"abc", "\"a\"b\"",
        // strings: raw bytes
        "\"\x01\"", "\"\x1f\"", "\"\x7f\"", "\"\t\"", "\"\n\"", "\"\xC3\xA9\"", "\"\xC0\x80\"", "\"\xC1\xBF\"",
        "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"", "\"\xED\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"",
        "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
        "\"\xFF\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xC3\x28\"",
        // keys are strings like any other
        "{\"\\u0069d\":1}", "{\"\xC0\":1}", "{\"a\":1,\"a\":2}",
        // bytes outside strings
        "\x01",
    };
    for (auto const& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(scan_json(text, ANY_DEPTH).has_value(), nlohmann::json::accept(text));
    }
    // The departures: the library skips a byte order mark, which JSON text never has, and stops
    // reading at a NUL byte.
    EXPECT_FALSE(scan_json("\xEF\xBB\xBF[1]", ANY_DEPTH));
    EXPECT_FALSE(scan_json(std::string_view("[1]\0", 4), ANY_DEPTH));
    EXPECT_FALSE(scan_json(std::string_view("3\0x", 3), ANY_DEPTH));
    expect_numbers_read_as_the_library_reads_them();
}

// GTK's start sets LC_NUMERIC from the user's locale; the scan must not follow it.
TEST(JsonOutline, NumbersReadTheSameUnderACommaDecimalLocale)
{
    struct Restore {
        std::string previous = std::setlocale(LC_NUMERIC, nullptr);
        ~Restore() { std::setlocale(LC_NUMERIC, previous.c_str()); }
    } const restore;
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/deps.sh makes it)";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    expect_numbers_read_as_the_library_reads_them();
    EXPECT_FALSE(scan_json("1.5e400", ANY_DEPTH));
    EXPECT_TRUE(scan_json("1.5e308", ANY_DEPTH));
}

// A surrogate without its partner is the one fault the nesting scan passes, saying where the first
// lies: an escape, which reads as U+FFFD, or a raw half (ED A0..BF 80..BF, a half encoded as if it
// were a character), which reads as it stands. Every other fault still refuses the text.
TEST(JsonOutline, TheNestingScanPassesLoneSurrogatesAndSaysWhere)
{
    struct Case {
        std::string_view text;
        std::optional<std::size_t> lone; // nullopt and `refused`: not scanned at all
        bool refused = false;
        char const* value = nullptr;     // of the string at `text[0]`, when it is one
    } const cases[] = {
        { R"("\ud83d")", 1, false, "\xEF\xBF\xBD" },
        { R"("ab\ude00")", 3, false, "ab\xEF\xBF\xBD" },
        { R"("\ud83d\u0041")", 1, false, "\xEF\xBF\xBD" "A" },
        { R"("\ud83d\ud83d\ude00")", 1, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80" },
        { R"("\ud83d\ude00\ude00")", 13, false, "\xF0\x9F\x98\x80\xEF\xBF\xBD" },
        { R"("\ud83d\ude00")", std::nullopt, false, "\xF0\x9F\x98\x80" },
        { R"("x\\ud83d")", std::nullopt, false, "x\\ud83d" },
        { R"({"a":[1,"\udfff"],"\ud800":2})", 9 },
        { R"(["\ud83d",1,])", std::nullopt, true },
        { R"("\ud83d\u12")", std::nullopt, true },
        { "\"\xED\xA0\xBD\"", 1, false, "\xED\xA0\xBD" },
        { "\"ab\xED\xBF\xBF\"", 3, false, "ab\xED\xBF\xBF" },
        { "\"\xED\xA0\xBD\xED\xB8\x80\"", 1, false, "\xED\xA0\xBD\xED\xB8\x80" },
        { "\"\xED\x9F\xBF\"", std::nullopt, false, "\xED\x9F\xBF" },
        { "[\"\\ud83d\", \"\xED\xA0\xBD\"]", 2 },
        { "[\"\xED\xB0\x80\", \"\\ud83d\"]", 2 },
        { "{\"\xED\xA0\x80\":1}", 2 },
        { "\"\xED\xA0\"", std::nullopt, true },
        { "\"\xED\xA0\x41\"", std::nullopt, true },
        { "\"\xED\xA0\xBD", std::nullopt, true },
        { "[\"\xED\xA0\xBD\",\"\xC0\x80\"]", std::nullopt, true },
        { "[\xED\xA0\xBD]", std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const scanned = scan_json_nesting(c.text);
        ASSERT_EQ(scanned.has_value(), !c.refused);
        if (c.refused)
            continue;
        EXPECT_EQ(scanned->lone_surrogate, c.lone);
        // The strict scan, like the library, refuses what holds one.
        EXPECT_EQ(scan_json(c.text, ANY_DEPTH).has_value(), !c.lone);
        EXPECT_EQ(nlohmann::json::accept(c.text), !c.lone);
        if (c.value) {
            EXPECT_EQ(json_string_value(c.text, scanned->value), c.value);
            EXPECT_EQ(json_string_has_lone_surrogate(c.text, scanned->value), c.lone.has_value());
        }
    }
}

TEST(JsonOutline, TheSpanOfTheValueAndTheNestingBound)
{
    auto const top = scan_json("  [1, {\"a\": [2]}]  ", ANY_DEPTH);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->begin, 2u);
    EXPECT_EQ(top->end, 17u);
    EXPECT_EQ(top->kind, JsonKind::array);

    // The value itself is level 1; brackets inside strings do not count.
    EXPECT_TRUE(scan_json("[[1]]", 2));
    EXPECT_FALSE(scan_json("[[[1]]]", 2));
    EXPECT_TRUE(scan_json("[\"[[[\"]", 1));
    EXPECT_TRUE(scan_json("{\"a\":{}}", 2));
    EXPECT_FALSE(scan_json("{\"a\":{\"b\":[]}}", 2));
    // A nesting far past the bound is refused without recursing.
    EXPECT_FALSE(scan_json(std::string(1000000, '['), 128));

    // Without a bound the scan says how deep the value goes.
    EXPECT_EQ(scan_json_nesting(" 5 ")->nesting, 0u);
    EXPECT_EQ(scan_json_nesting("[[1],{\"a\":[]},\"[[[\"]")->nesting, 3u);
    EXPECT_EQ(scan_json_nesting(std::string(1000000, '[') + std::string(1000000, ']'))->nesting, 1000000u);
    EXPECT_FALSE(scan_json_nesting(std::string(1000000, '[') + std::string(999999, ']')));
}

TEST(JsonOutline, MembersElementsAndStringsOfAcceptedText)
{
    std::string const text = R"( { "id" : "r\u0031" , "\u006fp":"x", "args": {"k": [1, "two", {"3": null}]}, "e":"" } )";
    auto const top = scan_json(text, ANY_DEPTH);
    ASSERT_TRUE(top);

    std::vector<std::pair<std::string, std::string>> members;
    for_each_json_member(text, *top, [&](std::string_view key, JsonSpan value) {
        members.emplace_back(std::string(key), std::string(value.in(text)));
    });
    std::vector<std::pair<std::string, std::string>> const expected {
        { "id", R"("r\u0031")" }, { "\\u006fp", R"("x")" }, { "args", R"({"k": [1, "two", {"3": null}]})" }, { "e", R"("")" },
    };
    EXPECT_EQ(members, expected);
    EXPECT_TRUE(json_key_equals("\\u006fp", "op"));
    EXPECT_FALSE(json_key_equals("\\u006fp", "o"));
    EXPECT_FALSE(json_key_equals("opp", "op"));

    std::string const list = R"([1, "two" ,{"3": null}, [] ])";
    std::vector<std::string> elements;
    for_each_json_element(list, *scan_json(list, ANY_DEPTH), [&](JsonSpan element) {
        elements.emplace_back(element.in(list));
        return true;
    });
    EXPECT_EQ(elements, (std::vector<std::string> { "1", "\"two\"", "{\"3\": null}", "[]" }));

    // Strings read as the JSON library reads them.
    for (std::string const string : { R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20ac\ud83d\ude00\u0000")",
             "\"\xC3\xA9 and \\u00e9\"", R"("")" }) {
        SCOPED_TRACE(string);
        auto const span = scan_json(string, ANY_DEPTH);
        ASSERT_TRUE(span);
        EXPECT_EQ(json_string_value(string, *span), nlohmann::json::parse(string).get<std::string>());
    }
}

// Members are found by the text their keys stand for, the last of a key counting, as a built object
// keeps them; keys are ordered by their bytes as std::string orders them.
TEST(JsonOutline, MembersAreFoundByTheTextOfTheirKeys)
{
    std::string const text = R"({"ab":1, "a":2, "a\u0062c":3, "\u00e9":4, "a":5, "":6, "\u0000":7, "b\"":8})";
    auto const top = scan_json(text, ANY_DEPTH);
    ASSERT_TRUE(top);
    JsonMembers const members(text, *top);
    std::pair<std::string, std::optional<std::string>> const cases[] = {
        { "a", "5" }, { "ab", "1" }, { "abc", "3" }, { "\xC3\xA9", "4" }, { "", "6" }, { std::string(1, '\0'), "7" },
        { "b\"", "8" }, { "b", std::nullopt }, { "abcd", std::nullopt }, { "A", std::nullopt }, { "\\u00e9", std::nullopt },
    };
    for (auto const& [name, value] : cases) {
        SCOPED_TRACE(name);
        auto const found = members.find(name);
        EXPECT_EQ(found ? std::optional<std::string>(found->in(text)) : std::nullopt, value);
    }

    std::string kept;
    members.for_each_kept([&](std::string_view key, JsonSpan value) { kept += std::string(key) + "=" + std::string(value.in(text)) + " "; });
    EXPECT_EQ(kept, R"(=6 \u0000=7 a=5 ab=1 a\u0062c=3 b\"=8 \u00e9=4 )");

    EXPECT_LT(compare_json_keys("a", "\\u0061b"), 0);
    EXPECT_EQ(compare_json_keys("\\u00e9", "\xC3\xA9"), 0);
    EXPECT_GT(compare_json_keys("\\ud83d\\ude00", "\\uffff"), 0); // four bytes from F0 against three from EF
}

} // namespace
} // namespace tolvek
