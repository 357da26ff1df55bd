#include "local_bridge/folder_ops.h"

#include "bridge_core/args.h"
#include "support/path_components.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace tolvek {

namespace {

// Prefixes refused as plain text, case-sensitive, so "/Systems" is refused too.
constexpr std::array<std::string_view, 3> SYSTEM_FOLDER_PREFIXES = { "/System", "/Library", "/private" };

// The Linux system hierarchy: refused as the folder itself or anything inside it. Matched by
// component, so "/usr" and "/usr/share" are refused while "/usrdata" or "/library" pass.
constexpr std::array<std::string_view, 14> LINUX_SYSTEM_FOLDERS = {
    "bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "run", "sbin", "sys", "usr", "var",
};

// Under /run the system mounts the user's own volumes: removable drives in /run/media/<user> and
// network shares the file manager opened in /run/user/<uid>/gvfs. Those are work folders, as
// mounted volumes are anywhere else.
bool is_mounted_volume_under_run(std::vector<PathComponent> const& components)
{
    if (std::ranges::any_of(components, [](auto const& c) { return c.kind == PathComponentKind::Parent; }))
        return false;
    auto normal_at = [&](std::size_t i, std::string_view text) {
        return components.size() > i && components[i].kind == PathComponentKind::Normal && components[i].text == text;
    };
    if (normal_at(2, "media"))
        return true;
    return normal_at(2, "user") && components.size() > 4 && components[3].kind == PathComponentKind::Normal
        && normal_at(4, "gvfs");
}

bool is_linux_system_folder(std::string_view path)
{
    auto components = path_components(path);
    if (components.size() < 2 || components[0].kind != PathComponentKind::Root
        || components[1].kind != PathComponentKind::Normal)
        return false;
    if (components[1].text == "run" && is_mounted_volume_under_run(components))
        return false;
    return std::ranges::find(LINUX_SYSTEM_FOLDERS, components[1].text) != LINUX_SYSTEM_FOLDERS.end();
}

// Holds the one-picker-at-a-time flag from a successful exchange until release() or the end of
// the scope, whichever comes first, so a fault inside the picker cannot leave it set.
class PickerSlot {
public:
    explicit PickerSlot(std::atomic<bool>& flag)
        : m_flag(flag)
        , m_held(!flag.exchange(true))
    {
    }
    ~PickerSlot() { release(); }
    PickerSlot(PickerSlot const&) = delete;
    PickerSlot& operator=(PickerSlot const&) = delete;

    bool held() const { return m_held; }
    void release()
    {
        if (m_held) {
            m_held = false;
            m_flag.store(false);
        }
    }

private:
    std::atomic<bool>& m_flag;
    bool m_held;
};

} // namespace

std::optional<std::string> check_picked_folder(std::string_view path)
{
    auto components = path_components(path);
    if (components.empty() || components.back().kind == PathComponentKind::Root)
        return std::string(WHOLE_DRIVE_ERROR);

    if (char const* home = std::getenv("HOME"); home && paths_equal(path, home))
        return std::string(HOME_FOLDER_ERROR);

    auto text = to_valid_utf8(path);
    for (auto prefix : SYSTEM_FOLDER_PREFIXES) {
        if (std::string_view(text).starts_with(prefix))
            return std::string(SYSTEM_FOLDER_ERROR);
    }
    if (is_linux_system_folder(path))
        return std::string(SYSTEM_FOLDER_ERROR);
    return std::nullopt;
}

OpResult pick_folder(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    args.let_go();
    PickerSlot slot(bridge.picker_open);
    if (!slot.held())
        return std::unexpected(std::string(PICKER_ALREADY_OPEN_ERROR));

    auto chosen = shell->pick_folder();
    slot.release();

    if (!chosen)
        return nlohmann::json { { "cancelled", true } };
    // The picker answers with local paths only; anything else cannot be granted.
    if (chosen->empty() || !chosen->is_absolute())
        return std::unexpected(std::string(FOLDER_NOT_OPENED_ERROR));
    if (auto refusal = check_picked_folder(chosen->native()))
        return std::unexpected(std::move(*refusal));

    auto root = add_root(bridge, *chosen);
    return nlohmann::json {
        { "cancelled", false },
        { "folder", granted_root_reply(root) },
        { "platform", PLATFORM_NAME },
        { "deviceId", current_device_id(bridge) },
    };
}

OpResult list_folders(ShellRef const&, SharedBridge& bridge, Args const&)
{
    return nlohmann::json {
        { "folders", roots_reply(roots_snapshot(bridge)) },
        { "platform", PLATFORM_NAME },
        { "deviceId", current_device_id(bridge) },
    };
}

OpResult forget_folder(ShellRef const&, SharedBridge& bridge, Args const& args)
{
    auto path = required_str_arg(args, "path");
    if (!path)
        return std::unexpected(std::move(path.error()));
    auto forgotten = forget_root(bridge, *path);
    if (!forgotten)
        return std::unexpected(not_recorded_error(forgotten.error()));
    return nlohmann::json { { "forgotten", *forgotten } };
}

} // namespace tolvek
