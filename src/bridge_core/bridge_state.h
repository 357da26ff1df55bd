#pragma once

// The persisted grants of this computer (device id, granted folders, the apps grant), the one
// in-memory SharedBridge around them, and the two path checks every file operation passes.
//
// Threads: load_bridge_state runs once on the main thread before any request; everything else is
// called from request threads, concurrently. The state lock is held only while the record is
// copied or changed, never across file-system work or another lock.
//
// A state lock marked failed (an internal fault unwound while it was held) makes every reader
// answer as for an empty record, every writer change nothing and every save write nothing.

#include "shell/shell_handle.h"
#include "support/guarded.h"
#include "support/state_json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvek {

inline constexpr std::string_view BRIDGE_STATE_FILE_NAME = "local-bridge.json";
inline constexpr std::string_view BRIDGE_STATE_TEMP_FILE_NAME = "local-bridge.json.tmp";
// Where a state file that cannot be read is kept, beside it, before a fresh state replaces it.
inline constexpr std::string_view BRIDGE_STATE_UNREADABLE_FILE_NAME = "local-bridge.json.unreadable";
// A larger state file is not read (it is kept aside as unreadable).
inline constexpr std::uint64_t BRIDGE_STATE_MAX_BYTES = 4 * 1048576;
// Under the system's temporary folder when the app data folder cannot be resolved.
inline constexpr std::string_view FALLBACK_DATA_FOLDER_NAME = "tolvek-desktop";

inline constexpr std::string_view FILE_GONE_ERROR = "that file is no longer on this machine";
inline constexpr std::string_view NOT_SHOWN_ERROR = "that file is not one Tolvek was shown";
inline constexpr std::string_view NOT_CONNECTED_ERROR = "that folder is not connected to Tolvek";
inline constexpr std::string_view BAD_FILE_NAME_ERROR = "that file name is not allowed";
inline constexpr std::string_view NOT_A_FOLDER_ERROR = "that is not a folder";
inline constexpr std::string_view POINTS_ELSEWHERE_ERROR = "that name points somewhere else on this machine";

// The single in-memory object, made by load_bridge_state and shared by the request listener and
// every request thread for the life of the process. Not copyable or movable.
struct SharedBridge {
    SharedBridge(BridgeState initial, std::filesystem::path file_path,
        std::function<void(std::string_view)> failed_save_reporter = {});
    SharedBridge(SharedBridge const&) = delete;
    SharedBridge& operator=(SharedBridge const&) = delete;

    Guarded<BridgeState> state;
    // Full path of local-bridge.json, fixed at start-up; empty when the record is kept in memory
    // only (saves then write nothing).
    std::filesystem::path const path;
    // Told a line about every save that failed (the shell log); may be empty.
    std::function<void(std::string_view)> const report_failed_save;
    // Requests being run (the intake's limit).
    std::atomic<std::uint64_t> in_flight { 0 };
    // A folder picker is open.
    std::atomic<bool> picker_open { false };
    // A screen capture is in progress.
    std::atomic<bool> capture_busy { false };
    // When the user last answered "Share"; empty until then.
    Guarded<std::optional<std::chrono::steady_clock::time_point>> capture_consent_at;

    // Orders overlapping saves (used only by save_bridge_state): each snapshot gets a generation
    // under the state lock; the file is written under save_lock and only by a snapshot newer than
    // the last one written, so the temporary file has one writer and an older snapshot never
    // replaces a newer one.
    std::mutex save_lock;
    std::uint64_t last_snapshot_generation { 0 }; // guarded by the state lock
    std::uint64_t last_written_generation { 0 };  // guarded by save_lock
};

using SharedBridgeRef = std::shared_ptr<SharedBridge>;

// Wall-clock milliseconds since the Unix epoch (fraction dropped; 0 before the epoch).
std::uint64_t now_ms();

// The data folder (the app data folder, or FALLBACK_DATA_FOLDER_NAME in the temporary folder).
std::filesystem::path bridge_data_folder(ShellHandle& shell);

// Reads local-bridge.json, repairs it (a fresh state for a missing or unreadable file, a new
// device id for an empty one, roots whose key is no longer a folder dropped) and saves it, changed
// or not. Never fails.
// Only a regular file of at most BRIDGE_STATE_MAX_BYTES is read, opened without blocking. Anything
// else at its place, or a file that is not a valid state, is moved to
// BRIDGE_STATE_UNREADABLE_FILE_NAME before the fresh state is saved, and the shell log says so;
// when it cannot be moved, the fresh state is kept in memory only. The fallback folder is made
// 0700 and used only when it is a folder of this user that no one else can write; otherwise the
// fresh state is kept in memory only and the shell log says so.
// The app data folder is made owner-only (0700, with its missing parents), or tightened to that
// when this user owns it and it is open to others; the state file is written 0600. Every save that
// fails later is written to the shell log of `shell`, which must outlive the bridge.
SharedBridgeRef load_bridge_state(ShellHandle& shell);

// What became of a save: nothing to say (written, kept in memory only, or a later save already
// wrote a newer record), or the reason the file could not be written (the system's error text).
// A failed save leaves the file as it was, takes its temporary file away, is told to the bridge's
// reporter, and changes nothing in memory: the record in memory stays authoritative.
using SaveOutcome = std::expected<void, std::string>;

// Writes the record to local-bridge.json.tmp, flushes it to disk and renames it over
// local-bridge.json. Same as write_bridge_snapshot(bridge, snapshot_bridge_state(bridge)).
SaveOutcome save_bridge_state(SharedBridge& bridge);

// The two halves of a save. A snapshot is the file content of the record at one moment, numbered
// in the order snapshots were taken (none when the state lock is marked failed). Writing it
// replaces the file unless a later snapshot has already been written.
struct BridgeSnapshot {
    std::string bytes;
    std::uint64_t generation { 0 };
};
std::optional<BridgeSnapshot> snapshot_bridge_state(SharedBridge& bridge);
SaveOutcome write_bridge_snapshot(SharedBridge& bridge, BridgeSnapshot const& snapshot);

// The answer to a change the user made that could not be saved, so that it would be undone at the
// next start: "could not record that: {reason}".
std::string not_recorded_error(std::string_view reason);

// Grants a folder (replacing an earlier grant of the same path text), saves, and returns the root
// (also when a failed lock kept it from being inserted). A grant that could not be saved still
// holds for this run.
GrantedRoot add_root(SharedBridge& bridge, std::filesystem::path const& folder);

// Removes the root whose key equals path_text byte for byte and saves; true only when one was
// removed. The error is the reason of a save that failed after a removal (the root stays removed
// in memory).
std::expected<bool, std::string> forget_root(SharedBridge& bridge, std::string_view path_text);

// Copies of all roots in key order.
std::vector<GrantedRoot> roots_snapshot(SharedBridge& bridge);

std::string current_device_id(SharedBridge& bridge);

// Records the grant to control apps with the current time, then saves.
void allow_apps(SharedBridge& bridge);

bool apps_allowed(SharedBridge& bridge);

// The canonical path of an existing file or folder that lies inside a granted root and passes no
// dot-named or "~$"-named component below it; otherwise one of FILE_GONE_ERROR, NOT_SHOWN_ERROR,
// NOT_CONNECTED_ERROR.
std::expected<std::filesystem::path, std::string> resolve_granted_path(SharedBridge& bridge, std::string_view path_text);

// The path to write file_name into the granted folder folder_text: the name is checked
// (BAD_FILE_NAME_ERROR), the folder resolved as above and must be a folder (NOT_A_FOLDER_ERROR), and
// an existing symbolic link at the target is refused (POINTS_ELSEWHERE_ERROR).
std::expected<std::filesystem::path, std::string> resolve_write_target(
    SharedBridge& bridge, std::string_view folder_text, std::string_view file_name);

// The reply form of a root: {"connected_at_ms", "label", "path"}. Throws std::range_error (an
// internal fault) when connected_at_ms does not fit in 64 bits.
nlohmann::json granted_root_reply(GrantedRoot const& root);
// A list of roots as a JSON array in list order (same fault rule).
nlohmann::json roots_reply(std::vector<GrantedRoot> const& roots);

} // namespace tolvek
