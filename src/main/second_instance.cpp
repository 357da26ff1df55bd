#include "main/second_instance.h"

namespace tolvek {

void on_second_instance(ShellHandle& shell, std::vector<std::string> const& args, std::string const& cwd)
{
    (void)cwd; // the working folder plays no part
    // Addresses of the app's own scheme among `args` will be opened here once deep links exist.
    (void)args;
    auto window = main_window(shell);
    if (!window)
        return;
    // Window messages are posted and never waited for; a failure to post is of no consequence.
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace tolvek
