#pragma once

// The file operations on granted folders: index_folder, read_file, write_file and reveal. Every
// path from the page passes resolve_granted_path or resolve_write_target first, whose error texts
// are returned unchanged; the checked path is then opened without following a symbolic link in
// any component, so a link swapped in after the check never leads outside the grants.
// Each operation runs synchronously on its request thread and takes no lock of its own.

#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "shell/shell_handle.h"

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvek {

// The largest file read or written in one request (25 MB in messages).
inline constexpr std::uint64_t FILE_SIZE_LIMIT = 26214400;

inline constexpr std::string_view FILE_IS_GONE_ERROR = "that file is gone";
inline constexpr std::string_view NOT_A_FILE_ERROR = "that is not a file";
inline constexpr std::string_view FILE_NOT_READ_ERROR = "that file could not be read";
inline constexpr std::string_view NOT_A_FILE_THERE_ERROR = "something that is not a file is already there";
inline constexpr std::string_view CONTENT_NOT_READABLE_ERROR = "that file content was not readable";
inline constexpr std::string_view REVEAL_FAILED_ERROR = "that folder could not be opened";

// {path, files, truncated, limit, deviceId}
OpResult index_folder(ShellRef const& shell, SharedBridge& bridge, Args const& args);
// {path, size, contentB64}
OpResult read_file(ShellRef const& shell, SharedBridge& bridge, Args const& args);
// {path, size}. An existing file is replaced whole (new content in a sibling file, synced, renamed
// over it), so a failed write leaves the old content as it was; the replacement keeps the old
// file's owner, group, mode and extended attributes (ACLs included), or the file is written in
// place where one of them cannot be kept. Stale sibling files of writes into the same folder that
// never finished are removed first.
OpResult write_file(ShellRef const& shell, SharedBridge& bridge, Args const& args);
// {revealed}
OpResult reveal(ShellRef const& shell, SharedBridge& bridge, Args const& args);

} // namespace tolvek
