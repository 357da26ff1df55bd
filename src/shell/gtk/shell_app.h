#pragma once

// The application object and its event loop: GtkApplication (non-unique; the single-instance
// guard runs before it). The setup hook runs once on the main thread when the loop is ready; the
// run callback sees every run event, the last being Exit after the loop has ended.

#include "shell/gtk/gtk_shell.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tolvek::gtk {

enum class ShellRunEvent {
    Ready,
    ExitRequested, // quit chosen, the last window closed, or SIGTERM/SIGINT/SIGHUP; never prevented
    Exit,
};

struct ShellAppHooks {
    std::function<std::expected<void, std::string>()> setup;
    std::function<void(ShellRunEvent)> on_run_event;
};

// Runs the loop on the calling thread, which becomes the main thread, until the app ends. Returns
// the exit status: 0 after the Exit event and the release of the windows, 101 when the setup hook
// failed (its error is written to standard error; the run callback then sees no Exit event).
// Faults of the hooks are internal faults: written to standard error, status 101.
int run_shell_app(std::shared_ptr<GtkShell> const& shell, ShellAppHooks hooks);

} // namespace tolvek::gtk
