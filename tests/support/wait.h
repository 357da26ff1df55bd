#pragma once

// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tolvek::testing {

// Polls `condition` until it holds; false when it still does not after `limit`. The limit only
// guards against a hang, so it is generous enough for a loaded machine.
bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// For a step that may hang in a system call, where the test can neither join nor abandon what
// is stuck: when `condition` still does not hold after `limit`, the failure naming `what` is
// printed and the test process ends at once with status 1, so the test fails instead of hanging.
void wait_or_end_test(std::string_view what, std::function<bool()> const& condition,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `step` on a thread of its own and waits for it to return, as wait_or_end_test.
void run_or_end_test(std::string_view what, std::function<void()> step,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Makes a FIFO (named pipe) at path; the test fails when it cannot.
void make_fifo(std::filesystem::path const& path);

} // namespace tolvek::testing
