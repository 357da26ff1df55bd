// The operations that drive other apps (every operation name beginning with "app_"): check the
// app name and the apps grant, build one AppleScript, run it and describe what was done.
//
// Thread: runs on the request's own thread and blocks it while the script runs; nothing is
// shared between calls, so any number may run at once. Failure: every outcome the page sees is
// an error text; only an internal fault of the runner throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_driver/osascript_runner.h"
#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

namespace tolvek {

// The names of the "app_" operations run_app_operation knows. Pure.
std::span<std::string_view const> app_operation_names();

// Runs the "app_" operation `op` with the system's osascript. Checks, in order: the app name
// when one is given as text (blank or holding * ? [ ] is refused), the apps grant, the operation
// name ("unknown app op: <op>"), "app required", then the operation's own arguments. A script
// that would hold a NUL (from any argument) is refused by the runner without being started.
// Success: {"observed": text}.
OpResult run_app_operation(ShellRef const& shell, SharedBridge& bridge, std::string const& op,
    Args const& args);

// The same with a given runner (the tool it starts is fixed by whoever makes the runner).
OpResult run_app_operation(OsascriptRunner const& runner, SharedBridge& bridge, std::string const& op,
    Args const& args);

// The virtual key code of a key name (ASCII letters compared lower-cased, no trimming).
std::optional<std::uint16_t> key_code_for(std::string_view name);

// The script of app_keys: activate the app, check it is in front, type the text.
std::string typing_script(std::string_view app, std::string_view text);

// The script of app_menu: activate the app, then click the menu item that `names` lead to, from
// the menu in the menu bar through any submenus to the item (the last name). Takes at least one
// name (a single one is both the menu and its item; with none the click has no target); names are
// quoted as given. Built in one pass, in time linear in the names' total length. Pure.
std::string menu_script(std::string_view app, std::span<std::string const> names);

} // namespace tolvek
