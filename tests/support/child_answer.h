#pragma once

// Work run in a forked child of the test, for what the test process itself must not do or pay
// for: drop its rights, mount a disk, or hold memory whose peak is measured.

#include <functional>
#include <optional>
#include <string>

namespace tolvek::testing {

// Runs `work` in a forked child and returns the text it gave back, once the child has ended;
// none when the child could not be started. The child ends with _exit after `work`, so nothing of
// the test's own state is torn down twice.
std::optional<std::string> answer_from_child(std::function<std::string()> const& work);

} // namespace tolvek::testing
