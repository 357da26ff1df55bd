#pragma once

// Folders the program keeps for itself (the app data folder, its cache folder, the worker data
// folder and what they hold): owner-only whatever the umask, as the XDG Base Directory rule asks
// of a data or cache folder and as a browser keeps its profile. Thread-safe; the process's umask
// is never changed.

#include <expected>
#include <filesystem>
#include <string>

namespace tolvek {

// Makes `folder`, with any missing parents, mode 0700. A folder already there that this user owns
// and that its group or others can reach is tightened to owner-only (a failure to tighten is
// ignored: the folder is still usable). A symbolic link to a folder is used as it is, untouched,
// and so is a folder of another user. The error is the system's error text of what kept the
// folder from being made, or that something else than a folder stands at its name.
std::expected<void, std::string> make_owner_only_folder(std::filesystem::path const& folder);

// For a folder in the shared temporary folder, where another local user may have made one first
// under the name we would use and left files in it: makes `folder` (0700) when it is missing; true
// only when it is now a real folder (not a link) owned by this user that neither its group nor
// others can write. Such a folder is tightened to owner-only as above.
bool make_own_private_folder(std::filesystem::path const& folder);

} // namespace tolvek
