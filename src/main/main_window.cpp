/*
 * Fills the main window's settings from the start address and fixed constants, and hands them to
 * the shell's builder. The navigation decision goes through the shell while it exists and falls
 * back to the side-effect-free classification once it is gone.
 */
#include "main/main_window.h"

#include "main/navigation_guard.h"
#include "main/page_script.h"
#include "main/start_url.h"

#include <stdexcept>

namespace tolvek {

WindowSpec main_window_spec(ShellRef const& shell)
{
    auto start = parse_url(start_url());
    if (!start)
        throw std::logic_error("START_URL is a valid literal");

    WindowSpec spec;
    spec.label = std::string(MAIN_WINDOW_LABEL);
    spec.url = start->href();
    spec.title = std::string(MAIN_WINDOW_TITLE);
    spec.width = MAIN_WINDOW_WIDTH;
    spec.height = MAIN_WINDOW_HEIGHT;
    spec.min_width = MAIN_WINDOW_MIN_WIDTH;
    spec.min_height = MAIN_WINDOW_MIN_HEIGHT;
    spec.init_script = std::string(page_script());
    std::weak_ptr<ShellHandle> weak = shell;
    spec.allow_navigation = [weak](Url const& target) {
        if (auto strong = weak.lock())
            return allow_navigation(*strong, target);
        // Without the shell, only addresses classified Stay may load.
        return classify_navigation(target) == NavigationVerdict::Stay;
    };
    spec.stays_in_window = [](Url const& target) { return classify_navigation(target) == NavigationVerdict::Stay; };
    return spec;
}

std::expected<std::shared_ptr<Window>, std::string> create_main_window(ShellRef const& shell,
    WindowBuilder const& build)
{
    auto window = build(main_window_spec(shell));
    // A builder that reports success with a null window is turned into an error; a builder error
    // passes through unchanged.
    if (window && !*window)
        return std::unexpected(std::string("the window shell made no window"));
    return window;
}

} // namespace tolvek
