#pragma once

// What the running instance does when the app is launched again: the second launch's arguments
// (program path first) and working folder arrive here, on a thread of the single-instance guard,
// never on the main loop.

#include "shell/shell_handle.h"

#include <string>
#include <vector>

namespace tolvek {

// Opens the last argument that is a deep link of the app's own scheme (others, the program path
// among them, are skipped; the earlier ones would only be replaced by it), then brings the main
// window forward (unminimize, then focus), without waiting for the window. The working folder
// plays no part. With no main window nothing happens. Never throws for any argument.
void on_second_instance(ShellHandle& shell, std::vector<std::string> const& args, std::string const& cwd);

} // namespace tolvek
