#include "shell/gtk/page_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

TEST(PageChannel, ReadsOnlyWellFormedRelayMessages)
{
    struct Case {
        std::string text;
        std::optional<PageMessage> expected;
    };
    std::vector<Case> const cases {
        { "tolvek-local-request\n{\"id\":\"1\"}", PageMessage { "tolvek-local-request", "{\"id\":\"1\"}" } },
        { "a/b:c_d-1\nnull", PageMessage { "a/b:c_d-1", "null" } },
        // Only the first line break separates; the payload keeps the rest as it is.
        { "e\n\"x\ny\"", PageMessage { "e", "\"x\ny\"" } },
        { "bad name\n1", std::nullopt },
        { "\n1", std::nullopt },
        { "e\n", std::nullopt },
        { "no separator", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = parse_page_message(c.text);
        ASSERT_EQ(message.has_value(), c.expected.has_value());
        if (message) {
            EXPECT_EQ(message->event, c.expected->event);
            EXPECT_EQ(message->payload_json, c.expected->payload_json);
        }
    }
}

TEST(PageChannel, DeliveryScriptsCarryEventAndPayloadAsOneEscapedLiteral)
{
    EXPECT_FALSE(page_delivery_script("bad name", "1"));
    EXPECT_FALSE(page_delivery_script("e", ""));
    auto script = page_delivery_script("tolvek-local-response", "{\"t\":\"\\\"\u00e9\xE2\x80\xA8\xE2\x80\xA9\r\x01\x7f\"}");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
        "window.__TOLVEK_DELIVER__ && window.__TOLVEK_DELIVER__("
        "\"tolvek-local-response\\n{\\\"t\\\":\\\"\\\\\\\"\u00e9\\u2028\\u2029\\r\\u0001\\u007f\\\"}\");");
    // No raw line terminator can end the literal early.
    EXPECT_EQ(script->find('\n'), std::string::npos);
    EXPECT_EQ(script->find("\xE2\x80\xA8"), std::string::npos);
}

TEST(PageChannel, SeveralEventsShareOneScriptInOrderWithoutTheInvalidOnes)
{
    std::vector<PageEventRef> const events {
        { "a", "1" }, { "bad name", "2" }, { "b", "" }, { "c/d:e_f-1", "{\"x\":\"\n\"}" }, { "a", "[3]" },
    };
    auto script = page_delivery_script(events);
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
        "window.__TOLVEK_DELIVER__ && window.__TOLVEK_DELIVER__("
        "\"a\\n1\", \"c/d:e_f-1\\n{\\\"x\\\":\\\"\\n\\\"}\", \"a\\n[3]\");");
    std::vector<PageEventRef> const none { { "bad name", "1" }, { "e", "" } };
    EXPECT_FALSE(page_delivery_script(none));
    EXPECT_FALSE(page_delivery_script(std::span<PageEventRef const>()));
}

} // namespace
} // namespace tolvek
