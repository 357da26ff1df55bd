#pragma once

// The page's Chrome-profile operations: report the recorded profile mode and whether Chrome holds
// that profile open, record a new mode after the user agrees in a native prompt, and open Google
// Chrome on the chosen profile. Each runs on its request thread and takes no lock; the mode file
// is read afresh at every step. own_profile_choose waits for the main loop (focus and prompt).

#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

// The page own_profile_sign_in opens when the page names none (a build setting).
std::string_view sign_in_default_page();

// {mode, lockedOut}
OpResult own_profile_status(ShellRef const& shell, SharedBridge& bridge, Args const& args);
// `mode` (required text) -> {mode, allowed}
OpResult own_profile_choose(ShellRef const& shell, SharedBridge& bridge, Args const& args);
// `url` (optional text) -> {opened: true}
OpResult own_profile_sign_in(ShellRef const& shell, SharedBridge& bridge, Args const& args);

} // namespace tolvek
