/*
 * Reads a file into a string through the descriptor from open_regular_file, in 4096-byte chunks,
 * refusing it first by its fstat size and then by the running total.
 */
#include "local_worker/read_file.h"

#include "support/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

std::optional<std::string> read_small_file(std::filesystem::path const& path, std::size_t max_bytes)
{
    auto const opened = open_regular_file(path, O_RDONLY);
    if (!opened)
        return std::nullopt;
    struct stat info {};
    // Files under /proc report size 0, so they pass this check and only the per-chunk bound limits
    // them.
    if (::fstat(opened->get(), &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > max_bytes)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        // content.size() never exceeds max_bytes, so the subtraction below cannot wrap; with 64
        // KiB allowed and 62 KiB read, only 2048 bytes remain, and a full 4096-byte chunk fails
        // the read.
        ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
        // A read cut short by a signal is retried rather than treated as failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        // The size said nothing (a file of the kernel's) or the file grew since.
        if (static_cast<std::size_t>(n) > max_bytes - content.size())
            return std::nullopt;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

} // namespace tolvek
