#include "worker_test_support.h"

#include "local_worker/supervisor.h"
#include "local_worker/worker_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fmt/format.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Backoff, DoublesFromOneSecondUpToThirty)
{
    std::pair<std::uint32_t, std::chrono::milliseconds> const table[] = {
        { 0, 1000ms }, { 1, 2000ms }, { 2, 4000ms }, { 3, 8000ms }, { 4, 16000ms }, { 5, 30000ms }, { 6, 30000ms }, { 4'000'000'000u, 30000ms },
    };
    for (auto [counter, delay] : table)
        EXPECT_EQ(backoff_delay(counter), delay) << counter;
}

TEST(HealthAnswer, NeedsHttp1AndStatus200)
{
    std::pair<std::string, bool> const cases[] = {
        { "HTTP/1.0 200 OK\r\n", true },
        { "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", true },
        { "HTTP/1.1 204 No Content\r\n", false },
        { "HTTP/2 200 \r\n", false },
        { "HTTP/1.1 2000 x", false },
        { "HTTP/1.", false },
        { "", false },
    };
    for (auto const& [text, good] : cases)
        EXPECT_EQ(is_good_health_answer(text), good) << text;
}

// A one-shot TCP server that reads the probe's request and answers with fixed bytes.
class CannedServer {
public:
    explicit CannedServer(std::string answer)
    {
        auto socket = loopback_socket(true);
        EXPECT_GE(socket.fd, 0);
        m_fd = socket.fd;
        port = socket.port;
        m_thread = std::thread([this, answer = std::move(answer)] {
            int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[256];
            while (m_received.size() < 61) {
                ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                m_received.append(buffer, static_cast<std::size_t>(n));
            }
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    ~CannedServer() { finish(); }

    // Stops the server and returns what it received.
    std::string finish()
    {
        if (m_thread.joinable()) {
            ::shutdown(m_fd, SHUT_RDWR);
            m_thread.join();
            ::close(m_fd);
        }
        return m_received;
    }

    std::uint16_t port {};

private:
    int m_fd { -1 };
    std::string m_received;
    std::thread m_thread;
};

TEST(HealthProbe, SendsTheFixedRequestAndJudgesTheFirstRead)
{
    std::pair<std::string, bool> const answers[] = {
        { "HTTP/1.0 200 OK\r\n\r\n", true },
        { "HTTP/1.1 204 No Content\r\n\r\n", false },
        { "", false },
    };
    for (auto const& [answer, good] : answers) {
        CannedServer server(answer);
        EXPECT_EQ(probe_worker_health(server.port), good) << answer;
        EXPECT_EQ(server.finish(), "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    // Nobody listening.
    EXPECT_FALSE(probe_worker_health(pick_worker_port(0)));
}

TEST(HealthProbe, AWorkerThatAcceptsAndNeverAnswersTimesOut)
{
    // The listener's backlog accepts the connection; nobody ever reads or answers it.
    auto [listener, port] = loopback_socket(true);
    ASSERT_GE(listener, 0);

    std::atomic<int> answer { -1 };
    std::thread prober([&] { answer = probe_worker_health(port) ? 1 : 0; });
    // The probe gives up by itself (after 600 ms); without its read time-out it would wait until
    // the listener goes away.
    bool ended = wait_until([&] { return answer.load() != -1; }, 20s);
    ::close(listener);
    prober.join();
    EXPECT_TRUE(ended) << "the probe waited for an answer that never came";
    EXPECT_EQ(answer.load(), 0);
}

TEST(ChromiumInstalled, NeedsACompleteChromiumEntry)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, bool>> entries; // relative path, is folder
        bool installed;
    };
    std::vector<Case> const cases = {
        { "empty", {}, false },
        { "complete", { { "chromium-1091/INSTALLATION_COMPLETE", false } }, true },
        { "marker missing", { { "chromium-1091/chrome", false } }, false },
        { "marker is a folder", { { "chromium-1091/INSTALLATION_COMPLETE", true } }, false },
        { "prefix only", { { "chromium-/INSTALLATION_COMPLETE", false } }, true },
        { "other browser", { { "firefox-1/INSTALLATION_COMPLETE", false } }, false },
        { "second entry complete", { { "chromium-1/x", false }, { "chromium-2/INSTALLATION_COMPLETE", false } }, true },
    };
    for (auto const& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "browsers");
        for (auto const& [path, folder] : c.entries) {
            if (folder)
                fs::create_directories(dir / ("browsers/" + path));
            else
                dir.write("browsers/" + path, "");
        }
        EXPECT_EQ(chromium_installed(dir / "browsers"), c.installed) << c.name;
    }
    TempDir dir;
    EXPECT_FALSE(chromium_installed(dir / "missing"));
    // A marker reached through a symbolic link counts.
    dir.write("real/INSTALLATION_COMPLETE", "");
    fs::create_directories(dir / "browsers/chromium-9");
    fs::create_symlink(dir / "real/INSTALLATION_COMPLETE", dir / "browsers/chromium-9/INSTALLATION_COMPLETE");
    EXPECT_TRUE(chromium_installed(dir / "browsers"));
}

TEST(BrowserStage, InstallOutcomesAndTheWorkerStartsAnyway)
{
    struct Case {
        char const* mode;
        bool with_tool;
        std::optional<std::string> error;
    };
    std::vector<Case> const cases = {
        { "ok", true, std::nullopt },
        { "ok", false, "the Playwright CLI is not bundled next to the worker" },
        { "fail", true, "the browser install exited with exit status: 3 (see logs/browser-install.log)" },
        { "signal", true, "the browser install exited with signal: 9 (SIGKILL) (see logs/browser-install.log)" },
        { "incomplete", true, "the browser install finished but left no complete chromium build" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} tool={}", c.mode, c.with_tool));
        WorkerBundle bundle(c.with_tool);
        ScopedEnv env;
        env.set("STANDIN_PLAYWRIGHT_MODE", c.mode);
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock);
        ASSERT_TRUE(run.wait_phase("healthy"));
        WorkerStatus status = run.status();
        EXPECT_EQ(status.browser_ready, !c.error);
        EXPECT_EQ(status.browser_error, c.error);
        EXPECT_TRUE(status.running);
        if (c.with_tool) {
            std::string log = read_whole_file(bundle.data_dir / "logs/browser-install.log");
            EXPECT_NE(log.find("playwright stand-in: install chromium"), std::string::npos) << log;
        } else {
            // Nothing was run, so there is no install log to point the developer to.
            EXPECT_FALSE(fs::exists(bundle.data_dir / "logs/browser-install.log"));
        }
        if (!c.error) {
            EXPECT_TRUE(fs::is_regular_file(bundle.data_dir / "browsers/chromium-1234/INSTALLATION_COMPLETE"));
        }
    }
}

TEST(BrowserStage, StopDuringInstallLetsItFinishAndLaunchesNothing)
{
    WorkerBundle bundle;
    ScopedEnv env;
    fs::path go = bundle.dir / "install-go";
    env.set("STANDIN_PLAYWRIGHT_GO_FILE", go.string());
    env.set("STANDIN_ENV_FILE", (bundle.dir / "worker-env.json").string());
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("installing_browser"));
    run.shared->stop.store(true);
    bundle.dir.write("install-go", "");
    ASSERT_TRUE(run.wait_phase("stopped"));
    run.stop();
    EXPECT_TRUE(run.status().browser_ready);
    EXPECT_FALSE(fs::exists(bundle.dir / "worker-env.json"));
}

TEST(WorkerLaunch, EnvironmentArgumentsAndStandardInput)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    bundle.dir.write("data/chrome-profile.mode", "dedicated\n");
    ScopedEnv env;
    fs::path env_file = bundle.dir / "worker-env.json";
    env.set("STANDIN_ENV_FILE", env_file.string());
    env.set("STANDIN_INHERITED", "yes");
    env.set("NODE_ENV", "development"); // overridden for the worker
    std::string const secret = "s3cret-" + std::string(40, 'x');
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock, NODE, secret);
    ASSERT_TRUE(run.wait_phase("healthy"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(env_file); }));
    auto seen = read_json_file(env_file);
    nlohmann::json const expected_env = {
        { "PORT", std::to_string(run.shared->port) },
        { "HOST", "127.0.0.1" },
        { "DORVIN_WORKER_SECRET", secret },
        { "DORVIN_WORKER_LOCAL", "1" },
        { "DORVIN_WORKER_PROFILE_DIR", (bundle.data_dir / "chrome-profile").string() },
        { "DORVIN_PROFILE_DIR", (bundle.data_dir / "profiles").string() },
        { "DORVIN_SCREENSHOT_BUCKET", "" },
        { "PLAYWRIGHT_BROWSERS_PATH", (bundle.data_dir / "browsers").string() },
        { "NODE_ENV", "production" },
        { "STANDIN_INHERITED", "yes" },
    };
    EXPECT_EQ(seen["env"], expected_env);
    EXPECT_EQ(seen["argv"], nlohmann::json({ NODE.string(), bundle.entry.string() }));
    EXPECT_EQ(seen["stdin"], "/dev/null");
    // The secret travels in the environment only: never on a command line.
    std::string cmdline = read_whole_file(fmt::format("/proc/{}/cmdline", seen["pid"].get<int>()));
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    // Standard output and error both reach worker.log.
    EXPECT_TRUE(wait_until([&] {
        return read_whole_file(bundle.data_dir / "logs/worker.log").find("worker stand-in starting") != std::string::npos;
    }));
    EXPECT_TRUE(fs::is_directory(bundle.data_dir / "profiles"));
}

TEST(WorkerLaunch, ProfileModeIsReadAtEachLaunch)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    fs::path env_file = bundle.dir / "worker-env.json";
    env.set("STANDIN_ENV_FILE", env_file.string());
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("healthy"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(env_file); }));
    EXPECT_EQ(read_json_file(env_file)["env"]["DORVIN_WORKER_PROFILE_DIR"], "");

    bundle.dir.write("data/chrome-profile.mode", "dedicated");
    fs::remove(env_file);
    clock->arm_hold();
    run.shared->restart.store(true);
    ASSERT_TRUE(clock->wait_held());
    clock->release();
    ASSERT_TRUE(wait_until([&] { return fs::exists(env_file); }));
    EXPECT_EQ(read_json_file(env_file)["env"]["DORVIN_WORKER_PROFILE_DIR"], (bundle.data_dir / "chrome-profile").string());
}

TEST(WorkerLaunch, LogRotatesOnlyAboveTenMebibytes)
{
    for (std::uintmax_t size : { WORKER_LOG_MAX_BYTES, WORKER_LOG_MAX_BYTES + 1 }) {
        SCOPED_TRACE(size);
        WorkerBundle bundle;
        bundle.preinstall_browser();
        bundle.dir.write("data/logs/worker.log.1", "oldest");
        fs::path log = bundle.data_dir / "logs/worker.log";
        bundle.dir.write("data/logs/worker.log", "");
        fs::resize_file(log, size);
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock);
        ASSERT_TRUE(run.wait_phase("healthy"));
        run.stop();
        bool rotate = size > WORKER_LOG_MAX_BYTES;
        EXPECT_EQ(fs::file_size(bundle.data_dir / "logs/worker.log.1"), rotate ? size : 6u);
        if (rotate) {
            EXPECT_LT(fs::file_size(log), 1000u);
        } else {
            EXPECT_GT(fs::file_size(log), size);
        }
    }
}

// A FIFO at the old log's name is replaced like a file; one at the install log's name fails the
// install as a log that cannot be opened, and the worker is started all the same.
TEST(WorkerLaunch, FifosAmongTheLogsHoldNothingUp)
{
    {
        WorkerBundle bundle;
        bundle.preinstall_browser();
        make_fifo(bundle.data_dir / "logs/worker.log.1");
        fs::path log = bundle.data_dir / "logs/worker.log";
        bundle.dir.write("data/logs/worker.log", "");
        fs::resize_file(log, WORKER_LOG_MAX_BYTES + 1);
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock);
        wait_or_end_test("a healthy worker", [&] { return run.status().phase == "healthy"; });
        run.stop();
        EXPECT_EQ(fs::symlink_status(bundle.data_dir / "logs/worker.log.1").type(), fs::file_type::regular);
        EXPECT_EQ(fs::file_size(bundle.data_dir / "logs/worker.log.1"), WORKER_LOG_MAX_BYTES + 1);
    }
    {
        WorkerBundle bundle;
        make_fifo(bundle.data_dir / "logs/browser-install.log");
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock);
        wait_or_end_test("a healthy worker", [&] { return run.status().phase == "healthy"; });
        WorkerStatus status = run.status();
        EXPECT_FALSE(status.browser_ready);
        EXPECT_EQ(status.browser_error, "log: not a regular file");
        EXPECT_TRUE(status.running);
    }
}

TEST(WorkerLaunch, FailedCyclesRecordTheReasonAndBackOff)
{
    struct Case {
        char const* name;
        std::function<void(WorkerBundle&)> arrange;
        fs::path node;
        std::function<std::string(WorkerBundle const&)> expected;
    };
    std::vector<Case> const cases = {
        { "no such node", [](WorkerBundle&) {}, "/nonexistent/node",
            [](WorkerBundle const&) { return std::string("spawn /nonexistent/node: No such file or directory (os error 2)"); } },
        { "profiles blocked by a file", [](WorkerBundle& b) { b.dir.write("data/profiles", "x"); }, NODE,
            [](WorkerBundle const& b) { return fmt::format("mkdir {}: Not a directory (os error 20)", (b.data_dir / "profiles").string()); } },
        { "worker.log is a folder", [](WorkerBundle& b) { fs::create_directories(b.data_dir / "logs/worker.log"); }, NODE,
            [](WorkerBundle const&) { return std::string("log: Is a directory (os error 21)"); } },
        // Nobody reads it: a blocking open would hold the supervisor for good.
        { "worker.log is a FIFO", [](WorkerBundle& b) { make_fifo(b.data_dir / "logs/worker.log"); }, NODE,
            [](WorkerBundle const&) { return std::string("log: not a regular file"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerBundle bundle;
        bundle.preinstall_browser();
        WorkerBundle& mutable_bundle = bundle;
        c.arrange(mutable_bundle);
        auto clock = std::make_shared<FakeClock>();
        clock->arm_hold();
        SupervisorRun run(bundle, clock, c.node);
        wait_or_end_test("the failed cycle's back-off wait", [&] { return clock->wait_held(10ms); });
        WorkerStatus status = run.status();
        EXPECT_EQ(status.phase, "spawn_failed");
        EXPECT_EQ(status.last_error, c.expected(bundle));
        EXPECT_FALSE(status.running);
        EXPECT_EQ(status.restarts, 0u); // not written by a failed cycle
        clock->release();
        // The next cycle writes the counter the failure raised.
        ASSERT_TRUE(wait_until([&] { return run.status().restarts == 1u; }));
    }
}

TEST(HealthWatch, WorkerThatNeverListensIsKilledAfterNinetySeconds)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    env.set("STANDIN_MODE", "no_port");
    env.set("STANDIN_ENV_FILE", (bundle.dir / "worker-env.json").string());
    auto clock = std::make_shared<FakeClock>();
    // The 90 s count only once the worker has run its first lines.
    clock->set_watch_gate([&] { return fs::exists(bundle.dir / "worker-env.json"); });
    clock->arm_hold();
    auto started_at = clock->now();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(wait_until([&] { return fs::exists(bundle.dir / "worker-env.json"); }));
    pid_t worker = read_json_file(bundle.dir / "worker-env.json")["pid"].get<pid_t>();
    ASSERT_TRUE(clock->wait_held());
    WorkerStatus status = run.status();
    EXPECT_EQ(status.phase, "restarting");
    EXPECT_EQ(status.last_error, "worker never answered /healthz");
    EXPECT_EQ(status.restarts, 1u);
    EXPECT_FALSE(status.running);
    auto waited = clock->now() - started_at;
    EXPECT_GT(waited, 90s);
    EXPECT_LE(waited, 91s);
    EXPECT_FALSE(process_exists(worker));
    clock->release();
}

TEST(HealthWatch, HealthyWorkerIsNotProbedAgain)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    env.set("STANDIN_MODE", "answer_once"); // stops listening after its first health answer
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("healthy"));
    // From now on the worker no longer answers, and hours pass over several rounds of the watch.
    clock->advance(std::chrono::hours(2));
    auto sleeps = clock->watch_sleeps();
    ASSERT_TRUE(wait_until([&] { return clock->watch_sleeps() >= sleeps + 5; }));
    EXPECT_EQ(run.status().phase, "healthy");
    EXPECT_TRUE(run.status().healthy);
}

TEST(HealthWatch, CrashesBackOffByTheTableAndCountRestarts)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    env.set("STANDIN_MODE", "crash_after"); // each worker ends 150 ms after its first health answer
    env.set("STANDIN_CRASH_MS", "150");
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    for (std::uint32_t expected = 1; expected <= 6; ++expected) {
        SCOPED_TRACE(expected);
        clock->arm_hold();
        // No ASSERT while the watcher runs: leaving with it still joinable would end the binary.
        bool const held = clock->wait_held();
        EXPECT_TRUE(held);
        if (!held)
            break;
        WorkerStatus status = run.status();
        EXPECT_EQ(status.phase, "restarting");
        EXPECT_EQ(status.restarts, expected);
        EXPECT_FALSE(status.running);
        EXPECT_FALSE(status.healthy);
        EXPECT_EQ(status.last_error, std::nullopt);
        clock->release();
    }
    ASSERT_TRUE(wait_until([&] { return clock->backoffs().size() >= 6; }));
    std::vector<std::chrono::milliseconds> const expected = { 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms };
    EXPECT_EQ(clock->backoffs(), expected);
}

TEST(HealthWatch, LongHealthyRunResetsTheCounter)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    fs::path exit_file = bundle.dir / "exit-now";
    env.set("STANDIN_EXIT_FILE", exit_file.string());
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock, NODE);
    // First run: dies soon after its first good answer.
    ASSERT_TRUE(run.wait_phase("healthy"));
    clock->arm_hold();
    bundle.dir.write("exit-now", "");
    ASSERT_TRUE(clock->wait_held());
    EXPECT_EQ(run.status().restarts, 1u);
    fs::remove(exit_file);
    clock->release();
    // Second run: healthy for more than a minute, then it ends.
    ASSERT_TRUE(run.wait_phase("healthy"));
    clock->advance(61s);
    clock->arm_hold();
    bundle.dir.write("exit-now", "");
    ASSERT_TRUE(clock->wait_held());
    EXPECT_EQ(run.status().restarts, 0u);
    EXPECT_EQ(run.status().phase, "restarting");
    fs::remove(exit_file);
    clock->release();
    ASSERT_TRUE(wait_until([&] { return clock->backoffs().size() >= 2; }));
    EXPECT_EQ(clock->backoffs(), (std::vector<std::chrono::milliseconds> { 2000ms, 1000ms }));
}

TEST(HealthWatch, RestartFlagKillsAHealthyWorkerAndIsConsumed)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("healthy"));
    pid_t first = run.child_pid();
    ASSERT_GT(first, 0);
    clock->arm_hold();
    run.shared->restart.store(true);
    ASSERT_TRUE(clock->wait_held());
    EXPECT_FALSE(process_exists(first));
    EXPECT_FALSE(run.shared->restart.load());
    EXPECT_EQ(run.status().phase, "restarting");
    EXPECT_EQ(run.status().restarts, 1u);
    clock->release();
    ASSERT_TRUE(wait_until([&] { pid_t now = run.child_pid(); return now > 0 && now != first; }));
    ASSERT_TRUE(run.wait_phase("healthy"));
}

TEST(BackoffWait, RestartCutsItShortOnceAndIsTaken)
{
    // After failed launches: the restart ends one wait, and the waits after it are whole again
    // instead of ending at once forever.
    {
        WorkerBundle bundle;
        bundle.preinstall_browser();
        auto clock = std::make_shared<FakeClock>();
        clock->arm_hold();
        SupervisorRun run(bundle, clock, "/nonexistent/node");
        ASSERT_TRUE(clock->wait_held());
        run.shared->restart.store(true);
        auto released_at = clock->now();
        clock->release();
        EXPECT_TRUE(wait_until([&] { return clock->now() - released_at >= 4000ms; }))
            << "the supervisor no longer waits between failed launches";
        EXPECT_FALSE(run.shared->restart.load());
    }
    // During the back-off after a crash: the restart brings the next launch forward, and that
    // fresh worker is left running.
    {
        WorkerBundle bundle;
        bundle.preinstall_browser();
        ScopedEnv env;
        fs::path exit_file = bundle.dir / "exit-now";
        env.set("STANDIN_EXIT_FILE", exit_file.string());
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock);
        ASSERT_TRUE(run.wait_phase("healthy"));
        clock->arm_hold();
        bundle.dir.write("exit-now", "");
        ASSERT_TRUE(clock->wait_held());
        fs::remove(exit_file);
        run.shared->restart.store(true);
        clock->release();
        ASSERT_TRUE(run.wait_phase("healthy"));
        EXPECT_FALSE(run.shared->restart.load());
        EXPECT_EQ(run.status().restarts, 1u);
        ASSERT_TRUE(wait_until([&] { return !clock->backoffs().empty(); }));
        EXPECT_EQ(clock->backoffs(), (std::vector<std::chrono::milliseconds> { 0ms }));
    }
}

TEST(StopWorkerChild, KillsAndReapsOnceWhoeverComesFirst)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("healthy"));
    pid_t worker = run.child_pid();
    // The exit callback's order: the flag first, then the kill; a second kill finds nothing.
    run.shared->stop.store(true);
    std::thread other([&] { stop_worker_child(*run.shared); });
    stop_worker_child(*run.shared);
    other.join();
    EXPECT_FALSE(process_exists(worker));
    ASSERT_TRUE(run.wait_phase("stopped"));
    run.stop();
    EXPECT_TRUE(zombie_children().empty());
}

fs::path executable_script(WorkerBundle const& bundle, std::string const& name, std::string const& text)
{
    fs::path script = bundle.dir.write(name, text);
    fs::permissions(script, fs::perms(0755));
    return script;
}

// Whether every process a worker script recorded in the folder (one empty file named after each
// id) has ended; zombies count as ended, since an adopted one may wait for a reaper that never comes.
bool all_recorded_ended(fs::path const& folder)
{
    for (auto const& entry : fs::directory_iterator(folder)) {
        auto stat = proc_stat(entry.path().filename().string());
        if (stat && stat->state != 'Z' && stat->state != 'X')
            return false;
    }
    return true;
}

std::size_t recorded_count(fs::path const& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Stopping the worker ends what it started: a node under a wrapper, and helpers whose parent ended
// at once (no longer below the worker) while more are forked during the stop.
TEST(StopWorkerChild, WhatTheWorkerStartedEndsWithIt)
{
    struct Case {
        char const* name;
        char const* script; // {0}: the folder to record ids in; {1}: node
        std::size_t started; // recorded processes to wait for before the stop
    };
    Case const cases[] = {
        { "a wrapper that runs node as its child", "#!/bin/sh\n{1} \"$@\" &\n: > '{0}'/$!\nwait\n", 1 },
        { "a worker that keeps forking helpers it leaves at once", "#!/bin/sh\nwhile :; do (sleep 1000 & : > '{0}'/$!); sleep 0.02; done\n", 4 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerBundle bundle;
        bundle.preinstall_browser();
        fs::path const started = bundle.dir / "started";
        fs::create_directories(started);
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock,
            executable_script(bundle, "worker.sh", fmt::format(fmt::runtime(c.script), started.string(), NODE.string())));
        ASSERT_TRUE(wait_until([&] { return recorded_count(started) >= c.started; }));
        run.stop();
        bool ended = wait_until([&] { return all_recorded_ended(started); });
        EXPECT_TRUE(ended);
        for (auto const& entry : fs::directory_iterator(started)) {
            if (!ended)
                WatchedProcess(std::stoi(entry.path().filename().string())).kill();
        }
    }
}

// A browser the worker launches in a session of its own (as browser launchers do) is the user's,
// possibly on the user's own profile: the stop leaves it running.
TEST(StopWorkerChild, AProcessInASessionOfItsOwnIsLeftRunning)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    fs::path const pid_file = bundle.dir / "browser.pid";
    fs::path script = executable_script(bundle, "worker.sh",
        fmt::format("#!/bin/sh\nsetsid sleep 1000 &\necho $! > '{0}.tmp' && mv '{0}.tmp' '{0}'\nwait\n", pid_file.string()));
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock, script);
    pid_t browser_pid = -1;
    ASSERT_TRUE(wait_until([&] {
        if (!fs::exists(pid_file))
            return false;
        browser_pid = std::stoi(read_whole_file(pid_file));
        auto stat = proc_stat(std::to_string(browser_pid));
        return stat && stat->session == browser_pid;
    }));
    WatchedProcess browser(browser_pid);
    ASSERT_TRUE(browser.valid());
    // The stop has reaped the worker, and any signal meant for the browser was sent before that.
    run.stop();
    EXPECT_FALSE(browser.ended() || sigkill_pending(browser_pid));
    browser.kill();
    EXPECT_TRUE(wait_until([&] { return browser.ended(); }));
}

// A worker that ends by itself takes with it what it left in its group, before the cycle ends; a
// browser it launched in a session of its own stays.
TEST(StopWorkerChild, AWorkerThatEndsByItselfLeavesNothingInItsGroup)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    fs::path const in_group = bundle.dir / "in-group";
    fs::create_directories(in_group);
    fs::path const browser_file = bundle.dir / "browser.pid";
    fs::path script = executable_script(bundle, "worker.sh",
        fmt::format("#!/bin/sh\n"
                    "sleep 1000 &\n: > '{0}'/$!\n"
                    "setsid sleep 1000 &\nb=$!\n"
                    "until set -- $(cat /proc/$b/stat) && [ \"$6\" = $b ]; do sleep 0.01; done\n"
                    "echo $b > '{1}.tmp' && mv '{1}.tmp' '{1}'\n"
                    "exit 0\n",
            in_group.string(), browser_file.string()));
    auto clock = std::make_shared<FakeClock>();
    clock->arm_hold();
    SupervisorRun run(bundle, clock, script);
    ASSERT_TRUE(clock->wait_held());
    ASSERT_EQ(recorded_count(in_group), 1u);
    pid_t const browser_pid = std::stoi(read_whole_file(browser_file));
    WatchedProcess browser(browser_pid);
    ASSERT_TRUE(browser.valid());
    bool const ended = wait_until([&] { return all_recorded_ended(in_group); });
    EXPECT_TRUE(ended);
    // Any signal meant for the browser was sent before the worker was reaped.
    EXPECT_FALSE(browser.ended() || sigkill_pending(browser_pid));
    browser.kill();
    for (auto const& entry : fs::directory_iterator(in_group)) {
        if (!ended)
            WatchedProcess(std::stoi(entry.path().filename().string())).kill();
    }
}

// A shell killed outright gets no chance to stop its worker; the kernel ends the worker with it,
// so it does not hold the worker's port for the next start.
TEST(StopWorkerChild, AShellKilledOutrightTakesItsWorkerWithIt)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    fs::path const pid_file = bundle.dir / "worker.pid";
    fs::path script = executable_script(bundle, "worker.sh",
        fmt::format("#!/bin/sh\necho $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'\nexec sleep 1000\n", pid_file.string()));
    WorkerLaunch launch { script, bundle.entry, bundle.data_dir, std::make_shared<SupervisorShared>(std::string(64, 'a'), free_port()) };

    pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // The stand-in shell: its supervisor runs on its only thread, which lives as long as it.
        supervise_worker(std::move(launch));
        ::_exit(0);
    }
    pid_t worker = -1;
    bool started = wait_until([&] {
        if (!fs::exists(pid_file))
            return false;
        worker = std::stoi(read_whole_file(pid_file));
        return true;
    });
    WatchedProcess watched(worker);
    ::kill(shell, SIGKILL);
    while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) { }
    ASSERT_TRUE(started);
    ASSERT_TRUE(watched.valid());
    bool ended = wait_until([&] { return watched.ended(); });
    EXPECT_TRUE(ended);
    if (!ended)
        watched.kill();
}

TEST(Supervisor, StopBeforeStartWritesStoppedAndLaunchesNothing)
{
    WorkerBundle bundle;
    auto shared = std::make_shared<SupervisorShared>(std::string(64, 'a'), pick_worker_port(0));
    shared->stop.store(true);
    supervise_worker(WorkerLaunch { NODE, bundle.entry, bundle.data_dir, shared }, std::make_shared<FakeClock>());
    EXPECT_EQ(shared->status.with([](WorkerStatus& s) { return s.phase; }), "stopped");
    EXPECT_FALSE(fs::exists(bundle.data_dir / "browsers"));
}

TEST(Supervisor, HundredCrashCyclesLeaveNoZombieAndCountEveryRestart)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    env.set("STANDIN_MODE", "exit"); // each worker writes its pid file and exits with status 3
    fs::path pids = bundle.dir / "pids";
    fs::create_directories(pids);
    env.set("STANDIN_PID_DIR", pids.string());
    auto clock = std::make_shared<FakeClock>(std::chrono::microseconds(500), std::chrono::microseconds(0));
    SupervisorRun run(bundle, clock);
    // Every cycle ends in a crash: the worker ran, nothing was reported, and the counter grew.
    for (std::uint32_t cycle = 1; cycle <= 100; ++cycle) {
        clock->arm_hold();
        ASSERT_TRUE(clock->wait_held(std::chrono::seconds(60))) << cycle;
        WorkerStatus status = run.status();
        EXPECT_EQ(status.phase, "restarting") << cycle;
        EXPECT_EQ(status.last_error, std::nullopt) << cycle;
        EXPECT_EQ(status.restarts, cycle);
        clock->release();
        if (::testing::Test::HasFailure())
            break;
    }
    auto backoffs = clock->backoffs();
    for (std::size_t i = 4; i < backoffs.size(); ++i)
        EXPECT_EQ(backoffs[i], 30000ms) << i;
    run.stop();

    EXPECT_TRUE(zombie_children().empty());
    // Each launch got as far as its first line, and every worker is gone.
    std::size_t seen = 0;
    for (auto const& entry : fs::directory_iterator(pids)) {
        ++seen;
        EXPECT_FALSE(process_exists(std::stoi(entry.path().filename().string())));
    }
    EXPECT_GE(seen, 100u);
}

TEST(Supervisor, RealTimeCrashAndRestart)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    SupervisorRun run(bundle, steady_supervisor_clock());
    ASSERT_TRUE(run.wait_phase("healthy"));
    pid_t first = run.child_pid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return run.status().restarts == 1u; }));
    ASSERT_TRUE(wait_until([&] { pid_t now = run.child_pid(); return now > 0 && now != first; }));
    ASSERT_TRUE(run.wait_phase("healthy"));
    pid_t second = run.child_pid();
    run.stop();
    EXPECT_EQ(run.status().phase, "stopped");
    EXPECT_FALSE(process_exists(first));
    EXPECT_FALSE(process_exists(second));
    EXPECT_TRUE(zombie_children().empty());
}

TEST(BackoffWait, StopEndsItAtOnce)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    auto clock = std::make_shared<FakeClock>();
    clock->arm_hold();
    SupervisorRun run(bundle, clock, "/nonexistent/node");
    ASSERT_TRUE(clock->wait_held());
    auto held_at = clock->now();
    run.shared->stop.store(true);
    clock->release();
    ASSERT_TRUE(run.wait_phase("stopped"));
    // The wait was 1 s; it ended at its first look at the flags.
    EXPECT_LT(clock->now() - held_at, 1000ms);
    EXPECT_EQ(run.status().restarts, 0u);
}

TEST(Supervisor, StopAndRestartTogetherStopAndLaunchNothingMore)
{
    struct Case {
        char const* name;
        bool in_backoff; // flags set while a back-off wait is held, else while the worker is healthy
    };
    for (auto const& c : { Case { "healthy worker", false }, Case { "back-off wait", true } }) {
        SCOPED_TRACE(c.name);
        WorkerBundle bundle;
        bundle.preinstall_browser();
        ScopedEnv env;
        fs::path pids = bundle.dir / "pids";
        fs::create_directories(pids);
        env.set("STANDIN_PID_DIR", pids.string());
        auto clock = std::make_shared<FakeClock>();
        SupervisorRun run(bundle, clock);
        ASSERT_TRUE(run.wait_phase("healthy"));
        pid_t worker = run.child_pid();
        if (c.in_backoff) {
            clock->arm_hold();
            ::kill(worker, SIGKILL);
            ASSERT_TRUE(clock->wait_held());
        }
        run.shared->restart.store(true);
        run.shared->stop.store(true);
        clock->release();
        ASSERT_TRUE(run.wait_phase("stopped"));
        EXPECT_FALSE(process_exists(worker));
        EXPECT_EQ(run.child_pid(), -1);
        // The stop is what was served: the restart is left untaken and nothing was launched.
        EXPECT_TRUE(run.shared->restart.load());
        EXPECT_EQ(std::distance(fs::directory_iterator(pids), fs::directory_iterator()), 1);
        EXPECT_TRUE(zombie_children().empty());
    }
}

TEST(HealthWatch, LastErrorStaysUntilTheNextGoodAnswer)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    fs::create_directories(bundle.data_dir / "logs/worker.log"); // the first launches fail
    ScopedEnv env;
    fs::path listen_file = bundle.dir / "listen-now";
    env.set("STANDIN_LISTEN_FILE", listen_file.string());
    auto clock = std::make_shared<FakeClock>();
    clock->arm_hold();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(clock->wait_held());
    EXPECT_EQ(run.status().last_error, "log: Is a directory (os error 21)");
    fs::remove(bundle.data_dir / "logs/worker.log");
    clock->release();
    // The next launch starts a worker: the old error stands while it has not answered yet...
    ASSERT_TRUE(run.wait_phase("waiting_for_health"));
    EXPECT_EQ(run.status().last_error, "log: Is a directory (os error 21)");
    // ...and its first good answer clears it.
    bundle.dir.write("listen-now", "");
    ASSERT_TRUE(run.wait_phase("healthy"));
    EXPECT_EQ(run.status().last_error, std::nullopt);
}

TEST(Supervisor, AFaultEndsTheThreadAloneAndMarksItsRecordsFailed)
{
    WorkerBundle bundle;
    bundle.preinstall_browser();
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("healthy"));
    pid_t worker = run.child_pid();
    ASSERT_GT(worker, 0);
    clock->fault_at_next_sleep();
    // The thread ends; the app (this test) goes on.
    ASSERT_TRUE(wait_until([&] { return !run.shared->status.with([](WorkerStatus&) { return 0; }); }));
    ASSERT_TRUE(wait_until([&] { return !process_exists(worker); }));
    EXPECT_EQ(worker_status_snapshot(*run.shared).phase, "");
    EXPECT_TRUE(run.shared->child.lock().failed());
    stop_worker_child(*run.shared); // the exit callback finds nothing to do
    run.stop();
    EXPECT_TRUE(zombie_children().empty());
}

// Another user's program that takes the worker's port while the worker is starting: its answers
// never count for the worker's, the worker that cannot listen ends, and the next launch moves to
// another port.
TEST(WorkerPort, AnotherUsersListenerIsNeverTakenForTheWorker)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the squatter as the user nobody";
    WorkerBundle bundle;
    bundle.preinstall_browser();
    ScopedEnv env;
    env.set("STANDIN_LISTEN_FILE", (bundle.dir / "listen-now").string());
    auto clock = std::make_shared<FakeClock>();
    SupervisorRun run(bundle, clock);
    ASSERT_TRUE(run.wait_phase("waiting_for_health"));
    std::uint16_t const port = run.shared->port;
    Squatter squatter(port);
    ASSERT_TRUE(squatter.listening());
    clock->arm_hold();
    bundle.dir.write("listen-now", "");
    ASSERT_TRUE(clock->wait_held());
    WorkerStatus status = run.status();
    EXPECT_EQ(status.phase, "restarting");
    EXPECT_FALSE(status.healthy);
    EXPECT_EQ(status.last_error, std::string(PORT_HELD_ERROR));
    EXPECT_EQ(status.restarts, 1u);
    EXPECT_NE(read_whole_file(bundle.data_dir / "logs/worker.log").find("EADDRINUSE"), std::string::npos);
    clock->release();
    ASSERT_TRUE(run.wait_phase("healthy"));
    EXPECT_NE(run.shared->port.load(), port);
    // The squatter would answer any probe; it was never asked.
    EXPECT_EQ(squatter.received(), "listening\n");
}

} // namespace
} // namespace tolvek::testing
