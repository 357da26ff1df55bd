#include "main/deep_links.h"
#include "main/second_instance.h"
#include "main/start_url.h"

#include "support/fake_shell.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using testing::FakeShell;
using Messages = std::vector<std::string>;

std::string on_app_host(std::string const& rest)
{
    return "https://" + std::string(app_host()) + rest;
}

Messages opened(std::string const& rest)
{
    return { "navigate " + on_app_host(rest), "unminimize", "focus" };
}

Messages operator+(Messages a, Messages const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DeepLinkTarget, MapsAddressesOfTheOwnSchemeOntoTheAppHost)
{
    struct Case {
        char const* address;
        char const* target; // after the app host; nullptr: skipped
    };
    Case const cases[] = {
        { "tolvek://chat/abc?x=1", "/chat/abc?x=1" },
        { "tolvek://chat", "/chat" },
        { "tolvek://chat/", "/chat" },
        { "tolvek://chat//abc", "/chat/abc" },
        { "tolvek:inbox/today", "/inbox/today" },
        { "tolvek:///inbox", "/inbox" },
        { "tolvek:", "/" },
        { "tolvek://", "/" },
        { "tolvek://Chat/ABC", "/Chat/ABC" },
        { "TOLVEK://chat", "/chat" },
        { "tolvek://ch%41t/a%2Fb", "/ch%41t/a%2Fb" },
        { "tolvek://user:secret@chat:99/a#fragment", "/chat/a" },
        { "tolvek://chat/a?", "/chat/a?" },
        { "tolvek:?only=query", "/?only=query" },
        { "tolvek://[::1]/a", "/[::1]/a" },
        // Nothing in the address can move the target off the app host.
        { "tolvek:\\\\other.test/x", "///other.test/x" },
        { "tolvek:////other.test/x", "/other.test/x" },
        { "tolvek://chat/../../x", "/chat/x" },
        { "https://other.test/chat", nullptr },
        { "mailto:someone@other.test", nullptr },
        { "tolvekx://chat", nullptr },
    };
    for (auto const& c : cases) {
        auto address = parse_url(c.address);
        ASSERT_TRUE(address) << c.address;
        auto target = deep_link_target(*address);
        if (!c.target) {
            EXPECT_FALSE(target) << c.address;
            continue;
        }
        ASSERT_TRUE(target) << c.address;
        EXPECT_EQ(target->href(), on_app_host(c.target)) << c.address;
        EXPECT_EQ(target->hostname(), app_host()) << c.address;
        EXPECT_FALSE(target->port_number()) << c.address;
    }
}

TEST(DeepLinkEvent, OpensEachAddressInOrderOrDropsTheWholeEvent)
{
    struct Case {
        char const* payload;
        Messages messages;
    };
    Case const cases[] = {
        { R"(["tolvek://chat/abc?x=1"])", opened("/chat/abc?x=1") },
        { R"( ["tolvek://a", "https://other.test/", "tolvek:b"] )", opened("/a") + opened("/b") },
        { R"(["tolvek://chat", "not an address"])", {} },
        { R"(["tolvek://chat", 1])", {} },
        { R"(["https://other.test/", "mailto:someone@other.test"])", {} },
        { "[]", {} },
        { R"("tolvek://chat")", {} },
        { R"({"urls":["tolvek://chat"]})", {} },
        { R"(["tolvek://chat")", {} },
        { "\xEF\xBB\xBF[\"tolvek://chat\"]", {} },
        { "", {} },
    };
    for (auto const& c : cases) {
        FakeShell shell;
        on_deep_link_event(shell, c.payload);
        EXPECT_EQ(shell.fake_main_window()->messages(), c.messages) << c.payload;
    }
}

TEST(SecondInstance, OpensItsAddressesThenBringsTheWindowForward)
{
    struct Case {
        std::vector<std::string> args;
        Messages messages;
    };
    Messages const forward { "unminimize", "focus" };
    Case const cases[] = {
        { { "/usr/bin/tolvek-desktop" }, forward },
        { {}, forward },
        { { "/usr/bin/tolvek-desktop", "--flag", "notes.txt" }, forward },
        { { "/usr/bin/tolvek-desktop", "tolvek://chat/abc?x=1" }, opened("/chat/abc?x=1") + forward },
        // Each link would replace the one before: only the last that opens anything is opened.
        { { "/usr/bin/tolvek-desktop", "tolvek:a", "https://other.test/", "/tmp/x", "tolvek://b/c" },
            opened("/b/c") + forward },
        { { "/usr/bin/tolvek-desktop", "tolvek:a", "tolvek://b/c", "https://other.test/", "/tmp/x" },
            opened("/b/c") + forward },
    };
    for (auto const& c : cases) {
        FakeShell shell;
        on_second_instance(shell, c.args, "/home/someone");
        EXPECT_EQ(shell.fake_main_window()->messages(), c.messages) << ::testing::PrintToString(c.args);
    }
}

TEST(SecondInstance, ALaunchWithThousandsOfLinksCostsOneNavigation)
{
    std::vector<std::string> args { "/usr/bin/tolvek-desktop" };
    for (int i = 0; i < 40000; ++i)
        args.push_back("tolvek://chat/" + std::to_string(i));
    FakeShell shell;
    on_second_instance(shell, args, "/");
    Messages const forward { "unminimize", "focus" };
    EXPECT_EQ(shell.fake_main_window()->messages(), opened("/chat/39999") + forward);
}

TEST(DeepLinks, WithoutAMainWindowNothingHappens)
{
    FakeShell shell;
    auto window = shell.fake_main_window();
    shell.set_main_window(false);
    on_deep_link_event(shell, R"(["tolvek://chat"])");
    on_second_instance(shell, { "/usr/bin/tolvek-desktop", "tolvek://chat" }, "/");
    EXPECT_TRUE(window->messages().empty());
}

} // namespace
} // namespace tolvek
