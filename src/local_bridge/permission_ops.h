// The permission operations of the bridge: the apps grant (remembered) and the one-off browser
// permission (asked every time). Each runs on its request thread; the prompts block that thread
// until the user answers, and none of them holds a lock while a prompt is shown.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

namespace tolvek {

OpResult apps_status(ShellRef const& shell, SharedBridge& bridge, Args const& args);
OpResult apps_allow(ShellRef const& shell, SharedBridge& bridge, Args const& args);
OpResult apps_forget(ShellRef const& shell, SharedBridge& bridge, Args const& args);
OpResult permission_prompt(ShellRef const& shell, SharedBridge& bridge, Args const& args);

// A browser the browser question may name: installed when one of its executables is a regular
// file (symbolic links followed).
struct BrowserCandidate {
    std::string name;
    std::vector<std::filesystem::path> executables;
};

// The browsers looked for, in order of preference; "Chromium" is named when none is installed.
std::span<BrowserCandidate const> default_browsers();

// The subject as the question shows it: at most 80 characters, control characters as blanks,
// only letters, digits and  '-./:_  kept, white-space runs collapsed to one blank, none at the ends.
std::string clean_permission_subject(std::string_view subject);

// The question for a capability, or "unknown permission: <capability>".
std::expected<std::string, std::string> permission_prompt_text(std::string_view capability, std::string_view subject);
std::expected<std::string, std::string> permission_prompt_text(std::string_view capability, std::string_view subject,
    std::span<BrowserCandidate const> browsers);

} // namespace tolvek
