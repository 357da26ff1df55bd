// The capture facility in a process that runs GTK: GDK swaps Xlib's process-wide error handler
// around its error traps on the main thread while captures run on other threads, and windows close
// while they are captured. No error of the capture connection may end the process.

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "gtk_test_support.h"
#include "platform/screen_capture.h"

namespace tolvek {
namespace {

// GDK's error trap on its own display, pushed and popped from the main thread.
class GdkTrap {
public:
    explicit GdkTrap(GdkDisplay* display)
        : m_display(display)
    {
    }
    ~GdkTrap() { set(false); }
    GdkTrap(GdkTrap const&) = delete;
    GdkTrap& operator=(GdkTrap const&) = delete;

    void set(bool pushed)
    {
        if (pushed && !m_pushed)
            gdk_x11_display_error_trap_push(m_display);
        else if (!pushed && m_pushed)
            gdk_x11_display_error_trap_pop_ignored(m_display);
        m_pushed = pushed;
    }

private:
    GdkDisplay* m_display;
    bool m_pushed = false;
};

// Runs the main loop, toggling GDK's trap, until the job on another thread has finished.
template <class Job>
void run_beside_gdk_traps(GdkTrap& trap, Job job)
{
    auto result = std::async(std::launch::async, std::move(job));
    bool pushed = false;
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        pushed = !pushed;
        trap.set(pushed);
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(pushed ? 900 : 100));
    }
    trap.set(false);
    result.get();
}

TEST(ScreenCaptureBesideGtk, WindowsThatCloseWhileTheyAreCapturedNeverEndTheProcess)
{
    if (std::getenv("DISPLAY") == nullptr || !testing::ensure_gtk())
        GTEST_SKIP() << "no X11 display";
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(gdk_display))
        GTEST_SKIP() << "GDK does not run on X11";
    auto facility = make_x11_screen_capture();
    GdkTrap trap(gdk_display);

    // The facility's first call runs while GDK holds a trap, and the trap is lifted after it.
    trap.set(true);
    std::async(std::launch::async, [&] { (void)facility->list_windows(); }).get();
    trap.set(false);

    ::Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    int answered = 0;
    int refused_after_close = 0;
    run_beside_gdk_traps(trap, [&] {
        for (int round = 0; round < 200; ++round) {
            XSetWindowAttributes attributes {};
            attributes.override_redirect = True;
            attributes.background_pixel = BlackPixel(probe, DefaultScreen(probe));
            ::Window window = XCreateWindow(probe, DefaultRootWindow(probe), 20 + round % 50, 20, 120, 90, 0,
                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
            XMapWindow(probe, window);
            XSync(probe, False);
            auto capture = std::async(std::launch::async, [&] { return facility->capture_window(std::uint32_t(window)); });
            auto listing = std::async(std::launch::async, [&] { return facility->list_windows(); });
            if (round % 2 == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
            XDestroyWindow(probe, window);
            XSync(probe, False);
            auto picture = capture.get();
            answered += picture || !picture.error().empty() ? 1 : 0;
            (void)listing.get();
            auto gone = facility->capture_window(std::uint32_t(window));
            refused_after_close += !gone && gone.error().find("BadWindow") != std::string::npos ? 1 : 0;
        }
    });
    XCloseDisplay(probe);
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(refused_after_close, 200);
}

} // namespace
} // namespace tolvek
