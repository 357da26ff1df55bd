#pragma once

// Addresses of the app's own scheme ("tolvek") open a page of the app host in the main window.
// They come from the deep-link receiver (on_deep_link_event) and from second launches
// (on_second_instance). Nothing here is reported anywhere: bad input is dropped silently.

#include "shell/shell_handle.h"
#include "support/url.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek {

inline constexpr std::string_view DEEP_LINK_SCHEME = "tolvek";

// The app-host address a parsed deep link opens: "https://" + app host + "/" + host + path (leading
// slashes of the path dropped, one "/" between them) + "?query" when there is a query (also an
// empty one). User name, password, port and fragment are dropped. None for another scheme or when
// the target does not parse. Pure.
std::optional<Url> deep_link_target(Url const& address);

// For each address in order: navigates the main window to its target, then unminimizes and
// focuses it. Addresses of other schemes are skipped. Without a main window nothing happens.
// Window messages are posted, not waited for; failures are ignored. Any thread.
void open_deep_links(ShellHandle& shell, std::vector<Url> const& addresses);

// The receiver's event: a JSON list of address texts. Anything else, or any element that is not a
// text parsing as an absolute address, drops the whole event. Any thread; never throws.
void on_deep_link_event(ShellHandle& shell, std::string_view payload_json);

// Registers on_deep_link_event with the deep-link receiver in the shell's application state. The
// listener holds the shell weakly (the receiver belongs to the shell). A missing receiver is a
// broken build: throws std::logic_error.
void register_deep_link_listener(ShellRef const& shell);

} // namespace tolvek
