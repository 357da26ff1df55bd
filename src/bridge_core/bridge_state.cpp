#include "bridge_core/bridge_state.h"

#include "bridge_core/shell_log.h"
#include "support/os_error.h"
#include "support/path_components.h"
#include "support/private_folder.h"
#include "support/random.h"
#include "support/regular_file.h"
#include "support/text.h"
#include "support/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

SharedBridge::SharedBridge(BridgeState initial, std::filesystem::path file_path,
    std::function<void(std::string_view)> failed_save_reporter)
    : state(std::move(initial))
    , path(std::move(file_path))
    , report_failed_save(std::move(failed_save_reporter))
{
}

std::uint64_t now_ms()
{
    return unix_millis(std::chrono::system_clock::now());
}

namespace {

// The state file's bytes; none when there is no file at all; the reason when something is there that
// cannot be read as the state. Only a regular file of at most BRIDGE_STATE_MAX_BYTES is read, and it
// is opened without blocking, so a FIFO or a device put in its place cannot hold start-up or fill
// the memory.
std::expected<std::optional<std::string>, std::string> read_state_file(std::filesystem::path const& file)
{
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) // nothing there, or no data folder
            return std::nullopt;
        return std::unexpected(os_error_text(errno));
    }
    auto const too_large = [] { return std::unexpected(fmt::format("larger than {} bytes", BRIDGE_STATE_MAX_BYTES)); };
    auto opened = open_regular_file(file, O_RDONLY);
    if (!opened)
        return std::unexpected(std::move(opened.error()));
    int const fd = opened->get();
    if (::fstat(fd, &info) != 0)
        return std::unexpected(os_error_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) > BRIDGE_STATE_MAX_BYTES)
        return too_large();
    std::string bytes;
    char buffer[16384];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(os_error_text(errno));
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // A file that grows while it is read is cut off at the bound.
        if (bytes.size() > BRIDGE_STATE_MAX_BYTES)
            return too_large();
    }
    return bytes;
}

// Writes the temporary file completely and durably, then renames it over the state file, so a
// crash at any moment leaves either the old or the new complete file in place. A failed save takes
// its temporary file away again. The error is the system's error text.
std::expected<void, std::string> replace_file(std::filesystem::path const& file, std::string const& bytes)
{
    auto temp = file;
    temp.replace_extension(".json.tmp");
    // Whatever is at the temporary name (left by a save cut short, or put there by someone else) is
    // removed rather than opened: a link there must not redirect the write, nor a FIFO block it.
    ::unlink(temp.c_str());
    int fd;
    do {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    auto written = write_whole(fd, bytes);
    if (written && ::fsync(fd) != 0)
        written = std::unexpected(os_error_text(errno));
    ::close(fd);
    if (written && ::rename(temp.c_str(), file.c_str()) != 0)
        written = std::unexpected(os_error_text(errno));
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // Make the rename itself durable; a failure here still leaves a complete file.
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::string new_device_id()
{
    std::uint64_t const first = random_u64();
    std::uint64_t const second = random_u64();
    return fmt::format("dev_{:016x}{:016x}", first, second);
}

bool names_existing_folder(std::string const& key)
{
    // A key with a NUL byte cannot name a folder (the system would see a shorter path).
    if (key.find('\0') != std::string::npos)
        return false;
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(key), error);
}

std::optional<std::string> canonical_path(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string const owned(text);
    char* resolved = ::realpath(owned.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool hidden_or_lock_name(std::string_view name)
{
    return name.starts_with('.') || name.starts_with("~$");
}

} // namespace

std::filesystem::path bridge_data_folder(ShellHandle& shell)
{
    if (auto folder = shell.app_data_dir())
        return *folder;
    std::error_code error;
    auto temp = std::filesystem::temp_directory_path(error);
    if (error)
        temp = "/tmp";
    return temp / FALLBACK_DATA_FOLDER_NAME;
}

namespace {

// The folder the state file is kept in, made when missing; none when only the fallback folder in
// the shared temporary folder is left and it is not this user's own: another user could have made
// it first and planted a state file granting folders.
std::optional<std::filesystem::path> state_folder(ShellHandle& shell)
{
    if (auto folder = shell.app_data_dir()) {
        // Made owner-only, or tightened when an older start left it open to others. A folder that
        // cannot be made shows when the state is saved.
        (void)make_owner_only_folder(*folder);
        return *folder;
    }
    auto const folder = bridge_data_folder(shell);
    if (make_own_private_folder(folder))
        return folder;
    shell_log(shell,
        fmt::format("[local-bridge] state folder {} is not this user's own (another owner, or writable by "
                    "others); running with a fresh state kept in memory",
            folder.native()));
    return std::nullopt;
}

// Reads the state kept in `file`. Something there that cannot be read as the state is moved aside
// to BRIDGE_STATE_UNREADABLE_FILE_NAME (replacing an older one) before the fresh state is saved
// over it, so its grants are not lost; false when it could not be moved, so it must not be
// written over.
bool read_or_keep_aside(ShellHandle& shell, std::filesystem::path const& file, BridgeState& state)
{
    auto read = read_state_file(file);
    std::string reason;
    if (!read) {
        reason = std::move(read.error());
    } else if (!*read) {
        return true;
    } else if (auto stored = read_state_json(**read)) {
        state = std::move(*stored);
        return true;
    } else {
        reason = "not a valid state";
    }
    auto const kept = file.parent_path() / BRIDGE_STATE_UNREADABLE_FILE_NAME;
    int const moved = ::rename(file.c_str(), kept.c_str()) == 0 ? 0 : errno;
    if (!moved) {
        shell_log(shell,
            fmt::format("[local-bridge] state file {} unreadable ({}); kept as {}, starting with a fresh state",
                file.native(), reason, kept.native()));
        return true;
    }
    shell_log(shell,
        fmt::format("[local-bridge] state file {} unreadable ({}) and could not be kept as {} ({}); running with a "
                    "fresh state kept in memory",
            file.native(), reason, kept.native(), os_error_text(moved)));
    return false;
}

} // namespace

SharedBridgeRef load_bridge_state(ShellHandle& shell)
{
    BridgeState state;
    std::filesystem::path file;
    if (auto const folder = state_folder(shell)) {
        file = *folder / BRIDGE_STATE_FILE_NAME;
        if (!read_or_keep_aside(shell, file, state))
            file.clear();
    }
    if (state.device_id.empty())
        state.device_id = new_device_id();
    std::erase_if(state.roots, [](auto const& entry) { return !names_existing_folder(entry.first); });

    auto bridge = std::make_shared<SharedBridge>(std::move(state), std::move(file),
        [&shell](std::string_view line) { shell_log(shell, line); });
    (void)save_bridge_state(*bridge);
    return bridge;
}

std::optional<BridgeSnapshot> snapshot_bridge_state(SharedBridge& bridge)
{
    auto held = bridge.state.lock();
    if (held.failed())
        return std::nullopt;
    BridgeSnapshot snapshot { write_state_json(*held), 0 };
    snapshot.generation = ++bridge.last_snapshot_generation;
    return snapshot;
}

SaveOutcome write_bridge_snapshot(SharedBridge& bridge, BridgeSnapshot const& snapshot)
{
    std::expected<void, std::string> written;
    try {
        if (bridge.path.empty())
            return {}; // kept in memory only
        std::lock_guard serial(bridge.save_lock);
        // A snapshot taken later has already put a newer record in place.
        if (snapshot.generation <= bridge.last_written_generation)
            return {};
        written = replace_file(bridge.path, snapshot.bytes);
        if (written)
            bridge.last_written_generation = snapshot.generation;
    } catch (std::exception const& fault) {
        written = std::unexpected(std::string(fault.what()));
    } catch (...) {
        written = std::unexpected(std::string("an internal fault"));
    }
    if (!written && bridge.report_failed_save) {
        try {
            bridge.report_failed_save(fmt::format(
                "[local-bridge] could not save {} ({}); the change holds until the app quits", bridge.path.native(),
                written.error()));
        } catch (...) {
            // Out of memory for the line: the failure is still answered.
        }
    }
    return written;
}

SaveOutcome save_bridge_state(SharedBridge& bridge)
{
    std::optional<BridgeSnapshot> snapshot;
    try {
        snapshot = snapshot_bridge_state(bridge);
    } catch (std::exception const& fault) {
        // Out of memory while serialising: the record in memory stays authoritative.
        return std::unexpected(std::string(fault.what()));
    } catch (...) {
        return std::unexpected(std::string("an internal fault"));
    }
    if (!snapshot)
        return {};
    return write_bridge_snapshot(bridge, *snapshot);
}

std::string not_recorded_error(std::string_view reason)
{
    return fmt::format("could not record that: {}", reason);
}

GrantedRoot add_root(SharedBridge& bridge, std::filesystem::path const& folder)
{
    std::string const& raw = folder.native();
    GrantedRoot root {
        .path = to_valid_utf8(raw),
        .label = to_valid_utf8(path_label(raw)),
        .connected_at_ms = now_ms(),
    };
    bool inserted = false;
    {
        auto held = bridge.state.lock();
        if (!held.failed()) {
            held->roots.insert_or_assign(root.path, root);
            inserted = true;
        }
    }
    if (inserted)
        (void)save_bridge_state(bridge);
    return root;
}

std::expected<bool, std::string> forget_root(SharedBridge& bridge, std::string_view path_text)
{
    bool removed = false;
    {
        auto held = bridge.state.lock();
        if (held.failed())
            return false;
        auto it = held->roots.find(std::string(path_text));
        if (it != held->roots.end()) {
            held->roots.erase(it);
            removed = true;
        }
    }
    if (!removed)
        return false;
    if (auto saved = save_bridge_state(bridge); !saved)
        return std::unexpected(std::move(saved.error()));
    return true;
}

std::vector<GrantedRoot> roots_snapshot(SharedBridge& bridge)
{
    std::vector<GrantedRoot> roots;
    auto held = bridge.state.lock();
    if (held.failed())
        return roots;
    roots.reserve(held->roots.size());
    for (auto const& [key, root] : held->roots)
        roots.push_back(root);
    return roots;
}

std::string current_device_id(SharedBridge& bridge)
{
    auto held = bridge.state.lock();
    if (held.failed())
        return {};
    return held->device_id;
}

void allow_apps(SharedBridge& bridge)
{
    {
        auto held = bridge.state.lock();
        if (held.failed())
            return;
        held->apps_allowed_at_ms = UInt128 { now_ms() };
    }
    (void)save_bridge_state(bridge);
}

bool apps_allowed(SharedBridge& bridge)
{
    auto held = bridge.state.lock();
    return !held.failed() && held->apps_allowed_at_ms.has_value();
}

std::expected<std::filesystem::path, std::string> resolve_granted_path(SharedBridge& bridge, std::string_view path_text)
{
    auto const request = canonical_path(path_text);
    if (!request)
        return std::unexpected(std::string(FILE_GONE_ERROR));
    auto const request_parts = path_components(*request);

    for (auto const& root : roots_snapshot(bridge)) {
        auto const root_path = canonical_path(root.path);
        if (!root_path)
            continue;
        if (!path_lies_inside(*request, *root_path))
            continue;
        // The first root that holds the request decides.
        auto const depth = path_components(*root_path).size();
        for (std::size_t i = depth; i < request_parts.size(); ++i) {
            auto const& part = request_parts[i];
            if (part.kind == PathComponentKind::Parent
                || (part.kind == PathComponentKind::Normal && hidden_or_lock_name(part.text)))
                return std::unexpected(std::string(NOT_SHOWN_ERROR));
        }
        return std::filesystem::path(*request);
    }
    return std::unexpected(std::string(NOT_CONNECTED_ERROR));
}

std::expected<std::filesystem::path, std::string> resolve_write_target(
    SharedBridge& bridge, std::string_view folder_text, std::string_view file_name)
{
    auto const bad_name = [] { return std::unexpected(std::string(BAD_FILE_NAME_ERROR)); };
    if (file_name.empty() || file_name.find('/') != std::string_view::npos
        || file_name.find('\\') != std::string_view::npos || file_name.find("..") != std::string_view::npos
        || file_name.find('\0') != std::string_view::npos)
        return bad_name();
    auto const name_parts = path_components(file_name);
    if (name_parts.empty() || name_parts.back().kind != PathComponentKind::Normal || name_parts.back().text != file_name)
        return bad_name();

    auto folder = resolve_granted_path(bridge, folder_text);
    if (!folder)
        return std::unexpected(folder.error());
    std::error_code error;
    if (!std::filesystem::is_directory(*folder, error))
        return std::unexpected(std::string(NOT_A_FOLDER_ERROR));

    auto target = *folder / std::string(file_name);
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(std::string(POINTS_ELSEWHERE_ERROR));
    return target;
}

nlohmann::json granted_root_reply(GrantedRoot const& root)
{
    if (root.connected_at_ms > std::numeric_limits<std::uint64_t>::max())
        throw std::range_error("connected_at_ms does not fit in a reply");
    return nlohmann::json {
        { "path", root.path },
        { "label", root.label },
        { "connected_at_ms", static_cast<std::uint64_t>(root.connected_at_ms) },
    };
}

nlohmann::json roots_reply(std::vector<GrantedRoot> const& roots)
{
    auto list = nlohmann::json::array();
    for (auto const& root : roots)
        list.push_back(granted_root_reply(root));
    return list;
}

} // namespace tolvek
