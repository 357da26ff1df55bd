/*
 * Tests the start-up path of the local worker: finding the node runtime and the worker entry,
 * reading or making the worker secret, choosing the port, the temporary fallback data folder, and
 * start_local_worker end to end. Each search test builds a temporary folder and an environment
 * made with env_of, so the searches see only the variables given. StartHarness ties a FakeShell, a
 * SharedBridge and WorkerStartOptions together. After start_local_worker, the ManagedSupervisor
 * state held by the shell has either a shared record or an unavailable reason, and the endpoint,
 * relay and restart calls are checked against it. Each start test ends with stop_local_worker.
 */
#include "worker_test_support.h"

#include "local_worker/worker_operations.h"
#include "local_worker/worker_relay.h"
#include "local_worker/worker_start.h"
#include "support/fake_shell.h"

#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the lines of shell.log with everything up to the first space dropped, so the tests
// compare only the message; a missing log gives an empty list.
std::vector<std::string> log_lines(fs::path const& app_data)
{
    std::vector<std::string> lines;
    if (!fs::exists(app_data / "shell.log"))
        return lines;
    std::istringstream in(read_whole_file(app_data / "shell.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

// Traces the candidate order through the cases. TOLVEK_NODE comes first when it names an existing
// non-folder in UTF-8; then node in the executable folder, which wins over the resource folder
// when both exist; then the resource folder's binaries/node, or each PATH entry; then the fixed
// paths.
TEST(NodeRuntimeSearch, CandidatesInOrder)
{
    TempDir dir;
    dir.write("env-node", "");
    dir.write("exe/node", "");
    dir.write("res/binaries/node", "");
    dir.write("p1/node", "");
    dir.write("p2/node", "");
    dir.write("fixed/node", "");
    fs::create_directories(dir / "folder-node");
    fs::create_directories(dir / "empty");
    // The link case expects the link's own path back, not its target.
    fs::create_symlink(dir / "p2/node", dir / "linked-node");
    std::string p = dir.path().string();

    struct Case {
        char const* name;
        std::map<std::string, std::string> env;
        char const* exe_dir;
        bool with_resources;
        std::optional<fs::path> expected;
    };
    // Each case removes one earlier candidate, so the expected path is the first one still usable.
    // For example, "TOLVEK_NODE folder skipped" falls through to exe/node.
    std::vector<Case> const cases = {
        { "TOLVEK_NODE first", { { "TOLVEK_NODE", p + "/env-node" } }, "exe", true, dir / "env-node" },
        { "TOLVEK_NODE may be a link", { { "TOLVEK_NODE", p + "/linked-node" } }, "exe", true, dir / "linked-node" },
        { "TOLVEK_NODE folder skipped", { { "TOLVEK_NODE", p + "/folder-node" } }, "exe", true, dir / "exe/node" },
        { "TOLVEK_NODE missing skipped", { { "TOLVEK_NODE", p + "/nothing" } }, "exe", true, dir / "exe/node" },
        { "TOLVEK_NODE not UTF-8 skipped", { { "TOLVEK_NODE", p + "/env-node\xFF" } }, "exe", true, dir / "exe/node" },
        { "resource folder", {}, "empty", true, dir / "res/binaries/node" },
        { "no resource folder", { { "PATH", p + "/empty:" + p + "/p2" } }, "empty", false, dir / "p2/node" },
        { "PATH order", { { "PATH", p + "/p1:" + p + "/p2" } }, "empty", false, dir / "p1/node" },
        { "PATH not UTF-8 skipped", { { "PATH", p + "/p1\xFF" } }, "empty", false, dir / "fixed/node" },
        { "fixed paths last", {}, "empty", false, dir / "fixed/node" },
    };
    for (auto const& c : cases) {
        WorkerStartOptions options;
        options.env = env_of(c.env);
        options.executable_dir = dir / c.exe_dir;
        // missing/node comes first, so every case that reaches the fixed list also shows that a
        // missing fixed path is passed over.
        options.fixed_node_paths = { dir / "missing/node", dir / "fixed/node" };
        auto resources = c.with_resources ? std::optional<fs::path>(dir / "res") : std::nullopt;
        EXPECT_EQ(find_node_runtime(options, resources), c.expected) << c.name;
    }

    // With no variables, no node beside the executable, no resources and no fixed paths, the
    // search gives nullopt.
    WorkerStartOptions none;
    none.env = env_of({});
    none.executable_dir = dir / "empty";
    none.fixed_node_paths = {};
    EXPECT_EQ(find_node_runtime(none, std::nullopt), std::nullopt);
}

// An empty PATH entry, whether leading or between two colons, stands for the working folder, and
// yields the relative path "node".
TEST(NodeRuntimeSearch, EmptyPathEntryMeansTheWorkingFolder)
{
    TempDir dir;
    dir.write("cwd/node", "");
    dir.write("p1/node", "");
    // Only dir/cwd holds a node reachable as a relative "node", so a relative result must come
    // from the working folder.
    InFolder here(dir / "cwd");
    std::string p1 = (dir / "p1").string();
    for (std::string path_var : { ":" + p1, p1 + "::", "x::" + p1 }) {
        WorkerStartOptions options;
        options.env = env_of({ { "PATH", path_var } });
        options.executable_dir = dir / "none";
        options.fixed_node_paths = {};
        // ":p1" has the empty entry first, so it gives "node". "p1::" reaches p1 before the empty
        // entry. In "x::p1", the relative x has no node, so the empty entry wins.
        auto expected = path_var.starts_with(':') ? fs::path("node") : path_var.starts_with("x") ? fs::path("node") : dir / "p1/node";
        EXPECT_EQ(find_node_runtime(options, std::nullopt), expected) << path_var;
    }
}

// The variable wins when its file exists. Otherwise the search looks for
// dorvin-worker/bundle/dist/index.js under the resources, and gives nullopt if neither exists.
TEST(WorkerEntrySearch, VariableThenBundle)
{
    TempDir dir;
    dir.write("custom/index.js", "");
    fs::path bundled = dir / "res/dorvin-worker/bundle/dist/index.js";
    std::string custom = (dir / "custom/index.js").string();
    EXPECT_EQ(find_worker_entry(env_of({ { "TOLVEK_LOCAL_WORKER_ENTRY", custom } }), dir / "res"), fs::path(custom));
    // The bundle is not written yet, so without the variable nothing is found.
    EXPECT_EQ(find_worker_entry(env_of({}), dir / "res"), std::nullopt);
    dir.write("res/dorvin-worker/bundle/dist/index.js", "");
    // A variable naming a missing file falls back to the bundle.
    EXPECT_EQ(find_worker_entry(env_of({ { "TOLVEK_LOCAL_WORKER_ENTRY", custom + ".missing" } }), dir / "res"), bundled);
    EXPECT_EQ(find_worker_entry(env_of({ { "TOLVEK_LOCAL_WORKER_ENTRY", custom } }), std::nullopt), fs::path(custom));
    EXPECT_EQ(find_worker_entry(env_of({}), std::nullopt), std::nullopt);
}

// A newly made secret is 64 lowercase hex characters; a kept secret is compared byte for byte
// instead.
bool is_new_secret(std::string const& secret)
{
    return secret.size() == 64 && secret.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(WorkerSecret, KeptWhenLongEnoughElseReplaced)
{
    // 39 printable ASCII characters; the assert keeps the case names true once '~' makes 40.
    std::string const forty = "AbCd!#$%&'()*+,-./0123456789:;<=>?@[]^_";
    ASSERT_EQ(forty.size(), 39u);
    std::string const forty_chars = forty + "~";
    struct Case {
        char const* name;
        std::optional<std::string> content;
        std::optional<std::string> kept;
    };
    // A kept secret is trimmed of surrounding white space, must still be at least 32 bytes, and
    // must be UTF-8 with no control byte other than tab. A padded 31-byte secret is 33 bytes raw
    // but 31 after trimming, so it is replaced.
    std::vector<Case> const cases = {
        { "40 characters between blank lines", "\n\n  " + forty_chars + "\t\n\n", forty_chars },
        { "exactly 32 bytes", std::string(32, 'z'), std::string(32, 'z') },
        { "31 characters", std::string(31, 'z'), std::nullopt },
        { "32 bytes with white space counted out", " " + std::string(31, 'z') + " ", std::nullopt },
        { "not UTF-8", std::string(40, 'z') + "\xFF", std::nullopt },
        // The secret goes into a header: bytes that would end or split it make a new one.
        { "line feed inside", std::string(20, 'z') + "\n" + std::string(20, 'z'), std::nullopt },
        { "carriage return inside", std::string(20, 'z') + "\r" + std::string(20, 'z'), std::nullopt },
        { "header injection", std::string(32, 'z') + "\r\nx-other: 1", std::nullopt },
        { "NUL inside", std::string(20, 'z') + std::string(1, '\0') + std::string(20, 'z'), std::nullopt },
        { "DEL inside", std::string(20, 'z') + "\x7F" + std::string(20, 'z'), std::nullopt },
        { "vertical tab inside", std::string(20, 'z') + "\v" + std::string(20, 'z'), std::nullopt },
        { "tab and non-ASCII inside are fine", std::string(20, 'z') + "\t\xC3\xA9" + std::string(20, 'z'),
            std::string(20, 'z') + "\t\xC3\xA9" + std::string(20, 'z') },
        { "no file", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The "no file" case writes nothing, so the deep folders do not exist and must be made by
        // read_or_make_worker_secret.
        fs::path data = dir / "deep/local-worker";
        if (c.content) {
            dir.write("deep/local-worker/worker.secret", *c.content);
            // The mode starts at 0644, so the 0600 check below shows that a replaced secret does
            // not keep the old mode.
            fs::permissions(data / "worker.secret", fs::perms(0644));
        }
        auto secret = read_or_make_worker_secret(data);
        ASSERT_TRUE(secret.has_value()) << secret.error();
        if (c.kept) {
            EXPECT_EQ(*secret, *c.kept);
            EXPECT_EQ(read_whole_file(data / "worker.secret"), *c.content); // left alone
        } else {
            // A replaced secret is written out whole, with no trailing newline, and readable only
            // by its owner.
            EXPECT_TRUE(is_new_secret(*secret)) << *secret;
            EXPECT_EQ(read_whole_file(data / "worker.secret"), *secret);
            struct stat st {};
            ASSERT_EQ(::stat((data / "worker.secret").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // Read back as it stands next time.
            EXPECT_EQ(read_or_make_worker_secret(data), *secret);
        }
    }
    TempDir a, b;
    // Two fresh folders get different secrets, so a made secret is not a fixed value.
    EXPECT_NE(read_or_make_worker_secret(a.path()), read_or_make_worker_secret(b.path()));
}

// Errors name the step, "data dir" or "secret", and then the OS message with its errno. A folder
// under a regular file gives ENOTDIR (20); a folder at worker.secret gives EISDIR (21).
TEST(WorkerSecret, FolderAndFileFailures)
{
    TempDir dir;
    dir.write("blocked", "a file");
    EXPECT_EQ(read_or_make_worker_secret(dir / "blocked/local-worker").error(), "data dir: Not a directory (os error 20)");
    fs::create_directories(dir / "data/worker.secret");
    EXPECT_EQ(read_or_make_worker_secret(dir / "data").error(), "secret: Is a directory (os error 21)");
}

// Only a regular file of its own holds the secret: a FIFO there neither blocks start-up nor takes
// the secret, and a link is read through but never written through.
TEST(WorkerSecret, OnlyARegularFileIsReadOrWritten)
{
    TempDir dir;
    std::string const valid(40, 'v');
    dir.write("valid", valid);
    dir.write("short", "too short");
    make_fifo(dir / "fifo/worker.secret");
    fs::create_directories(dir / "link-valid");
    fs::create_symlink(dir / "valid", dir / "link-valid/worker.secret");
    fs::create_directories(dir / "link-short");
    fs::create_symlink(dir / "short", dir / "link-short/worker.secret");

    std::expected<std::string, std::string> fifo, through_valid, through_short;
    // The three reads share one run_or_end_test label, because opening a FIFO for reading can
    // block until a writer appears.
    run_or_end_test("reading the secret from a FIFO", [&] {
        fifo = read_or_make_worker_secret(dir / "fifo");
        through_valid = read_or_make_worker_secret(dir / "link-valid");
        through_short = read_or_make_worker_secret(dir / "link-short");
    });
    EXPECT_EQ(fifo, std::unexpected(std::string("secret: not a regular file")));
    EXPECT_EQ(through_valid, valid);
    EXPECT_EQ(through_short, std::unexpected(std::string("secret: not a regular file")));
    EXPECT_EQ(read_whole_file(dir / "short"), "too short");
}

// A port assigned by the system is held listening on loopback, so the preferred port is taken and
// another nonzero port must be chosen. Once the socket is closed, the same preferred port is given
// back.
TEST(WorkerPort, PreferredWhenFreeElseAssigned)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::uint16_t taken = ntohs(addr.sin_port);
    std::uint16_t picked = pick_worker_port(taken);
    EXPECT_NE(picked, taken);
    EXPECT_NE(picked, 0);
    ::close(fd);
    EXPECT_EQ(pick_worker_port(taken), taken);
}

// By default nothing can run: the executable folder is empty, there are no fixed paths and no
// variables. Each case adds what it needs, and app data goes to dir/app.
struct StartHarness {
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    TempDir dir;
    SharedBridge bridge { BridgeState {}, dir / "local-bridge.json" };
    WorkerStartOptions options;

    StartHarness()
    {
        shell->set_app_data_dir(dir / "app");
        fs::create_directories(dir / "exe");
        options.executable_dir = dir / "exe";
        options.fixed_node_paths = {};
        options.preferred_port = 0;
        options.env = env_of({});
    }
    // Null if start_local_worker never stored its state in the shell.
    std::shared_ptr<ManagedSupervisor> managed() { return shell->try_state<ManagedSupervisor>(); }
};

// The cases fail at successive steps: the runtime, the entry, the data folder, then the secret. In
// each one, no shared record is made, the endpoint and relay report the reason, and restart still
// answers with restarting true.
TEST(StartLocalWorker, ReasonsWhenNoWorkerCanRun)
{
    struct Case {
        char const* name;
        std::function<void(StartHarness&)> arrange;
        std::string reason;
        std::vector<std::string> log;
    };
    // The node line is logged once the runtime is found, so in the "no entry" case it is the only
    // line.
    std::string const node_line = "local worker: node runtime at " + NODE.string();
    std::vector<Case> const cases = {
        { "no node", [](StartHarness&) {}, "node runtime not found", { std::string(NODE_NOT_FOUND_LOG) } },
        { "no entry", [](StartHarness& h) { h.options.env = env_of({ { "TOLVEK_NODE", NODE.string() } }); },
            "local worker is not bundled with this build", { node_line } },
        { "data folder blocked",
            [](StartHarness& h) {
                h.options.env = env_of({ { "TOLVEK_NODE", NODE.string() }, { "TOLVEK_LOCAL_WORKER_ENTRY", (fixture_bundle() / "dist/index.js").string() } });
                h.shell->set_app_data_dir(h.dir / "app-file/app");
                // A regular file at app-file stops app-file/app from being made, which gives
                // ENOTDIR.
                h.dir.write("app-file", "x");
            },
            "data dir: Not a directory (os error 20)", {} },
        { "FIFOs at shell.log and worker.secret",
            [](StartHarness& h) {
                h.options.env = env_of({ { "TOLVEK_NODE", NODE.string() }, { "TOLVEK_LOCAL_WORKER_ENTRY", (fixture_bundle() / "dist/index.js").string() } });
                // Start-up must get past a FIFO at shell.log as well and still stop at the secret.
                make_fifo(h.dir / "app/shell.log");
                make_fifo(h.dir / "app/local-worker/worker.secret");
            },
            "secret: not a regular file", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StartHarness h;
        c.arrange(h);
        run_or_end_test("start_local_worker", [&] { start_local_worker(h.shell, h.options); });
        auto managed = h.managed();
        ASSERT_NE(managed, nullptr);
        EXPECT_EQ(managed->shared, nullptr);
        EXPECT_EQ(managed->unavailable_reason, c.reason);
        // Cases with no expected lines skip the log check. In the FIFO case, reading shell.log
        // would wait for a writer.
        if (!c.log.empty()) {
            EXPECT_EQ(log_lines(h.dir / "app"), c.log);
        }
        EXPECT_EQ(*local_worker_endpoint(h.shell, h.bridge, nullptr), json({ { "available", false }, { "reason", c.reason } }));
        EXPECT_EQ(worker_request(h.shell, h.bridge, { { "method", "GET" }, { "path", "/run/a/observe" } }).error(),
            "local_worker_unavailable:" + c.reason);
        EXPECT_EQ(*local_worker_restart(h.shell, h.bridge, nullptr), json({ { "restarting", true } }));
        stop_local_worker(*h.shell); // the exit callback does nothing without a worker
    }
}

// Without an app data folder the worker's folder lies in the shared temporary folder, where another
// user could have made it first and left a secret they know.
TEST(WorkerDataDir, TheTemporaryFallbackIsUsedOnlyWhenItIsThisUsersPrivateFolder)
{
    TempDir dir;
    // TemporaryFolderAt makes dir the temporary folder, so the fallback is
    // dir/tolvek-local-worker.
    TemporaryFolderAt temp(dir.path());
    FakeShell shell;
    shell.set_app_data_dir(std::unexpected(std::string("no home")));
    fs::path const folder = dir / "tolvek-local-worker";
    std::string const refused = folder.string() + " is not this user's own (another owner, or writable by others)";

    // The umask is cleared so that the 0700 check shows the mode is set by worker_data_dir itself.
    mode_t const mask = ::umask(0);
    auto made = worker_data_dir(shell);
    ::umask(mask);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Each mode gives write access to group or others (0702: others only), and every one is
    // refused.
    for (auto const mode : { 0777, 0770, 0702 }) {
        SCOPED_TRACE(fmt::format("mode {:o}", mode));
        fs::permissions(folder, static_cast<fs::perms>(mode));
        EXPECT_EQ(worker_data_dir(shell).error(), refused);
    }
    fs::permissions(folder, static_cast<fs::perms>(0700));
    // Only root can hand the folder to uid 65534; the folder is then refused for its owner alone,
    // even at 0700.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(worker_data_dir(shell).error(), refused);
    }
    // A link to a private folder of ours is not the folder we made either.
    fs::remove_all(folder);
    fs::create_directory(dir / "elsewhere");
    fs::permissions(dir / "elsewhere", static_cast<fs::perms>(0700));
    // A link at the folder's path is refused even though its target is private.
    fs::create_directory_symlink(dir / "elsewhere", folder);
    EXPECT_EQ(worker_data_dir(shell).error(), refused);
}

TEST(StartLocalWorker, APlantedTemporaryFallbackFolderIsNeitherReadNorWritten)
{
    StartHarness h;
    h.shell->set_app_data_dir(std::unexpected(std::string("no home")));
    TemporaryFolderAt temp(h.dir.path());
    h.options.env = env_of({ { "TOLVEK_NODE", NODE.string() }, { "TOLVEK_LOCAL_WORKER_ENTRY", (fixture_bundle() / "dist/index.js").string() } });
    fs::path const folder = h.dir / "tolvek-local-worker";
    std::string const planted(64, 'a');
    h.dir.write("tolvek-local-worker/worker.secret", planted);
    fs::permissions(folder, static_cast<fs::perms>(0777));

    start_local_worker(h.shell, h.options);
    auto managed = h.managed();
    ASSERT_NE(managed, nullptr);
    EXPECT_EQ(managed->shared, nullptr);
    EXPECT_EQ(managed->unavailable_reason,
        "data dir: " + folder.string() + " is not this user's own (another owner, or writable by others)");
    EXPECT_EQ(read_whole_file(folder / "worker.secret"), planted);
    stop_local_worker(*h.shell);
}

// Lists the name of each thread of this process from /proc/self/task, with the trailing newline
// dropped.
std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = read_whole_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    return names;
}

// Runs the real node with the fixture bundle, from start-up through health, a relayed request, and
// the exit callback.
TEST(StartLocalWorker, StartsSupervisesRelaysAndStopsAtExit)
{
    StartHarness h;
    std::string entry = (fixture_bundle() / "dist/index.js").string();
    h.options.env = env_of({ { "TOLVEK_NODE", NODE.string() }, { "TOLVEK_LOCAL_WORKER_ENTRY", entry } });
    // The bundle's own Playwright stand-in installs into the data folder.
    start_local_worker(h.shell, h.options);
    auto managed = h.managed();
    ASSERT_NE(managed, nullptr);
    ASSERT_NE(managed->shared, nullptr);
    EXPECT_EQ(managed->unavailable_reason, std::nullopt);
    auto shared = managed->shared;

    fs::path data = h.dir / "app/local-worker";
    std::string secret = read_whole_file(data / "worker.secret");
    EXPECT_TRUE(is_new_secret(secret));
    EXPECT_EQ(shared->secret, secret);
    // The log holds only the runtime line, which shows the secret is not written there.
    EXPECT_EQ(log_lines(h.dir / "app"), std::vector<std::string> { "local worker: node runtime at " + NODE.string() });

    auto endpoint = [&] { return *local_worker_endpoint(h.shell, h.bridge, nullptr); };
    // The endpoint reports the phase, so the test waits for healthy before it checks threads and
    // relays.
    ASSERT_TRUE(wait_until([&] { return endpoint()["phase"] == "healthy"; })) << endpoint().dump();
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "tolvek-local-wo"), names.end()); // the kernel keeps 15 bytes
    EXPECT_EQ(endpoint(), json({ { "available", true }, { "running", true }, { "healthy", true }, { "phase", "healthy" },
                              { "restarts", 0 }, { "lastError", nullptr }, { "browserReady", true }, { "browserError", nullptr } }));

    // The fixture answers with what it received. Its "text" is JSON whose "body" is the request
    // body as compact JSON.
    auto relayed = worker_request(h.shell, h.bridge, { { "method", "POST" }, { "path", "/run/job-1/step" }, { "body", { { "k", "v" } } } });
    ASSERT_TRUE(relayed.has_value()) << relayed.error();
    EXPECT_EQ((*relayed)["status"], 200);
    EXPECT_EQ(json::parse((*relayed)["text"].get<std::string>())["body"], R"({"k":"v"})");

    // The pid is read while holding the child lock, the same lock the supervisor uses to reach the
    // child.
    pid_t worker = [&] {
        auto held = shared->child.lock();
        return (*held)->pid();
    }();
    // The secret must not show in the worker's command line, which other processes can read under
    // /proc, nor in shell.log.
    std::string cmdline = read_whole_file(fmt::format("/proc/{}/cmdline", worker));
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(read_whole_file(h.dir / "app/shell.log").find(secret), std::string::npos);

    // The exit callback: flag first, then kill and reap; it does not wait for the thread.
    stop_local_worker(*h.shell);
    // The stop flag is set and the worker is gone, killed and reaped, before the supervisor thread
    // reports stopped. No child of this process is left a zombie.
    EXPECT_TRUE(shared->stop.load());
    EXPECT_FALSE(process_exists(worker));
    ASSERT_TRUE(wait_until([&] { return endpoint()["phase"] == "stopped"; }));
    EXPECT_EQ(endpoint()["running"], false);
    EXPECT_TRUE(zombie_children().empty());
}

} // namespace
} // namespace tolvek::testing
