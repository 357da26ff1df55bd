#pragma once

// The page's three worker operations, as the dispatcher calls them. They run on request threads;
// see worker_relay.h for what each blocks on.

#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

#include <nlohmann/json.hpp>

namespace tolvek {

// `method` and `path` (required texts, trimmed), `body` (optional JSON value) -> {status, ok, text}.
OpResult worker_request(ShellRef const& shell, SharedBridge& bridge, Args const& args);

// {available: true, running, healthy, phase, restarts, lastError, browserReady, browserError}, or
// {available: false, reason}.
OpResult local_worker_endpoint(ShellRef const& shell, SharedBridge& bridge, Args const& args);

// {restarting: true}, always.
OpResult local_worker_restart(ShellRef const& shell, SharedBridge& bridge, Args const& args);

} // namespace tolvek
