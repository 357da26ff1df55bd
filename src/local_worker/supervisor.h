#pragma once

// The supervisor of the local worker: the body of the thread "tolvek-local-worker". It makes sure
// a complete Playwright Chromium is installed, starts the worker, probes its health route,
// restarts it with back-off when it ends and stops when the `stop` flag is set. All it learns
// goes into WorkerStatus; it writes no shell log lines.
//
// Time is read and slept through a SupervisorClock so tests can run the back-off table, the 60 s
// healthy rule and the 90 s health limit without waiting for them.

#include "local_worker/worker_shared.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolvek {

class SupervisorClock {
public:
    virtual ~SupervisorClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Sleeps the whole duration (a sleep cut short by a signal is resumed).
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // Told as each back-off wait begins, before its first look at the time; the real clock
    // ignores it.
    virtual void backoff_begins() { }
};

// The real monotonic clock.
std::shared_ptr<SupervisorClock> steady_supervisor_clock();

inline constexpr std::uint64_t WORKER_LOG_MAX_BYTES = 10'485'760;
inline constexpr std::chrono::milliseconds HEALTH_POLL_INTERVAL { 500 };
inline constexpr std::chrono::milliseconds BACKOFF_POLL_INTERVAL { 100 };
inline constexpr std::chrono::seconds HEALTH_LIMIT { 90 };
inline constexpr std::chrono::seconds HEALTHY_RUN_RESETS_COUNTER { 60 };
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT { 600 };

// What `last_error` says when a launch cycle ends while another program listens on the port.
inline constexpr std::string_view PORT_HELD_ERROR = "another program holds the worker's port";

// Runs launch cycles until `stop` is set, then writes the phase "stopped" and returns. A fault
// (an exception) ends the thread alone: the worker process is killed and reaped, and the status
// and child records are marked failed, so readers see an empty status and no worker.
void supervise_worker(WorkerLaunch launch, std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock());

// Takes the stored worker process out of the record, kills and reaps it. The worker leads a
// process group of its own, and the whole group goes with it: a wrapper and its node, and whatever
// they forked, even while the kill is under way (those are reaped by whoever adopts them). A
// process that made a group or session of its own, as browser launchers do, is left running. A
// second call finds nothing; a child lock marked failed makes it do nothing.
void stop_worker_child(SupervisorShared& shared);

// Whether the browsers folder holds an entry "chromium-..." with INSTALLATION_COMPLETE inside.
bool chromium_installed(std::filesystem::path const& browsers_dir);

// 1000 * 2^min(counter, 5) ms, capped at 30 s.
std::chrono::milliseconds backoff_delay(std::uint32_t counter);

// One health probe of 127.0.0.1:port: true when the first read of the answer starts with
// "HTTP/1." and holds " 200 ".
bool probe_worker_health(std::uint16_t port);

// Whether a first read of a health answer counts as good.
bool is_good_health_answer(std::string const& text);

// The worker's environment: the given base environment plus the worker's own variables.
Environment worker_environment(Environment base, SupervisorShared const& shared, std::filesystem::path const& data_dir);

} // namespace tolvek
