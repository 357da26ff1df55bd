#pragma once

// The main window "main": its settings, and its creation through the window shell's builder.

#include "shell/shell_handle.h"
#include "support/url.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tolvek {

inline constexpr std::string_view MAIN_WINDOW_TITLE = "Tolvek";
inline constexpr int MAIN_WINDOW_WIDTH = 1280;
inline constexpr int MAIN_WINDOW_HEIGHT = 840;
inline constexpr int MAIN_WINDOW_MIN_WIDTH = 960;
inline constexpr int MAIN_WINDOW_MIN_HEIGHT = 640;

// What the window shell needs to build one window with its web view (both carry `label`).
struct WindowSpec {
    std::string label;
    std::string url; // the external start address, in its parsed form
    std::string title;
    int width = 0; // inner size in logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // Injected at document start into the top frame of every page; empty for none.
    std::string init_script;
    // Decides each top-level navigation (true: navigate). May have side effects (the opener).
    // Called on the main thread.
    std::function<bool(Url const&)> allow_navigation;
    // The same decision without side effects, for a shell that must first learn whether a
    // navigation is top-level. Called on the main thread.
    std::function<bool(Url const&)> stays_in_window;
};

// Builds the window on the main thread; the error text when it cannot be built.
using WindowBuilder = std::function<std::expected<std::shared_ptr<Window>, std::string>(WindowSpec const&)>;

// The main window's settings. The guard holds the shell weakly, so the window does not keep the
// shell alive. An unparsable START_URL is a broken build (throws std::logic_error).
WindowSpec main_window_spec(ShellRef const& shell);

// Creates the main window with the builder.
std::expected<std::shared_ptr<Window>, std::string> create_main_window(ShellRef const& shell,
    WindowBuilder const& build);

} // namespace tolvek
