#include "gtk_test_support.h"

#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>

#include <future>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

TEST(ShellFolders, AppDataFolderFollowsTheXdgRules)
{
    struct Case {
        char const* xdg_data_home;
        char const* home;
        std::optional<std::string> expected;
    };
    std::vector<Case> const cases {
        { "/data", "/home/a", "/data/com.tolvek.desktop" },
        { nullptr, "/home/a", "/home/a/.local/share/com.tolvek.desktop" },
        { "", "/home/a", "/home/a/.local/share/com.tolvek.desktop" },
        { "relative/data", "/home/a", "/home/a/.local/share/com.tolvek.desktop" },
        { nullptr, nullptr, std::nullopt },
        { nullptr, "relative", std::nullopt },
    };
    for (auto const& c : cases) {
        auto dir = app_data_dir_for("com.tolvek.desktop", c.xdg_data_home, c.home);
        if (c.expected) {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(*dir, std::filesystem::path(*c.expected));
        } else {
            EXPECT_FALSE(dir);
        }
    }
}

TEST(ShellFolders, ResourceFolderIsBesideTheBundlesBinFolder)
{
    EXPECT_EQ(resource_dir_for("/opt/tolvek/bin/tolvek-desktop"), std::filesystem::path("/opt/tolvek/lib/tolvek-desktop"));
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    config.executable = "/usr/bin/tolvek-desktop";
    EXPECT_EQ(GtkShell::create(config)->resource_dir(), std::filesystem::path("/usr/lib/tolvek-desktop"));
}

TEST(Opener, FailuresAreReportedToWaitingCallers)
{
    ASSERT_TRUE(testing::ensure_gtk());
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    auto shell = GtkShell::create(config);

    EXPECT_FALSE(shell->open_url("not an address"));
    EXPECT_FALSE(shell->reveal_item("relative/path"));
    // The test's session bus has no file manager: a request thread learns that the reveal failed.
    auto reveal = std::async(std::launch::async, [&] { return shell->reveal_item("/tmp"); });
    ASSERT_EQ(reveal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto revealed = reveal.get();
    ASSERT_FALSE(revealed);
    EXPECT_FALSE(revealed.error().empty());
    // On the main loop the same calls return at once and report later.
    EXPECT_TRUE(shell->reveal_item("/tmp"));
}

} // namespace
} // namespace tolvek
