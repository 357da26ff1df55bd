// The picture of a driven app's window that a successful app operation may carry back.
//
// Thread: runs on the request's own thread, blocking it while the window is captured and
// encoded. It takes no lock and no flag of the bridge, shows no prompt and needs no focused
// main window, so it may run beside a capture operation or another picture. Failure: never an
// error of the operation; a picture that cannot be made is described in `frameError`.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "platform/screen_capture.h"

namespace tolvek {

// When `args` is an object whose `withFrame` is the boolean true and whose `app` (trimmed) is
// not empty, finds the largest non-minimized window whose lower-cased app name or title holds
// the lower-cased app name (frontmost among equals), captures it, caps it to 2560 pixels and
// adds `frameB64` (Base64 of the PNG) to `result`, or `frameError` saying why not. Adds nothing
// when no window matches. `result` must be a JSON object; anything else is left alone.
void attach_window_picture(ScreenCapture& capture, Args const& args, nlohmann::json& result);

// The same with the process-wide facility, which is only touched when a picture is asked for.
void attach_window_picture(Args const& args, nlohmann::json& result);

// The lower-cased, trimmed app name whose window a picture is asked of (see above), or none when
// no picture is asked for. Read before the operation runs, which lets its args go.
std::optional<std::string> window_picture_needle(Args const& args);

// What the dispatcher replies for an app operation: a success with the picture of the window
// `needle` names attached as above, an error passed on untouched (nothing is captured).
OpResult with_window_picture(OpResult result, std::optional<std::string> const& needle, ScreenCapture& capture);

} // namespace tolvek
