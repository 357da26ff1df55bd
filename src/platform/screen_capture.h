#pragma once
// The screen-capture facility: the displays and on-screen windows of the desktop session, their
// pictures, and the system's screen-recording permission.
//
// Threads: every member may be called from any thread, concurrently (the X11 facility serialises
// its calls on one shared connection). Calls block while the display server answers.
//
// Failures are values: each call that can fail returns the facility's error text (never an
// exception for an ordinary failure such as a window that vanished between listing and capture).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/image.h"

namespace tolvek {

// The error texts shared by the capture operations and the app window picture.
inline constexpr std::string_view SCREEN_RECORDING_REFUSED_ERROR =
    "screen capture refused \xE2\x80\x94 allow Screen Recording for Tolvek in System Settings "
    "\xE2\x80\xBA Privacy & Security, then quit and reopen Tolvek";
// fmt pattern: the facility's error text goes in the braces.
inline constexpr std::string_view CAPTURE_FAILED_PATTERN =
    "screen capture refused \xE2\x80\x94 on a Mac, allow Screen Recording for Tolvek in System "
    "Settings ({})";
inline constexpr std::string_view LIST_DISPLAYS_FAILED_PATTERN = "could not list displays: {}";
inline constexpr std::string_view LIST_WINDOWS_FAILED_PATTERN = "could not list windows: {}";
inline constexpr std::string_view ENCODE_FAILED_PATTERN = "could not encode the screenshot: {}";

struct CaptureDisplay {
    // Stable while the monitor stays connected; the id capture_display takes.
    std::uint32_t id {};
    // The main display (the primary monitor).
    bool is_main { false };
    // The monitor's model number (the EDID product code on X11); 0 when unknown.
    std::uint32_t model_number {};
};

// One on-screen window. Each attribute the system could not tell is empty.
struct CaptureWindow {
    std::uint32_t id {};
    // Size in points of the screen coordinate space (pixels on X11).
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<bool> minimized;
    // The owning app's name and the window's title, valid UTF-8.
    std::optional<std::string> app_name;
    std::optional<std::string> title;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // The active displays, in the system's order.
    virtual std::expected<std::vector<CaptureDisplay>, std::string> list_displays() = 0;
    // The on-screen application windows, frontmost first (desktop elements and docks left out).
    virtual std::expected<std::vector<CaptureWindow>, std::string> list_windows() = 0;
    // A picture of the display's whole area, 8-bit RGBA.
    virtual std::expected<RgbaImage, std::string> capture_display(std::uint32_t id) = 0;
    // A picture of the window's own area, 8-bit RGBA.
    virtual std::expected<RgbaImage, std::string> capture_window(std::uint32_t id) = 0;
    // Whether the screen-recording permission is granted, without asking.
    virtual bool preflight_access() = 0;
    // Asks the system to request the permission from the user; the outcome is not reported.
    virtual void request_access() = 0;
};

// The X11 facility of the session named by $DISPLAY. Construction never fails: a missing or
// unreachable display shows up as an error of each call. The permission does not exist on X11:
// preflight_access answers true and request_access does nothing.
std::shared_ptr<ScreenCapture> make_x11_screen_capture();

// The process-wide facility the bridge operations use (the X11 one, made on first use).
ScreenCapture& default_screen_capture();

} // namespace tolvek
