#pragma once

// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <functional>

namespace tolvek::testing {

// Polls `condition` until it holds; false when it still does not after `limit`. The limit only
// guards against a hang, so it is generous enough for a loaded machine.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace tolvek::testing
