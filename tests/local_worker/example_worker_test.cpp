// docs/examples/worker is the worker bundle docs/worker-bundle.md describes: the real supervisor
// starts it and finds it healthy, and the relay reaches its routes with the secret it hands over.
#include "worker_test_support.h"

#include "local_worker/worker_operations.h"
#include "support/fake_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The status line of a request sent straight to the worker's port, without the secret.
std::string status_line_without_secret(std::uint16_t port, std::string const& path)
{
    // An empty answer on failure makes the caller's comparison fail without a crash.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // An HTTP/1.0 request lets the server close after its reply, so reading until recv returns
        // zero collects the whole answer.
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // Keeps only the status line. With no CRLF, find gives npos and the whole answer is kept.
    return answer.substr(0, answer.find("\r\n"));
}

TEST(ExampleWorker, TheShellStartsItAndRelaysToItsRoutes)
{
    WorkerBundle bundle(false);
    // The bundle's entry is replaced with the built example worker before the supervisor starts
    // it.
    bundle.entry = fs::path(TOLVEK_DOCS_DIR) / "examples/worker/dist/index.js";
    bundle.preinstall_browser();
    SupervisorRun run(bundle, steady_supervisor_clock());
    // The worker may take up to sixty seconds to become healthy; on failure the phase and the last
    // error are printed.
    ASSERT_TRUE(run.wait_phase("healthy", std::chrono::seconds(60)))
        << run.status().phase << ": " << run.status().last_error.value_or("");

    auto shell = std::make_shared<FakeShell>();
    // Handing the supervisor's shared state to the shell lets worker_request reach the running
    // worker.
    shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::nullopt, run.shared }));
    TempDir dir;
    SharedBridge bridge { BridgeState {}, dir / "local-bridge.json" };
    auto relay = [&](json const& args) {
        auto result = worker_request(shell, bridge, args);
        EXPECT_TRUE(result.has_value()) << result.error();
        // A failed relay returns null JSON, so the case's comparison fails as well.
        if (!result)
            return json();
        EXPECT_EQ((*result)["status"], 200) << result->dump();
        // The worker's answer comes back as text and is parsed so whole objects can be compared.
        return json::parse((*result)["text"].get<std::string>());
    };

    struct Case {
        json args;
        json answer;
    };
    // The cases run in order and share the worker. steps is kept for each id: demo reaches 1 after
    // "step", and "input" and "frame" leave it at 1, while "other" stays at 0. The max query value
    // comes back as a number.
    Case const cases[] = {
        { { { "method", "POST" }, { "path", "/run/demo/step" }, { "body", { { "click", "#go" } } } },
            { { "action", "step" }, { "body", { { "click", "#go" } } }, { "id", "demo" }, { "max", nullptr },
                { "method", "POST" }, { "steps", 1 } } },
        { { { "method", "POST" }, { "path", "/run/demo/input" } },
            { { "action", "input" }, { "body", json::object() }, { "id", "demo" }, { "max", nullptr },
                { "method", "POST" }, { "steps", 1 } } },
        { { { "method", "GET" }, { "path", "/run/demo/frame?max=640" } },
            { { "action", "frame" }, { "body", nullptr }, { "id", "demo" }, { "max", 640 }, { "method", "GET" },
                { "steps", 1 } } },
        { { { "method", "GET" }, { "path", "/run/other/observe" } },
            { { "action", "observe" }, { "body", nullptr }, { "id", "other" }, { "max", nullptr }, { "method", "GET" },
                { "steps", 0 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(relay(c.args), c.answer);
    }

    // Only the shell, which holds the secret, gets past the health route.
    EXPECT_EQ(status_line_without_secret(run.shared->port, "/healthz"), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line_without_secret(run.shared->port, "/run/demo/observe"), "HTTP/1.1 401 Unauthorized");
}

} // namespace
} // namespace tolvek::testing
