#pragma once

// The window shell on GTK 3 + WebKitGTK: the ShellHandle of the running app.
//
// Threads: build_window, and everything that touches GTK, runs on the main thread; the
// ShellHandle members may be called from any thread as the interface says. Window messages are
// posted to the main loop and never waited for; the focus query and the dialogs are posted while
// the calling thread waits. Page events reach native listeners on a small pool of delivery
// threads, never on the main loop.

#include "shell/shell_handle.h"
#include "support/url.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::gtk {

class DeliveryPool;

// The most payload bytes that may wait for a delivery thread: room for several of the largest
// requests, while a page that sends faster than its listeners read cannot fill the memory.
inline constexpr std::size_t DELIVERY_QUEUE_BYTES = 192 * 1048576;
// The delivery threads.
inline constexpr std::size_t DELIVERY_THREADS = 4;
class ShellDeepLinkReceiver;
class WebWindow;

// Text shared by whoever holds a reference to its owner (a std::string, or the engine's buffer of a
// page message), so that it is never copied on its way to the listeners.
struct SharedText {
    std::shared_ptr<void const> owner;
    std::string_view text;
};

struct ShellConfig {
    std::string app_name = "Tolvek"; // dialog titles
    std::string bundle_id;           // names the app data folder and the desktop entry
    // Default window icon: width * height pixels of 8-bit RGBA; empty for none.
    std::vector<std::uint8_t> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
    // The capability: may the page now at `page_address` in window `label` emit and listen?
    std::function<bool(std::string_view label, std::string_view page_address)> page_may_use_events;
    // WebKit URL patterns of the pages that get the page-side API (a first filter: WebKit ignores
    // ports, so page_may_use_events still decides).
    std::vector<std::string> page_allow_list;
    // The running executable (resource folder = folder above bin/ + lib/tolvek-desktop); empty for
    // /proc/self/exe.
    std::filesystem::path executable;
    // The deep-link receiver: the app's own URL schemes (lower case), and this launch's command
    // line (program path first), whose addresses of those schemes are delivered once setup is done.
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> launch_arguments;
};

struct WebWindowOptions {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string init_script; // top frame, document start, page world
    // Decides each top-level navigation and new-window request (may hand the address elsewhere).
    std::function<bool(Url const&)> allow_navigation;
    // The same decision without side effects.
    std::function<bool(Url const&)> stays_in_window;
};

class GtkShell final : public ShellHandle, public std::enable_shared_from_this<GtkShell> {
public:
    static std::shared_ptr<GtkShell> create(ShellConfig config);
    ~GtkShell() override;

    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    std::expected<std::filesystem::path, std::string> resource_dir() const override;
    void listen(std::string const& event, EventHandler handler, OverflowHandler overflow = {}) override;
    std::expected<void, std::string> emit(std::string const& event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    bool message_dialog(MessageDialogRequest const& request) override;
    std::optional<std::filesystem::path> pick_folder() override;
    std::expected<void, std::string> open_url(std::string const& url) override;
    std::expected<void, std::string> reveal_item(std::filesystem::path const& path) override;

    // Main thread only. Builds a window with its web view and registers it under its label.
    std::expected<std::shared_ptr<Window>, std::string> build_window(WebWindowOptions const& options);

    // Main thread only. Destroys every window (at exit).
    void release_windows();

    ShellConfig const& config() const { return m_config; }

    // Called by a window (main thread) for a message its page posted, already checked against the
    // capability: hands it to the native listeners on the delivery pool. A payload longer than
    // MAX_EVENT_PAYLOAD_BYTES is dropped by its length. When the payloads waiting for a delivery
    // thread already hold DELIVERY_QUEUE_BYTES, a listener's overflow handler answers it here
    // instead; without one the event is lost.
    void deliver_from_page(std::string const& event, SharedText payload_json);
    void deliver_from_page(std::string const& event, std::string payload_json);
    // Called by a window when it is destroyed (main thread).
    void forget_window(std::string const& label);

    // The deep-link receiver's event: hands the addresses, as a JSON list of texts, to its
    // listeners on the delivery pool. Nothing happens for an empty list. Any thread.
    void deliver_deep_links(std::vector<std::string> const& addresses);
    // Delivers the addresses this launch was started with (see ShellConfig), once; later calls do
    // nothing. Called after the setup hook has returned.
    void deliver_launch_deep_links();

private:
    explicit GtkShell(ShellConfig config);
    void deliver_to_listeners(std::string const& event, SharedText const& payload_json);
    // Main thread: hands every queued emit to the windows, in order.
    void deliver_queued_to_pages();

    struct PageDelivery {
        std::string event;
        std::shared_ptr<std::string const> payload_json;
    };

    ShellConfig m_config;
    std::unique_ptr<DeliveryPool> m_pool;
    mutable std::mutex m_lock;
    struct Listener {
        EventHandler handler;
        OverflowHandler overflow;
    };
    std::map<std::string, std::vector<Listener>, std::less<>> m_listeners;
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> m_windows;
    std::shared_ptr<ShellDeepLinkReceiver> m_deep_links;
    // Emits waiting for the main loop; one posted task takes all that have come by the time it runs.
    std::mutex m_page_lock;
    std::vector<PageDelivery> m_page_queue;
    bool m_page_task_posted = false;
    bool m_launch_links_delivered = false;
};

// The addresses among a command line's arguments (program path first, never one) that the deep-link
// receiver reports: those that parse as absolute addresses of one of `schemes`, in their parsed
// form, in order. Pure.
std::vector<std::string> deep_links_in_arguments(std::vector<std::string> const& arguments,
    std::vector<std::string> const& schemes);

// The user's home folder as GLib finds it: $HOME when that is an absolute path, else the home
// folder of this user's account entry (the user database) when that is one. The error says why
// there is none. Thread-safe.
std::expected<std::filesystem::path, std::string> user_home_folder();

// The app data folder for a bundle id from an environment: $XDG_DATA_HOME/<id> when XDG_DATA_HOME
// is an absolute path, else $HOME/.local/share/<id>. Pure. The shell passes user_home_folder() as
// the home, so that a missing HOME does not send the data to the temporary folder.
std::expected<std::filesystem::path, std::string> app_data_dir_for(std::string const& bundle_id,
    char const* xdg_data_home, char const* home);

// The app data folder for a bundle id from this process's environment (app_data_dir_for): the one
// GtkShell::app_data_dir names, found before any shell exists.
std::expected<std::filesystem::path, std::string> app_data_dir_of_process(std::string const& bundle_id);

// The user's cache folder from an environment: $XDG_CACHE_HOME when it is an absolute path, else
// $HOME/.cache when HOME is; none otherwise. Pure.
std::optional<std::filesystem::path> cache_home_for(char const* xdg_cache_home, char const* home);

// <bundle>/lib/tolvek-desktop for an executable at <bundle>/bin/<name>. Pure.
std::filesystem::path resource_dir_for(std::filesystem::path const& executable);

} // namespace tolvek::gtk
