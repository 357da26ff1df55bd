#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;

bool exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(ExitStatus, Describe)
{
    EXPECT_EQ((ExitStatus { false, 3, 0 }).describe(), "exit status: 3");
    EXPECT_EQ((ExitStatus { true, 0, SIGKILL }).describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ((ExitStatus { true, 0, SIGSEGV }).describe(), "signal: 11 (SIGSEGV)");
}

// The two ways a child is started: posix_spawn, and the forked road that a parent-death signal
// needs. Both must behave the same towards the program.
struct Road {
    char const* name;
    bool own_group;
    bool dies_with_thread;
};
Road const ROADS[] = {
    { "plain", false, false },
    { "own group", true, false },
    { "dies with thread", false, true },
    { "own group, dies with thread", true, true },
};

SpawnRequest on_road(Road const& road, SpawnRequest request)
{
    request.own_process_group = road.own_group;
    request.dies_with_spawning_thread = road.dies_with_thread;
    return request;
}

TEST(SpawnProcess, ArgumentsEnvironmentAndRedirectionReachTheChild)
{
    for (Road const& road : ROADS) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        auto out = open_append_pair(dir / "out.log");
        ASSERT_TRUE(out.has_value());
        SpawnRequest request;
        request.program = "/bin/sh";
        // The argument with a quote and a blank must arrive as one argument, untouched. The
        // process group is the fifth field of /proc/self/stat (the name holds no blank here).
        // The shell's ignored SIGPIPE and the spawning thread's blocked signals stay behind.
        request.args = { "-c",
            "printf '%s|%s|%s|' \"$1\" \"$ONLY_VAR\" \"$(readlink /proc/self/fd/0)\"; "
            "grep '^SigBlk' /proc/$$/status | tr -d ' \\t\\n'; "
            "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); [ $((0x$ignored & 0x1000)) = 0 ] && printf '|pipe'; "
            "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && printf '|leads'; echo err >&2; exit 4",
            "sh", "it's one arg" };
        request.env = Environment { { "ONLY_VAR", "value" } };
        request.stdout_spec = StdioSpec::from_fd(out->first);
        request.stderr_spec = StdioSpec::from_fd(out->second);
        sigset_t blocked;
        sigset_t previous_mask;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
        auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
        auto child = spawn_process(on_road(road, request));
        ::signal(SIGPIPE, previous_pipe);
        pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
        close_fd(out->first);
        close_fd(out->second);
        ASSERT_TRUE(child.has_value());
        auto status = child->wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->describe(), "exit status: 4");
        EXPECT_EQ(read_whole_file(dir / "out.log"), fmt::format("it's one arg|value|/dev/null|SigBlk:0000000000000000|pipe{}err\n", road.own_group ? "|leads" : ""));
    }
}

TEST(SpawnProcess, StartFailuresAreErrorNumbers)
{
    for (Road const& road : ROADS) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        SpawnRequest missing;
        missing.program = dir / "nothing";
        EXPECT_EQ(spawn_process(on_road(road, missing)).error(), ENOENT);
        dir.write("plain", "");
        SpawnRequest not_executable;
        not_executable.program = dir / "plain";
        fs::permissions(dir / "plain", fs::perms(0644));
        EXPECT_EQ(spawn_process(on_road(road, not_executable)).error(), EACCES);
    }
}

// Descriptors opened without close-on-exec (another thread may open one at any moment) never
// reach the program: one below and one far above the forked road's report pipe, which closes
// itself at exec. The shell lists what it holds, leaving out the listing's own folder descriptor.
TEST(SpawnProcess, OnlyTheStandardDescriptorsReachTheChild)
{
    int const low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    int const high = ::fcntl(low, F_DUPFD, 900);
    ASSERT_GE(high, 900);
    for (Road const& road : ROADS) {
        SCOPED_TRACE(road.name);
        TempDir dir;
        auto out = open_append_pair(dir / "out.log");
        ASSERT_TRUE(out.has_value());
        SpawnRequest request;
        request.program = "/bin/sh";
        request.args = { "-c", "for f in /proc/$$/fd/*; do [ -L \"$f\" ] && printf '%s ' \"${f##*/}\"; done; exit 0" };
        request.stdout_spec = StdioSpec::from_fd(out->first);
        request.stderr_spec = StdioSpec::from_fd(out->second);
        auto child = spawn_process(on_road(road, request));
        close_fd(out->first);
        close_fd(out->second);
        ASSERT_TRUE(child.has_value());
        ASSERT_TRUE(child->wait().has_value());
        EXPECT_EQ(read_whole_file(dir / "out.log"), "0 1 2 ");
    }
    ::close(low);
    ::close(high);
}

// The parent-death signal is tied to the thread that spawned the child, not to the process.
TEST(SpawnProcess, AChildThatDiesWithItsThreadEndsWhenThatThreadEnds)
{
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.args = { "1000" };
    request.dies_with_spawning_thread = true;
    std::optional<ChildProcess> child;
    std::thread([&] {
        auto spawned = spawn_process(request);
        if (spawned)
            child = std::move(*spawned);
    }).join();
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(wait_until([&] {
        auto state = child->try_wait();
        return state && state->has_value();
    }));
    ASSERT_TRUE(child->reaped());
    EXPECT_EQ(child->exit_status()->describe(), "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, ReapedExactlyOnceAndNeverSignalledAfterwards)
{
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.args = { "30" };
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    pid_t pid = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    child->kill_and_wait();
    EXPECT_TRUE(child->reaped());
    EXPECT_EQ(child->exit_status()->describe(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(exists(pid));
    child->kill_and_wait(); // nothing left to do
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(**again, *child->exit_status());

    // A forgotten handle takes its process with it.
    auto forgotten = spawn_process(request);
    ASSERT_TRUE(forgotten.has_value());
    pid_t other = forgotten->pid();
    { ChildProcess dropped = std::move(*forgotten); }
    EXPECT_FALSE(exists(other));
}

// A group leader that ends by itself takes what it left in its group with it, whichever call sees
// the end. What it left holds the pipe's only other write end, so the pipe's end of file shows
// that it has gone.
TEST(ChildProcess, AGroupLeaderThatEndsByItselfTakesItsGroupWithIt)
{
    for (Road const& road : ROADS) {
        if (!road.own_group)
            continue;
        for (bool const blocking : { false, true }) {
            SCOPED_TRACE(fmt::format("{}, {}", road.name, blocking ? "wait" : "try_wait"));
            int pipe_ends[2];
            ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
            SpawnRequest request;
            request.program = "/bin/sh";
            request.args = { "-c", "sleep 1000 & exit 0" };
            request.stdout_spec = StdioSpec::from_fd(pipe_ends[1]);
            auto child = spawn_process(on_road(road, request));
            ::close(pipe_ends[1]);
            ASSERT_TRUE(child.has_value());
            if (blocking) {
                ASSERT_TRUE(child->wait().has_value());
            } else {
                ASSERT_TRUE(wait_until([&] {
                    auto state = child->try_wait();
                    return state && state->has_value();
                }));
            }
            EXPECT_EQ(child->exit_status()->describe(), "exit status: 0");
            EXPECT_TRUE(wait_until([&] {
                pollfd reader { pipe_ends[0], POLLIN, 0 };
                return ::poll(&reader, 1, 0) == 1 && (reader.revents & POLLHUP);
            }));
            ::close(pipe_ends[0]);
        }
    }
}

TEST(ChildProcess, ReapedElsewhereIsNeverSignalledAgain)
{
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.args = { "30" };
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    pid_t pid = child->pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid); // reaped behind the handle's back
    child->kill_and_wait();
    // The id may already name another process: the handle must have let go of it.
    EXPECT_FALSE(child->valid());
    EXPECT_EQ(child->wait().error(), ECHILD);
}

TEST(SpawnDetached, ChildIsReapedByItself)
{
    TempDir dir;
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = { "-c", "echo $$ > \"$0\"", (dir / "pid").string() };
    ASSERT_TRUE(spawn_detached(request).has_value());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t pid = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(dir / "pid") && fs::file_size(dir / "pid") > 0) {
            pid = std::stoi(read_whole_file(dir / "pid"));
            if (!exists(pid))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(exists(pid)); // gone, not a zombie
    EXPECT_FALSE(spawn_detached(SpawnRequest { dir / "nothing", {}, std::nullopt, {}, {}, {} }).has_value());
}

} // namespace
} // namespace tolvek::testing
