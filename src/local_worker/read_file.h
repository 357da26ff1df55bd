#pragma once

// Reads a whole small file with plain system calls. None when it cannot be opened or read, and
// when it is not a regular file (a folder, a FIFO, a device); never blocks in open and never
// throws for an input/output error.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvek {

std::optional<std::string> read_small_file(std::filesystem::path const& path);

} // namespace tolvek
