#pragma once

// The operating system's description of an error number, in the form used in error texts:
// "No such file or directory (os error 2)". Thread-safe.

#include <string>

namespace tolvek {

std::string os_error_text(int errnum);

} // namespace tolvek
