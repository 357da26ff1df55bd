#include "main/navigation_guard.h"
#include "main/start_url.h"

#include "support/fake_shell.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using testing::FakeShell;

std::string host()
{
    return std::string(app_host());
}

std::string upper(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

struct GuardCase {
    std::string name;
    std::string address;
    bool allowed;
    // What reaches the default handler: nothing, or this text ("=" for the parsed address itself).
    std::optional<std::string> opened;
};

std::vector<GuardCase> guard_cases()
{
    auto const h = host();
    return {
        { "start page", start_url(), true, std::nullopt },
        { "upper-case scheme and host", "HTTPS://" + upper(h) + "/Inbox", true, std::nullopt },
        { "default port written out", "https://" + h + ":443/x", true, std::nullopt },
        { "tab inside the host", "https://" + h.substr(0, 3) + "\t" + h.substr(3) + "/", true, std::nullopt },
        { "query and fragment", "https://" + h + "/a?b=c#d", true, std::nullopt },
        { "other port", "https://" + h + ":8443/", false, "https://" + h + ":8443/" },
        { "plain http to the app host", "http://" + h + "/", false, "=" },
        { "subdomain", "https://www." + h + "/", false, "=" },
        { "trailing dot", "https://" + h + "./", false, "https://" + h + "./" },
        { "user info naming the app host", "https://" + h + "@evil.test/", false, "https://" + h + "@evil.test/" },
        { "backslash before the app host", "https://evil.test\\@" + h + "/", false, "https://evil.test/@" + h + "/" },
        { "cyrillic look-alike", "https://\xD0\xB0" + h.substr(1) + "/", false, "=" },
        { "localhost dev server", "http://localhost:5173/", true, std::nullopt },
        { "loopback any port", "http://127.0.0.1:9/x", true, std::nullopt },
        { "short loopback form", "http://127.1:5173/", true, std::nullopt },
        { "hex loopback", "http://0x7f.0.0.1/", true, std::nullopt },
        { "ipv6 loopback", "http://[::1]/", false, "http://[::1]/" },
        { "https to localhost", "https://localhost/", false, "https://localhost/" },
        { "other site", "https://evil.test/path?q#f", false, "https://evil.test/path?q#f" },
        { "mail", "mailto:someone@example.com", false, "mailto:someone@example.com" },
        { "telephone", "tel:+4912345", false, "tel:+4912345" },
        { "about blank", "about:blank", false, std::nullopt },
        { "data", "data:text/html,<b>x</b>", false, std::nullopt },
        { "blob", "blob:https://" + h + "/5e1f", false, std::nullopt },
        { "file", "file:///etc/passwd", false, std::nullopt },
        { "javascript", "javascript:alert(1)", false, std::nullopt },
        { "ftp to the app host", "ftp://" + h + "/", false, std::nullopt },
        { "own scheme", "tolvek://chat", false, std::nullopt },
    };
}

TEST(NavigationGuard, DecidesAndHandsOnAsTheTableSays)
{
    for (auto const& c : guard_cases()) {
        SCOPED_TRACE(c.name + ": " + c.address);
        auto url = parse_url(c.address);
        ASSERT_TRUE(url);
        FakeShell shell;
        EXPECT_EQ(allow_navigation(shell, *url), c.allowed);
        EXPECT_EQ(classify_navigation(*url) == NavigationVerdict::Stay, c.allowed);
        auto opened = shell.opened_urls();
        if (!c.opened) {
            EXPECT_TRUE(opened.empty());
        } else {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], *c.opened == "=" ? url->href() : *c.opened);
        }
    }
}

TEST(NavigationGuard, LookAlikeHostIsNotTheAppHost)
{
    auto url = parse_url("https://\xD0\xB0" + host().substr(1) + "/");
    ASSERT_TRUE(url);
    EXPECT_NE(url->hostname(), host());
    EXPECT_EQ(url->hostname().rfind("xn--", 0), 0u);
}

TEST(NavigationGuard, RefusesEvenWhenTheDefaultHandlerFails)
{
    FakeShell shell;
    shell.set_open_result(std::unexpected(std::string("no browser")));
    auto url = parse_url("https://evil.test/");
    ASSERT_TRUE(url);
    EXPECT_FALSE(allow_navigation(shell, *url));
    EXPECT_EQ(shell.opened_urls().size(), 1u);
}

} // namespace
} // namespace tolvek
