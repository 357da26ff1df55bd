#pragma once

// One GTK window holding one WebKit web view, both known by the same label. Made and destroyed on
// the main thread; the Window members may be called from any thread and post to the main loop.
// After the GTK window is gone the object stays valid and every message fails with a text.

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/page_channel.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolvek::gtk {

// The dock badge: the launcher-entry "Update" signal on the session bus, naming the app by its
// desktop entry ("application://<bundle id>.desktop").
inline constexpr char const* LAUNCHER_ENTRY_INTERFACE = "com.canonical.Unity.LauncherEntry";
inline constexpr char const* LAUNCHER_ENTRY_PATH = "/com/tolvek/desktop/LauncherEntry";
inline std::string launcher_entry_app_uri(std::string const& bundle_id)
{
    return "application://" + bundle_id + ".desktop";
}

// Where a window's web view keeps its cookies, storage and cache: the folder `webkit` in the app
// data folder (`$XDG_DATA_HOME/<bundle id>`, else `$HOME/.local/share/<bundle id>`) and in the
// app's cache folder (`$XDG_CACHE_HOME/<bundle id>`, else `$HOME/.cache/<bundle id>`). Named by
// the bundle id, not by the program, so that builds with different bundle ids (a development copy
// beside an installed one) never share them. Only absolute variables count; none when a folder
// cannot be named, and the web view then keeps nothing on disk.
struct WebViewFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
    // WebKit's SQLite cookie file, kept across launches so that a sign-in lasts.
    std::filesystem::path cookies() const { return data / "cookies.sqlite"; }
};
std::optional<WebViewFolders> web_view_folders_for(std::string const& bundle_id, char const* xdg_data_home,
    char const* xdg_cache_home, char const* home);

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    // Main thread only.
    static std::expected<std::shared_ptr<WebWindow>, std::string> create(std::weak_ptr<GtkShell> shell,
        WebWindowOptions options);
    ~WebWindow() override;

    std::string label() const override { return m_options.label; }
    std::expected<void, std::string> navigate(std::string const& url) override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> set_badge_count(std::optional<std::int64_t> count) override;
    std::expected<bool, std::string> is_focused() override;

    // Main thread only.
    // Hands the events, in order, to the page when the capability lets both the page now shown and
    // the address its document was loaded from listen. Several events share one script.
    void deliver_events(std::span<PageEventRef const> events);
    void destroy();
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    WebKitWebView* web_view() const { return m_view; }

    // Signal trampolines (main thread); they never let a fault escape.
    struct Signals;

private:
    WebWindow(std::weak_ptr<GtkShell> shell, WebWindowOptions options);
    std::expected<void, std::string> post(char const* what, std::function<void(WebWindow&)> work);
    bool page_allowed();
    // The grant's answer for `address`, remembered for the last two addresses asked about (the one
    // shown and the one committed are asked on every message). Main thread only.
    bool page_may_use_events(std::string_view address);

    // Navigation guard pieces (main thread).
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_new_window(std::string const& uri);
    void on_resource_load_started(WebKitWebResource* resource, WebKitURIRequest* request);
    void on_load_changed(WebKitLoadEvent event);
    gboolean on_load_failed(std::string const& failing_uri, GError* error);
    // `text` lies in the buffer `owner` keeps.
    void on_page_message(std::shared_ptr<void const> const& owner, std::string_view text);
    void on_destroyed();
    // The dock badge (main thread).
    void show_badge(std::optional<std::int64_t> count);
    void send_badge();
    // Refuses the main-frame load of `uri` (once per address per load) and applies the guard.
    void refuse_main_frame_load(std::string const& uri, std::optional<Url> const& url);

    std::weak_ptr<GtkShell> m_shell;
    WebWindowOptions m_options;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebContext* m_context = nullptr; // kept for the life of the window
    std::atomic<bool> m_alive { false };
    std::string m_guard_applied_to; // address of the load the guard already refused
    bool m_refused_load = false;    // the current main-frame load was refused by us
    std::string m_last_good_uri;    // last committed address the guard lets stay
    std::string m_committed_uri;    // address the document now shown was loaded from
    struct Checked {
        std::string address;
        bool allowed = false;
    };
    Checked m_checked[2];           // the grant's last answers, newest first (main thread)
    std::string m_desktop_uri;      // names the app in the badge signal
    std::optional<std::int64_t> m_badge; // the count last asked for (main thread)
    GDBusConnection* m_bus = nullptr;    // session bus once known (main thread)
    bool m_bus_pending = false;
};

} // namespace tolvek::gtk
