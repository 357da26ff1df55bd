#include "worker_test_support.h"

#include "local_bridge/dispatcher.h"
#include "local_worker/chrome_profile.h"
#include "local_worker/worker_operations.h"
#include "local_worker/worker_relay.h"
#include "support/fake_shell.h"

#include <fmt/format.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string const SECRET = "relay-secret-0123456789abcdef0123456789";

TEST(RelayRoute, Grammar)
{
    std::pair<char const*, bool> const cases[] = {
        { "/run/abc-1_X/observe", true },
        { "/run/abc/input", true },
        { "/run/abc/step", true },
        { "/run/abc/frame", true },
        { "/run/abc/frame?max=640", true },
        { "/run/abc/observe?since=1", false },
        { "/run/abc/observe?", false },
        { "/run/abc/frame?", false },
        { "/run/abc/frame?max=", false },
        { "/run/abc/frame?max=64px", false },
        { "/run/abc/frame?width=640", false },
        { "/run/abc/frame?max=1&max=2", false },
        { "/run/a.b/step", false },
        { "/run/a%2Fb/step", false },
        { "/run//step", false },
        { "/run/abc/STEP", false },
        { "/run/abc/step/extra", false },
        { "/run/abc/step/", false },
        { "/other/abc/step", false },
        { "run/abc/step", false },
        { "/run/abc", false },
        { "", false },
    };
    for (auto [path, allowed] : cases)
        EXPECT_EQ(is_relay_route(path), allowed) << path;
}

// A FakeShell with a registered ManagedSupervisor and a bridge for the operations' signature.
struct RelayHarness {
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    TempDir dir;
    SharedBridge bridge { BridgeState {}, dir / "local-bridge.json" };

    std::shared_ptr<SupervisorShared> register_worker(std::uint16_t port, bool browser_ready = true, std::string secret = SECRET)
    {
        auto shared = std::make_shared<SupervisorShared>(std::move(secret), port);
        shared->status.with([&](WorkerStatus& s) {
            s.browser_ready = browser_ready;
            return 0;
        });
        shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::nullopt, shared }));
        return shared;
    }

    OpResult request(json const& args) { return worker_request(shell, bridge, args); }
};

// The stand-in worker, started directly on a port the system picks.
class StandinWorker {
public:
    explicit StandinWorker(std::string const& secret = SECRET)
    {
        Environment env = current_environment();
        env["PORT"] = "0";
        env["HOST"] = "127.0.0.1";
        env["DORVIN_WORKER_SECRET"] = secret;
        env["STANDIN_PORT_FILE"] = (m_dir / "port").string();
        SpawnRequest request;
        request.program = NODE;
        request.args = { (fixture_bundle() / "dist/index.js").string() };
        request.env = std::move(env);
        request.stdout_spec = StdioSpec::null();
        auto child = spawn_process(request);
        EXPECT_TRUE(child.has_value());
        if (child)
            m_child = std::move(*child);
        EXPECT_TRUE(wait_until([&] { return fs::exists(m_dir / "port"); }));
        port = static_cast<std::uint16_t>(std::stoi(read_whole_file(m_dir / "port")));
    }
    std::uint16_t port {};

private:
    TempDir m_dir;
    ChildProcess m_child; // killed and reaped when the test ends
};

class RelayThroughHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_worker = new StandinWorker(); }
    static void TearDownTestSuite()
    {
        delete s_worker;
        s_worker = nullptr;
    }
    static StandinWorker* s_worker;
};
StandinWorker* RelayThroughHttp::s_worker = nullptr;

TEST_F(RelayThroughHttp, RelaysTheAllowedRoutesWithTheSecret)
{
    RelayHarness h;
    h.register_worker(s_worker->port);
    struct Case {
        json args;
        json echo; // method, path, query, body, contentType
    };
    std::vector<Case> const cases = {
        { { { "method", "GET" }, { "path", "/run/abc-1_X/observe" }, { "body", { { "ignored", true } } } },
            { { "method", "GET" }, { "path", "/run/abc-1_X/observe" }, { "query", "" }, { "body", "" }, { "contentType", nullptr } } },
        { { { "method", " POST\t" }, { "path", " /run/r1/input\n" }, { "body", { { "b", 2 }, { "a", { 1, "x" } } } } },
            { { "method", "POST" }, { "path", "/run/r1/input" }, { "query", "" }, { "body", R"({"a":[1,"x"],"b":2})" }, { "contentType", "application/json" } } },
        { { { "method", "POST" }, { "path", "/run/r1/step" } },
            { { "method", "POST" }, { "path", "/run/r1/step" }, { "query", "" }, { "body", "{}" }, { "contentType", "application/json" } } },
        { { { "method", "POST" }, { "path", "/run/r1/step" }, { "body", nullptr } },
            { { "method", "POST" }, { "path", "/run/r1/step" }, { "query", "" }, { "body", "{}" }, { "contentType", "application/json" } } },
        { { { "method", "POST" }, { "path", "/run/r1/step" }, { "body", "text" } },
            { { "method", "POST" }, { "path", "/run/r1/step" }, { "query", "" }, { "body", "\"text\"" }, { "contentType", "application/json" } } },
        { { { "method", "GET" }, { "path", "/run/r1/frame?max=640" } },
            { { "method", "GET" }, { "path", "/run/r1/frame" }, { "query", "?max=640" }, { "body", "" }, { "contentType", nullptr } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto result = h.request(c.args);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ((*result)["status"], 200);
        EXPECT_EQ((*result)["ok"], true);
        EXPECT_EQ(json::parse((*result)["text"].get<std::string>()), c.echo);
        EXPECT_EQ(result->dump().find(SECRET), std::string::npos);
    }
}

TEST_F(RelayThroughHttp, WorkerAnswersOfAnyStatusAreRelayedAndDecoded)
{
    RelayHarness h;
    h.register_worker(s_worker->port);
    struct Case {
        char const* path;
        int status;
        std::string text;
    };
    std::vector<Case> const cases = {
        { "/run/status500/step", 500, "boom" },
        { "/run/latin1/observe", 200, "caf\xC3\xA9" },
        { "/run/badutf8/observe", 200, "a\xEF\xBF\xBD" "b" },
    };
    for (auto const& c : cases) {
        auto result = h.request({ { "method", "GET" }, { "path", c.path } });
        ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
        EXPECT_EQ(*result, json({ { "status", c.status }, { "ok", c.status < 300 }, { "text", c.text } })) << c.path;
    }
    // A worker holding another secret turns the relayed call away: the header is what it checks.
    RelayHarness wrong;
    wrong.register_worker(s_worker->port, true, "another-secret-that-is-long-enough-000");
    auto refused = wrong.request({ { "method", "GET" }, { "path", "/run/a/observe" } });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["status"], 401);
    EXPECT_EQ((*refused)["ok"], false);
}

TEST_F(RelayThroughHttp, RefusalsAndFailuresHaveTheirTexts)
{
    RelayHarness h;
    h.register_worker(s_worker->port);
    struct Case {
        json args;
        std::string error; // whole text, or a prefix when it ends in ':'
    };
    std::vector<Case> const cases = {
        { { { "method", "GET" }, { "path", " /run/abc/observe?since=1 " } }, "that is not a route the relay may call: /run/abc/observe?since=1" },
        { { { "method", "post" }, { "path", "/run/abc/step" } }, "method not allowed: post" },
        { { { "method", "DELETE" }, { "path", "/run/abc/step" } }, "method not allowed: DELETE" },
        { { { "path", "/run/abc/step" } }, "missing method" },
        { { { "method", 1 }, { "path", "/run/abc/step" } }, "missing method" },
        { { { "method", "GET" } }, "missing path" },
        { { { "method", "GET" }, { "path", "/run/cutbody/observe" } }, "worker_reply:" },
    };
    for (auto const& c : cases) {
        auto result = h.request(c.args);
        ASSERT_FALSE(result.has_value()) << c.args.dump();
        if (c.error.ends_with(':')) {
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(result.error().find(SECRET), std::string::npos);
    }
}

TEST(Relay, WorkerThatIsDownIsUnreachable)
{
    RelayHarness h;
    h.register_worker(pick_worker_port(0)); // nothing listens there
    auto result = h.request({ { "method", "GET" }, { "path", "/run/abc/observe" } });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("worker_unreachable:")) << result.error();
    EXPECT_GT(result.error().size(), std::string("worker_unreachable:").size());
    EXPECT_EQ(result.error().find(SECRET), std::string::npos);
}

TEST(Relay, BrowserRule)
{
    TempDir chrome_dir;
    fs::path chrome = chrome_dir / "google-chrome";
    struct Case {
        char const* name;
        bool browser_ready;
        std::string phase;
        std::optional<std::string> browser_error;
        bool chrome_installed;
        std::optional<std::string> error; // none: the call reaches the worker (here: unreachable)
    };
    std::vector<Case> const cases = {
        { "ready", true, "healthy", std::nullopt, false, std::nullopt },
        { "installing", false, "installing_browser", std::nullopt, false, "browser_installing" },
        { "installing, old error shown", false, "installing_browser", "earlier failure", false, "browser_installing" },
        { "not yet tried", false, "starting", std::nullopt, false, "browser_installing" },
        { "failed", false, "healthy", "the Playwright CLI is not bundled next to the worker", false,
            "browser_install_failed:the Playwright CLI is not bundled next to the worker" },
        { "installing with Chrome", false, "installing_browser", std::nullopt, true, std::nullopt },
        { "failed with Chrome", false, "healthy", "x", true, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(chrome);
        if (c.chrome_installed)
            chrome_dir.write("google-chrome", "");
        ScopedChromePlaces places({ chrome });
        RelayHarness h;
        auto shared = h.register_worker(pick_worker_port(0), c.browser_ready);
        shared->status.with([&](WorkerStatus& s) {
            s.phase = c.phase;
            s.browser_error = c.browser_error;
            return 0;
        });
        for (char const* path : { "/run/a/observe", "/run/a/input", "/run/a/step", "/run/a/frame?max=1" }) {
            auto result = h.request({ { "method", "GET" }, { "path", path } });
            ASSERT_FALSE(result.has_value());
            if (c.error) {
                EXPECT_EQ(result.error(), *c.error) << path;
            } else {
                EXPECT_TRUE(result.error().starts_with("worker_unreachable:")) << result.error();
            }
        }
    }
}

TEST(WorkerOperations, WithoutASupervisor)
{
    for (std::optional<std::string> reason : { std::optional<std::string>("node runtime not found"), std::optional<std::string>() }) {
        RelayHarness h;
        h.shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { reason, nullptr }));
        std::string shown = reason.value_or("unavailable");
        auto relayed = h.request({ { "method", "GET" }, { "path", "/run/a/observe" } });
        ASSERT_FALSE(relayed.has_value());
        EXPECT_EQ(relayed.error(), "local_worker_unavailable:" + shown);
        // The route is checked first.
        EXPECT_EQ(h.request({ { "method", "GET" }, { "path", "/x" } }).error(), "that is not a route the relay may call: /x");
        EXPECT_EQ(local_worker_endpoint(h.shell, h.bridge, nullptr), json({ { "available", false }, { "reason", shown } }));
        EXPECT_EQ(local_worker_restart(h.shell, h.bridge, nullptr), json({ { "restarting", true } }));
    }
}

TEST(WorkerOperations, EndpointCopiesTheStatusAndRestartSetsTheFlag)
{
    RelayHarness h;
    auto shared = h.register_worker(8790);
    shared->status.with([](WorkerStatus& s) {
        s = WorkerStatus { "healthy", "worker never answered /healthz", std::nullopt, 3, true, true, false };
        return 0;
    });
    EXPECT_EQ(local_worker_endpoint(h.shell, h.bridge, nullptr),
        json({ { "available", true }, { "running", true }, { "healthy", true }, { "phase", "healthy" }, { "restarts", 3 },
            { "lastError", "worker never answered /healthz" }, { "browserReady", false }, { "browserError", nullptr } }));
    EXPECT_FALSE(shared->restart.load());
    EXPECT_EQ(local_worker_restart(h.shell, h.bridge, nullptr), json({ { "restarting", true } }));
    EXPECT_TRUE(shared->restart.load());

    // A status lock marked failed reads as an empty record.
    shared->status.mark_failed();
    auto empty = local_worker_endpoint(h.shell, h.bridge, nullptr);
    EXPECT_EQ((*empty)["phase"], "");
    EXPECT_EQ((*empty)["restarts"], 0);
    EXPECT_EQ((*empty)["running"], false);
    EXPECT_EQ((*empty)["lastError"], nullptr);
}

TEST(WorkerOperations, BeforeStartUpRegisteredTheWorkerItIsAnInternalFault)
{
    RelayHarness h;
    EXPECT_THROW((void)h.request({ { "method", "GET" }, { "path", "/run/a/observe" } }), std::logic_error);
    EXPECT_THROW((void)local_worker_endpoint(h.shell, h.bridge, nullptr), std::logic_error);
    EXPECT_THROW((void)local_worker_restart(h.shell, h.bridge, nullptr), std::logic_error);
}

TEST(WorkerOperations, DispatcherRoutesTheWorkerAndProfileOperations)
{
    RelayHarness h;
    h.shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { "node runtime not found", nullptr }));
    h.shell->set_app_data_dir(h.dir.path());
    auto run = [&](char const* op, json args) { return dispatch_request(h.shell, h.bridge, Request { "1", op, std::move(args) }); };
    EXPECT_EQ(run("worker_request", { { "method", "GET" }, { "path", "/run/a/step" } }).error(), "local_worker_unavailable:node runtime not found");
    EXPECT_EQ((*run("local_worker_endpoint", nullptr))["available"], false);
    EXPECT_EQ(*run("local_worker_restart", nullptr), json({ { "restarting", true } }));
    EXPECT_EQ(*run("own_profile_status", nullptr), json({ { "mode", "off" }, { "lockedOut", false } }));
    EXPECT_EQ(run("own_profile_choose", nullptr).error(), "missing mode");
    EXPECT_EQ(run("own_profile_sign_in", nullptr).error(), "pick a profile first");
}

} // namespace
} // namespace tolvek::testing
