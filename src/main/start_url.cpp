/*
 * Derives the host and the start address from the build-time configuration.
 */
#include "main/start_url.h"

#include <config/app_config_data.h>

namespace tolvek {

std::string_view app_host()
{
    return config::APP_HOST;
}

std::string const& start_url()
{
    // Built on first call; later calls return the same string.
    static std::string const url = "https://" + std::string(config::APP_HOST) + "/salonview?client=desktop";
    return url;
}

} // namespace tolvek
