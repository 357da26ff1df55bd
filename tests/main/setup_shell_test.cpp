#include "main/main_window.h"
#include "main/setup_shell.h"
#include "main/start_url.h"
#include "shell/deep_link_receiver.h"

#include "bridge_core/bridge_state.h"
#include "local_worker/worker_shared.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tolvek {
namespace {

using testing::FakeShell;
using testing::FakeWindow;
using testing::TempDir;

// The receiver as the window shell registers it; the test hands it events.
class FakeDeepLinkReceiver final : public DeepLinkReceiver {
public:
    void listen(ShellHandle::EventHandler handler) override { m_handlers.push_back(std::move(handler)); }
    void deliver(std::string const& payload)
    {
        for (auto& handler : m_handlers)
            handler(payload);
    }
    std::size_t listeners() const { return m_handlers.size(); }

private:
    std::vector<ShellHandle::EventHandler> m_handlers;
};

struct StartUp {
    TempDir data;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    std::shared_ptr<FakeDeepLinkReceiver> receiver = std::make_shared<FakeDeepLinkReceiver>();
    std::vector<WindowSpec> built;
    std::vector<std::shared_ptr<FakeWindow>> windows;

    StartUp()
    {
        shell->set_app_data_dir(data.path());
        shell->manage<DeepLinkReceiver>(receiver);
    }

    WindowBuilder builder(std::expected<void, std::string> outcome = {})
    {
        return [this, outcome](WindowSpec const& spec) -> std::expected<std::shared_ptr<Window>, std::string> {
            // Nothing after the window may have happened yet.
            EXPECT_FALSE(std::filesystem::exists(data / "local-bridge.json"));
            EXPECT_FALSE(shell->has_listener("tolvek-local-request"));
            EXPECT_EQ(receiver->listeners(), 0u);
            built.push_back(spec);
            if (!outcome)
                return std::unexpected(outcome.error());
            windows.push_back(std::make_shared<FakeWindow>(spec.label));
            return windows.back();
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
    EXPECT_EQ(setup.receiver->listeners(), 1u);
    EXPECT_TRUE(setup.shell->has_listener("tolvek-badge"));
}

TEST(SetupShell, BadgeListenerDrivesTheBuiltWindowAndDeepLinksTheLookedUpOne)
{
    StartUp setup;
    ASSERT_TRUE(setup_shell(setup.shell, setup.builder()));
    ASSERT_EQ(setup.windows.size(), 1u);
    auto looked_up = setup.shell->fake_main_window();

    // The badge listener holds the window it was given, even once "main" names another window.
    setup.shell->deliver("tolvek-badge", R"({"pending":2})");
    setup.shell->deliver("tolvek-badge", "[]");
    EXPECT_EQ(setup.windows[0]->messages(), (std::vector<std::string> { "badge 2", "badge none" }));

    // Deep links find the main window by its label when they arrive.
    setup.receiver->deliver(R"(["tolvek://chat/abc?x=1"])");
    EXPECT_EQ(looked_up->messages(),
        (std::vector<std::string> {
            "navigate https://" + std::string(app_host()) + "/chat/abc?x=1", "unminimize", "focus" }));
    EXPECT_EQ(setup.windows[0]->messages().size(), 2u);
}

TEST(SetupShell, AShellWithoutADeepLinkReceiverIsABrokenBuild)
{
    StartUp setup;
    auto bare = std::make_shared<FakeShell>();
    bare->set_app_data_dir(setup.data.path());
    setup.shell = bare;
    EXPECT_THROW((void)setup_shell(bare, setup.builder()), std::logic_error);
    EXPECT_FALSE(std::filesystem::exists(setup.data / "local-bridge.json"));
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
    EXPECT_EQ(setup.receiver->listeners(), 0u);
    EXPECT_FALSE(setup.shell->has_listener("tolvek-badge"));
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
    struct Case {
        char const* what;
        std::shared_ptr<ManagedSupervisor> managed; // null: nothing registered
    } const cases[] = {
        { "no entry", nullptr },
        { "no worker started",
            std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::string("node runtime not found"), nullptr }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        FakeShell shell;
        shell.set_app_data_dir(data.path());
        if (c.managed) {
            ASSERT_TRUE(shell.manage(c.managed));
        }
        for (auto event : { RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit, RunEvent::Exit })
            EXPECT_NO_THROW(on_run_event(shell, event));
        // The entry is left as it was: the same one, with its reason, and none is made.
        EXPECT_EQ(shell.try_state<ManagedSupervisor>(), c.managed);
        if (c.managed) {
            EXPECT_EQ(c.managed->unavailable_reason, std::optional<std::string>("node runtime not found"));
            EXPECT_EQ(c.managed->shared, nullptr);
        }
        // Nothing is told: no log line, no event, no dialog, no window touched.
        EXPECT_TRUE(std::filesystem::is_empty(data.path()));
        EXPECT_TRUE(shell.emitted().empty());
        EXPECT_TRUE(shell.dialogs().empty());
        EXPECT_TRUE(shell.fake_main_window()->messages().empty());
    }
}

} // namespace
} // namespace tolvek
