/*
 * Opens a folder by walking its absolute path from "/" one component at a time with openat, each
 * step opened with O_NOFOLLOW, so no symbolic link anywhere in the path is followed. The
 * descriptor held for each folder is the base for opening the next component, and only the last
 * one is opened with the caller's flags.
 */
#include "local_bridge/nofollow_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tolvek {

std::expected<UniqueFd, int> open_folder_no_links(std::filesystem::path const& folder, int final_flags)
{
    std::string_view const text = folder.native();
    if (!text.starts_with('/'))
        return std::unexpected(EINVAL);

    // Intermediate folders are opened as O_PATH: that needs only search permission, like the
    // path walk the kernel would do itself.
    constexpr int intermediate_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int const last_flags = final_flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    // Empty pieces (from "//" or a trailing slash) and "." are skipped, and ".." is refused
    // wherever it appears; for example, "/a//b/./c/" yields the pieces a, b, c.
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < text.size();) {
        auto const end = std::min(text.find('/', at), text.size());
        auto const piece = text.substr(at, end - at);
        if (piece == "..")
            return std::unexpected(EINVAL);
        if (!piece.empty() && piece != ".")
            pieces.push_back(piece);
        at = end + 1;
    }

    // For the path "/" itself there are no pieces, so the root gets the final flags directly and
    // is returned unchanged.
    UniqueFd current(::open("/", pieces.empty() ? last_flags : intermediate_flags));
    if (!current)
        return std::unexpected(errno);
    std::string name;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        name.assign(pieces[i]);
        int const flags = i + 1 == pieces.size() ? last_flags : intermediate_flags;
        int fd;
        // A call interrupted by a signal is retried; any other failure ends the walk with that
        // errno.
        do
            fd = ::openat(current.get(), name.c_str(), flags);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return std::unexpected(errno);
        current.reset(fd);
    }
    return current;
}

} // namespace tolvek
