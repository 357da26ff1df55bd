#pragma once

// Reads a whole small file with plain system calls. None when it cannot be opened or read (a
// folder included); never throws for an input/output error.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvek {

std::optional<std::string> read_small_file(std::filesystem::path const& path);

} // namespace tolvek
