#include "support/private_folder.h"

#include "support/os_error.h"
#include "support/unique_fd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

constexpr mode_t GROUP_AND_OTHERS = S_IRWXG | S_IRWXO;

// mkdir with the missing parents, each 0700; 0 or the errno of the step that failed.
int make_folders(std::filesystem::path const& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return 0;
    if (errno != ENOENT || !folder.has_relative_path() || folder.parent_path() == folder)
        return errno;
    if (int const parent = make_folders(folder.parent_path()); parent != 0)
        return parent;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// The folder itself, not a link at its name: the mode is changed through the descriptor, so a
// link swapped in meanwhile cannot turn the change onto another folder.
UniqueFd open_folder(std::filesystem::path const& folder)
{
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

void tighten(int fd, struct stat const& info)
{
    if (info.st_uid == ::geteuid() && (info.st_mode & GROUP_AND_OTHERS) != 0)
        (void)::fchmod(fd, info.st_mode & 07777 & ~GROUP_AND_OTHERS);
}

} // namespace

std::expected<void, std::string> make_owner_only_folder(std::filesystem::path const& folder)
{
    if (int const failed = make_folders(folder); failed != 0)
        return std::unexpected(os_error_text(failed));
    struct stat info {};
    UniqueFd fd = open_folder(folder);
    if (!fd) {
        int const error = errno;
        // A link the user made to keep the folder elsewhere.
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return {};
        return std::unexpected(os_error_text(error));
    }
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(os_error_text(errno));
    tighten(fd.get(), info);
    return {};
}

bool make_own_private_folder(std::filesystem::path const& folder)
{
    ::mkdir(folder.c_str(), 0700);
    UniqueFd fd = open_folder(folder);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    tighten(fd.get(), info);
    return true;
}

} // namespace tolvek
