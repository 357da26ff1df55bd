#pragma once

// The script injected at document start into the top frame of every page of the main window. It
// marks the page as shown by the desktop shell (the global `__TOLVEK_DESKTOP__` and the session
// item `tolvekDesktopShell`) and polls the page's own origin for the number of pending approvals
// (5 s after the page loaded, then every 60 s), sending each count to the shell as the page event
// "tolvek-badge" with the payload {"pending": <number>} through `window.__TOLVEK__.emit`. A page
// without that API sends nothing; a second run in the same page does nothing.

#include <string_view>

namespace tolvek {

inline constexpr std::string_view BADGE_EVENT = "tolvek-badge";
inline constexpr std::string_view BADGE_POLL_PATH = "/api/approvals/badge";

std::string_view page_script();

} // namespace tolvek
