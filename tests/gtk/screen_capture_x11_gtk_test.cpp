// The capture facility in a process that runs GTK: the main thread changes Xlib's process-wide error
// handler (GDK around its error traps, among others) while captures run on other threads, and
// windows close while they are captured. Every error of the capture connection comes back to its
// call, whatever handler is in place, and none ends the process.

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

// Xlib's process-wide error handler as the main thread changes it: GDK's handler, GDK's handler
// inside one of its error traps, or Xlib's default, which ends the process (what a process has
// before GDK is set up, and what some libraries restore).
class MainThreadHandlers {
public:
    enum State { Gdk, GdkTrap, XlibDefault };

    explicit MainThreadHandlers(GdkDisplay* display)
        : m_display(display)
    {
    }
    ~MainThreadHandlers() { set(Gdk); }
    MainThreadHandlers(MainThreadHandlers const&) = delete;
    MainThreadHandlers& operator=(MainThreadHandlers const&) = delete;

    void set(State state)
    {
        if (m_state == GdkTrap)
            gdk_x11_display_error_trap_pop_ignored(m_display);
        else if (m_state == XlibDefault)
            XSetErrorHandler(m_gdk_handler);
        m_state = state;
        if (state == GdkTrap)
            gdk_x11_display_error_trap_push(m_display);
        else if (state == XlibDefault)
            m_gdk_handler = XSetErrorHandler(nullptr);
    }

private:
    GdkDisplay* m_display;
    State m_state = Gdk;
    XErrorHandler m_gdk_handler = nullptr;
};

// Runs the main loop, cycling through the handlers, until the job on another thread has finished.
template <class Job>
void run_beside_changing_handlers(MainThreadHandlers& handlers, Job job)
{
    auto result = std::async(std::launch::async, std::move(job));
    int turn = 0;
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        handlers.set(MainThreadHandlers::State(turn++ % 3));
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    handlers.set(MainThreadHandlers::Gdk);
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
    MainThreadHandlers handlers(gdk_display);

    // The facility's first call runs while GDK holds a trap, and the trap is lifted after it.
    handlers.set(MainThreadHandlers::GdkTrap);
    std::async(std::launch::async, [&] { (void)facility->list_windows(); }).get();
    handlers.set(MainThreadHandlers::Gdk);

    ::Display* probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    int answered = 0;
    int refused_after_close = 0;
    run_beside_changing_handlers(handlers, [&] {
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
