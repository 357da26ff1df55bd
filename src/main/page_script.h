#pragma once

// The script injected into the main frame of every page of the main window. The pending-approvals
// badge poll will live here; until then it is empty, and the window gets no script of ours beyond
// the shell's own page-side event API.

#include <string_view>

namespace tolvek {

std::string_view page_script();

} // namespace tolvek
