/*
 * Reads the test process's own memory figures from /proc/self, by field name in status and by a
 * write to clear_refs.
 */
#include "support/process_memory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace tolvek::testing {

long status_kib(char const* field)
{
    std::string_view name(field);
    if (name.ends_with(':'))
        name.remove_suffix(1);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon check keeps a name from matching a longer field that starts the same way.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
            return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

} // namespace tolvek::testing
