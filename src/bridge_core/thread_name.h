// Names the calling thread as the system's tools show it (ps, gdb, /proc/<pid>/task/*/comm).
#pragma once

#include <string>
#include <string_view>

namespace tolvek {

// Linux keeps at most 15 bytes of a thread name; longer names are cut to their first 15 bytes
// rather than rejected. Failures are ignored: a name is a diagnostic aid only.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel holds it ("" when it cannot be read).
std::string current_thread_name();

} // namespace tolvek
