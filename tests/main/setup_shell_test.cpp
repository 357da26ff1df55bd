#include "main/main_window.h"
#include "main/second_instance.h"
#include "main/setup_shell.h"
#include "main/start_url.h"

#include "local_bridge/core/bridge_state.h"
#include "local_worker/worker_shared.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using testing::FakeShell;
using testing::FakeWindow;
using testing::TempDir;

struct StartUp {
    TempDir data;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::vector<WindowSpec> built;

    StartUp() { shell->set_app_data_dir(data.path()); }

    WindowBuilder builder(std::expected<void, std::string> outcome = {})
    {
        return [this, outcome](WindowSpec const& spec) -> std::expected<std::shared_ptr<Window>, std::string> {
            // Nothing after the window may have happened yet.
            EXPECT_FALSE(std::filesystem::exists(data / "local-bridge.json"));
            EXPECT_FALSE(shell->has_listener("tolvek-local-request"));
            built.push_back(spec);
            if (!outcome)
                return std::unexpected(outcome.error());
            return std::make_shared<FakeWindow>(spec.label);
        };
    }
};

TEST(SetupShell, BuildsTheMainWindowThenStartsBridgeAndWorker)
{
    StartUp setup;
    ASSERT_TRUE(setup_shell(setup.shell, setup.builder()));

    ASSERT_EQ(setup.built.size(), 1u);
    auto const& spec = setup.built[0];
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.url, start_url());
    EXPECT_EQ(spec.url, "https://" + std::string(app_host()) + "/salonview?client=desktop");
    EXPECT_EQ(spec.title, "Tolvek");
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(1280, 840));
    EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(960, 640));

    EXPECT_TRUE(std::filesystem::exists(setup.data / "local-bridge.json"));
    EXPECT_TRUE(setup.shell->has_listener("tolvek-local-request"));
    EXPECT_TRUE(setup.shell->try_state<ManagedSupervisor>());
}

TEST(SetupShell, AWindowThatCannotBeBuiltStopsEverythingAfterIt)
{
    StartUp setup;
    auto result = setup_shell(setup.shell, setup.builder(std::unexpected(std::string("no display"))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no display");
    EXPECT_FALSE(std::filesystem::exists(setup.data / "local-bridge.json"));
    EXPECT_TRUE(std::filesystem::is_empty(setup.data.path()));
    EXPECT_FALSE(setup.shell->has_listener("tolvek-local-request"));
    EXPECT_FALSE(setup.shell->try_state<ManagedSupervisor>());
}

TEST(SetupShell, WindowGuardUsesTheShellsOpenerOnlyWhenDeciding)
{
    StartUp setup;
    ASSERT_TRUE(setup_shell(setup.shell, setup.builder()));
    auto const& spec = setup.built.at(0);
    auto outside = parse_url("https://evil.test/");
    auto inside = parse_url(start_url());
    ASSERT_TRUE(outside && inside);

    EXPECT_FALSE(spec.stays_in_window(*outside));
    EXPECT_TRUE(setup.shell->opened_urls().empty());
    EXPECT_TRUE(spec.stays_in_window(*inside));

    EXPECT_FALSE(spec.allow_navigation(*outside));
    EXPECT_EQ(setup.shell->opened_urls(), std::vector<std::string> { "https://evil.test/" });
    EXPECT_TRUE(spec.allow_navigation(*inside));
}

TEST(RunEvent, OnlyTheExitEventStopsTheWorker)
{
    FakeShell shell;
    auto shared = std::make_shared<SupervisorShared>(std::string(64, 'a'), 8790);
    ASSERT_TRUE(shell.manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::nullopt, shared })));

    on_run_event(shell, RunEvent::Ready);
    on_run_event(shell, RunEvent::ExitRequested);
    EXPECT_FALSE(shared->stop.load());
    on_run_event(shell, RunEvent::Exit);
    EXPECT_TRUE(shared->stop.load());
}

TEST(RunEvent, ExitWithoutAWorkerDoesNothing)
{
    FakeShell without_state;
    on_run_event(without_state, RunEvent::Exit);

    FakeShell unavailable;
    ASSERT_TRUE(unavailable.manage(
        std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::string("node runtime not found"), nullptr })));
    on_run_event(unavailable, RunEvent::Exit);
    EXPECT_TRUE(unavailable.emitted().empty());
}

TEST(SecondInstance, BringsTheMainWindowForward)
{
    FakeShell shell;
    on_second_instance(shell, { "/usr/bin/tolvek-desktop", "--flag" }, "/home/someone");
    EXPECT_EQ(shell.fake_main_window()->messages(), (std::vector<std::string> { "unminimize", "focus" }));

    FakeShell closed;
    closed.set_main_window(false);
    on_second_instance(closed, { "/usr/bin/tolvek-desktop" }, "/");
}

} // namespace
} // namespace tolvek
