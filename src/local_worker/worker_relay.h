#pragma once

// The page's door to the local worker: a relay to exactly four routes with the worker secret added
// by the shell, a copy of the supervisor's status, and the restart request. All of it runs on
// request threads; the relay blocks its thread until the worker answers or 45 s pass, with an
// HTTP client of its own made for the call. The relay changes no state.
//
// A ManagedSupervisor that is not registered yet is an internal fault (std::logic_error); the
// request's runner turns it into the generic error.

#include "local_worker/worker_shared.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

inline constexpr std::chrono::seconds WORKER_REQUEST_TIMEOUT { 45 };
inline constexpr std::string_view WORKER_SECRET_HEADER = "x-dorvin-worker-secret";

// "/run/<id>/<action>" with the id of ASCII letters, digits, "_" and "-", the action one of
// observe, input, step, frame; only frame may carry a query, exactly "max=<digits>".
bool is_relay_route(std::string_view path);

// Relays one request (method and path already trimmed). The result is {status, ok, text}; every
// worker answer, 404 and 500 included, is a successful relay. Nothing is sent unless the
// supervisor reports a running worker and every listener on the worker's port is that worker
// process: the answer is then "worker_unreachable:..." as for a worker that is down. `timeout`
// bounds the whole call (tests shorten it). `body` gives the page's body as compact JSON text
// (none or "null": no body) and is called only to write a POST, after every check; empty means no
// body.
using WorkerBody = std::function<std::optional<std::string>()>;
OpResult relay_worker_request(ShellHandle& shell, std::string const& method, std::string const& path,
    WorkerBody const& body, std::chrono::milliseconds timeout = WORKER_REQUEST_TIMEOUT);

// A copy of the status taken under its lock; an empty record when the lock is marked failed.
WorkerStatus worker_status_snapshot(SupervisorShared& shared);

// Asks the supervisor to restart the worker (sets the flag); nothing when no worker runs.
void request_worker_restart(ShellHandle& shell);

// The registered entry; throws std::logic_error before start-up registered it.
std::shared_ptr<ManagedSupervisor> managed_supervisor(ShellHandle& shell);

} // namespace tolvek
