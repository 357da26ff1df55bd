/*
 * Tests the relay that carries a page's worker_request to the local worker over HTTP. It covers
 * the route grammar, how method, path and body are trimmed and sent, and how worker answers,
 * refusals and failures turn into results or error texts. It also covers which listener may
 * receive the secret, the browser-readiness rule, and the endpoint, restart and dispatcher
 * operations. RelayHarness puts a SupervisorShared record on a FakeShell. StandinWorker spawns the
 * node fixture bundle and wraps it in such a record, and RelayThroughHttp shares one StandinWorker
 * across its tests. The ownership tests use SupervisorRun with a FakeClock so they can kill and
 * relaunch the worker at moments they choose.
 */
#include "worker_test_support.h"

#include "local_bridge/dispatcher.h"
#include "local_worker/chrome_profile.h"
#include "local_worker/port_owner.h"
#include "local_worker/worker_operations.h"
#include "local_worker/worker_relay.h"
#include "support/fake_shell.h"

#include <arpa/inet.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string const SECRET = "relay-secret-0123456789abcdef0123456789";

TEST(RelayRoute, Grammar)
{
    // An id such as abc-1_X passes, while '.', a percent escape or an empty id fail. The action
    // must be one of four lowercase words with nothing after it. Only frame takes a query, and
    // only a single max with a digit value.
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
    // The structured binding copies each pair, so path and allowed are plain locals.
    for (auto [path, allowed] : cases)
        EXPECT_EQ(is_relay_route(path), allowed) << path;
}

// A FakeShell with a registered ManagedSupervisor and a bridge for the operations' signature.
struct RelayHarness {
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    TempDir dir;
    // The bridge's state file lives in the harness's temp dir, so each harness starts from an
    // empty BridgeState.
    SharedBridge bridge { BridgeState {}, dir / "local-bridge.json" };

    // A supervisor record with no worker process.
    std::shared_ptr<SupervisorShared> register_worker(std::uint16_t port, bool browser_ready = true, std::string secret = SECRET)
    {
        // Only the secret, the port and browser_ready are set here; the rest of the status keeps
        // whatever SupervisorShared starts with.
        auto shared = std::make_shared<SupervisorShared>(std::move(secret), port);
        shared->status.with([&](WorkerStatus& s) {
            s.browser_ready = browser_ready;
            return 0;
        });
        register_shared(shared);
        return shared;
    }
    void register_shared(std::shared_ptr<SupervisorShared> shared)
    {
        // An empty reason with a live record is how the shell presents a supervisor that exists;
        // WithoutASupervisor passes a reason and a null record instead.
        shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::nullopt, std::move(shared) }));
    }

    // Every relayed call goes through the same entry point the dispatcher uses, with this
    // harness's shell and bridge.
    OpResult request(json const& args) { return worker_request(shell, bridge, args); }
};

// The stand-in worker on a port the system picks, started by the test and adopted as the worker
// process of a supervisor record that reports it running with its browser ready.
class StandinWorker {
public:
    // The worker and the shell's record can get different secrets, which is how the 401 case is
    // built. The entries in extra are applied last, so they override any inherited variable of the
    // same name.
    explicit StandinWorker(Environment const& extra = {}, std::string const& worker_secret = SECRET,
        std::string const& shell_secret = SECRET)
    {
        Environment env = current_environment();
        env["PORT"] = "0";
        env["HOST"] = "127.0.0.1";
        env["DORVIN_WORKER_SECRET"] = worker_secret;
        env["STANDIN_PORT_FILE"] = (m_dir / "port").string();
        for (auto const& [name, value] : extra)
            env[name] = value;
        SpawnRequest request;
        request.program = NODE;
        request.args = { (fixture_bundle() / "dist/index.js").string() };
        request.env = std::move(env);
        request.stdout_spec = StdioSpec::null();
        auto child = spawn_process(request);
        EXPECT_TRUE(child.has_value());
        std::uint16_t port = 0;
        if (extra.contains("STANDIN_MODE") && extra.at("STANDIN_MODE") == "no_port") {
            port = free_port();
        } else {
            // If the file never appears, the expectation fails and std::stoi on an empty read is
            // then what stops the test.
            EXPECT_TRUE(wait_until([&] { return fs::exists(m_dir / "port"); }));
            port = static_cast<std::uint16_t>(std::stoi(read_whole_file(m_dir / "port")));
        }
        // The record is built healthy, running and browser-ready from the start, so the relay's
        // status checks pass without a real supervisor loop.
        shared = std::make_shared<SupervisorShared>(shell_secret, port);
        shared->status.with([](WorkerStatus& s) {
            s.phase = "healthy";
            s.running = true;
            s.healthy = true;
            s.browser_ready = true;
            return 0;
        });
        // The child is adopted only if the spawn worked. The destructor then stops and reaps it
        // through the record, before m_dir and its port file are removed.
        if (child)
            *shared->child.lock() = std::move(*child); // killed and reaped with the record
    }
    ~StandinWorker() { stop_worker_child(*shared); }

    std::shared_ptr<SupervisorShared> shared;

private:
    TempDir m_dir;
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
    h.register_shared(s_worker->shared);
    struct Case {
        json args;
        json echo; // method, path, query, body, contentType
    };
    // Method and path are trimmed, and a GET drops its body. A POST body is sent as compact JSON
    // with Content-Type application/json, while a missing or null body becomes "{}" and a string
    // body stays a JSON string. A frame query is split off, so "/run/r1/frame?max=640" reaches the
    // worker as path "/run/r1/frame" with query "?max=640".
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
        // The worker's echo holds no headers, so a secret in the result could only have come from
        // the relay itself.
        EXPECT_EQ(result->dump().find(SECRET), std::string::npos);
    }
}

// The body is written from the request text, never built: the worker gets the bytes it got when the
// body was built and written.
TEST_F(RelayThroughHttp, ABodyReadFromTheRequestTextReachesTheWorkerAsTheBuiltValueWrites)
{
    RelayHarness h;
    h.register_shared(s_worker->shared);
    std::string const bodies[] = {
        R"({ "b" : [ 1 , { "y" : 2 , "x" : [ [ ] ] } ] , "a" : null , "b" : "last" })",
        R"({"\u0061":1,"a":2,"\u00e9":3,"\ud83d\ude00":4,"\"":"\/\b\u0001\u007f","":true})",
        "[\"\xC3\xA9\u20ac\xF0\x9F\x98\x80\", \"\\u00e9\\ud83d\\ude00\"]",
        R"([0,-0,1.0,-0.0,1e2,1E-2,9223372036854775808,-9223372036854775809,18446744073709551616,1e-400,4.9e-324])",
        R"("text")", "null",
    };
    for (auto const& body : bodies) {
        SCOPED_TRACE(body);
        // The request text is shared and scan_json locates the raw span of the whole request in
        // it. Args then carries the text and span rather than a parsed value.
        auto text = std::make_shared<std::string const>(R"({"method":"POST","path":"/run/r1/step","body":)" + body + "}");
        auto const span = scan_json(*text, 128);
        ASSERT_TRUE(span);
        auto result = worker_request(h.shell, h.bridge, Args(text, *span));
        ASSERT_TRUE(result.has_value()) << result.error();
        auto const built = json::parse(body);
        // Whatever the raw spelling, with spaces, repeated keys, escapes or out-of-range numbers,
        // the expected body is what json::parse followed by dump gives. A body of null is the
        // exception and is expected as "{}", the same as an absent body.
        EXPECT_EQ(json::parse((*result)["text"].get<std::string>())["body"], built.is_null() ? "{}" : built.dump());
    }
}

TEST_F(RelayThroughHttp, WorkerAnswersOfAnyStatusAreRelayedAndDecoded)
{
    RelayHarness h;
    h.register_shared(s_worker->shared);
    struct Case {
        char const* path;
        int status;
        std::string text;
    };
    // Each path makes the fixture return a canned status and byte sequence; the expected text is
    // what the relay must hand back after decoding those bytes.
    std::vector<Case> const cases = {
        { "/run/status500/step", 500, "boom" },
        { "/run/latin1/observe", 200, "caf\xC3\xA9" },
        { "/run/badutf8/observe", 200, "a\xEF\xBF\xBD" "b" },
    };
    for (auto const& c : cases) {
        auto result = h.request({ { "method", "GET" }, { "path", c.path } });
        ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error();
        // A worker error status is still a successful result. Here ok is derived as status < 300,
        // so the 500 case gives ok false, not an error.
        EXPECT_EQ(*result, json({ { "status", c.status }, { "ok", c.status < 300 }, { "text", c.text } })) << c.path;
    }
    // A worker holding another secret turns the relayed call away: the header is what it checks.
    StandinWorker other_secret(Environment {}, SECRET, "another-secret-that-is-long-enough-000");
    RelayHarness wrong;
    wrong.register_shared(other_secret.shared);
    auto refused = wrong.request({ { "method", "GET" }, { "path", "/run/a/observe" } });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["status"], 401);
    EXPECT_EQ((*refused)["ok"], false);
}

TEST_F(RelayThroughHttp, RefusalsAndFailuresHaveTheirTexts)
{
    RelayHarness h;
    h.register_shared(s_worker->shared);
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
        // Error texts, including those that quote the path or carry a worker_reply detail, must
        // not carry the secret.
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

TEST(Relay, TimeOutBeforeTheHeadIsUnreachableDuringTheBodyIsAReplyError)
{
    // relay_worker_request is called directly below with an empty body and an explicit time-out,
    // which skips argument parsing and the route check.
    constexpr std::chrono::milliseconds limit { 1500 };
    // No head within the time-out: the worker holds its answer back.
    {
        // A delay of 600000 ms keeps the head from arriving within the 1500 ms limit, so the
        // failure counts as unreachable.
        StandinWorker slow(Environment { { "STANDIN_MODE", "slow" }, { "STANDIN_DELAY_MS", "600000" } });
        RelayHarness h;
        h.register_shared(slow.shared);
        auto result = relay_worker_request(*h.shell, "GET", "/run/a/observe", {}, limit);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("worker_unreachable:")) << result.error();
    }
    // The head came, the body stalls.
    {
        StandinWorker stalling;
        RelayHarness h;
        h.register_shared(stalling.shared);
        // Long enough for the head to come on a loaded machine; the body never does.
        auto result = relay_worker_request(*h.shell, "GET", "/run/stallbody/observe", {}, 10 * limit);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("worker_reply:")) << result.error();
    }
}

// What a listener on the worker's port gets when it is not the worker process of the current
// launch cycle: nothing; the page hears that the worker is unreachable.
TEST(RelayOwnership, OnlyTheRunningWorkerProcessGetsTheSecret)
{
    // Our own listener, same user, not the worker: the worker process runs but does not listen.
    {
        auto [listener, port] = loopback_socket(true, SOCK_NONBLOCK);
        ASSERT_GE(listener, 0);
        StandinWorker worker(Environment { { "STANDIN_MODE", "no_port" } });
        // The new record points at our listener's port, copies the worker's running status and
        // takes its child through the swap. The relay thus sees a running worker process that does
        // not own the port.
        auto shared = std::make_shared<SupervisorShared>(SECRET, port);
        *shared->status.lock() = worker_status_snapshot(*worker.shared);
        std::swap(*shared->child.lock(), *worker.shared->child.lock());
        RelayHarness h;
        h.register_shared(shared);
        auto result = h.request({ { "method", "GET" }, { "path", "/run/a/observe" } });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "worker_unreachable:another program holds the worker's port");
        EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the relay connected";
        ::close(listener);
        stop_worker_child(*shared);
    }
    // The worker listens, but the supervisor does not report it running, or it has stopped listening.
    {
        StandinWorker worker;
        RelayHarness h;
        h.register_shared(worker.shared);
        // The lambda returns the assigned value, so with has something to return without a
        // separate statement.
        worker.shared->status.with([](WorkerStatus& s) { return s.running = false; });
        EXPECT_EQ(h.request({ { "method", "GET" }, { "path", "/run/a/observe" } }).error(), "worker_unreachable:the worker is not running");
        worker.shared->status.with([](WorkerStatus& s) { return s.running = true; });
        ASSERT_TRUE(h.request({ { "method", "GET" }, { "path", "/run/a/observe" } }).has_value());
        stop_worker_child(*worker.shared);
        EXPECT_EQ(h.request({ { "method", "GET" }, { "path", "/run/a/observe" } }).error(), "worker_unreachable:the worker is not listening");
    }
}

// A runtime wrapper that runs node as its own child (a script without exec): the listener belongs
// to the worker's child, which counts as the worker; stopping the worker ends both.
TEST(RelayOwnership, ANodeUnderAWrapperScriptIsTheWorker)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    // The script runs node without exec, so node stays a child of the shell process. Mode 0755
    // makes the script executable.
    fs::path const wrapper = bundle.dir.write("node-wrapper", fmt::format("#!/bin/sh\n{} \"$@\"\nexit $?\n", NODE.string()));
    fs::permissions(wrapper, fs::perms(0755));
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock, wrapper, SECRET);
    wait_or_end_test("a healthy worker under the wrapper", [&] { return run.status().phase == "healthy"; });

    pid_t const wrapper_pid = run.child_pid();
    auto tree = process_tree(wrapper_pid);
    // Exactly two processes are expected, the wrapper and node. The /proc exe links then confirm
    // that only the second one is node.
    ASSERT_EQ(tree.size(), 2u);
    pid_t const node_pid = tree[1].pid;
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", node_pid)), fs::canonical(NODE));
    EXPECT_NE(fs::read_symlink(fmt::format("/proc/{}/exe", wrapper_pid)), fs::canonical(NODE));

    RelayHarness h;
    h.register_shared(run.shared);
    auto result = h.request({ { "method", "GET" }, { "path", "/run/w/observe" } });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["status"], 200);
    EXPECT_EQ(json::parse((*result)["text"].get<std::string>())["path"], "/run/w/observe");

    run.stop();
    // A zombie counts as ended, because the node process may not have been reaped yet when this is
    // checked.
    EXPECT_TRUE(wait_until([&] { return !process_exists(node_pid) || is_zombie(node_pid); }));
    EXPECT_TRUE(wait_until([&] { return loopback_listeners(run.shared->port).empty(); }));
}

bool ipv6_available()
{
    // Binding a stream socket to the IPv6 wildcard with port 0 probes whether the machine can use
    // IPv6 at all.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// A listener on 127.0.0.1:port, as another program that took the port would hold it: a bind that
// lingering connections of the worker that had the port (TIME_WAIT) do not hold up. -1 when the
// system refuses.
int listen_on(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket() fails, fd is already -1 and is returned as is. Otherwise any failure in
    // setsockopt, bind or listen closes the socket and gives -1. SO_REUSEADDR is what lets the
    // bind go through while old connections on the port linger.
    if (fd >= 0
        && (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Another program took the worker's port while the worker was down: the next launch moves to
// another port and the relay follows it there; the program on the old port gets nothing.
TEST(RelayOwnership, AWorkerWhosePortWasTakenIsStartedAndReachedOnAnother)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock, NODE, SECRET);
    wait_or_end_test("a healthy worker", [&] { return run.status().phase == "healthy"; });
    std::uint16_t const taken = run.shared->port;
    // The hold makes the supervisor wait between the worker's death and its next launch. In that
    // gap the test takes the old port with listen_on.
    clock->arm_hold();
    ASSERT_EQ(::kill(run.child_pid(), SIGKILL), 0);
    ASSERT_TRUE(clock->wait_held());
    int const other = listen_on(taken);
    ASSERT_GE(other, 0);
    clock->release();
    bool const healthy = run.wait_phase("healthy");
    EXPECT_TRUE(healthy) << "no worker on another port";
    EXPECT_NE(run.shared->port.load(), taken);

    RelayHarness h;
    h.register_shared(run.shared);
    auto result = h.request({ { "method", "GET" }, { "path", "/run/moved/observe" } });
    // The listener is non-blocking, so a failing accept means no connection reached the old port
    // during the request above.
    EXPECT_LT(::accept(other, nullptr, nullptr), 0) << "something connected to the old port";
    ::close(other);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["status"], 200);
    EXPECT_EQ(json::parse((*result)["text"].get<std::string>())["path"], "/run/moved/observe");
}

// Another user's program that took the worker's port while the worker was starting, bound to the
// loopback address or to a wildcard address (which takes the loopback connections as well): the
// relay sends it nothing while it holds the port, and reaches the worker once the next launch has
// moved to another port.
TEST(RelayOwnership, AnotherUserOnTheWorkerPortNeverGetsTheSecret)
{
    // Running as root lets the squatter run as another user. Without root the test is skipped
    // rather than failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the squatter as the user nobody";
    for (std::string host : { "127.0.0.1", "0.0.0.0", "::" }) {
        SCOPED_TRACE(host);
        if (host == "::" && !ipv6_available()) {
            std::cout << "no IPv6 on this machine: the [::] case is left out\n";
            continue;
        }
        WorkerBundle bundle;
        bundle.preinstall_browser();
        ScopedEnv env;
        env.set("STANDIN_LISTEN_FILE", (bundle.dir / "listen-now").string());
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock, NODE, SECRET);
        RelayHarness h;
        h.register_shared(run.shared);
        ASSERT_TRUE(run.wait_phase("waiting_for_health"));
        std::uint16_t const port = run.shared->port;
        Squatter squatter(port, host);
        ASSERT_TRUE(squatter.listening());
        json const args = { { "method", "POST" }, { "path", "/run/a/step" }, { "body", { { "k", 1 } } } };
        // While the squatter holds the port, the relay refuses with the port-held text and never
        // connects.
        EXPECT_EQ(h.request(args).error(), fmt::format("worker_unreachable:{}", PORT_HELD_ERROR));
        // The worker cannot listen there and ends; whatever moment the calls hit, none goes to the
        // squatter, and one reaches the worker on its new port.
        bundle.dir.write("listen-now", "");
        // The result starts as an error so that the variable exists before the first poll assigns
        // it.
        OpResult result = std::unexpected(std::string());
        // Unreachable errors are expected while the worker fails on the held port and relaunches.
        // Polling stops at the first success or at any other kind of error, which the assertion
        // below then reports.
        bool const reached = wait_until([&] {
            result = h.request(args);
            return result.has_value() || !result.error().starts_with("worker_unreachable:");
        });
        EXPECT_TRUE(reached);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ((*result)["status"], 200);
        EXPECT_NE(run.shared->port.load(), port);
        run.stop();
        // The squatter's bytes are read only after the run has stopped, so every call made during
        // the test is covered by the check.
        std::string received = squatter.received();
        EXPECT_EQ(received.find(SECRET), std::string::npos);
        EXPECT_EQ(received.find("/run/"), std::string::npos);
    }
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
    // A browser that is not ready gives browser_installing while it is installing or not yet
    // tried, even when an old error is still set. It gives browser_install_failed with the error
    // once the phase has moved on. A Chrome found at the given place lets the call through in
    // every case. Calls that get through fail as unreachable, because nothing listens on the
    // picked port.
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
        // The file is removed at the start of each case, so only cases marked chrome_installed see
        // it.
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
        // The rule is checked on all four routes with GET, which shows that it does not depend on
        // the route or the method.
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
    // With no reason given, the shown reason falls back to "unavailable", both in the error and in
    // the endpoint.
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
        // A restart still answers restarting true when there is no record whose flag it could set.
        EXPECT_EQ(local_worker_restart(h.shell, h.bridge, nullptr), json({ { "restarting", true } }));
    }
}

TEST(WorkerOperations, EndpointCopiesTheStatusAndRestartSetsTheFlag)
{
    RelayHarness h;
    auto shared = h.register_worker(8790);
    shared->status.with([](WorkerStatus& s) {
        // The positional fields line up with the expected JSON: phase, lastError, browserError,
        // restarts, running, healthy and browserReady.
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
    // With no ManagedSupervisor on the shell at all, each of the three operations throws
    // std::logic_error instead of returning an error.
    EXPECT_THROW((void)h.request({ { "method", "GET" }, { "path", "/run/a/observe" } }), std::logic_error);
    EXPECT_THROW((void)local_worker_endpoint(h.shell, h.bridge, nullptr), std::logic_error);
    EXPECT_THROW((void)local_worker_restart(h.shell, h.bridge, nullptr), std::logic_error);
}

TEST(WorkerOperations, DispatcherRoutesTheWorkerAndProfileOperations)
{
    RelayHarness h;
    h.shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { "node runtime not found", nullptr }));
    // The profile operations need an app data dir. A fresh temp dir makes own_profile_status
    // report mode off and not locked out.
    h.shell->set_app_data_dir(h.dir.path());
    // Each operation is sent by name through dispatch_request with request id "1", the way the
    // bridge would send it.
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
