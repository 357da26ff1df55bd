// The X11 capture facility against the real display server, with windows made by plain Xlib. Other
// display tests may run beside these on the same server, so every check looks for its own windows.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "local_bridge/capture_ops.h"
#include "bridge_core/bridge_state.h"
#include "platform/screen_capture.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvek {
namespace {

using testing::wait_until;

struct Colour {
    std::uint8_t r, g, b;
};

// A connection of the test's own and the windows it made.
class ProbeDisplay {
public:
    ProbeDisplay()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~ProbeDisplay()
    {
        if (m_display == nullptr)
            return;
        for (::Window w : m_windows)
            XDestroyWindow(m_display, w);
        XSync(m_display, False);
        // The server hands the ids of a closed connection to the next one, so the next test's
        // windows get these ids again; a window manager that still managed one of them would take
        // the new window for the old (its place and size). Wait until it has let go of all.
        wait_until([&] { return !window_manager_lists_any(m_made); });
        XCloseDisplay(m_display);
    }
    ProbeDisplay(ProbeDisplay const&) = delete;
    ProbeDisplay& operator=(ProbeDisplay const&) = delete;

    bool ok() const { return m_display != nullptr; }
    int screen_width() const { return DisplayWidth(m_display, DefaultScreen(m_display)); }
    int screen_height() const { return DisplayHeight(m_display, DefaultScreen(m_display)); }

    // A mapped top-level window filled with the colour, titled (UTF-8) and classed.
    ::Window make_window(int x, int y, unsigned width, unsigned height, Colour colour, std::string const& title,
        char const* app, unsigned border = 0, Colour border_colour = {})
    {
        int const screen = DefaultScreen(m_display);
        Visual* visual = DefaultVisual(m_display, screen);
        XSetWindowAttributes attributes {};
        attributes.background_pixel = pixel(visual, colour);
        attributes.border_pixel = pixel(visual, border_colour);
        attributes.override_redirect = False;
        ::Window w = XCreateWindow(m_display, RootWindow(m_display, screen), x, y, width, height, border,
            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWBorderPixel, &attributes);
        Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        XChangeProperty(m_display, w, XInternAtom(m_display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(title.data()), int(title.size()));
        std::string klass = std::string("probe") + '\0' + app + '\0';
        XChangeProperty(m_display, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(klass.data()), int(klass.size()));
        // A position of the user's own, which a window manager keeps.
        XSizeHints hints {};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = int(width);
        hints.height = int(height);
        XSetWMNormalHints(m_display, w, &hints);
        // Above the windows of other display tests that may run beside these (under a window manager).
        Atom above = XInternAtom(m_display, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(m_display, w, XInternAtom(m_display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
            reinterpret_cast<unsigned char const*>(&above), 1);
        XMapRaised(m_display, w);
        m_windows.push_back(w);
        m_made.push_back(w);
        m_backgrounds[w] = attributes.background_pixel;
        // A window manager maps the window when it gets to it.
        bool const viewable = wait_until([&] {
            XWindowAttributes now {};
            return XGetWindowAttributes(m_display, w, &now) != 0 && now.map_state == IsViewable;
        });
        EXPECT_TRUE(viewable) << "the window \"" << title << "\" was not mapped in time";
        return w;
    }

    // Waits until the server has painted the window: the part of it on the screen shows only its
    // background. Mapping alone does not mean the pixels are there yet.
    bool wait_painted(::Window w)
    {
        return wait_until([&] { return is_painted(w, m_backgrounds.at(w)); });
    }

    // Where the window's left edge lies on the screen.
    int root_x(::Window w)
    {
        int x = 0;
        int y = 0;
        ::Window child = None;
        XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        return x;
    }

    bool window_manager_running()
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, DefaultRootWindow(m_display),
            XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False, XA_WINDOW, &type, &format, &items,
            &after, &data);
        if (data != nullptr)
            XFree(data);
        return items == 1;
    }

    // Asks the window manager to minimize the window and waits until it has.
    bool iconify(::Window w)
    {
        XIconifyWindow(m_display, w, DefaultScreen(m_display));
        return wait_until([&] {
            XWindowAttributes now {};
            XGetWindowAttributes(m_display, w, &now);
            return now.map_state != IsViewable;
        });
    }

    // Redirects the window off screen the way a compositing manager does; false without Composite.
    bool redirect(::Window w)
    {
        int event_base = 0;
        int error_base = 0;
        if (!XCompositeQueryExtension(m_display, &event_base, &error_base))
            return false;
        XCompositeRedirectWindow(m_display, w, CompositeRedirectAutomatic);
        XSync(m_display, False);
        return true;
    }

    void destroy(::Window w)
    {
        XDestroyWindow(m_display, w);
        XSync(m_display, False);
        m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), w), m_windows.end());
    }

private:
    // Whether the window manager's list of the windows it manages holds one of these.
    bool window_manager_lists_any(std::vector<::Window> const& windows)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, DefaultRootWindow(m_display), XInternAtom(m_display, "_NET_CLIENT_LIST", False), 0,
            1L << 16, False, XA_WINDOW, &type, &format, &items, &after, &data);
        bool listed = false;
        if (data != nullptr && format == 32) {
            auto const* managed = reinterpret_cast<unsigned long const*>(data); // Xlib hands 32-bit items as longs
            for (unsigned long i = 0; i < items && !listed; ++i)
                listed = std::find(windows.begin(), windows.end(), ::Window(managed[i])) != windows.end();
        }
        if (data != nullptr)
            XFree(data);
        return listed;
    }

    // Whether the window is viewable and the part of it on the screen shows only its background.
    bool is_painted(::Window w, unsigned long background)
    {
        XWindowAttributes now {};
        if (XGetWindowAttributes(m_display, w, &now) == 0 || now.map_state != IsViewable)
            return false;
        int x = 0;
        int y = 0;
        ::Window child = None;
        XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        // Only the part on the screen can be read without backing store.
        int const left = std::max(0, -x);
        int const top = std::max(0, -y);
        int const right = std::min(now.width, screen_width() - x);
        int const bottom = std::min(now.height, screen_height() - y);
        if (right <= left || bottom <= top)
            return true;
        XImage* image = XGetImage(m_display, w, left, top, unsigned(right - left), unsigned(bottom - top), AllPlanes,
            ZPixmap);
        if (image == nullptr)
            return false;
        bool painted = true;
        for (int row = 0; row < image->height && painted; ++row) {
            for (int column = 0; column < image->width && painted; ++column)
                painted = XGetPixel(image, column, row) == background;
        }
        XDestroyImage(image);
        return painted;
    }

    static unsigned long pixel(Visual* visual, Colour c)
    {
        auto place = [](unsigned long mask, std::uint8_t value) {
            int shift = 0;
            while (mask != 0 && (mask & 1UL) == 0) {
                mask >>= 1;
                ++shift;
            }
            return (static_cast<unsigned long>(value) * mask / 255) << shift;
        };
        return place(visual->red_mask, c.r) | place(visual->green_mask, c.g) | place(visual->blue_mask, c.b);
    }

    ::Display* m_display;
    std::vector<::Window> m_windows;
    std::vector<::Window> m_made; // every window made, destroyed ones too
    std::map<::Window, unsigned long> m_backgrounds;
};

std::array<std::uint8_t, 4> pixel_at(RgbaImage const& picture, std::uint32_t x, std::uint32_t y)
{
    auto const* p = picture.pixels.data() + (std::size_t(y) * picture.width + x) * 4;
    return { p[0], p[1], p[2], p[3] };
}

CaptureWindow const* find(std::vector<CaptureWindow> const& windows, ::Window id)
{
    for (auto const& w : windows)
        if (w.id == id)
            return &w;
    return nullptr;
}

// The tests run as processes of their own, several at once on one display. A test that reads pixels
// places its window where no other test's window goes: right of the listing windows near the top
// left corner and of where a toolkit window without a window manager appears, and apart from the
// window partly off the right edge (x beyond 1820, y 10 to 210, on the 1920 x 1080 screen).
constexpr int COLOUR_AREA_X = 1440;
constexpr int COLOUR_AREA_Y = 300;
constexpr int BORDER_AREA_X = 1440;
constexpr int BORDER_AREA_Y = 700;

class ScreenCaptureX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr || !probe.ok())
            GTEST_SKIP() << "no X11 display";
    }
    ProbeDisplay probe;
    std::shared_ptr<ScreenCapture> facility = make_x11_screen_capture();
};

TEST_F(ScreenCaptureX11, ListsTheDisplaysAndCapturesEachAtItsSize)
{
    auto displays = facility->list_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_FALSE(displays->empty());
    EXPECT_TRUE(facility->preflight_access());
    facility->request_access();

    auto picture = facility->capture_display(displays->front().id);
    ASSERT_TRUE(picture) << picture.error();
    // Xvfb has one screen, seen as one monitor covering it.
    EXPECT_EQ(picture->width, std::uint32_t(probe.screen_width()));
    EXPECT_EQ(picture->height, std::uint32_t(probe.screen_height()));
    EXPECT_EQ(picture->pixels.size(), std::size_t(picture->width) * picture->height * 4);
    EXPECT_EQ(pixel_at(*picture, 0, 0)[3], 255);

    auto unknown = facility->capture_display(0xFFFFFFFEu);
    EXPECT_FALSE(unknown);
}

TEST_F(ScreenCaptureX11, ListsAWindowWithItsTitleAppAndSizeFrontmostFirst)
{
    ::Window back = probe.make_window(20, 20, 320, 240, { 10, 200, 30 }, "Back probe", "ProbeApp");
    ::Window front = probe.make_window(40, 40, 400, 300, { 0x20, 0x80, 0xC0 }, "Capture probe \xE2\x9C\x93",
        "TolvekProbe");

    auto windows = facility->list_windows();
    ASSERT_TRUE(windows) << windows.error();
    auto const* listed = find(*windows, front);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->title, std::optional<std::string>("Capture probe \xE2\x9C\x93"));
    EXPECT_EQ(listed->app_name, std::optional<std::string>("TolvekProbe"));
    EXPECT_EQ(listed->width, std::optional<std::uint32_t>(400));
    EXPECT_EQ(listed->height, std::optional<std::uint32_t>(300));
    EXPECT_EQ(listed->minimized, std::optional<bool>(false));
    auto const* behind = find(*windows, back);
    ASSERT_NE(behind, nullptr);
    EXPECT_LT(listed, behind) << "the window raised last comes first";
}

// Only a window manager minimizes.
TEST_F(ScreenCaptureX11, AMinimizedWindowIsListedAsMinimized)
{
    // The display stage of scripts/test.sh runs a window manager; there this test must not skip.
    if (!probe.window_manager_running()) {
        if (std::getenv("TOLVEK_TEST_WINDOW_MANAGER") != nullptr)
            FAIL() << "TOLVEK_TEST_WINDOW_MANAGER is set, yet no window manager runs";
        GTEST_SKIP() << "no window manager";
    }
    ::Window w = probe.make_window(20, 20, 320, 240, { 9, 9, 9 }, "Minimized probe", "TolvekProbe");
    ASSERT_TRUE(probe.iconify(w));
    auto windows = facility->list_windows();
    ASSERT_TRUE(windows) << windows.error();
    auto const* listed = find(*windows, w);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->minimized, std::optional<bool>(true));
}

TEST_F(ScreenCaptureX11, CapturesAWindowWithItsColourAndSize)
{
    ::Window w = probe.make_window(COLOUR_AREA_X, COLOUR_AREA_Y, 400, 300, { 0x20, 0x80, 0xC0 }, "Colour probe",
        "TolvekProbe");
    ASSERT_TRUE(probe.wait_painted(w));
    auto picture = facility->capture_window(std::uint32_t(w));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 400u);
    EXPECT_EQ(picture->height, 300u);
    using Px = std::array<std::uint8_t, 4>;
    EXPECT_EQ(pixel_at(*picture, 200, 150), (Px { 0x20, 0x80, 0xC0, 255 }));
    EXPECT_EQ(pixel_at(*picture, 0, 0), (Px { 0x20, 0x80, 0xC0, 255 }));
    EXPECT_EQ(pixel_at(*picture, 399, 299), (Px { 0x20, 0x80, 0xC0, 255 }));
}

TEST_F(ScreenCaptureX11, ARedirectedWindowIsTakenFromItsPixmapWithoutItsBorder)
{
    // The window's own picture starts inside its border; the pixmap of a redirected window holds the
    // border too.
    ::Window w = probe.make_window(BORDER_AREA_X, BORDER_AREA_Y, 200, 100, { 0x20, 0x80, 0xC0 }, "Border probe",
        "TolvekProbe", 7,
        { 0xFF, 0x00, 0x00 });
    if (!probe.redirect(w))
        GTEST_SKIP() << "no Composite extension";
    ASSERT_TRUE(probe.wait_painted(w));
    auto picture = facility->capture_window(std::uint32_t(w));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 200u);
    EXPECT_EQ(picture->height, 100u);
    using Px = std::array<std::uint8_t, 4>;
    for (auto [x, y] : { std::pair { 0u, 0u }, { 199u, 0u }, { 0u, 99u }, { 199u, 99u }, { 100u, 50u } })
        EXPECT_EQ(pixel_at(*picture, x, y), (Px { 0x20, 0x80, 0xC0, 255 })) << x << "," << y;
}

TEST_F(ScreenCaptureX11, AWindowPartlyOffScreenKeepsItsSizeWithTheHiddenPartTransparent)
{
    int const x = probe.screen_width() - 100;
    ::Window w = probe.make_window(x, 10, 300, 200, { 0xF0, 0x10, 0x10 }, "Edge probe", "TolvekProbe");
    if (probe.root_x(w) + 300 <= probe.screen_width())
        GTEST_SKIP() << "the window manager moved the window onto the screen: x " << probe.root_x(w);
    ASSERT_TRUE(probe.wait_painted(w));
    auto picture = facility->capture_window(std::uint32_t(w));
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 300u);
    EXPECT_EQ(picture->height, 200u);
    using Px = std::array<std::uint8_t, 4>;
    EXPECT_EQ(pixel_at(*picture, 50, 100), (Px { 0xF0, 0x10, 0x10, 255 }));
    EXPECT_EQ(pixel_at(*picture, 250, 100)[3], 0);
}

TEST_F(ScreenCaptureX11, AWindowThatIsGoneIsAnErrorNotAnExit)
{
    ::Window w = probe.make_window(10, 10, 300, 200, { 1, 2, 3 }, "Short-lived", "TolvekProbe");
    probe.destroy(w);
    auto picture = facility->capture_window(std::uint32_t(w));
    ASSERT_FALSE(picture);
    EXPECT_NE(picture.error().find("BadWindow"), std::string::npos) << picture.error();
    auto windows = facility->list_windows();
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(find(*windows, w), nullptr);
}

TEST_F(ScreenCaptureX11, CallsFromManyThreadsAtOnce)
{
    ::Window w = probe.make_window(30, 30, 300, 200, { 0x40, 0x40, 0x40 }, "Thread probe", "TolvekProbe");
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [this, w, i] {
            if (i % 2 == 0) {
                auto windows = facility->list_windows();
                auto gone = facility->capture_window(0x7FFFFFF0u); // an error on this thread's connection
                return windows && find(*windows, w) != nullptr && !gone;
            }
            auto picture = facility->capture_window(std::uint32_t(w));
            return picture && picture->width == 300u;
        }));
    }
    for (auto& call : calls)
        EXPECT_TRUE(call.get());
}

// The listing and capture operations on the real facility, with the window shell faked.
TEST_F(ScreenCaptureX11, TheOperationsListAndCaptureARealWindow)
{
    ::Window w = probe.make_window(100, 100, 480, 320, { 0x11, 0x99, 0x55 }, "Inbox", "TolvekProbe");
    testing::TempDir dir;
    auto shell = std::make_shared<testing::FakeShell>();
    shell->set_app_data_dir(dir.path());
    shell->set_default_dialog_answer(true);
    auto bridge = load_bridge_state(*shell);
    CaptureClock clock = [] { return std::chrono::steady_clock::now(); };

    auto listing = list_capture_targets_using(*shell, *bridge, nlohmann::json(), *facility, clock);
    ASSERT_TRUE(listing) << listing.error();
    auto const& targets = (*listing)["targets"];
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0]["kind"], "display");
    EXPECT_TRUE(targets[0]["preview"].is_string());
    bool found = false;
    for (auto const& t : targets) {
        if (t["kind"] == "window" && t["id"] == std::uint32_t(w)) {
            found = true;
            EXPECT_EQ(t["name"], "TolvekProbe \xE2\x80\x94 Inbox");
        }
    }
    EXPECT_TRUE(found) << targets.dump().substr(0, 2000);

    auto picture = capture_target_using(*shell, *bridge, { { "kind", "window" }, { "id", std::uint32_t(w) } },
        *facility, clock);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ((*picture)["width"], 480);
    EXPECT_EQ((*picture)["height"], 320);
    EXPECT_EQ(shell->dialogs().size(), 1u) << "the Share of the listing is reused";

    auto screen = capture_screen_using(*shell, *bridge, nlohmann::json(), *facility, clock);
    ASSERT_TRUE(screen) << screen.error();
    EXPECT_EQ((*screen)["width"], probe.screen_width());
}

} // namespace
} // namespace tolvek
