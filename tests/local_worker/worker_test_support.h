#pragma once

// Helpers for the worker tests: a supervisor clock the test drives, the stand-in worker bundle
// copied into a temporary folder, a supervisor run on a joinable thread, and process checks.

#include "local_worker/chrome_profile.h"
#include "local_worker/read_file.h"
#include "local_worker/supervisor.h"
#include "local_worker/worker_relay.h"
#include "local_worker/worker_start.h"
#include "local_worker/worker_shared.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sstream>
#include <sys/socket.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek::testing {

inline std::filesystem::path const NODE = "/usr/bin/node";

inline std::filesystem::path fixture_bundle()
{
    return std::filesystem::path(TOLVEK_FIXTURES_DIR) / "worker" / "bundle";
}

// Time moves only when the supervisor sleeps (and when the test advances it). Each sleep also
// takes a small slice of real time so child processes get to run. A sleep of the health watch
// moves time only while the watch gate holds, so the 90 s limit cannot run out while the worker
// is still starting on a slow machine. The sleeps of each back-off wait are summed, and
// the test may hold the supervisor at the start of its next back-off wait to read a settled status.
class FakeClock final : public SupervisorClock {
public:
    explicit FakeClock(std::chrono::microseconds real_per_watch_sleep = std::chrono::milliseconds(20),
        std::chrono::microseconds real_per_backoff_sleep = std::chrono::milliseconds(2))
        : m_real_watch(real_per_watch_sleep)
        , m_real_backoff(real_per_backoff_sleep)
    {
    }

    std::chrono::steady_clock::time_point now() override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_now_ns.load()));
    }

    void backoff_begins() override
    {
        std::unique_lock lock(m_lock);
        end_backoff();
        m_in_backoff = true;
        if (m_hold_armed) {
            m_hold_armed = false;
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_held; });
        }
    }

    void sleep_for(std::chrono::milliseconds duration) override
    {
        if (m_fault.exchange(false))
            throw std::runtime_error("fault injected by the test clock");
        bool backoff = duration == BACKOFF_POLL_INTERVAL;
        bool time_passes = true;
        if (!backoff) {
            std::function<bool()> gate;
            {
                std::lock_guard lock(m_lock);
                end_backoff();
                gate = m_gate;
            }
            time_passes = !gate || gate();
            ++m_watch_sleeps;
        } else {
            std::lock_guard lock(m_lock);
            m_current_backoff += duration;
        }
        if (time_passes)
            m_now_ns += std::chrono::nanoseconds(duration).count();
        std::this_thread::sleep_for(backoff ? m_real_backoff : m_real_watch);
    }

    void advance(std::chrono::milliseconds by) { m_now_ns += std::chrono::nanoseconds(by).count(); }

    // The supervisor's next sleep throws instead.
    void fault_at_next_sleep() { m_fault = true; }

    // Time passes in the health watch only while the gate holds.
    void set_watch_gate(std::function<bool()> gate)
    {
        std::lock_guard lock(m_lock);
        m_gate = std::move(gate);
    }
    bool has_watch_gate()
    {
        std::lock_guard lock(m_lock);
        return static_cast<bool>(m_gate);
    }

    // How many sleeps the health watch has taken.
    std::uint64_t watch_sleeps() const { return m_watch_sleeps.load(); }

    // Completed back-off waits (each ends when the next one begins or the watch first sleeps).
    std::vector<std::chrono::milliseconds> backoffs()
    {
        std::lock_guard lock(m_lock);
        return m_backoffs;
    }

    // The supervisor stops as its next back-off wait begins, until release(); one hold per arming.
    void arm_hold()
    {
        std::lock_guard lock(m_lock);
        m_hold_armed = true;
    }
    bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, limit, [&] { return m_held; });
    }
    // Lets a held supervisor go on and drops an arming that has not held yet.
    void release()
    {
        std::lock_guard lock(m_lock);
        m_hold_armed = false;
        m_held = false;
        m_cv.notify_all();
    }

private:
    // Called with m_lock held.
    void end_backoff()
    {
        if (m_in_backoff)
            m_backoffs.push_back(m_current_backoff);
        m_in_backoff = false;
        m_current_backoff = {};
    }

    std::atomic<std::int64_t> m_now_ns { 1'000'000'000'000 };
    std::atomic<std::uint64_t> m_watch_sleeps { 0 };
    std::atomic<bool> m_fault { false };
    std::chrono::microseconds m_real_watch;
    std::chrono::microseconds m_real_backoff;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::function<bool()> m_gate;
    std::vector<std::chrono::milliseconds> m_backoffs;
    std::chrono::milliseconds m_current_backoff {};
    bool m_in_backoff { false };
    bool m_hold_armed { false };
    bool m_held { false };
};

// Whether the process is a zombie: ended, not yet reaped.
inline bool is_zombie(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line))
        return false;
    auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

// Sets environment variables for the children the test starts, and removes them afterwards.
// Used only while no supervisor thread of the test is running.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;
    ~ScopedEnv()
    {
        for (auto const& name : m_names)
            ::unsetenv(name.c_str());
    }
    void set(std::string const& name, std::string const& value)
    {
        ::setenv(name.c_str(), value.c_str(), 1);
        m_names.push_back(name);
    }

private:
    std::vector<std::string> m_names;
};

// The stand-in bundle in a temporary folder: bundle/dist/index.js, and the Playwright stand-in
// unless left out; a data folder beside it.
struct WorkerBundle {
    TempDir dir;
    std::filesystem::path entry;
    std::filesystem::path data_dir;

    explicit WorkerBundle(bool with_playwright = true)
    {
        namespace fs = std::filesystem;
        entry = dir / "bundle/dist/index.js";
        fs::create_directories(entry.parent_path());
        fs::copy_file(fixture_bundle() / "dist/index.js", entry);
        if (with_playwright) {
            fs::path tool = dir / "bundle/node_modules/playwright/cli.js";
            fs::create_directories(tool.parent_path());
            fs::copy_file(fixture_bundle() / "node_modules/playwright/cli.js", tool);
        }
        data_dir = dir / "data";
    }

    // Makes the browser look installed, so no install runs.
    void preinstall_browser() const
    {
        dir.write("data/browsers/chromium-1000/INSTALLATION_COMPLETE", "");
    }
};

// A TCP socket bound to a free port on 127.0.0.1, listening when asked to; the caller closes it.
// fd is -1 when the system refuses.
struct LoopbackSocket {
    int fd = -1;
    std::uint16_t port = 0;
};

inline LoopbackSocket loopback_socket(bool listening, int extra_flags = 0)
{
    LoopbackSocket result;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
    if (fd < 0)
        return result;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0
        || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return result;
    }
    result.fd = fd;
    result.port = ntohs(addr.sin_port);
    return result;
}

inline std::uint16_t free_port()
{
    return pick_worker_port(0);
}

// Runs supervise_worker on a thread of the test; the destructor sets stop, kills the worker and
// joins, so nothing outlives the test. With a FakeClock that has no watch gate of its own, time in
// the health watch passes only once the worker has answered its probe or has ended.
class SupervisorRun {
public:
    SupervisorRun(WorkerBundle const& bundle, std::shared_ptr<SupervisorClock> clock,
        std::filesystem::path node = NODE, std::string secret = std::string(64, 'a'))
        : SupervisorRun(bundle, std::move(clock), std::make_shared<SupervisorShared>(std::move(secret), free_port()), std::move(node))
    {
    }
    SupervisorRun(WorkerBundle const& bundle, std::shared_ptr<SupervisorClock> clock,
        std::shared_ptr<SupervisorShared> record, std::filesystem::path node = NODE)
        : shared(std::move(record))
    {
        m_fake_clock = std::dynamic_pointer_cast<FakeClock>(clock);
        if (m_fake_clock && !m_fake_clock->has_watch_gate())
            m_fake_clock->set_watch_gate([this] { return worker_answered_or_ended(); });
        // A port chosen again is any the system assigns, never one other tests may want.
        WorkerLaunch launch { std::move(node), bundle.entry, bundle.data_dir, shared, 0 };
        m_thread = std::thread([launch = std::move(launch), clock = std::move(clock)]() mutable {
            supervise_worker(std::move(launch), std::move(clock));
        });
    }
    ~SupervisorRun() { stop(); }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        shared->stop.store(true);
        stop_worker_child(*shared);
        if (m_fake_clock)
            m_fake_clock->release(); // a test that ended early may have left it held
        m_thread.join();
    }

    WorkerStatus status()
    {
        return worker_status_snapshot(*shared);
    }

    // The worker of this cycle answered its probe, has ended, or is gone (or the run is stopping).
    bool worker_answered_or_ended()
    {
        if (shared->stop.load() || status().healthy)
            return true;
        pid_t pid = child_pid();
        return pid <= 0 || is_zombie(pid);
    }

    bool wait_phase(std::string_view phase, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return wait_until([&] { return status().phase == phase; }, limit);
    }

    pid_t child_pid()
    {
        auto held = shared->child.lock();
        return !held.failed() && *held && !(*held)->reaped() ? (*held)->pid() : -1;
    }

    std::shared_ptr<SupervisorShared> shared;

private:
    std::shared_ptr<FakeClock> m_fake_clock;
    std::thread m_thread;
};

// Children of this process that are zombies.
inline std::vector<pid_t> zombie_children()
{
    std::vector<pid_t> zombies;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return zombies;
    pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat_file, line))
            continue;
        auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && state == 'Z')
            zombies.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return zombies;
}

// One process's line of /proc/<pid>/stat after the name: state, parent, group, session.
struct ProcStat {
    char state { 0 };
    long ppid { 0 };
    long pgrp { 0 };
    long session { 0 };
};
inline std::optional<ProcStat> proc_stat(std::string const& pid)
{
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat_file, line))
        return std::nullopt;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos)
        return std::nullopt;
    std::istringstream rest(line.substr(close_paren + 2));
    ProcStat stat;
    rest >> stat.state >> stat.ppid >> stat.pgrp >> stat.session;
    return rest ? std::optional(stat) : std::nullopt;
}

// A process watched through a pidfd, so neither its end nor a signal can reach another process
// that was later given the same id.
class WatchedProcess {
public:
    explicit WatchedProcess(pid_t pid)
        : m_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
    {
    }
    ~WatchedProcess()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WatchedProcess(WatchedProcess const&) = delete;
    WatchedProcess& operator=(WatchedProcess const&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Ended, zombies included.
    bool ended() const
    {
        pollfd waiter { m_fd, POLLIN, 0 };
        return ::poll(&waiter, 1, 0) > 0;
    }
    void kill() const { (void)::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0); }

private:
    int m_fd;
};

// Whether SIGKILL was sent to the process and waits to be acted on.
inline bool sigkill_pending(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
            unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
            if (mask & (1ULL << (SIGKILL - 1)))
                return true;
        }
    }
    return false;
}

// Whether a process with this id still exists (zombies included).
inline bool process_exists(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

inline nlohmann::json read_json_file(std::filesystem::path const& path)
{
    return nlohmann::json::parse(read_whole_file(path));
}

// An environment made of the given variables only.
inline EnvLookup env_of(std::map<std::string, std::string> vars)
{
    return [vars = std::move(vars)](char const* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// Sets the working folder for the life of the object, restoring the previous one after.
class InFolder {
public:
    explicit InFolder(std::filesystem::path const& folder)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(m_previous); }
    InFolder(InFolder const&) = delete;
    InFolder& operator=(InFolder const&) = delete;

private:
    std::filesystem::path m_previous;
};

// A program of another user (nobody, through setpriv; the test must run as root) that took the
// worker's port: it listens on host:port, answers every request with 200 and records what it got.
class Squatter {
public:
    explicit Squatter(std::uint16_t port, std::string const& host = "127.0.0.1")
    {
        std::filesystem::path log = m_dir / "received";
        auto out = open_append_pair(log);
        EXPECT_TRUE(out.has_value());
        if (!out)
            return;
        SpawnRequest request;
        request.program = "/usr/bin/setpriv";
        request.args = { "--reuid=nobody", "--regid=nogroup", "--clear-groups", NODE.string(), "-e",
            read_whole_file(std::filesystem::path(TOLVEK_FIXTURES_DIR) / "worker/squatter.js") };
        Environment env = current_environment();
        env["PORT"] = std::to_string(port);
        env["HOST"] = host;
        request.env = std::move(env);
        request.stdout_spec = StdioSpec::from_fd(out->first);
        request.stderr_spec = StdioSpec::from_fd(out->second);
        auto child = spawn_process(request);
        close_fd(out->first);
        close_fd(out->second);
        EXPECT_TRUE(child.has_value());
        if (child)
            m_child = std::move(*child);
    }

    bool listening()
    {
        return wait_until([&] { return received().find("listening\n") != std::string::npos; });
    }
    // Everything it printed: "listening", then one JSON line per request.
    std::string received() const
    {
        auto text = read_small_file(m_dir / "received");
        return text.value_or("");
    }

private:
    TempDir m_dir;
    ChildProcess m_child; // killed and reaped when the test ends
};

} // namespace tolvek::testing
