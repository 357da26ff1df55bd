#include "support/outside_json.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

TEST(OutsideJson, TextWithAByteOrderMarkIsNotJson)
{
    EXPECT_FALSE(parse_outside_json("\xEF\xBB\xBF{\"a\":1}"));
    EXPECT_FALSE(parse_outside_json("\xEF\xBB\xBF" "5"));
    EXPECT_FALSE(parse_outside_json("\xEF\xBB\xBF"));
    // The mark inside a string, or after white space, is text like any other (or no JSON at all).
    EXPECT_EQ(parse_outside_json("\"\xEF\xBB\xBF\""), nlohmann::json("\xEF\xBB\xBF"));
    EXPECT_FALSE(parse_outside_json(" \xEF\xBB\xBF" "5"));
    EXPECT_EQ(parse_outside_json(" {\"a\":[1,2]} "), nlohmann::json({ { "a", { 1, 2 } } }));
    EXPECT_FALSE(parse_outside_json("{\"a\":"));
    EXPECT_FALSE(parse_outside_json(""));
}

TEST(OutsideJson, TheCallbackSeesTheParse)
{
    int keys = 0;
    auto value = parse_outside_json(R"({"a":1,"b":{"c":2}})", [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
        keys += event == nlohmann::json::parse_event_t::key;
        return true;
    });
    ASSERT_TRUE(value);
    EXPECT_EQ(keys, 3);
}

} // namespace
} // namespace tolvek
