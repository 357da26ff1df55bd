#include "main/setup_shell.h"

#include "bridge_core/bridge_state.h"
#include "local_bridge/intake.h"
#include "local_worker/worker_start.h"
#include "main/badge.h"
#include "main/deep_links.h"
#include "main/update.h"

namespace tolvek {

std::expected<void, std::string> setup_shell(ShellRef const& shell, WindowBuilder const& build_window)
{
    // a. The main window; its failure is the only way start-up can fail.
    auto window = create_main_window(shell, build_window);
    if (!window)
        return std::unexpected(window.error());

    // b. The silent update runs in the background; nobody waits for it.
    update_in_background(shell);
    // c. Addresses of the app's own scheme, from the deep-link receiver.
    register_deep_link_listener(shell);

    // d. Reads, repairs and saves the grants; the result goes to step e only.
    auto bridge = load_bridge_state(*shell);

    // e. Logs the listening line and registers the request listener.
    start_local_bridge(shell, std::move(bridge));

    // f. Registers the worker's entry in the application state, worker or not.
    start_local_worker(shell);

    // g. The dock badge, fed by the page; the listener holds its own share of the main window.
    register_badge_listener(*shell, *window);

    // setup_shell's own hold on the main window ends here.
    return {};
}

void on_run_event(ShellHandle& shell, RunEvent event)
{
    if (event != RunEvent::Exit)
        return;
    stop_local_worker(shell);
}

} // namespace tolvek
