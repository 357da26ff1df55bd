#include "local_bridge/dispatcher.h"

#include <fmt/format.h>

#include "app_driver/app_operations.h"
#include "local_bridge/app_window_picture.h"
#include "local_bridge/capture_ops.h"
#include "local_bridge/file_ops.h"
#include "local_bridge/folder_ops.h"
#include "local_bridge/chrome_profile_ops.h"
#include "local_bridge/permission_ops.h"
#include "local_worker/worker_operations.h"

namespace tolvek {

namespace {

constexpr std::string_view APP_OPERATION_PREFIX = "app_";

OperationTable make_operation_table()
{
    // One line per operation, grouped by concern. No name here may begin with "app_": that
    // family belongs to the app operations as a whole.
    return OperationTable {
        // Folder grants and the picker.
        { "pick_folder", pick_folder },
        { "list_folders", list_folders },
        { "forget_folder", forget_folder },
        // File operations inside granted folders.
        { "index_folder", index_folder },
        { "read_file", read_file },
        { "write_file", write_file },
        { "reveal", reveal },
        // Permission prompts and the apps grant.
        { "apps_status", apps_status },
        { "apps_allow", apps_allow },
        { "apps_forget", apps_forget },
        { "permission_prompt", permission_prompt },
        // Screen capture with consent.
        { "list_capture_targets", list_capture_targets },
        { "capture_target", capture_target },
        { "capture_screen", capture_screen },
        // Chrome profiles.
        { "own_profile_status", own_profile_status },
        { "own_profile_choose", own_profile_choose },
        { "own_profile_sign_in", own_profile_sign_in },
        // The local worker.
        { "worker_request", worker_request },
        { "local_worker_endpoint", local_worker_endpoint },
        { "local_worker_restart", local_worker_restart },
    };
}

} // namespace

OperationTable const& operation_table()
{
    static OperationTable const table = make_operation_table();
    return table;
}

OpResult dispatch_request(OperationTable const& table, ShellRef const& shell, SharedBridge& bridge,
    Request const& request)
{
    return dispatch_request(table, AppFamilyTools {}, shell, bridge, request);
}

OpResult dispatch_request(OperationTable const& table, AppFamilyTools const& apps, ShellRef const& shell,
    SharedBridge& bridge, Request const& request)
{
    if (auto it = table.find(request.op); it != table.end())
        return it->second(shell, bridge, request.args);
    if (request.op.starts_with(APP_OPERATION_PREFIX)) {
        // Read first: the operation lets its args go before it waits for the app driver.
        auto const picture = window_picture_needle(request.args);
        auto result = apps.runner ? run_app_operation(*apps.runner, bridge, request.op, request.args)
                                  : run_app_operation(shell, bridge, request.op, request.args);
        ScreenCapture& capture = apps.capture ? *apps.capture : default_screen_capture();
        return with_window_picture(std::move(result), picture, capture);
    }
    return std::unexpected(fmt::format("unknown operation: {}", request.op));
}

OpResult dispatch_request(ShellRef const& shell, SharedBridge& bridge, Request const& request)
{
    return dispatch_request(operation_table(), shell, bridge, request);
}

} // namespace tolvek
