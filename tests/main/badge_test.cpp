#include "main/badge.h"

#include "support/fake_shell.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using testing::FakeWindow;

TEST(BadgeEvent, SetsAPositiveIntegerCountAndClearsForEveryOtherJsonValue)
{
    struct Case {
        std::string payload;
        char const* message; // nullptr: the badge is left alone
    };
    Case const cases[] = {
        { R"({"pending":3})", "badge 3" },
        { " \n{\"pending\": 1}\t", "badge 1" },
        { R"({"pending":3,"other":[1]})", "badge 3" },
        { R"({"pending":9223372036854775807})", "badge 9223372036854775807" },
        { R"({"pending":9223372036854775808})", "badge none" },
        { R"({"pending":18446744073709551616})", "badge none" },
        { R"({"pending":0})", "badge none" },
        { R"({"pending":-0})", "badge none" },
        { R"({"pending":-1})", "badge none" },
        { R"({"pending":-9223372036854775808})", "badge none" },
        { R"({"pending":2.5})", "badge none" },
        { R"({"pending":3.0})", "badge none" },
        { R"({"pending":1e2})", "badge none" },
        { R"({"pending":"3"})", "badge none" },
        { R"({"pending":null})", "badge none" },
        { R"({"pending":true})", "badge none" },
        { R"({"pending":{"count":3}})", "badge none" },
        { R"({"count":3})", "badge none" },
        { "{}", "badge none" },
        { "[]", "badge none" },
        { "3", "badge none" },
        { "null", "badge none" },
        { R"("pending")", "badge none" },
        { std::string(100000, '[') + std::string(100000, ']'), "badge none" },
        { "", nullptr },
        { "not json", nullptr },
        { R"({"pending":3)", nullptr },
        { R"({"pending":3} {"pending":4})", nullptr },
        { R"({"pending":03})", nullptr },
        { "{\"pending\":3,\"x\":\"\xff\"}", nullptr },
        { "\xEF\xBB\xBF{\"pending\":3}", nullptr },
        { std::string(100000, '['), nullptr },
    };
    for (auto const& c : cases) {
        FakeWindow window("main");
        on_badge_event(window, c.payload);
        auto const label = c.payload.substr(0, 60);
        if (c.message)
            EXPECT_EQ(window.messages(), std::vector<std::string> { c.message }) << label;
        else
            EXPECT_TRUE(window.messages().empty()) << label;
    }
}

TEST(BadgeEvent, TheLastEventDecidesAndUnreadableOnesKeepTheState)
{
    testing::FakeShell shell;
    auto window = std::make_shared<FakeWindow>("main");
    register_badge_listener(shell, window);
    for (char const* payload : { R"({"pending":3})", "garbage", "\xEF\xBB\xBF{\"pending\":0}", R"({"pending":0})",
             R"({"pending":7})" })
        shell.deliver("tolvek-badge", payload);
    EXPECT_EQ(window->messages(), (std::vector<std::string> { "badge 3", "badge none", "badge 7" }));
    EXPECT_TRUE(shell.fake_main_window()->messages().empty());
}

} // namespace
} // namespace tolvek
