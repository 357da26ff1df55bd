#include "support/json_reply.h"

#include "support/text.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(JsonReply, CompactWithMembersInByteOrder)
{
    nlohmann::json value = {
        {"ok", true},
        {"id", "r1"},
        {"data", {{"b", 1}, {"B", nullptr}, {"\xC3\xA9", 2.5}, {"ab", nlohmann::json::array({1, "x"})}, {"a", -3}}},
    };
    EXPECT_EQ(to_compact_json(value),
        "{\"data\":{\"B\":null,\"a\":-3,\"ab\":[1,\"x\"],\"b\":1,\"\xC3\xA9\":2.5},\"id\":\"r1\",\"ok\":true}");
}

TEST(JsonReply, StringEscapes)
{
    nlohmann::json const value = std::string("q\"b\\s/\b\t\n\f\r\x01\x1F\x7F \xE2\x82\xAC\0", 19);
    EXPECT_EQ(to_compact_json(value), "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7F \xE2\x82\xAC\\u0000\"");
}

TEST(JsonReply, InvalidUtf8IsReplacedNotThrown)
{
    std::string_view const inputs[] = {
        "a\xFF" "b", "\xC0\xAF", "\xE2\x82", "\xE2\x82X", "\xED\xA0\x80", "\xF0\x80\x80", "\xF4\x90\x80\x80", "\x80\x80z",
        "\xF0\x9F\x98" "a", "\xE0\x80\x80", "\xF5\x80", "\xEF\xBF", "ok\xC3",
    };
    for (auto const input : inputs) {
        nlohmann::json const value = {{"name", std::string(input)}, {std::string(input), 1}};
        auto const expected = nlohmann::json {{"name", to_valid_utf8(input)}, {to_valid_utf8(input), 1}};
        EXPECT_EQ(to_compact_json(value), to_compact_json(expected)) << testing::PrintToString(input);
        EXPECT_TRUE(is_valid_utf8(to_compact_json(value)));
    }
}

} // namespace
} // namespace tolvek

namespace tolvek {
namespace {

// The fast writer must give exactly what nlohmann's dump() gives, escapes and repairs included,
// wherever the special bytes fall relative to its eight-byte steps.
TEST(JsonReply, SameTextAsNlohmannDump)
{
    std::string const specials[] = { "\"", "\\", "\n", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80", "/" };
    for (std::size_t offset = 0; offset < 17; ++offset) {
        for (auto const& special : specials) {
            std::string text(offset, 'A');
            text += special;
            text += std::string(9, 'z');
            nlohmann::json const value = { { "contentB64", text }, { "n", 1.5 }, { "big", 18446744073709551615ULL },
                { "neg", -7 }, { "list", { 2.0, nullptr, false, text } }, { text, true } };
            EXPECT_EQ(to_compact_json(value), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                << "offset " << offset;
        }
    }
}

} // namespace
} // namespace tolvek

namespace tolvek {
namespace {

// Text written straight from its source must be byte for byte what the library dumps once it has
// built the value: key order and the last of a key, escapes in and out, and every form of number.
TEST(JsonReply, WrittenFromTheTextAsTheBuiltValueDumps)
{
    std::string const numbers[] = { "0", "-0", "7", "-7", "1.0", "-0.0", "0.0", "1e2", "1E-2", "-1.5e+3", "0.1",
        "123456789012345678", "-123456789012345678", "1234567890123456789", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "123456789012345678901234567890", "1e308", "1.7976931348623157e308", "4.9e-324",
        "1e-400", "-1e-400", "1e21", "1e-7", "100000000000000000000000.0", "0e99999999999999999999",
        "1" + std::string(308, '0'), "0." + std::string(330, '0') + "5" };
    std::string numbers_array = "[";
    for (auto const& number : numbers)
        numbers_array += (numbers_array.size() > 1 ? " , " : "") + number;
    numbers_array += "]";

    std::string const cases[] = {
        // scalars and white space
        "null", " true ", "false", "\"\"", "{}", "[]", "{ }", "[ ]", "\t[ 1 ,\n2 ]\r\n", numbers_array,
        // nesting
        R"([[[[]]],{"a":{"b":[{"c":[]}]}},[{}]])", std::string(128, '[') + std::string(128, ']'),
        // duplicate keys: the last counts, wherever it stands
        R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2],"a":"three"})", R"([{"k":1,"k":2},{"k":3}])",
        // keys that decode alike, and key order by the decoded bytes
        R"({"a":1,"\u0061":2})", R"({"\u0061":1,"a":2})", R"({"\/":1,"/":2,"\\":3,"\"":4})",
        R"({"ab":1,"a":2,"b":3,"":4,"B":5,"a\u0000":6,"a\u0000b":7})",
        "{\"\xC3\xA9\":1,\"\\u00e9\":2,\"z\":3,\"\xF0\x9F\x98\x80\":4,\"\\ud83d\\ude00x\":5,\"\\uffff\":6}",
        R"({"\ud83d\ude00":1,"\uffff":2,"\u007f":3,"\u0080":4})",
        // string escapes in and out
        R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u007f","\u00e9\u20AC\ud83d\ude00","a\u0041b"])",
        "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\",\"\\u00E9 \xC3\xA9\"]",
        R"({"text":"line\nbreak","list":[true,null,"\"quoted\""],"n":-0,"f":1.50})",
    };
    for (auto const& text : cases) {
        SCOPED_TRACE(text);
        auto const span = scan_json(text, 200);
        ASSERT_TRUE(span);
        std::string written = "head:";
        append_compact_json(written, text, *span);
        EXPECT_EQ(written, "head:" + nlohmann::json::parse(text).dump());
    }
}

} // namespace
} // namespace tolvek
