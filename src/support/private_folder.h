#pragma once

// Folders in the shared temporary folder: another local user may have made one first, under the
// name we would use, and left files in it.

#include <filesystem>

namespace tolvek {

// Makes `folder` (owner-only) when it is missing; true only when it is now a real folder (not a
// link) owned by this user that neither its group nor others can write.
bool make_own_private_folder(std::filesystem::path const& folder);

} // namespace tolvek
