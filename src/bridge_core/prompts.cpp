/*
 * Turns the shell's message dialog and the main window's focus query into yes/no answers, and the
 * apps grant into an optional error text that an operation can return as is.
 */
#include "bridge_core/prompts.h"

namespace tolvek {

namespace {
constexpr std::string_view PROMPT_TITLE = "Tolvek";
}

bool ask_user(ShellHandle& shell, std::string_view message, std::string_view confirm, std::string_view refuse)
{
    MessageDialogRequest request;
    // Every prompt carries the same fixed title; only the message and the two button labels change
    // between callers.
    request.title = std::string(PROMPT_TITLE);
    request.message = std::string(message);
    request.confirm_label = std::string(confirm);
    request.refuse_label = std::string(refuse);
    return shell.message_dialog(request);
}

bool main_window_focused(Window& window)
{
    auto focused = window.is_focused();
    return focused.has_value() && *focused;
}

bool main_window_focused(ShellHandle& shell)
{
    auto window = main_window(shell);
    return window && main_window_focused(*window);
}

std::optional<std::string> require_apps_grant(SharedBridge& bridge)
{
    // No value lets the caller go on; the text is meant to be returned unchanged as the
    // operation's error.
    if (apps_allowed(bridge))
        return std::nullopt;
    return std::string(APPS_NOT_ALLOWED_ERROR);
}

} // namespace tolvek
