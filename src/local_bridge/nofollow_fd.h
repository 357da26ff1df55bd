#pragma once

// Opening checked paths so that a symbolic link swapped in after the check is never followed, in
// any component. Used by the folder walk and the file operations. Thread-safe (no shared state).

#include "support/unique_fd.h"

#include <expected>
#include <filesystem>

namespace tolvek {

// Opens the folder at an absolute path, one component at a time from "/", refusing a symbolic
// link in any component (ELOOP/ENOTDIR) and any ".." component (EINVAL). `final_flags` are the
// open flags of the folder itself (O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC are added): O_RDONLY to
// list or sync it, O_PATH only to open things inside it. Errors are errno values.
std::expected<UniqueFd, int> open_folder_no_links(std::filesystem::path const& folder, int final_flags);

} // namespace tolvek
