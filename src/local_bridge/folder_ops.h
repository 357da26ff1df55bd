#pragma once

// Folder grants: the folder picker that grants a folder, the list of granted folders, and taking
// a grant back. Every operation runs on its request thread; pick_folder blocks while the picker is
// open (one picker at a time across all requests, guarded by SharedBridge::picker_open).

#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

inline constexpr std::string_view PICKER_ALREADY_OPEN_ERROR = "a folder picker is already open";
inline constexpr std::string_view FOLDER_NOT_OPENED_ERROR = "that folder could not be opened";
inline constexpr std::string_view WHOLE_DRIVE_ERROR = "That's the whole drive. Pick the folder you actually work in.";
inline constexpr std::string_view HOME_FOLDER_ERROR
    = "That's your whole home folder, which includes your passwords and app data. Pick the folder you actually work "
      "in \u2014 Documents, or one inside it.";
inline constexpr std::string_view SYSTEM_FOLDER_ERROR = "That's a system folder, not a work folder.";

// The platform name the page is told in folder replies.
inline constexpr std::string_view PLATFORM_NAME = "macos";

// Refuses folders too broad to grant or that belong to the system; none when acceptable. The path
// is tested as given (not made canonical); reads the HOME environment variable.
std::optional<std::string> check_picked_folder(std::string_view path);

// Shows the folder picker, refuses a second picker while one is open, checks and grants the
// chosen folder. Replies {cancelled} or {cancelled, folder, platform, deviceId}.
OpResult pick_folder(ShellRef const& shell, SharedBridge& bridge, Args const& args);

// {folders, platform, deviceId}; folders in key order.
OpResult list_folders(ShellRef const& shell, SharedBridge& bridge, Args const& args);

// Removes the grant whose key equals `path` byte for byte: {forgotten}.
OpResult forget_folder(ShellRef const& shell, SharedBridge& bridge, Args const& args);

} // namespace tolvek
