#pragma once

// The app host and the start address of the main window, fixed when the program is built.

#include <string>
#include <string_view>

namespace tolvek {

// The host name the window shows, e.g. "app.tolvek.com" (lower case, no port).
std::string_view app_host();

// START_URL: "https://" + app host + "/salonview?client=desktop".
std::string const& start_url();

} // namespace tolvek
