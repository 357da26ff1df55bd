#include "main/second_instance.h"

#include "main/deep_links.h"
#include "support/url.h"

namespace tolvek {

void on_second_instance(ShellHandle& shell, std::vector<std::string> const& args, std::string const& cwd)
{
    (void)cwd;
    std::vector<Url> addresses;
    for (auto const& arg : args) {
        if (auto address = parse_url(arg))
            addresses.push_back(std::move(*address));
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
