// The screen-capture operations of the bridge: list the displays and windows with previews, take
// the picture of the one the user picked, or of the main display. Nothing looks at the screen
// before capture_consent has let it: the main window is in front, no other capture runs, the
// system grants screen recording, and the user answered "Share" (a "Share" stays good for
// capture_target for two minutes).
//
// Threads: request threads only (the prompt and the focus question wait for the main loop).
// Capturing, scaling and encoding run on the calling thread. The SharedBridge's capture_busy
// makes the three operations exclusive; capture_consent_at is locked only for one read or write.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge_core/bridge_state.h"
#include "bridge_core/args.h"
#include "bridge_core/op_result.h"
#include "platform/screen_capture.h"
#include "shell/shell_handle.h"
#include "support/image.h"

namespace tolvek {

inline constexpr std::string_view CAPTURE_NOT_IN_FRONT_ERROR = "bring Tolvek to the front, then take the screenshot";
inline constexpr std::string_view CAPTURE_BUSY_ERROR = "a screenshot is already in progress";
inline constexpr std::string_view CAPTURE_CANCELLED_ERROR = "cancelled";

inline constexpr std::string_view LIST_TARGETS_PROMPT =
    "Show Tolvek your screens and windows, so you can pick one to share?\n\n"
    "Tolvek sees a small preview of each until you choose.";
inline constexpr std::string_view CAPTURE_TARGET_PROMPT = "Share the window you picked with Tolvek?";
inline constexpr std::string_view CAPTURE_SCREEN_PROMPT = "Share a picture of your screen with Tolvek?";

// A "Share" older than this (in whole seconds, rounded down) is not reused.
inline constexpr std::chrono::seconds CONSENT_REUSE_LIMIT { 119 };
inline constexpr std::uint32_t MIN_LISTED_WINDOW_WIDTH = 240;
inline constexpr std::uint32_t MIN_LISTED_WINDOW_HEIGHT = 160;
inline constexpr std::size_t MAX_LISTED_WINDOWS = 12;

// The monotonic clock that times a remembered "Share" (it does not run while the computer sleeps).
using CaptureClock = std::function<std::chrono::steady_clock::time_point()>;

// Holds capture_busy for one operation and clears it when destroyed, however the operation ends.
class CaptureGuard {
public:
    explicit CaptureGuard(SharedBridge& bridge)
        : m_bridge(&bridge)
    {
    }
    CaptureGuard(CaptureGuard&& other) noexcept
        : m_bridge(std::exchange(other.m_bridge, nullptr))
    {
    }
    CaptureGuard(CaptureGuard const&) = delete;
    CaptureGuard& operator=(CaptureGuard const&) = delete;
    CaptureGuard& operator=(CaptureGuard&&) = delete;
    ~CaptureGuard()
    {
        if (m_bridge != nullptr)
            m_bridge->capture_busy.store(false);
    }

private:
    SharedBridge* m_bridge;
};

// The checks and the prompt before a capture; the guard, or the error text. With reuse, a
// "Share" answered less than 120 s ago lets the capture go ahead without a prompt.
std::expected<CaptureGuard, std::string> capture_consent(ShellHandle& shell, SharedBridge& bridge,
    ScreenCapture& facility, std::string_view message, bool reuse, CaptureClock const& clock);

// "data:image/png;base64,..." of a thumbnail at most 320 pixels long; none when encoding fails.
std::optional<std::string> preview_data_url(RgbaImage picture);

// The bridge operations, on the default facility and the system's monotonic clock.
OpResult list_capture_targets(ShellRef const& shell, SharedBridge& bridge, Args const& args);
OpResult capture_target(ShellRef const& shell, SharedBridge& bridge, Args const& args);
OpResult capture_screen(ShellRef const& shell, SharedBridge& bridge, Args const& args);

// The same on a given facility and clock (the dispatcher table needs the names above unique).
OpResult list_capture_targets_using(ShellHandle& shell, SharedBridge& bridge, Args const& args,
    ScreenCapture& facility, CaptureClock const& clock);
OpResult capture_target_using(ShellHandle& shell, SharedBridge& bridge, Args const& args,
    ScreenCapture& facility, CaptureClock const& clock);
OpResult capture_screen_using(ShellHandle& shell, SharedBridge& bridge, Args const& args,
    ScreenCapture& facility, CaptureClock const& clock);

} // namespace tolvek
