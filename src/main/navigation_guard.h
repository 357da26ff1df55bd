#pragma once

// The main window's navigation guard. The app host's HTTPS pages (default port only) and local
// development servers over plain HTTP stay in the window; other web, telephone and mail addresses
// are handed to the system's default handler; everything else is refused.

#include "shell/shell_handle.h"
#include "support/url.h"

namespace tolvek {

enum class NavigationVerdict {
    Stay,          // navigate in the window
    OpenExternally, // refuse, and hand the address to the default handler
    Refuse,        // refuse, and nothing else happens
};

// The decision alone, without side effects. Reads only scheme, host and port of the parsed address.
NavigationVerdict classify_navigation(Url const& target);

// Decides one top-level navigation of the main web view: true to navigate. When the address is
// refused with OpenExternally, the whole address (its parsed form) goes to the shell's opener,
// whose result is ignored. Never waits; called on the main thread.
bool allow_navigation(ShellHandle& shell, Url const& target);

} // namespace tolvek
