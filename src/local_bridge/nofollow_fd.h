#pragma once

// Opening checked paths so that a symbolic link swapped in after the check is never followed, in
// any component. Used by the folder walk and the file operations. Thread-safe (no shared state).

#include <expected>
#include <filesystem>
#include <utility>

namespace tolvek {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd { -1 };
};

// Opens the folder at an absolute path, one component at a time from "/", refusing a symbolic
// link in any component (ELOOP/ENOTDIR) and any ".." component (EINVAL). `final_flags` are the
// open flags of the folder itself (O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC are added): O_RDONLY to
// list or sync it, O_PATH only to open things inside it. Errors are errno values.
std::expected<UniqueFd, int> open_folder_no_links(std::filesystem::path const& folder, int final_flags);

} // namespace tolvek
