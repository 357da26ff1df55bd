// Everything the app keeps for itself (the app data folder with the grants, the shell log and the
// worker data folder with the secret, the profile choice, the worker's folders and logs) is the
// user's alone under the usual umask, and an older start's open folders are closed at the next.
#include "worker_test_support.h"

#include "bridge_core/bridge_state.h"
#include "bridge_core/shell_log.h"
#include "local_bridge/chrome_profile_ops.h"
#include "support/fake_shell.h"
#include "support/owner_only.h"

#include <sys/stat.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;

// A home folder that others may enter, as on a usual system, holding the app data folder; the
// check looks at it from .local/share down.
struct HomeHarness {
    ScopedUmask usual { 022 };
    TempDir dir;
    fs::path share = dir / "home/.local/share";
    fs::path app = share / "com.tolvek.test";
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();

    HomeHarness()
    {
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(dir / "home/.local");
        shell->set_app_data_dir(app);
    }
};

TEST(OwnerOnlyData, NothingTheAppMakesIsOpenToAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    HomeHarness h;

    auto bridge = load_bridge_state(*h.shell);
    add_root(*bridge, h.dir / "home");
    shell_log(*h.shell, "a line for the log");
    auto const data = worker_data_dir(*h.shell);
    ASSERT_TRUE(data);
    ASSERT_TRUE(read_or_make_worker_secret(*data));
    h.shell->queue_dialog_answer(true);
    ASSERT_TRUE(own_profile_choose(h.shell, *bridge, { { "mode", "dedicated" } }));
    {
        WorkerBundle bundle;
        bundle.data_dir = *data;
        SupervisorRun run(bundle, std::make_shared<FakeClock>());
        ASSERT_TRUE(run.wait_phase("healthy"));
    }

    EXPECT_EQ(not_owner_only(h.share,
                  { ".", "com.tolvek.test", "com.tolvek.test/local-bridge.json", "com.tolvek.test/shell.log",
                      "com.tolvek.test/local-worker", "com.tolvek.test/local-worker/worker.secret",
                      "com.tolvek.test/local-worker/chrome-profile.mode", "com.tolvek.test/local-worker/profiles",
                      "com.tolvek.test/local-worker/browsers", "com.tolvek.test/local-worker/logs",
                      "com.tolvek.test/local-worker/logs/worker.log",
                      "com.tolvek.test/local-worker/logs/browser-install.log" }),
        std::vector<std::string> {});
    auto const opened = open_to_another_user(h.share);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, std::vector<std::string> {});
}

TEST(OwnerOnlyData, AnOlderStartsOpenFoldersAreClosedAtTheNextStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look as another user";
    HomeHarness h;
    // What an older start left: everything by the umask.
    fs::create_directories(h.app / "local-worker");
    h.dir.write("home/.local/share/com.tolvek.test/shell.log", "1 an old line\n");
    h.dir.write("home/.local/share/com.tolvek.test/local-worker/worker.secret", std::string(64, 'a'));
    h.dir.write("home/.local/share/com.tolvek.test/local-worker/chrome-profile.mode", "dedicated");

    // The start: the grants are read, the worker's secret is read.
    auto bridge = load_bridge_state(*h.shell);
    ASSERT_EQ(read_or_make_worker_secret(*worker_data_dir(*h.shell)), std::string(64, 'a'));

    EXPECT_EQ(not_owner_only(h.app, { ".", "local-worker" }), std::vector<std::string> {});
    auto const opened = open_to_another_user(h.share);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, std::vector<std::string> { "." }); // .local/share is the user's own folder
}

} // namespace
} // namespace tolvek::testing
