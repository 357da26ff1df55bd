#pragma once

// Enforcement of the pages' grant: whether the page now shown in a window may emit events to the
// native side or receive the events it sends. The grant comes from the application context
// (main-capability: window "main", pages matching "https://<app host>/*", emit and listen).
// There are no local pages of the app, so only the remote patterns can match.

#include "main/app_context.h"

#include <string_view>

namespace tolvek {

// Pure; callable from any thread. An address that does not parse gets nothing.
bool page_may_use(CapabilityGrant const& grant, PageFunction function, std::string_view window_label,
    std::string_view page_address);

// Both emit and listen: what the window shell asks before a page's event goes anywhere and before
// an event is handed to a page.
bool page_may_use_events(CapabilityGrant const& grant, std::string_view window_label, std::string_view page_address);

} // namespace tolvek
