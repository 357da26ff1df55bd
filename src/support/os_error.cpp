#include "support/os_error.h"

#include <cstring>
#include <fmt/format.h>

namespace tolvek {

std::string os_error_text(int errnum)
{
    // strerror is not thread-safe; the GNU strerror_r returns the text (maybe not in buf).
    char buffer[256];
    char const* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

} // namespace tolvek
