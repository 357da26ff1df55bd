// Native prompts and the focus question that guards them. Every function here waits for the main
// loop, so none may be called on it; they are meant for request threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge_core/bridge_state.h"
#include "shell/shell_handle.h"

namespace tolvek {

// Shows the free-standing "Tolvek" message dialog with the two buttons (confirm first) and waits.
// True only when the confirm button was pressed.
bool ask_user(ShellHandle& shell, std::string_view message, std::string_view confirm, std::string_view refuse);

// Whether the window has keyboard focus; a failed focus query counts as not focused.
bool main_window_focused(Window& window);

// Looks the main window up first; false when there is none.
bool main_window_focused(ShellHandle& shell);

inline constexpr std::string_view APPS_NOT_ALLOWED_ERROR =
    "apps_not_allowed: allow Tolvek to work inside apps under Settings \xE2\x80\xBA This computer first";

// None when the apps grant is held; otherwise the apps_not_allowed error text.
std::optional<std::string> require_apps_grant(SharedBridge& bridge);

} // namespace tolvek
