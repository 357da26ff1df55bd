#pragma once

// Helpers for tests that drive the real GTK main loop in-process: one-time GTK set-up on the test's
// main thread, spinning the loop until a condition holds, and running page scripts.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvek::testing {

// Initialises GTK once (false without a display) and records this thread as the main thread.
bool ensure_gtk();

// Runs the default main loop until `done` holds or the time-out passes; true when it held.
bool spin_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the loop for about this long (for "nothing happens" checks).
void spin_for(std::chrono::milliseconds duration);

// Evaluates a script in the page's world (or `world`), returning its value as text.
std::optional<std::string> run_script(WebKitWebView* view, std::string const& script, char const* world = nullptr);

} // namespace tolvek::testing
