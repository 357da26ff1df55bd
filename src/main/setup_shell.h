#pragma once

// Start-up of the shell's own pieces, run once on the main thread when the event loop is ready,
// and the run callback that sees the loop's events.

#include "main/main_window.h"
#include "shell/shell_handle.h"

#include <expected>
#include <string>

namespace tolvek {

// Steps a to g in order. Fails only when the main window cannot be built; then nothing after
// step a has run (no bridge state read or written, no listener, no worker). A shell without a
// deep-link receiver in its application state is a broken build (throws std::logic_error).
std::expected<void, std::string> setup_shell(ShellRef const& shell, WindowBuilder const& build_window);

enum class RunEvent {
    Ready,       // the loop is running; setup_shell has returned
    ExitRequested, // the user quit or closed the main window; never prevented
    Exit,        // the last event: the loop has ended
};

// Acts only on Exit: stops the local worker (stop flag first, then the child is killed and reaped).
// Waits for nothing else. Main thread.
void on_run_event(ShellHandle& shell, RunEvent event);

} // namespace tolvek
