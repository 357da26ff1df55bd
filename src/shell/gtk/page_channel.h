#pragma once

// The page-side event API and its relay to the native side.
//
// The page's own world gets `window.__TOLVEK__` (emit, listen, and an unlisten that is always
// refused). It talks to a script in an isolated world through DOM events on `document`; only that
// isolated script can reach the native message handler, and it is injected into the top frame of
// allowed pages only, so iframes and other pages cannot post messages at all. The native side
// still checks the sending view's current address before a message goes anywhere.

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::gtk {

inline constexpr char const* PAGE_WORLD_NAME = "tolvek-shell";
inline constexpr char const* PAGE_MESSAGE_HANDLER = "tolvekShell";

// The page world's API script and the isolated world's relay script.
std::string_view page_api_script();
std::string_view isolated_relay_script();

// Event names: letters, digits, '-', '/', ':' and '_', at least one character.
bool is_valid_event_name(std::string_view name);

struct PageMessage {
    std::string event;
    std::string payload_json;
};

// Reads a message posted by the relay: "<event>\n<payload>", the payload being the page's
// JSON.stringify output. None when the name is invalid or the payload is empty. The payload is not
// parsed here (its listeners do that, off the main loop).
std::optional<PageMessage> parse_page_message(std::string_view text);

// The script (for the isolated world) that hands one event to the page's listeners: the event name
// and the payload as one escaped string literal, built in one pass. None when the name is invalid
// or the payload is empty. A payload that is not JSON reaches no page listener.
std::optional<std::string> page_delivery_script(std::string_view event, std::string_view payload_json);

} // namespace tolvek::gtk
