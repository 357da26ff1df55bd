/*
 * Tests the HTTP client layer. decode_body_text must turn a body into UTF-8 following the charset
 * parameter of its Content-Type. A send to a loopback port with no listener must fail before any
 * response head arrives, with a message.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

namespace tolvek::testing {
namespace {

TEST(DecodeBodyText, CharsetOfTheContentType)
{
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    // Each case lists the body bytes, the Content-Type, and the text expected. Quoted charsets and
    // charsets without a space after the semicolon are accepted. A name the decoder does not know
    // still lets the plain letters through and replaces only the last byte.
    std::vector<Case> const cases = {
        { "caf\xC3\xA9", "", "caf\xC3\xA9" },
        { "caf\xC3\xA9", "text/plain; charset=utf-8", "caf\xC3\xA9" },
        { "a\xFF" "b", "application/json", "a\xEF\xBF\xBD" "b" },
        { "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9" },
        { "caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9" },
        { "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC" },
        { "caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD" },
        { "a\x80" "b", "text/plain; charset=us-ascii", "a\xEF\xBF\xBD" "b" },
        { "\xE4\xB8", "text/plain; charset=utf8", "\xEF\xBF\xBD" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
}

TEST(HttpClient, ConnectionRefusedHasNoHead)
{
    auto client = HttpClient::create(std::chrono::seconds(5));
    ASSERT_TRUE(client.has_value());
    // Port 1 on the loopback interface: nobody listens there in a test run.
    auto result = client->send("GET", "http://127.0.0.1:1/", {}, nullptr);
    ASSERT_FALSE(result.has_value());
    // head_received false marks a failure that happened before any reply, as opposed to one after
    // the server began to answer.
    EXPECT_FALSE(result.error().head_received);
    EXPECT_FALSE(result.error().message.empty());
}

} // namespace
} // namespace tolvek::testing
