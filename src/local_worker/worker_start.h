#pragma once

// Start-up and exit of the local worker.
//
// start_local_worker runs once, on the main thread, during setup: it finds a node runtime and the
// worker entry script, reads or makes the worker secret, picks the worker port, starts the
// detached supervisor thread "tolvek-local-worker" and registers ManagedSupervisor in the
// application state, in every case (with the reason when no worker can run). It never fails and
// writes exactly one shell log line: where the node runtime is, or that there is none.
//
// stop_local_worker is what the exit callback calls: it sets `stop` and then kills and reaps the
// worker process, without waiting for the supervisor thread.

#include "local_worker/chrome_profile.h"
#include "local_worker/port_owner.h"
#include "local_worker/supervisor.h"
#include "local_worker/worker_shared.h"
#include "shell/shell_handle.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvek {

inline constexpr std::string_view WORKER_SECRET_FILE = "worker.secret";
inline constexpr std::string_view WORKER_THREAD_NAME = "tolvek-local-worker";
inline constexpr std::string_view NODE_NOT_FOUND_LOG =
    "local worker: node runtime not found (looked beside the app, in resources/binaries, on PATH, and in the usual install paths)";

// Where start_local_worker looks; the defaults are the real process's. Tests replace them.
struct WorkerStartOptions {
    EnvLookup env = process_env();
    // The folder of the running executable; none: asked of the system.
    std::optional<std::filesystem::path> executable_dir;
    std::vector<std::filesystem::path> fixed_node_paths { "/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node" };
    std::uint16_t preferred_port = PREFERRED_WORKER_PORT;
    std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock();
};

void start_local_worker(ShellRef const& shell);
void start_local_worker(ShellRef const& shell, WorkerStartOptions const& options);

// Sets `stop`, then kills and reaps the worker process (when a worker was started at all).
void stop_local_worker(ShellHandle& shell);

// The node runtime: TOLVEK_NODE, "node" beside the executable, binaries/node in the resource
// folder, each PATH entry (an empty entry meaning the working folder), then the fixed paths; the
// first regular file wins.
std::optional<std::filesystem::path> find_node_runtime(WorkerStartOptions const& options,
    std::optional<std::filesystem::path> const& resource_dir);

// TOLVEK_LOCAL_WORKER_ENTRY when it names a regular file, else dorvin-worker/bundle/dist/index.js in
// the resource folder when that is one.
std::optional<std::filesystem::path> find_worker_entry(EnvLookup const& env,
    std::optional<std::filesystem::path> const& resource_dir);

// The trimmed content of worker.secret when it has at least 32 bytes and no control character but
// tab; otherwise (also when the file holds more than SMALL_FILE_MAX_BYTES, which is not read) a new
// secret of 64 lower-case hex digits written there (mode 0600). The data folder is made owner-only
// (0700, with its missing parents) or tightened to that when this user owns it and it is open to
// others. The error is the unavailability reason ("data dir: ..." or "secret: ...").
std::expected<std::string, std::string> read_or_make_worker_secret(std::filesystem::path const& data_dir);

} // namespace tolvek
