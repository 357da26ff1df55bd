#pragma once

// Opening a file by name in one of the program's own folders (app data, worker data, runtime),
// where something else may stand in place of the file: a FIFO, a socket or a device there must
// neither block the caller in open nor be read or written as the file.

#include "support/unique_fd.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tolvek {

inline constexpr std::string_view NOT_A_REGULAR_FILE_ERROR = "not a regular file";

// Opens path with the given open(2) flags and creation mode, adding O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC, and keeps the descriptor only when it refers to a regular file; O_NONBLOCK is then
// cleared again, so reads and writes on it block as usual. Something else found at the name is not
// opened, and one that takes the file's place meanwhile is closed unused (O_TRUNC has no effect on
// it). With O_NOFOLLOW a symbolic link at the name counts as something else. The error is
// NOT_A_REGULAR_FILE_ERROR or the system's error text (os_error_text). Thread-safe.
std::expected<UniqueFd, std::string> open_regular_file(std::filesystem::path const& path, int flags, mode_t mode = 0);

// Writes all of bytes to fd, going on after short writes and interruptions: 0, or the errno of
// the write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view bytes);

// The same, with the system's error text as the error.
std::expected<void, std::string> write_whole(int fd, std::string_view bytes);

} // namespace tolvek
