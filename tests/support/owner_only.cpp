/*
 * Checks how private the files a test made are: not_owner_only compares each path's mode with 0700
 * for a folder or 0600 for anything else, and open_to_another_user lists the tree in the test
 * process, then has a forked child become the user nobody and try to open each path, passing the
 * opened ones back as newline-separated text.
 */
#include "support/owner_only.h"

#include "support/child_answer.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

namespace tolvek::testing {

namespace fs = std::filesystem;

ScopedUmask::ScopedUmask(mode_t mask)
    : m_old(::umask(mask))
{
}

ScopedUmask::~ScopedUmask()
{
    ::umask(m_old);
}

bool become_nobody()
{
    // The order matters: groups and group are dropped while still root, since after setuid the
    // process can no longer change them; when not root, nothing is tried.
    return ::geteuid() == 0 && ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

std::vector<std::string> not_owner_only(fs::path const& root, std::vector<std::string> const& paths)
{
    std::vector<std::string> loose;
    for (auto const& path : paths) {
        struct stat info {};
        if (::lstat((root / path).c_str(), &info) != 0) {
            loose.push_back(path + " missing");
            continue;
        }
        // All twelve low mode bits count, so a set sticky or setuid bit also makes a path loose; a
        // folder at 0755 is reported as "<path> 755".
        mode_t const wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
        if ((info.st_mode & 07777) != wanted)
            loose.push_back(fmt::format("{} {:o}", path, info.st_mode & 07777));
    }
    return loose;
}

std::optional<std::vector<std::string>> open_to_another_user(fs::path const& root)
{
    if (::geteuid() != 0)
        return std::nullopt;
    std::vector<std::string> paths { "." };
    std::error_code error;
    // A listing error ends the walk quietly, so the child checks only the paths found up to it.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        paths.push_back(fs::relative(it->path(), root).string());

    auto answer = answer_from_child([&] {
        if (!become_nobody())
            return std::string("!could not become nobody");
        if (::access(root.parent_path().c_str(), X_OK) != 0)
            return std::string("!the folder that holds the root is closed to nobody");
        std::string opened;
        for (auto const& path : paths) {
            // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW keeps a link from
            // counting as what it points to.
            int const fd = ::open((root / path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                opened += path + "\n";
            }
        }
        return opened;
    });
    if (!answer || answer->starts_with('!'))
        return std::nullopt;
    std::vector<std::string> opened;
    std::istringstream lines(*answer);
    for (std::string line; std::getline(lines, line);)
        opened.push_back(line);
    return opened;
}

} // namespace tolvek::testing
