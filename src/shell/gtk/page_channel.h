#pragma once

// The page-side event API and its relay to the native side.
//
// The page's own world gets `window.__TOLVEK__` (emit, listen, and an unlisten that is always
// refused). It sends through a DOM event on `document` to a script in an isolated world; only that
// isolated script can reach the native message handler, and it is injected into the top frame of
// allowed pages only, so iframes and other pages cannot post messages at all. The native side
// still checks the sending view's current address before a message goes anywhere. Deliveries are
// scripts evaluated in the top frame's page world that call the API's own dispatcher; the window
// evaluates them only for a document that was loaded from, and still shows, an address the
// capability lets listen.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::gtk {

inline constexpr char const* PAGE_WORLD_NAME = "tolvek-shell";
inline constexpr char const* PAGE_MESSAGE_HANDLER = "tolvekShell";

// The page world's API script and the isolated world's relay script.
std::string_view page_api_script();
std::string_view isolated_relay_script();

// Event names: letters, digits, '-', '/', ':' and '_', at least one character.
bool is_valid_event_name(std::string_view name);

struct PageEventRef {
    std::string_view event;
    std::string_view payload_json;
};

// Reads the messages the relay posted at once: "<event>\n<payload>" each, joined by "\n", the
// payloads being the page's JSON.stringify output (never a line feed in it). A pair whose name is
// invalid or whose payload is empty is left out. The results point into `text`; the payloads are
// not parsed here (their listeners do that, off the main loop).
std::vector<PageEventRef> parse_page_messages(std::string_view text);

// The script (for the page's world) that hands events, in order, to the page's listeners: each
// event name and payload as one escaped string literal, built in one pass. Events with an invalid
// name or an empty payload are left out; none when no event is left. A payload that is not JSON
// reaches no page listener.
std::optional<std::string> page_delivery_script(std::span<PageEventRef const> events);
std::optional<std::string> page_delivery_script(std::string_view event, std::string_view payload_json);

} // namespace tolvek::gtk
