#pragma once

// Reads a whole small file with plain system calls. None when it cannot be opened or read, when it
// is not a regular file (a folder, a FIFO, a device), and when it holds more than max_bytes; never
// blocks in open and never throws for an input/output error. A larger file is refused by its size
// before any of it is read, and one that grows while it is read stops the read at the bound, so
// a huge (or sparse) file put at the name costs neither memory nor time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvek {

// The bound for the files the program keeps by name in its own folders (the worker secret, the
// Chrome profile mode): each holds a word or a line.
inline constexpr std::size_t SMALL_FILE_MAX_BYTES = 64 * 1024;

std::optional<std::string> read_small_file(std::filesystem::path const& path,
    std::size_t max_bytes = SMALL_FILE_MAX_BYTES);

} // namespace tolvek
