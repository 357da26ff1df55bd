#pragma once

// The records the local worker's pieces share: the supervisor's status, the shared record the
// supervisor thread, the worker operations and the exit callback hold, and the application-state
// entry that says whether a worker runs at all.
//
// Threads: WorkerStatus is written only by the supervisor thread under the status lock and copied
// whole by readers. `secret` never changes after start-up and is read without a lock. `port` is
// written only by the supervisor thread, before a launch while no worker runs: a reader reads it
// once and uses that value throughout. `child` has its own lock; the supervisor never holds it and
// the status lock together.

#include "platform/process.h"
#include "shell/shell_handle.h"
#include "support/guarded.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek {

namespace worker_phase {
inline constexpr std::string_view STARTING = "starting";
inline constexpr std::string_view INSTALLING_BROWSER = "installing_browser";
inline constexpr std::string_view WAITING_FOR_HEALTH = "waiting_for_health";
inline constexpr std::string_view HEALTHY = "healthy";
inline constexpr std::string_view UNHEALTHY = "unhealthy";
inline constexpr std::string_view RESTARTING = "restarting";
inline constexpr std::string_view SPAWN_FAILED = "spawn_failed";
inline constexpr std::string_view STOPPED = "stopped";
}

struct WorkerStatus {
    std::string phase { worker_phase::STARTING };
    std::optional<std::string> last_error;
    std::optional<std::string> browser_error;
    std::uint32_t restarts { 0 };
    bool running { false };
    bool healthy { false };
    bool browser_ready { false };
};

struct SupervisorShared {
    SupervisorShared(std::string worker_secret, std::uint16_t worker_port)
        : secret(std::move(worker_secret))
        , port(worker_port)
    {
    }
    SupervisorShared(SupervisorShared const&) = delete;
    SupervisorShared& operator=(SupervisorShared const&) = delete;

    std::string const secret;
    Guarded<WorkerStatus> status;
    // The worker process of the current launch cycle, if any.
    Guarded<std::optional<ChildProcess>> child;
    // The port the worker of the current cycle was told to listen on. Chosen at start-up, and
    // chosen again before a launch when another program listens there.
    std::atomic<std::uint16_t> port;
    // Set only at exit; ends the supervisor.
    std::atomic<bool> stop { false };
    // Set by a restart request; taken by the health watch, or by a back-off wait it cuts short.
    std::atomic<bool> restart { false };
};

// The worker's entry in the application state, registered once at start-up: exactly one of the
// two members is present.
struct ManagedSupervisor {
    std::optional<std::string> unavailable_reason;
    std::shared_ptr<SupervisorShared> shared;
};

inline constexpr std::uint16_t PREFERRED_WORKER_PORT = 8790;

// What the supervisor thread is given (and owns).
struct WorkerLaunch {
    std::filesystem::path node_path;
    std::filesystem::path entry_path;
    std::filesystem::path data_dir;
    std::shared_ptr<SupervisorShared> shared;
    // What a port chosen again starts from, as at start-up (0: any port the system assigns).
    std::uint16_t preferred_port { PREFERRED_WORKER_PORT };
};

inline constexpr std::string_view WORKER_DATA_FOLDER_NAME = "local-worker";
inline constexpr std::string_view WORKER_FALLBACK_FOLDER_NAME = "tolvek-local-worker";

// The worker data folder: "local-worker" in the app data folder (not created here), or, when the
// app data folder cannot be resolved, "tolvek-local-worker" in the system's temporary folder, made
// owner-only. That one is shared ground: another user could have made it first and left a secret
// or a profile mode there, so it is refused (an error naming it) unless it is this user's own
// private folder.
std::expected<std::filesystem::path, std::string> worker_data_dir(ShellHandle const& shell);

} // namespace tolvek
