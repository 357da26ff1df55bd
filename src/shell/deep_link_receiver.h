#pragma once

// The deep-link receiver: the platform's door for addresses of the app's own URL scheme that the
// system opens with the app. The window shell registers one in the application state
// (`ShellHandle::manage<DeepLinkReceiver>`) before the setup hook runs; its absence is a broken
// build.
//
// Listeners get each batch of newly opened addresses as a JSON list of address texts, on an
// event-delivery thread, never on the main loop. A registration lasts for the process. Addresses
// that arrive before the setup hook has returned (those the app was started with) are delivered
// once it has, so a listener registered during setup sees them.

#include "shell/shell_handle.h"

namespace tolvek {

class DeepLinkReceiver {
public:
    virtual ~DeepLinkReceiver() = default;
    virtual void listen(ShellHandle::EventHandler handler) = 0;
};

} // namespace tolvek
