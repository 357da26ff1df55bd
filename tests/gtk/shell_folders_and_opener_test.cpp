/*
 * Checks the data and resource folders the GTK shell derives, and how its opener reports failures.
 * app_data_dir_for is called with explicit environment values. Other cases unset HOME in a child
 * process, or aim the XDG folders at a temporary folder, load a page in a real web view and, as
 * root, look at the folders it created from the view of another user. resource_dir_for maps a
 * binary's path to a folder beside its bin folder. open_url and reveal_item must refuse bad input
 * at once and report a failed reveal to a waiting caller.
 */
#include "gtk_test_support.h"
#include "local_http_server.h"

#include "bridge_core/bridge_state.h"
#include "local_worker/worker_shared.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/web_window.h"
#include "support/child_answer.h"
#include "support/owner_only.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include <pwd.h>
#include <unistd.h>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

TEST(ShellFolders, AppDataFolderFollowsTheXdgRules)
{
    // A null pointer stands for a variable that is not set.
    struct Case {
        char const* xdg_data_home;
        char const* home;
        std::optional<std::string> expected;
    };
    // Only an absolute XDG_DATA_HOME is used; an empty or relative one falls back to
    // HOME/.local/share, so {"relative/data", "/home/a"} gives
    // "/home/a/.local/share/com.tolvek.desktop". Without an absolute HOME there is no folder at
    // all.
    std::vector<Case> const cases {
        { "/data", "/home/a", "/data/com.tolvek.desktop" },
        { nullptr, "/home/a", "/home/a/.local/share/com.tolvek.desktop" },
        { "", "/home/a", "/home/a/.local/share/com.tolvek.desktop" },
        { "relative/data", "/home/a", "/home/a/.local/share/com.tolvek.desktop" },
        { nullptr, nullptr, std::nullopt },
        { nullptr, "relative", std::nullopt },
    };
    for (auto const& c : cases) {
        // The bundle id is appended as the last part of the path.
        auto dir = app_data_dir_for("com.tolvek.desktop", c.xdg_data_home, c.home);
        if (c.expected) {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(*dir, std::filesystem::path(*c.expected));
        } else {
            EXPECT_FALSE(dir);
        }
    }
}

// Without HOME the home folder is the one of the user's account, as GLib finds it: the grants, the
// device id and the worker's data stay where they are instead of going to the temporary folder.
TEST(ShellFolders, WithoutHomeTheDataFoldersAreInTheAccountsHomeFolder)
{
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    auto shell = GtkShell::create(config);
    for (bool const other_user : { false, true }) {
        // Only root can switch to another user, so the second pass is skipped for everyone else.
        if (other_user && ::geteuid() != 0)
            continue;
        // The child takes the unsetenv calls and any change of user, so the test process keeps its
        // own environment; the answer comes back as text.
        auto const answer = testing::answer_from_child([&] {
            if (other_user && !testing::become_nobody())
                return std::string("could not become nobody");
            ::unsetenv("HOME");
            ::unsetenv("XDG_DATA_HOME");
            // The expected home comes from the password entry of the effective user; without one
            // it is "?", so every comparison fails.
            passwd const* entry = ::getpwuid(::geteuid());
            auto const app = shell->app_data_dir();
            auto const worker = worker_data_dir(*shell);
            std::string const expected = std::string(entry ? entry->pw_dir : "?") + "/.local/share/com.tolvek.test";
            // fmt prints each bool as true or false, so all three folders must match for the
            // answer "true | true | true".
            return fmt::format("{} | {} | {}",
                app ? app->string() == expected : false,
                bridge_data_folder(*shell) == expected,
                worker ? worker->string() == expected + "/local-worker" : false);
        });
        EXPECT_EQ(answer, "true | true | true") << (other_user ? "as nobody" : "as this user");
    }
}

// The web view's folders (cookies, storage, cache) under the app data and cache folders are the
// user's alone under the usual umask, and a cache folder an older start left open is closed.
TEST(ShellFolders, TheWebViewsFoldersAreClosedToOtherUsers)
{
    ASSERT_TRUE(testing::ensure_gtk());
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    // Under umask 022 a folder made with default modes becomes 0755, readable by others, unless
    // the shell narrows it itself.
    testing::ScopedUmask usual(022);
    testing::TempDir dir;
    // The temporary root is opened to others, so only the shell's own folders can keep another
    // user out.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(dir / "data");
    // A pre-made cache folder at 0755 stands for the one an older start left open, which the shell
    // must close.
    std::filesystem::create_directories(dir / "cache/com.tolvek.test/webkit");
    testing::ScopedEnvVar data("XDG_DATA_HOME", (dir / "data").string());
    testing::ScopedEnvVar cache("XDG_CACHE_HOME", (dir / "cache").string());

    testing::LocalHttpServer server;
    // The page writes to localStorage so the web view has to create its storage folders.
    server.page("/stored", "<!doctype html><title>stored</title><script>localStorage.setItem('token', 'x');</script>");
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    auto shell = GtkShell::create(config);
    WebWindowOptions options;
    options.label = "main";
    options.url = server.url("/stored");
    options.title = "Tolvek";
    options.allow_navigation = [](Url const&) { return true; };
    options.stays_in_window = [](Url const&) { return true; };
    auto built = shell->build_window(options);
    ASSERT_TRUE(built) << built.error();
    auto* view = std::dynamic_pointer_cast<WebWindow>(*built)->web_view();
    // Spins the main loop until loading has finished and the script has run, proving the page's
    // script executed.
    EXPECT_TRUE(testing::spin_until([&] {
        return !webkit_web_view_is_loading(view) && testing::run_script(view, "document.title") == "stored";
    }));
    // After the windows are released, the loop runs for another 50 ms before the folders are
    // inspected.
    shell->release_windows();
    testing::spin_for(std::chrono::milliseconds(50));

    // not_owner_only returns those of the listed folders that are not restricted to their owner;
    // none may be.
    EXPECT_EQ(testing::not_owner_only(dir.path(),
                  { "data/com.tolvek.test", "data/com.tolvek.test/webkit", "cache/com.tolvek.test",
                      "cache/com.tolvek.test/webkit" }),
        std::vector<std::string> {});
    for (auto const* root : { "data/com.tolvek.test", "cache/com.tolvek.test" }) {
        // Lists what another user can open under each root; it must be nothing.
        auto const opened = testing::open_to_another_user(dir / root);
        ASSERT_TRUE(opened) << root;
        EXPECT_EQ(*opened, std::vector<std::string> {}) << root;
    }
}

TEST(ShellFolders, ResourceFolderIsBesideTheBundlesBinFolder)
{
    // The resource folder is lib/<binary name> beside the binary's bin folder:
    // /opt/tolvek/bin/tolvek-desktop gives /opt/tolvek/lib/tolvek-desktop.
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

    // An unparsable address and a relative path are both refused before anything is launched.
    EXPECT_FALSE(shell->open_url("not an address"));
    EXPECT_FALSE(shell->reveal_item("relative/path"));
    // The test's session bus has no file manager: a request thread learns that the reveal failed.
    auto reveal = std::async(std::launch::async, [&] { return shell->reveal_item("/tmp"); });
    // A reveal called from another thread waits for the outcome; 30 s bounds the wait, so a hang
    // fails instead of blocking the run.
    ASSERT_EQ(reveal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto revealed = reveal.get();
    ASSERT_FALSE(revealed);
    // A failed reveal has to say why.
    EXPECT_FALSE(revealed.error().empty());
    // On the main loop the same calls return at once and report later.
    EXPECT_TRUE(shell->reveal_item("/tmp"));
}

} // namespace
} // namespace tolvek
