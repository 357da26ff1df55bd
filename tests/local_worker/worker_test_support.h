#pragma once

// Helpers for the worker tests: a supervisor clock the test drives, the stand-in worker bundle
// copied into a temporary folder, a supervisor run on a joinable thread, and process checks.

#include "local_worker/chrome_profile.h"
#include "local_worker/supervisor.h"
#include "local_worker/worker_start.h"
#include "local_worker/worker_shared.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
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

// Waits in real time for a condition that a child process or thread brings about; the limit is
// generous and only guards against a hang.
inline bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Time moves only when the supervisor sleeps (and when the test advances it). Each sleep also
// takes a small slice of real time so child processes get to run. The sleeps of the back-off wait
// (100 ms each) are summed per wait, and the test may hold the supervisor at the start of the
// next back-off wait to read a settled status.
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

    void sleep_for(std::chrono::milliseconds duration) override
    {
        bool backoff = duration == BACKOFF_POLL_INTERVAL;
        {
            std::unique_lock lock(m_lock);
            if (backoff) {
                if (m_current_backoff.count() == 0 && m_hold_armed) {
                    m_held = true;
                    m_cv.notify_all();
                    m_cv.wait(lock, [&] { return !m_hold_armed; });
                    m_held = false;
                }
                m_current_backoff += duration;
            } else if (m_current_backoff.count() != 0) {
                m_backoffs.push_back(m_current_backoff);
                m_current_backoff = {};
            }
        }
        m_now_ns += std::chrono::nanoseconds(duration).count();
        std::this_thread::sleep_for(backoff ? m_real_backoff : m_real_watch);
    }

    void advance(std::chrono::milliseconds by) { m_now_ns += std::chrono::nanoseconds(by).count(); }

    // Completed back-off waits (each ends when the next cycle's watch first sleeps).
    std::vector<std::chrono::milliseconds> backoffs()
    {
        std::lock_guard lock(m_lock);
        return m_backoffs;
    }

    // The supervisor stops at the first sleep of its next back-off wait until release().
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
    void release()
    {
        std::lock_guard lock(m_lock);
        m_hold_armed = false;
        m_cv.notify_all();
    }

private:
    std::atomic<std::int64_t> m_now_ns { 1'000'000'000'000 };
    std::chrono::microseconds m_real_watch;
    std::chrono::microseconds m_real_backoff;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::chrono::milliseconds> m_backoffs;
    std::chrono::milliseconds m_current_backoff {};
    bool m_hold_armed { false };
    bool m_held { false };
};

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

inline std::uint16_t free_port()
{
    return pick_worker_port(0);
}

// Runs supervise_worker on a thread of the test; the destructor sets stop, kills the worker and
// joins, so nothing outlives the test.
class SupervisorRun {
public:
    SupervisorRun(WorkerBundle const& bundle, std::shared_ptr<SupervisorClock> clock,
        std::filesystem::path node = NODE, std::string secret = std::string(64, 'a'))
        : shared(std::make_shared<SupervisorShared>(std::move(secret), free_port()))
    {
        WorkerLaunch launch { std::move(node), bundle.entry, bundle.data_dir, shared };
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
        m_thread.join();
    }

    WorkerStatus status()
    {
        return *shared->status.with([](WorkerStatus& s) { return s; });
    }

    bool wait_phase(std::string_view phase, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return wait_until([&] { return status().phase == phase; }, limit);
    }

    pid_t child_pid()
    {
        auto held = shared->child.lock();
        return *held && !(*held)->reaped() ? (*held)->pid() : -1;
    }

    std::shared_ptr<SupervisorShared> shared;

private:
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

} // namespace tolvek::testing
