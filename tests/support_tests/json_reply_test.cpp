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
