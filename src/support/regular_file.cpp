#include "support/regular_file.h"

#include "support/os_error.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

std::expected<UniqueFd, std::string> open_regular_file(std::filesystem::path const& path, int flags, mode_t mode)
{
    // Looked at first so that a device is not even opened in the common case; checked again on
    // what was opened, since the name may be swapped in between. A folder is left to open, whose
    // own error ("Is a directory") says more.
    struct stat info {};
    int const looked = (flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info);
    if (looked == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return std::unexpected(std::string(NOT_A_REGULAR_FILE_ERROR));
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A non-blocking open for writing refuses a FIFO without a reader, a socket or a device
        // without its hardware with ENXIO; a regular file never gives it.
        if (errno == ENXIO)
            return std::unexpected(std::string(NOT_A_REGULAR_FILE_ERROR));
        return std::unexpected(os_error_text(errno));
    }
    UniqueFd owned(fd);
    if (::fstat(fd, &info) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(std::string(NOT_A_REGULAR_FILE_ERROR));
    int const status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(os_error_text(errno));
    return owned;
}

int write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

std::expected<void, std::string> write_whole(int fd, std::string_view bytes)
{
    if (int const failed = write_all(fd, bytes))
        return std::unexpected(os_error_text(failed));
    return {};
}

} // namespace tolvek
