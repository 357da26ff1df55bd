#include "main/second_instance.h"

#include "main/deep_links.h"
#include "support/url.h"

namespace tolvek {

void on_second_instance(ShellHandle& shell, std::vector<std::string> const& args, std::string const& cwd)
{
    (void)cwd;
    // Each link of a launch would replace the one before it in the window, so only the last one
    // that opens anything is opened: a launch with thousands of links costs one navigation.
    std::vector<Url> addresses;
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        auto address = parse_url(*arg);
        if (address && deep_link_target(*address)) {
            addresses.push_back(std::move(*address));
            break;
        }
    }
    open_deep_links(shell, addresses);

    auto window = main_window(shell);
    if (!window)
        return;
    // Window messages are posted and never waited for; a failure to post is of no consequence.
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace tolvek
