// The X11 screen-capture facility. Its calls share one connection to the display server and take
// turns on it (see Connection). Every request goes through XCB and is either checked or has its
// reply read, so an X protocol error (a window that vanished between two requests, an image outside
// the screen) comes back as a value of that request and becomes the call's error text. Errors of
// this connection never reach Xlib's process-wide error handler, which the window toolkit swaps
// around its own error traps and whose default ends the process.

#include "platform/screen_capture.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "support/text.h"

namespace tolvek {

namespace {

// ---- Connection -------------------------------------------------------------------------------

// The facility's one connection, opened on first use and kept for the life of the process. Xlib
// opens it (its text conversions need a Display) but sends none of the requests that can fail:
// those go through the connection's XCB side. Calls take turns on it.
std::mutex g_connection_lock;
::Display* g_display = nullptr;
std::map<std::string, xcb_atom_t, std::less<>> g_atoms;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// Exclusive use of the shared connection for the length of one call.
class Connection {
public:
    Connection()
        : m_hold(g_connection_lock)
    {
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    std::optional<std::string> open()
    {
        char const* wayland = std::getenv("WAYLAND_DISPLAY");
        char const* session = std::getenv("XDG_SESSION_TYPE");
        if ((wayland != nullptr && *wayland != '\0') || (session != nullptr && std::string_view(session) == "wayland"))
            return "screen capture needs an X11 session; this is a Wayland session";
        char const* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0')
            return "no X11 display (DISPLAY is not set)";
        if (g_display == nullptr)
            g_display = XOpenDisplay(name);
        if (g_display == nullptr)
            return fmt::format("cannot open the X11 display \"{}\"", name);
        m_xcb = XGetXCBConnection(g_display);
        // Xlib would end the process on a broken connection; XCB only reports it.
        if (xcb_connection_has_error(m_xcb) != 0)
            return std::string("the connection to the X11 display is broken");
        m_display = g_display;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(m_xcb));
        for (int i = DefaultScreen(m_display); i > 0 && screens.rem > 0; --i)
            xcb_screen_next(&screens);
        m_screen = screens.data;
        return std::nullopt;
    }
    ::Display* get() const { return m_display; }
    xcb_connection_t* xcb() const { return m_xcb; }
    xcb_screen_t const* screen() const { return m_screen; }
    xcb_window_t root() const { return m_screen->root; }

    // The text of an error the server answered with; frees it.
    std::string error_text(xcb_generic_error_t* error)
    {
        std::array<char, 256> text {};
        XGetErrorText(m_display, error->error_code, text.data(), static_cast<int>(text.size()));
        std::free(error);
        return to_valid_utf8(text.data());
    }

    // The reply to a request, or the text of its error.
    template <class Reply, class Cookie>
    std::expected<ReplyPtr<Reply>, std::string> reply(
        Reply* (*fetch)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie)
    {
        xcb_generic_error_t* error = nullptr;
        ReplyPtr<Reply> answer(fetch(m_xcb, cookie, &error));
        if (error != nullptr)
            return std::unexpected(error_text(error));
        if (!answer)
            return std::unexpected(std::string("the connection to the X11 display is broken"));
        return answer;
    }

    // Waits for a request without a reply; the text of its error, if any.
    std::optional<std::string> check(xcb_void_cookie_t cookie)
    {
        if (xcb_generic_error_t* error = xcb_request_check(m_xcb, cookie))
            return error_text(error);
        return std::nullopt;
    }

    // The atom of a name (XCB_ATOM_NONE when the server cannot make it).
    xcb_atom_t atom(std::string_view name)
    {
        if (auto known = g_atoms.find(name); known != g_atoms.end())
            return known->second;
        auto answer = reply(xcb_intern_atom_reply,
            xcb_intern_atom(m_xcb, 0, static_cast<std::uint16_t>(name.size()), name.data()));
        if (!answer)
            return XCB_ATOM_NONE;
        g_atoms.emplace(std::string(name), (*answer)->atom);
        return (*answer)->atom;
    }

    // The atom of a name the server already knows, else XCB_ATOM_NONE.
    xcb_atom_t existing_atom(std::string_view name)
    {
        if (auto known = g_atoms.find(name); known != g_atoms.end())
            return known->second;
        auto answer = reply(xcb_intern_atom_reply,
            xcb_intern_atom(m_xcb, 1, static_cast<std::uint16_t>(name.size()), name.data()));
        if (!answer || (*answer)->atom == XCB_ATOM_NONE)
            return XCB_ATOM_NONE;
        g_atoms.emplace(std::string(name), (*answer)->atom);
        return (*answer)->atom;
    }

private:
    std::lock_guard<std::mutex> m_hold;
    ::Display* m_display { nullptr };
    xcb_connection_t* m_xcb { nullptr };
    xcb_screen_t* m_screen { nullptr };
};

// ---- Properties -------------------------------------------------------------------------------

struct Property {
    xcb_atom_t type { XCB_ATOM_NONE };
    int format { 0 };
    std::vector<unsigned char> bytes;
    unsigned long items { 0 };
};

// The whole property (none when it is absent; an error text when the window is gone).
std::expected<std::optional<Property>, std::string> read_property(
    Connection& connection, xcb_window_t window, xcb_atom_t name)
{
    auto answer = connection.reply(xcb_get_property_reply,
        xcb_get_property(connection.xcb(), 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1U << 24));
    if (!answer)
        return std::unexpected(answer.error());
    auto const& got = **answer;
    if (got.type == XCB_ATOM_NONE)
        return std::optional<Property> {};
    Property property { got.type, got.format, {}, got.value_len };
    auto const* data = static_cast<unsigned char const*>(xcb_get_property_value(&got));
    int const length = xcb_get_property_value_length(&got);
    if (data != nullptr && length > 0)
        property.bytes.assign(data, data + length);
    return std::optional<Property>(std::move(property));
}

std::vector<unsigned long> longs_of(Property const& property)
{
    std::vector<unsigned long> values;
    if (property.format != 32)
        return values;
    std::size_t const count = std::min<std::size_t>(property.items, property.bytes.size() / 4);
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, property.bytes.data() + i * 4, 4);
        values.push_back(value);
    }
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
    if (property.type == XCB_ATOM_STRING)
        return latin1_to_utf8(raw);
    if (property.type == connection.atom("UTF8_STRING"))
        return to_valid_utf8(raw);
    // Xlib converts the other encodings; it only asks the server for atoms, which cannot fail.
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

// The channel masks of a visual; none for a visual the screen does not list (a pixmap's image has
// no visual).
std::optional<xcb_visualtype_t> visual_of(Connection& connection, xcb_visualid_t id)
{
    if (id == XCB_NONE)
        return std::nullopt;
    for (auto depths = xcb_screen_allowed_depths_iterator(connection.screen()); depths.rem > 0;
         xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == id)
                return *visuals.data;
        }
    }
    return std::nullopt;
}

// The picture of `area` (in the coordinates of `drawable`, which spans `bounds`), full size;
// parts outside `bounds` stay transparent black.
std::expected<RgbaImage, std::string> grab(Connection& connection, xcb_drawable_t drawable, Rect area, Rect bounds)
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
    // The protocol's coordinates and sizes are 16-bit.
    if (x0 < -32768 || y0 < -32768 || x0 > 32767 || y0 > 32767 || x1 - x0 > 65535 || y1 - y0 > 65535)
        return std::unexpected(std::string("the area to capture is too large"));
    auto const width = static_cast<std::uint16_t>(x1 - x0);
    auto const height = static_cast<std::uint16_t>(y1 - y0);
    auto answer = connection.reply(xcb_get_image_reply,
        xcb_get_image(connection.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(x0),
            static_cast<std::int16_t>(y0), width, height, ~0U));
    if (!answer)
        return std::unexpected(answer.error());
    auto const& got = **answer;

    // The server lays the image out as its pixmap format for that depth says.
    int bits_per_pixel = 0;
    int scanline_pad = 0;
    xcb_setup_t const* setup = xcb_get_setup(connection.xcb());
    xcb_format_t const* formats = xcb_setup_pixmap_formats(setup);
    for (int i = 0; i < xcb_setup_pixmap_formats_length(setup); ++i) {
        if (formats[i].depth == got.depth) {
            bits_per_pixel = formats[i].bits_per_pixel;
            scanline_pad = formats[i].scanline_pad;
        }
    }
    if (bits_per_pixel == 0 || scanline_pad == 0)
        return std::unexpected(std::string("the server sent an image of an unknown depth"));
    std::size_t const bytes_per_line
        = (std::size_t(width) * std::size_t(bits_per_pixel) + std::size_t(scanline_pad) - 1) / std::size_t(scanline_pad)
        * std::size_t(scanline_pad) / 8;
    auto* data = xcb_get_image_data(&got);
    if (std::size_t(xcb_get_image_data_length(&got)) < bytes_per_line * height)
        return std::unexpected(std::string("the server sent a short image"));

    // Xlib's image reads the pixels of any layout; it only borrows the reply's bytes.
    XImage* image = XCreateImage(connection.get(), nullptr, got.depth, ZPixmap, 0, reinterpret_cast<char*>(data),
        width, height, scanline_pad, static_cast<int>(bytes_per_line));
    if (image == nullptr)
        return std::unexpected(std::string("the image could not be read"));
    if (auto visual = visual_of(connection, got.visual)) {
        image->red_mask = visual->red_mask;
        image->green_mask = visual->green_mask;
        image->blue_mask = visual->blue_mask;
    }
    copy_image(image, picture, std::uint32_t(x0 - area.x), std::uint32_t(y0 - area.y));
    image->data = nullptr;
    XDestroyImage(image);
    return picture;
}

// ---- Monitors ---------------------------------------------------------------------------------

struct Monitor {
    CaptureDisplay display;
    Rect area;
};

std::uint32_t edid_model_number(Connection& connection, xcb_randr_output_t output)
{
    xcb_atom_t const edid = connection.existing_atom("EDID");
    if (edid == XCB_ATOM_NONE)
        return 0;
    auto answer = connection.reply(xcb_randr_get_output_property_reply,
        xcb_randr_get_output_property(connection.xcb(), output, edid, XCB_ATOM_ANY, 0, 64, 0, 0));
    if (!answer || (*answer)->format != 8 || (*answer)->num_items < 12
        || xcb_randr_get_output_property_data_length(answer->get()) < 12)
        return 0;
    auto const* data = xcb_randr_get_output_property_data(answer->get());
    // Bytes 10 and 11 of the base block: the manufacturer's product code, little-endian.
    return std::uint32_t(data[10]) | (std::uint32_t(data[11]) << 8);
}

Rect screen_rect(Connection& connection)
{
    return { 0, 0, connection.screen()->width_in_pixels, connection.screen()->height_in_pixels };
}

bool has_randr_monitors(Connection& connection)
{
    auto const* extension = xcb_get_extension_data(connection.xcb(), &xcb_randr_id);
    if (extension == nullptr || extension->present == 0)
        return false;
    auto version = connection.reply(xcb_randr_query_version_reply, xcb_randr_query_version(connection.xcb(), 1, 5));
    return version && ((*version)->major_version > 1 || ((*version)->major_version == 1 && (*version)->minor_version >= 5));
}

std::expected<std::vector<Monitor>, std::string> monitors(Connection& connection)
{
    std::vector<Monitor> found;
    if (has_randr_monitors(connection)) {
        auto answer = connection.reply(xcb_randr_get_monitors_reply,
            xcb_randr_get_monitors(connection.xcb(), connection.root(), 1));
        if (!answer)
            return std::unexpected(answer.error());
        for (auto infos = xcb_randr_get_monitors_monitors_iterator(answer->get()); infos.rem > 0;
             xcb_randr_monitor_info_next(&infos)) {
            xcb_randr_monitor_info_t* info = infos.data;
            int const outputs = xcb_randr_monitor_info_outputs_length(info);
            xcb_randr_output_t const* output = xcb_randr_monitor_info_outputs(info);
            Monitor monitor;
            monitor.display.id = outputs > 0 ? std::uint32_t(output[0]) : std::uint32_t(info->name);
            monitor.display.is_main = info->primary != 0;
            monitor.display.model_number = outputs > 0 ? edid_model_number(connection, output[0]) : 0;
            monitor.area = { info->x, info->y, info->width, info->height };
            found.push_back(monitor);
        }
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

bool has_atom(std::optional<Property> const& property, xcb_atom_t atom)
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
    xcb_atom_t const check = connection.atom("_NET_SUPPORTING_WM_CHECK");
    auto on_root = read_property(connection, connection.root(), check);
    if (!on_root || !*on_root)
        return false;
    auto root_values = longs_of(**on_root);
    if (root_values.size() != 1)
        return false;
    auto on_child = read_property(connection, xcb_window_t(root_values[0]), check);
    if (!on_child || !*on_child)
        return false;
    auto child_values = longs_of(**on_child);
    return child_values.size() == 1 && child_values[0] == root_values[0];
}

// The windows in stacking order, frontmost first, and whether a window manager listed them.
std::expected<std::pair<std::vector<xcb_window_t>, bool>, std::string> stacking_order(Connection& connection)
{
    std::vector<xcb_window_t> windows;
    if (window_manager_running(connection)) {
        auto stacking = read_property(connection, connection.root(), connection.atom("_NET_CLIENT_LIST_STACKING"));
        if (!stacking)
            return std::unexpected(stacking.error());
        if (*stacking && (*stacking)->format == 32) {
            for (unsigned long value : longs_of(**stacking))
                windows.push_back(xcb_window_t(value));
            std::reverse(windows.begin(), windows.end());
            return std::pair { std::move(windows), true };
        }
    }
    // No EWMH window manager (or one without a stacking list): the root's children, bottom to top.
    auto tree = connection.reply(xcb_query_tree_reply, xcb_query_tree(connection.xcb(), connection.root()));
    if (!tree)
        return std::unexpected(tree.error());
    xcb_window_t const* children = xcb_query_tree_children(tree->get());
    for (int i = xcb_query_tree_children_length(tree->get()); i > 0; --i)
        windows.push_back(children[i - 1]);
    return std::pair { std::move(windows), false };
}

// What Xlib's XGetWindowAttributes tells: the attributes and the geometry of a window.
struct WindowState {
    ReplyPtr<xcb_get_window_attributes_reply_t> attributes;
    ReplyPtr<xcb_get_geometry_reply_t> geometry;
};

std::expected<WindowState, std::string> window_state(Connection& connection, xcb_window_t window)
{
    auto attributes_cookie = xcb_get_window_attributes(connection.xcb(), window);
    auto geometry_cookie = xcb_get_geometry(connection.xcb(), window);
    auto attributes = connection.reply(xcb_get_window_attributes_reply, attributes_cookie);
    auto geometry = connection.reply(xcb_get_geometry_reply, geometry_cookie);
    if (!attributes)
        return std::unexpected(attributes.error());
    if (!geometry)
        return std::unexpected(geometry.error());
    return WindowState { std::move(*attributes), std::move(*geometry) };
}

// Describes one window; none when it is not an on-screen application window.
std::optional<CaptureWindow> describe(Connection& connection, xcb_window_t window, bool managed)
{
    auto state = window_state(connection, window);
    if (!state)
        return std::nullopt; // gone since the list was read
    auto const& attributes = *state->attributes;
    bool const viewable = attributes.map_state == XCB_MAP_STATE_VIEWABLE;
    if (!managed && (attributes.override_redirect || !viewable || attributes._class == XCB_WINDOW_CLASS_INPUT_ONLY))
        return std::nullopt;

    auto type = read_property(connection, window, connection.atom("_NET_WM_WINDOW_TYPE"));
    if (type && (has_atom(*type, connection.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
            || has_atom(*type, connection.atom("_NET_WM_WINDOW_TYPE_DOCK"))))
        return std::nullopt;

    CaptureWindow info;
    info.id = std::uint32_t(window);
    info.width = std::uint32_t(state->geometry->width);
    info.height = std::uint32_t(state->geometry->height);

    auto net_state = read_property(connection, window, connection.atom("_NET_WM_STATE"));
    auto wm_state = read_property(connection, window, connection.atom("WM_STATE"));
    if (net_state && wm_state) {
        bool const hidden = has_atom(*net_state, connection.atom("_NET_WM_STATE_HIDDEN"));
        auto const wm_values = *wm_state ? longs_of(**wm_state) : std::vector<unsigned long> {};
        bool const iconic = !wm_values.empty() && wm_values[0] == IconicState;
        info.minimized = hidden || iconic;
    }
    // A managed window that is neither shown nor minimized is on another desktop: not on screen.
    if (info.minimized == false && !viewable)
        return std::nullopt;

    auto net_name = read_property(connection, window, connection.atom("_NET_WM_NAME"));
    if (net_name && *net_name) {
        info.title = property_text(connection, **net_name);
    } else {
        auto wm_name = read_property(connection, window, XCB_ATOM_WM_NAME);
        if (wm_name)
            info.title = *wm_name ? property_text(connection, **wm_name) : std::string();
    }

    // WM_CLASS holds the instance and the class, NUL-separated, Latin-1; the class names the app.
    auto wm_class = read_property(connection, window, XCB_ATOM_WM_CLASS);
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
        for (xcb_window_t window : order->first) {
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
        xcb_window_t const window = id;
        auto state = window_state(connection, window);
        if (!state)
            return std::unexpected(state.error());
        if (state->attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            return std::unexpected(std::string("the window is not on screen"));
        Rect const area { 0, 0, state->geometry->width, state->geometry->height };
        if (auto picture = from_composited_frame(connection, window, area))
            return std::move(*picture);
        // Where the window lies on the screen, so only its visible part is read.
        auto place = connection.reply(xcb_translate_coordinates_reply,
            xcb_translate_coordinates(connection.xcb(), window, connection.root(), 0, 0));
        if (!place)
            return std::unexpected(place.error());
        Rect const screen = screen_rect(connection);
        Rect const bounds { screen.x - (*place)->dst_x, screen.y - (*place)->dst_y, screen.width, screen.height };
        return grab(connection, window, area, bounds);
    }

    bool preflight_access() override { return true; }
    void request_access() override { }

private:
    // Under a compositing manager the window's top-level frame has a full off-screen picture,
    // covered parts included; none when nothing redirected it.
    static std::optional<RgbaImage> from_composited_frame(Connection& connection, xcb_window_t window, Rect area)
    {
        auto const* extension = xcb_get_extension_data(connection.xcb(), &xcb_composite_id);
        if (extension == nullptr || extension->present == 0)
            return std::nullopt;
        auto version = connection.reply(
            xcb_composite_query_version_reply, xcb_composite_query_version(connection.xcb(), 0, 2));
        if (!version || ((*version)->major_version == 0 && (*version)->minor_version < 2))
            return std::nullopt;
        // The top-level ancestor (a child of the root) and the window's offset inside it.
        xcb_window_t top = window;
        for (;;) {
            auto tree = connection.reply(xcb_query_tree_reply, xcb_query_tree(connection.xcb(), top));
            if (!tree)
                return std::nullopt;
            xcb_window_t const parent = (*tree)->parent;
            if (parent == (*tree)->root || parent == XCB_NONE)
                break;
            top = parent;
        }
        auto offset = connection.reply(
            xcb_translate_coordinates_reply, xcb_translate_coordinates(connection.xcb(), window, top, 0, 0));
        auto top_geometry = connection.reply(xcb_get_geometry_reply, xcb_get_geometry(connection.xcb(), top));
        if (!offset || !top_geometry)
            return std::nullopt;
        xcb_pixmap_t const pixmap = xcb_generate_id(connection.xcb());
        // BadMatch: the frame is not redirected.
        if (connection.check(xcb_composite_name_window_pixmap_checked(connection.xcb(), top, pixmap)))
            return std::nullopt;
        // The pixmap includes the frame's border, while window coordinates start inside it.
        int const border = (*top_geometry)->border_width;
        Rect const shifted { area.x + (*offset)->dst_x + border, area.y + (*offset)->dst_y + border, area.width,
            area.height };
        Rect const bounds { 0, 0, (*top_geometry)->width + 2 * border, (*top_geometry)->height + 2 * border };
        auto picture = grab(connection, pixmap, shifted, bounds);
        (void)connection.check(xcb_free_pixmap_checked(connection.xcb(), pixmap));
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
