#pragma once

// The silent update: once per launch, in the background, ask the release endpoint for a newer
// release and install it over the app bundle. The user is neither asked nor told: nothing is
// shown, sent to the page or written to the shell log, and the running process goes on with the
// old code. Every failure ends the task quietly; the next launch tries again.

#include "platform/updater.h"
#include "shell/shell_handle.h"

#include <memory>

namespace tolvek {

// What the task obtains the updater from. The application may register one in the shell's
// state; without one the task uses the compiled-in endpoint, public key and version, an
// https-only HTTP client and the running executable.
struct UpdaterFacility {
    UpdaterSettings settings;
    std::shared_ptr<UpdateFetcher> fetcher;
};

// Starts the task on a detached thread of its own and returns at once; no handle is kept and
// nothing waits for it. At exit it is abandoned wherever it is. Never throws.
void update_in_background(ShellRef shell);

// The task itself on the calling thread: obtain, check, download, verify, install, drop the
// outcome. Never throws.
void run_update(ShellHandle& shell) noexcept;

} // namespace tolvek
