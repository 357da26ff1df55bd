#pragma once

// The dock badge of the main window, fed by the page event "tolvek-badge".

#include "shell/shell_handle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tolvek {

// What a "tolvek-badge" payload asks of the badge: none when the text is not JSON (the badge keeps
// its state); otherwise the count to show, a JSON integer from 1 to 2^63-1 in member `pending` of
// an object, or an inner none (clear) for every other JSON value. Pure.
std::optional<std::optional<std::int64_t>> badge_for_payload(std::string_view payload_json);

// The listener: sets or clears `window`'s badge as the payload asks. The window message is posted,
// not waited for; its failure is ignored. Any thread; never throws for any payload.
void on_badge_event(Window& window, std::string_view payload_json);

// Registers on_badge_event for "tolvek-badge", holding its own share of `window`.
void register_badge_listener(ShellHandle& shell, std::shared_ptr<Window> window);

} // namespace tolvek
