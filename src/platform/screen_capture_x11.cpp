// The X11 screen-capture facility. Its calls share one connection to the display server and take
// turns on it (see Connection). X protocol errors (a window that vanished between two requests,
// an image outside the screen) are caught by a trap on the calling thread and become the call's
// error text instead of the default handler's exit.

#include "platform/screen_capture.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>

#include "support/text.h"

namespace tolvek {

namespace {

// ---- Error trap -------------------------------------------------------------------------------

struct ErrorTrap {
    ::Display* display { nullptr };
    int error_code { 0 };
};

// Errors of a connection are delivered on the thread that reads its replies, which is the thread
// holding the connection (calls take turns on it and sync before letting go), so a thread-local
// trap sees exactly the errors of its own call.
thread_local ErrorTrap* t_trap = nullptr;
XErrorHandler g_previous_handler = nullptr;
std::once_flag g_handler_installed;

int trap_error(::Display* display, XErrorEvent* event)
{
    if (t_trap != nullptr && t_trap->display == display) {
        if (t_trap->error_code == 0)
            t_trap->error_code = event->error_code;
        return 0;
    }
    // Someone else's connection (the window toolkit's): its handler decides.
    if (g_previous_handler != nullptr)
        return g_previous_handler(display, event);
    return 0;
}

void install_error_handler()
{
    // Installed once and never removed: swapping a process-wide handler per call would race
    // between threads. Installed lazily, after the toolkit set up its own, which it then chains to.
    std::call_once(g_handler_installed, [] { g_previous_handler = XSetErrorHandler(trap_error); });
}

// The facility's one connection, opened on first use and kept for the life of the process. Not
// one connection per call: libXext keeps a process-wide list of displays and reads its cached
// entry without a lock, so closing a display on one thread while another thread (the toolkit's
// main loop included) uses an extension is a use-after-free. Calls take turns on it.
std::mutex g_connection_lock;
::Display* g_display = nullptr;

// Exclusive use of the shared connection with its error trap, for the length of one call.
class Connection {
public:
    Connection()
        : m_hold(g_connection_lock)
    {
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    ~Connection()
    {
        if (m_display != nullptr)
            XSync(m_display, False); // errors of this call stay with this call
        t_trap = m_outer_trap;
    }

    std::optional<std::string> open()
    {
        char const* wayland = std::getenv("WAYLAND_DISPLAY");
        char const* session = std::getenv("XDG_SESSION_TYPE");
        if ((wayland != nullptr && *wayland != '\0') || (session != nullptr && std::string_view(session) == "wayland"))
            return "screen capture needs an X11 session; this is a Wayland session";
        char const* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0')
            return "no X11 display (DISPLAY is not set)";
        install_error_handler();
        if (g_display == nullptr)
            g_display = XOpenDisplay(name);
        if (g_display == nullptr)
            return fmt::format("cannot open the X11 display \"{}\"", name);
        m_display = g_display;
        m_trap.display = m_display;
        m_outer_trap = t_trap;
        t_trap = &m_trap;
        return std::nullopt;
    }
    ::Display* get() const { return m_display; }
    ::Window root() const { return DefaultRootWindow(m_display); }

    // Waits for every request sent so far; the text of the first error among them, if any.
    std::optional<std::string> sync_error()
    {
        XSync(m_display, False);
        if (m_trap.error_code == 0)
            return std::nullopt;
        std::array<char, 256> text {};
        XGetErrorText(m_display, m_trap.error_code, text.data(), static_cast<int>(text.size()));
        m_trap.error_code = 0;
        return to_valid_utf8(text.data());
    }

    Atom atom(char const* name) { return XInternAtom(m_display, name, False); }

private:
    std::lock_guard<std::mutex> m_hold;
    ::Display* m_display { nullptr };
    ErrorTrap m_trap;
    ErrorTrap* m_outer_trap { nullptr };
};

template <class T, int (*Free)(void*) = XFree>
struct XPtr {
    T* ptr { nullptr };
    XPtr() = default;
    XPtr(XPtr const&) = delete;
    XPtr& operator=(XPtr const&) = delete;
    ~XPtr()
    {
        if (ptr != nullptr)
            Free(ptr);
    }
};

// ---- Properties -------------------------------------------------------------------------------

struct Property {
    Atom type { None };
    int format { 0 };
    std::vector<unsigned char> bytes;
    unsigned long items { 0 };
};

// The whole property (none when it is absent; an error text when the window is gone).
std::expected<std::optional<Property>, std::string> read_property(Connection& connection, ::Window window, Atom name)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(connection.get(), window, name, 0, 1L << 24, False, AnyPropertyType, &type,
        &format, &items, &after, &data);
    auto error = connection.sync_error();
    XPtr<unsigned char> owned;
    owned.ptr = data;
    if (error)
        return std::unexpected(*error);
    if (status != Success)
        return std::unexpected(std::string("the property could not be read"));
    if (type == None)
        return std::optional<Property> {};
    Property property { type, format, {}, items };
    // Xlib hands 32-bit items back as longs.
    std::size_t item_size = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    if (data != nullptr)
        property.bytes.assign(data, data + items * item_size);
    return std::optional<Property>(std::move(property));
}

std::vector<unsigned long> longs_of(Property const& property)
{
    std::vector<unsigned long> values;
    if (property.format != 32)
        return values;
    values.resize(property.items);
    std::memcpy(values.data(), property.bytes.data(), property.items * sizeof(long));
    return values;
}

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    for (unsigned char c : text)
        append_utf8(out, static_cast<char32_t>(c));
    return out;
}

// Text of a STRING (Latin-1), UTF8_STRING or COMPOUND_TEXT property.
std::string property_text(Connection& connection, Property const& property)
{
    std::string_view raw(reinterpret_cast<char const*>(property.bytes.data()), property.bytes.size());
    if (property.format != 8)
        return {};
    if (property.type == XA_STRING)
        return latin1_to_utf8(raw);
    if (property.type == connection.atom("UTF8_STRING"))
        return to_valid_utf8(raw);
    XTextProperty text_property {};
    text_property.value = const_cast<unsigned char*>(property.bytes.data());
    text_property.encoding = property.type;
    text_property.format = 8;
    text_property.nitems = property.items;
    char** list = nullptr;
    int count = 0;
    std::string out;
    if (Xutf8TextPropertyToTextList(connection.get(), &text_property, &list, &count) >= Success && list != nullptr) {
        if (count > 0 && list[0] != nullptr)
            out = to_valid_utf8(list[0]);
        XFreeStringList(list);
    }
    return out;
}

// ---- Pixels -----------------------------------------------------------------------------------

int mask_shift(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1UL) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask, int shift)
{
    unsigned long const max = mask >> shift;
    if (max == 0)
        return 0;
    unsigned long const value = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>(max == 255 ? value : (value * 255 + max / 2) / max);
}

// Copies an XImage into dest at (dx, dy), opaque.
void copy_image(XImage* image, RgbaImage& dest, std::uint32_t dx, std::uint32_t dy)
{
    // An image of a pixmap carries no visual, hence no masks; deep pixmaps are x8r8g8b8 / a8r8g8b8.
    if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 && image->depth >= 24) {
        image->red_mask = 0xff0000UL;
        image->green_mask = 0xff00UL;
        image->blue_mask = 0xffUL;
    }
    int const rs = mask_shift(image->red_mask);
    int const gs = mask_shift(image->green_mask);
    int const bs = mask_shift(image->blue_mask);
    bool const fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000UL && image->green_mask == 0xff00UL
        && image->blue_mask == 0xffUL && image->byte_order == LSBFirst;
    for (int y = 0; y < image->height; ++y) {
        std::uint8_t* out = dest.pixels.data() + ((std::size_t(dy) + std::size_t(y)) * dest.width + dx) * 4;
        if (fast) {
            auto const* in = reinterpret_cast<unsigned char const*>(image->data) + std::size_t(y) * image->bytes_per_line;
            for (int x = 0; x < image->width; ++x, in += 4, out += 4) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                out[3] = 255;
            }
            continue;
        }
        for (int x = 0; x < image->width; ++x, out += 4) {
            unsigned long const pixel = XGetPixel(image, x, y);
            out[0] = channel(pixel, image->red_mask, rs);
            out[1] = channel(pixel, image->green_mask, gs);
            out[2] = channel(pixel, image->blue_mask, bs);
            out[3] = 255;
        }
    }
}

struct Rect {
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
};

// The picture of `area` (in the coordinates of `drawable`, which spans `bounds`), full size;
// parts outside `bounds` stay transparent black.
std::expected<RgbaImage, std::string> grab(Connection& connection, Drawable drawable, Rect area, Rect bounds)
{
    if (area.width <= 0 || area.height <= 0)
        return std::unexpected(std::string("the area to capture is empty"));
    std::uint64_t const pixels = std::uint64_t(area.width) * std::uint64_t(area.height);
    if (pixels > MAX_PICTURE_PIXELS)
        return std::unexpected(std::string("the area to capture is too large"));
    RgbaImage picture { std::uint32_t(area.width), std::uint32_t(area.height), {} };
    picture.pixels.assign(pixels * 4, 0);
    int const x0 = std::max(area.x, bounds.x);
    int const y0 = std::max(area.y, bounds.y);
    int const x1 = std::min(area.x + area.width, bounds.x + bounds.width);
    int const y1 = std::min(area.y + area.height, bounds.y + bounds.height);
    if (x1 <= x0 || y1 <= y0)
        return std::unexpected(std::string("the area is outside the screen"));
    XImage* image = XGetImage(connection.get(), drawable, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes,
        ZPixmap);
    auto error = connection.sync_error();
    if (image == nullptr)
        return std::unexpected(error.value_or("the server sent no image"));
    copy_image(image, picture, std::uint32_t(x0 - area.x), std::uint32_t(y0 - area.y));
    XDestroyImage(image);
    return picture;
}

// ---- Monitors ---------------------------------------------------------------------------------

struct Monitor {
    CaptureDisplay display;
    Rect area;
};

std::uint32_t edid_model_number(Connection& connection, RROutput output)
{
    Atom const edid = XInternAtom(connection.get(), "EDID", True);
    if (edid == None)
        return 0;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = XRRGetOutputProperty(connection.get(), output, edid, 0, 64, False, False, AnyPropertyType, &type,
        &format, &items, &after, &data);
    bool const failed = connection.sync_error().has_value();
    XPtr<unsigned char> owned;
    owned.ptr = data;
    if (failed || status != Success || data == nullptr || format != 8 || items < 12)
        return 0;
    // Bytes 10 and 11 of the base block: the manufacturer's product code, little-endian.
    return std::uint32_t(data[10]) | (std::uint32_t(data[11]) << 8);
}

Rect screen_rect(Connection& connection)
{
    ::Display* d = connection.get();
    return { 0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)) };
}

std::expected<std::vector<Monitor>, std::string> monitors(Connection& connection)
{
    std::vector<Monitor> found;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(connection.get(), &event_base, &error_base)
        && XRRQueryVersion(connection.get(), &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(connection.get(), connection.root(), True, &count);
        if (auto error = connection.sync_error()) {
            if (infos != nullptr)
                XRRFreeMonitors(infos);
            return std::unexpected(*error);
        }
        for (int i = 0; infos != nullptr && i < count; ++i) {
            XRRMonitorInfo const& info = infos[i];
            Monitor monitor;
            monitor.display.id = info.noutput > 0 ? std::uint32_t(info.outputs[0]) : std::uint32_t(info.name);
            monitor.display.is_main = info.primary != 0;
            monitor.display.model_number = info.noutput > 0 ? edid_model_number(connection, info.outputs[0]) : 0;
            monitor.area = { info.x, info.y, info.width, info.height };
            found.push_back(monitor);
        }
        if (infos != nullptr)
            XRRFreeMonitors(infos);
    }
    if (found.empty()) {
        // No RandR monitors: the screen itself is the one display.
        Monitor whole;
        whole.display.id = std::uint32_t(connection.root());
        whole.display.is_main = true;
        whole.area = screen_rect(connection);
        found.push_back(whole);
    }
    return found;
}

// ---- Windows ----------------------------------------------------------------------------------

bool has_atom(std::optional<Property> const& property, Atom atom)
{
    if (!property)
        return false;
    auto values = longs_of(*property);
    return std::find(values.begin(), values.end(), atom) != values.end();
}

// An EWMH window manager is running when the root names a check window that names itself (the
// root's property outlives a window manager that exited).
bool window_manager_running(Connection& connection)
{
    Atom const check = connection.atom("_NET_SUPPORTING_WM_CHECK");
    auto on_root = read_property(connection, connection.root(), check);
    if (!on_root || !*on_root)
        return false;
    auto root_values = longs_of(**on_root);
    if (root_values.size() != 1)
        return false;
    auto on_child = read_property(connection, ::Window(root_values[0]), check);
    if (!on_child || !*on_child)
        return false;
    auto child_values = longs_of(**on_child);
    return child_values.size() == 1 && child_values[0] == root_values[0];
}

// The windows in stacking order, frontmost first, and whether a window manager listed them.
std::expected<std::pair<std::vector<::Window>, bool>, std::string> stacking_order(Connection& connection)
{
    std::vector<::Window> windows;
    if (window_manager_running(connection)) {
        auto stacking = read_property(connection, connection.root(), connection.atom("_NET_CLIENT_LIST_STACKING"));
        if (!stacking)
            return std::unexpected(stacking.error());
        if (*stacking && (*stacking)->format == 32) {
            for (unsigned long value : longs_of(**stacking))
                windows.push_back(::Window(value));
            std::reverse(windows.begin(), windows.end());
            return std::pair { std::move(windows), true };
        }
    }
    // No EWMH window manager (or one without a stacking list): the root's children, bottom to top.
    ::Window root_return = None;
    ::Window parent_return = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    Status status = XQueryTree(connection.get(), connection.root(), &root_return, &parent_return, &children, &count);
    auto error = connection.sync_error();
    XPtr<::Window> owned;
    owned.ptr = children;
    if (error)
        return std::unexpected(*error);
    if (status == 0)
        return std::unexpected(std::string("the window tree could not be read"));
    for (unsigned int i = count; i > 0; --i)
        windows.push_back(children[i - 1]);
    return std::pair { std::move(windows), false };
}

// Describes one window; none when it is not an on-screen application window.
std::optional<CaptureWindow> describe(Connection& connection, ::Window window, bool managed)
{
    XWindowAttributes attributes {};
    Status status = XGetWindowAttributes(connection.get(), window, &attributes);
    if (connection.sync_error() || status == 0)
        return std::nullopt; // gone since the list was read
    if (!managed && (attributes.override_redirect || attributes.map_state != IsViewable || attributes.c_class == InputOnly))
        return std::nullopt;

    auto type = read_property(connection, window, connection.atom("_NET_WM_WINDOW_TYPE"));
    if (type && (has_atom(*type, connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
            || has_atom(*type, connection.atom("_NET_WM_WINDOW_TYPE_DOCK"))))
        return std::nullopt;

    CaptureWindow info;
    info.id = std::uint32_t(window);
    info.width = std::uint32_t(std::max(attributes.width, 0));
    info.height = std::uint32_t(std::max(attributes.height, 0));

    auto state = read_property(connection, window, connection.atom("_NET_WM_STATE"));
    auto wm_state = read_property(connection, window, connection.atom("WM_STATE"));
    if (state && wm_state) {
        bool const hidden = has_atom(*state, connection.atom("_NET_WM_STATE_HIDDEN"));
        auto const wm_values = *wm_state ? longs_of(**wm_state) : std::vector<unsigned long> {};
        bool const iconic = !wm_values.empty() && wm_values[0] == IconicState;
        info.minimized = hidden || iconic;
    }
    // A managed window that is neither shown nor minimized is on another desktop: not on screen.
    if (info.minimized == false && attributes.map_state != IsViewable)
        return std::nullopt;

    auto net_name = read_property(connection, window, connection.atom("_NET_WM_NAME"));
    if (net_name && *net_name) {
        info.title = property_text(connection, **net_name);
    } else {
        auto wm_name = read_property(connection, window, XA_WM_NAME);
        if (wm_name)
            info.title = *wm_name ? property_text(connection, **wm_name) : std::string();
    }

    // WM_CLASS holds the instance and the class, NUL-separated, Latin-1; the class names the app.
    auto wm_class = read_property(connection, window, XA_WM_CLASS);
    if (wm_class) {
        std::string app;
        if (*wm_class && (*wm_class)->format == 8) {
            std::string_view raw(reinterpret_cast<char const*>((*wm_class)->bytes.data()), (*wm_class)->bytes.size());
            std::string_view instance = raw.substr(0, raw.find('\0'));
            std::string_view klass;
            if (instance.size() < raw.size()) {
                klass = raw.substr(instance.size() + 1);
                klass = klass.substr(0, klass.find('\0'));
            }
            app = latin1_to_utf8(klass.empty() ? instance : klass);
        }
        info.app_name = std::move(app);
    }
    return info;
}

// ---- The facility ---------------------------------------------------------------------------

class X11ScreenCapture final : public ScreenCapture {
public:
    std::expected<std::vector<CaptureDisplay>, std::string> list_displays() override
    {
        Connection connection;
        if (auto error = connection.open())
            return std::unexpected(*error);
        auto found = monitors(connection);
        if (!found)
            return std::unexpected(found.error());
        std::vector<CaptureDisplay> displays;
        for (auto const& monitor : *found)
            displays.push_back(monitor.display);
        return displays;
    }

    std::expected<std::vector<CaptureWindow>, std::string> list_windows() override
    {
        Connection connection;
        if (auto error = connection.open())
            return std::unexpected(*error);
        auto order = stacking_order(connection);
        if (!order)
            return std::unexpected(order.error());
        std::vector<CaptureWindow> windows;
        for (::Window window : order->first) {
            if (auto info = describe(connection, window, order->second))
                windows.push_back(std::move(*info));
        }
        return windows;
    }

    std::expected<RgbaImage, std::string> capture_display(std::uint32_t id) override
    {
        Connection connection;
        if (auto error = connection.open())
            return std::unexpected(*error);
        auto found = monitors(connection);
        if (!found)
            return std::unexpected(found.error());
        for (auto const& monitor : *found) {
            if (monitor.display.id == id)
                return grab(connection, connection.root(), monitor.area, screen_rect(connection));
        }
        return std::unexpected(std::string("that display is not connected"));
    }

    std::expected<RgbaImage, std::string> capture_window(std::uint32_t id) override
    {
        Connection connection;
        if (auto error = connection.open())
            return std::unexpected(*error);
        ::Window const window = id;
        XWindowAttributes attributes {};
        Status status = XGetWindowAttributes(connection.get(), window, &attributes);
        if (auto error = connection.sync_error())
            return std::unexpected(*error);
        if (status == 0)
            return std::unexpected(std::string("the window could not be examined"));
        if (attributes.map_state != IsViewable)
            return std::unexpected(std::string("the window is not on screen"));
        Rect const area { 0, 0, attributes.width, attributes.height };
        if (auto picture = from_composited_frame(connection, window, area))
            return std::move(*picture);
        // Where the window lies on the screen, so only its visible part is read.
        int root_x = 0;
        int root_y = 0;
        ::Window child = None;
        XTranslateCoordinates(connection.get(), window, connection.root(), 0, 0, &root_x, &root_y, &child);
        if (auto error = connection.sync_error())
            return std::unexpected(*error);
        Rect const screen = screen_rect(connection);
        Rect const bounds { screen.x - root_x, screen.y - root_y, screen.width, screen.height };
        return grab(connection, window, area, bounds);
    }

    bool preflight_access() override { return true; }
    void request_access() override { }

private:
    // Under a compositing manager the window's top-level frame has a full off-screen picture,
    // covered parts included; none when nothing redirected it.
    static std::optional<RgbaImage> from_composited_frame(Connection& connection, ::Window window, Rect area)
    {
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        if (!XCompositeQueryExtension(connection.get(), &event_base, &error_base)
            || !XCompositeQueryVersion(connection.get(), &major, &minor) || (major == 0 && minor < 2))
            return std::nullopt;
        // The top-level ancestor (a child of the root) and the window's offset inside it.
        ::Window top = window;
        for (;;) {
            ::Window root_return = None;
            ::Window parent = None;
            ::Window* children = nullptr;
            unsigned int count = 0;
            Status status = XQueryTree(connection.get(), top, &root_return, &parent, &children, &count);
            if (children != nullptr)
                XFree(children);
            if (connection.sync_error() || status == 0)
                return std::nullopt;
            if (parent == root_return || parent == None)
                break;
            top = parent;
        }
        int offset_x = 0;
        int offset_y = 0;
        ::Window child = None;
        XTranslateCoordinates(connection.get(), window, top, 0, 0, &offset_x, &offset_y, &child);
        XWindowAttributes top_attributes {};
        Status status = XGetWindowAttributes(connection.get(), top, &top_attributes);
        if (connection.sync_error() || status == 0)
            return std::nullopt;
        Pixmap pixmap = XCompositeNameWindowPixmap(connection.get(), top);
        if (connection.sync_error()) // BadMatch: the frame is not redirected
            return std::nullopt;
        // The pixmap includes the frame's border, while window coordinates start inside it.
        int const border = top_attributes.border_width;
        Rect const shifted { area.x + offset_x + border, area.y + offset_y + border, area.width, area.height };
        Rect const bounds { 0, 0, top_attributes.width + 2 * top_attributes.border_width,
            top_attributes.height + 2 * top_attributes.border_width };
        auto picture = grab(connection, pixmap, shifted, bounds);
        XFreePixmap(connection.get(), pixmap);
        connection.sync_error();
        if (!picture)
            return std::nullopt;
        return std::move(*picture);
    }
};

} // namespace

std::shared_ptr<ScreenCapture> make_x11_screen_capture()
{
    return std::make_shared<X11ScreenCapture>();
}

ScreenCapture& default_screen_capture()
{
    static std::shared_ptr<ScreenCapture> const facility = make_x11_screen_capture();
    return *facility;
}

} // namespace tolvek
