/*
 * Tests both directions of the page channel. parse_page_messages splits a relay post into
 * alternating name and payload lines. page_delivery_script turns one or several events into one
 * call of window.__TOLVEK_DELIVER__, each event and its payload joined by a newline inside an
 * escaped string literal. Refused names and empty payloads are dropped without failing the rest,
 * and no script comes back when nothing remains.
 */
#include "shell/gtk/page_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

TEST(PageChannel, ReadsTheWellFormedMessagesOfARelayPostInOrder)
{
    using Messages = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        Messages expected;
    };
    // In "a\n1\nbad name\n2\nb\n3" the pair named "bad name" is dropped while "a"/"1" and "b"/"3"
    // stay; a last name with no payload line, as in "a\n1\nb", is dropped as well.
    std::vector<Case> const cases {
        { "tolvek-local-request\n{\"id\":\"1\"}", { { "tolvek-local-request", "{\"id\":\"1\"}" } } },
        { "a/b:c_d-1\nnull", { { "a/b:c_d-1", "null" } } },
        // The messages one task emitted, in order.
        { "a\n1\nb\n{\"x\":[\"\\n\"]}\na\n\"3\"", { { "a", "1" }, { "b", "{\"x\":[\"\\n\"]}" }, { "a", "\"3\"" } } },
        // A pair with a bad name or no payload is left out; the others stay.
        { "a\n1\nbad name\n2\nb\n3", { { "a", "1" }, { "b", "3" } } },
        { "a\n\nb\n3", { { "b", "3" } } },
        { "a\n1\nb", { { "a", "1" } } },
        { "bad name\n1", {} },
        { "\n1", {} },
        { "e\n", {} },
        { "no separator", {} },
        { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Messages got;
        for (auto const& message : parse_page_messages(c.text))
            got.emplace_back(message.event, message.payload_json);
        EXPECT_EQ(got, c.expected);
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
    // U+2028 counts as a line terminator in JavaScript source, so its raw bytes must not remain in
    // the literal.
    EXPECT_EQ(script->find("\xE2\x80\xA8"), std::string::npos);
}

TEST(PageChannel, SeveralEventsShareOneScriptInOrderWithoutTheInvalidOnes)
{
    // Of these five events, "bad name" and the empty payload of "b" are left out, so the script
    // carries three arguments in input order.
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
    // An empty span yields no script, just like a list whose events are all refused.
    EXPECT_FALSE(page_delivery_script(std::span<PageEventRef const>()));
}

} // namespace
} // namespace tolvek
