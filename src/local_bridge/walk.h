#pragma once

// The folder walk behind index_folder: lists and fingerprints the regular files below a folder,
// all files of a folder before any of its subfolders, subfolders depth first (the one found last
// first), skipping symbolic links, hidden names ("." or "~$" prefixes) and dependency/cache
// folders. Stops at WALK_FILE_LIMIT files or WALK_FOLDER_LIMIT folders read. Never fails:
// unreadable folders and entries are skipped, unopenable files get an empty hash.
// Runs on the calling thread; holds no lock; holds at most HASHED_PREFIX_BYTES of file content.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek {

inline constexpr std::size_t WALK_FILE_LIMIT = 5000;
inline constexpr std::size_t WALK_FOLDER_LIMIT = 20000;
inline constexpr std::size_t HASHED_PREFIX_BYTES = 1048576;

struct FolderEntry {
    std::string name;
    std::string rel_path; // components below the walked folder joined by "/"
    std::string path;     // the walked folder joined with rel_path
    std::uint64_t size { 0 };
    std::uint64_t modified_ms { 0 }; // 0 before the epoch
    std::string ext;                 // lower-cased text after the last "." (not a leading one)
    std::string hash;                // SHA-256 of the first HASHED_PREFIX_BYTES, hex; empty when unreadable
};

struct FolderWalk {
    std::vector<FolderEntry> files;
    bool truncated { false };
};

// `root` is a resolved (canonical) folder path. Folders below it are entered only when they are
// still the folder the listing showed, so a folder swapped for a symbolic link mid-walk is skipped.
FolderWalk walk_folder(std::filesystem::path const& root);

// The extension rule of FolderEntry::ext, for a name that is already UTF-8 text.
std::string file_extension(std::string_view name);

// {"ext", "hash", "modified_ms", "name", "path", "rel_path", "size"}.
nlohmann::json folder_entry_json(FolderEntry entry);

} // namespace tolvek
