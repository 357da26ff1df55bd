/*
 * Maps addresses of the app's own scheme onto pages of the app host and drives the main window to
 * them. Receiver payload text is parsed into URLs by on_deep_link_event and passed to
 * open_deep_links, which maps each one through deep_link_target. The listener that
 * register_deep_link_listener installs holds the shell weakly and does nothing once the shell is
 * gone.
 */
#include "main/deep_links.h"

#include "main/start_url.h"
#include "shell/deep_link_receiver.h"
#include "support/outside_json.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tolvek {

std::optional<Url> deep_link_target(Url const& address)
{
    if (address.scheme() != DEEP_LINK_SCHEME)
        return std::nullopt;

    std::string path = "/";
    if (address.has_host())
        path += address.hostname();
    // An opaque path ("tolvek:inbox/today") and a hierarchical one read the same here.
    std::string const address_path = address.pathname();
    auto const rest = address_path.find_first_not_of('/');
    if (rest != std::string::npos) {
        if (!path.ends_with('/'))
            path += '/';
        path.append(address_path, rest);
    }

    std::string target = "https://";
    target += app_host();
    target += path;
    if (address.query()) {
        target += '?';
        target += *address.query();
    }
    return parse_url(target);
}

void open_deep_links(ShellHandle& shell, std::vector<Url> const& addresses)
{
    auto window = main_window(shell);
    if (!window)
        return;
    // With several links, each later target navigates the same window again.
    for (auto const& address : addresses) {
        auto target = deep_link_target(address);
        if (!target)
            continue;
        (void)window->navigate(target->href());
        (void)window->unminimize();
        (void)window->set_focus();
    }
}

void on_deep_link_event(ShellHandle& shell, std::string_view payload_json)
{
    auto parsed = parse_outside_json(payload_json);
    // One bad element returns before any navigation, so a partly valid list opens nothing.
    if (!parsed || !parsed->is_array())
        return;
    auto const& value = *parsed;
    std::vector<Url> addresses;
    addresses.reserve(value.size());
    for (auto const& element : value) {
        if (!element.is_string())
            return;
        auto address = parse_url(element.get_ref<std::string const&>());
        if (!address)
            return;
        addresses.push_back(std::move(*address));
    }
    open_deep_links(shell, addresses);
}

void register_deep_link_listener(ShellRef const& shell)
{
    auto receiver = shell->try_state<DeepLinkReceiver>();
    if (!receiver)
        throw std::logic_error("the window shell registers the deep-link receiver");
    std::weak_ptr<ShellHandle> weak = shell;
    receiver->listen([weak](std::string_view payload) {
        if (auto strong = weak.lock())
            on_deep_link_event(*strong, payload);
    });
}

} // namespace tolvek
