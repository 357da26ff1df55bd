/*
 * Sets and reads the calling thread's name through pthreads, clamped to the kernel's 15-byte
 * limit.
 */
#include "bridge_core/thread_name.h"

#include <pthread.h>

namespace tolvek {

namespace {
// The kernel's TASK_COMM_LEN is 16 including the terminating NUL.
constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;
}

void set_current_thread_name(std::string_view name)
{
    // Cutting first keeps an over-long name from being refused outright; the cut may split a
    // multibyte character.
    std::string cut(name.substr(0, MAX_THREAD_NAME_BYTES));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name()
{
    // Sixteen zeroed bytes hold the longest name plus its terminating NUL.
    char buffer[MAX_THREAD_NAME_BYTES + 1] {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0)
        return {};
    return buffer;
}

} // namespace tolvek
