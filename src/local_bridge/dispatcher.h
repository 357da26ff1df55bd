// Chooses what a request does. Runs on the request's own thread and may block for as long as the
// operation takes; it logs nothing and holds no lock of its own.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app_driver/osascript_runner.h"
#include "bridge_core/args.h"
#include "bridge_core/bridge_state.h"
#include "bridge_core/op_result.h"
#include "local_bridge/request.h"
#include "platform/screen_capture.h"
#include "shell/shell_handle.h"

namespace tolvek {

using Operation = std::function<OpResult(ShellRef const& shell, SharedBridge& bridge, Args const& args)>;
using OperationTable = std::map<std::string, Operation, std::less<>>;

// Every operation the page may call by exact name (the "app_" family is routed separately).
OperationTable const& operation_table();

// Runs the operation `request.op` names: a table entry, else any "app_" name goes to the app
// operations, else "unknown operation: <op>". Internal faults of the operation propagate.
OpResult dispatch_request(ShellRef const& shell, SharedBridge& bridge, Request const& request);

// The same matching against another table (the app operations hook is kept).
OpResult dispatch_request(OperationTable const& table, ShellRef const& shell, SharedBridge& bridge,
    Request const& request);

// What the "app_" family runs with; each that is null is the product's own (the system's
// osascript, the process-wide screen capture).
struct AppFamilyTools {
    OsascriptRunner const* runner = nullptr;
    ScreenCapture* capture = nullptr;
};

OpResult dispatch_request(OperationTable const& table, AppFamilyTools const& apps, ShellRef const& shell,
    SharedBridge& bridge, Request const& request);

} // namespace tolvek
