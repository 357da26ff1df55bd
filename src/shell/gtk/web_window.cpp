#include "shell/gtk/web_window.h"

#include "shell/gtk/main_loop.h"
#include "shell/gtk/page_channel.h"
#include "support/private_folder.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace tolvek::gtk {

namespace {

// Runs a signal handler body; a fault never crosses back into GLib.
template <class Body, class Result>
Result guarded(char const* what, Result fallback, Body&& body)
{
    try {
        return body();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "fault in %s: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "fault in %s\n", what);
    }
    return fallback;
}

bool commits_without_a_load(Url const& url)
{
    // WebKit shows about:blank and its kin at once, with no load that could still be stopped.
    // about:srcdoc is the content of an inline frame.
    return url.scheme() == "about" && url.pathname() != "srcdoc";
}

bool is_cancellation(GError const* error)
{
    return error
        && ((error->domain == WEBKIT_POLICY_ERROR && error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
            || (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED));
}

std::vector<char const*> allow_list(std::vector<std::string> const& patterns)
{
    std::vector<char const*> list;
    for (auto const& pattern : patterns)
        list.push_back(pattern.c_str());
    list.push_back(nullptr);
    return list;
}

// The web context of one window: its data manager keeps everything under the bundle id's folders,
// or nothing on disk when they cannot be named. The app has one window, so one context each costs
// nothing extra.
WebKitWebContext* web_context_for(std::string const& bundle_id)
{
    auto const home = user_home_folder();
    auto folders = web_view_folders_for(bundle_id, std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CACHE_HOME"),
        home ? home->c_str() : nullptr);
    // WebKit makes its folders by the umask (world-readable under the usual 022); the app's own roots
    // and these two are owner-only, so nothing of the page's storage is open to other users. A
    // folder that cannot be made shows in WebKit, as before.
    if (folders) {
        for (auto const& folder :
            { folders->data.parent_path(), folders->data, folders->cache.parent_path(), folders->cache })
            (void)make_owner_only_folder(folder);
    }
    WebKitWebsiteDataManager* data = folders
        ? webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
              folders->cache.c_str(), nullptr)
        : webkit_website_data_manager_new_ephemeral();
    // The data folders alone do not keep cookies: without a file of their own they last only as
    // long as the process, and a web app's sign-in with them. The accept policy stays WebKit's.
    if (folders)
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
            folders->cookies().c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    return context;
}

} // namespace

std::optional<WebViewFolders> web_view_folders_for(std::string const& bundle_id, char const* xdg_data_home,
    char const* xdg_cache_home, char const* home)
{
    auto app_data = app_data_dir_for(bundle_id, xdg_data_home, home);
    auto cache_home = cache_home_for(xdg_cache_home, home);
    if (!app_data || !cache_home)
        return std::nullopt;
    return WebViewFolders { *app_data / "webkit", *cache_home / bundle_id / "webkit" };
}

struct WebWindow::Signals {
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
        gpointer self)
    {
        // on_decide_policy decides last, after everything that can fail. A fault therefore leaves the
        // decision open, and an open decision would let the navigation go ahead: refuse it instead.
        auto const handled = guarded("the navigation decision", std::optional<gboolean>(), [&] {
            return std::optional<gboolean>(static_cast<WebWindow*>(self)->on_decide_policy(decision, type));
        });
        if (handled)
            return *handled;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer self)
    {
        guarded("a new-window request", 0, [&] {
            auto* request = webkit_navigation_action_get_request(action);
            char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            static_cast<WebWindow*>(self)->on_new_window(uri ? uri : "");
            return 0;
        });
        return nullptr; // never a new view
    }

    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
    {
        guarded("a load change", 0, [&] {
            static_cast<WebWindow*>(self)->on_load_changed(event);
            return 0;
        });
    }

    static void resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
        gpointer self)
    {
        // A fault must not let a main-frame load the guard could not judge go on.
        bool judged = guarded("a starting load", false, [&] {
            static_cast<WebWindow*>(self)->on_resource_load_started(resource, request);
            return true;
        });
        if (!judged && resource == webkit_web_view_get_main_resource(view))
            webkit_web_view_stop_loading(view);
    }

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self)
    {
        // A fault must not let an error page replace the page.
        return guarded("a failed load", gboolean(TRUE), [&] {
            return static_cast<WebWindow*>(self)->on_load_failed(failing_uri ? failing_uri : "", error);
        });
    }

    static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self)
    {
        guarded("a page message", 0, [&] {
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (!value || !jsc_value_is_string(value))
                return 0;
            // The engine's own UTF-8 buffer becomes the text the listeners share: never copied.
            GBytes* bytes = jsc_value_to_string_as_bytes(value);
            if (!bytes)
                return 0;
            std::shared_ptr<GBytes const> const owner(bytes, [](GBytes const* b) { g_bytes_unref(const_cast<GBytes*>(b)); });
            gsize size = 0;
            auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
            static_cast<WebWindow*>(self)->on_page_message(owner, std::string_view(data ? data : "", data ? size : 0));
            return 0;
        });
    }

    static void destroyed(GtkWidget*, gpointer self)
    {
        guarded("closing a window", 0, [&] {
            static_cast<WebWindow*>(self)->on_destroyed();
            return 0;
        });
    }
};

WebWindow::WebWindow(std::weak_ptr<GtkShell> shell, WebWindowOptions options)
    : m_shell(std::move(shell))
    , m_options(std::move(options))
{
}

WebWindow::~WebWindow()
{
    if (m_bus)
        g_object_unref(m_bus); // a D-Bus connection may be released on any thread
    // The last reference may be dropped on any thread; GObjects are released on the main loop.
    auto release = [content = m_content, context = m_context] {
        if (content)
            g_object_unref(content);
        if (context)
            g_object_unref(context);
    };
    if (!m_content && !m_context)
        return;
    if (on_main_thread()) {
        release();
        return;
    }
    (void)post_to_main(release);
}

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(std::weak_ptr<GtkShell> shell,
    WebWindowOptions options)
{
    if (!on_main_thread())
        return std::unexpected(std::string("windows are made on the main thread"));
    auto owner = shell.lock();
    if (!owner)
        return std::unexpected(std::string("the window shell is gone"));
    auto start = parse_url(options.url);
    if (!start)
        return std::unexpected("the start address does not parse: " + options.url);

    std::shared_ptr<WebWindow> self(new WebWindow(shell, std::move(options)));
    auto& opts = self->m_options;
    auto const& config = owner->config();
    self->m_desktop_uri = launcher_entry_app_uri(config.bundle_id);

    self->m_content = webkit_user_content_manager_new();
    auto allowed = allow_list(config.page_allow_list);
    if (!opts.init_script.empty()) {
        auto* script = webkit_user_script_new(opts.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(self->m_content, script);
        webkit_user_script_unref(script);
    }
    if (!config.page_allow_list.empty()) {
        auto* api = webkit_user_script_new(std::string(page_api_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed.data(), nullptr);
        webkit_user_content_manager_add_script(self->m_content, api);
        webkit_user_script_unref(api);
        auto* relay = webkit_user_script_new_for_world(std::string(isolated_relay_script()).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, PAGE_WORLD_NAME,
            allowed.data(), nullptr);
        webkit_user_content_manager_add_script(self->m_content, relay);
        webkit_user_script_unref(relay);
        std::string signal = std::string("script-message-received::") + PAGE_MESSAGE_HANDLER;
        g_signal_connect(self->m_content, signal.c_str(), G_CALLBACK(Signals::script_message), self.get());
        if (!webkit_user_content_manager_register_script_message_handler_in_world(self->m_content,
                PAGE_MESSAGE_HANDLER, PAGE_WORLD_NAME)) {
            g_signal_handlers_disconnect_by_data(self->m_content, self.get());
            return std::unexpected(std::string("the page message handler could not be registered"));
        }
    }

    self->m_context = web_context_for(config.bundle_id);
    self->m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->m_context,
        "user-content-manager", self->m_content, nullptr));
    self->m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (auto* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
        gtk_window_set_application(GTK_WINDOW(self->m_window), GTK_APPLICATION(app));
    gtk_window_set_title(GTK_WINDOW(self->m_window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(self->m_window), opts.width, opts.height);
    // The minimum applies to the content, so it is the web view's minimum.
    gtk_widget_set_size_request(GTK_WIDGET(self->m_view), opts.min_width, opts.min_height);
    gtk_container_add(GTK_CONTAINER(self->m_window), GTK_WIDGET(self->m_view));

    g_signal_connect(self->m_view, "decide-policy", G_CALLBACK(Signals::decide_policy), self.get());
    g_signal_connect(self->m_view, "create", G_CALLBACK(Signals::create), self.get());
    g_signal_connect(self->m_view, "load-changed", G_CALLBACK(Signals::load_changed), self.get());
    g_signal_connect(self->m_view, "resource-load-started", G_CALLBACK(Signals::resource_load_started), self.get());
    g_signal_connect(self->m_view, "load-failed", G_CALLBACK(Signals::load_failed), self.get());
    g_signal_connect(self->m_window, "destroy", G_CALLBACK(Signals::destroyed), self.get());

    self->m_alive.store(true);
    gtk_widget_show_all(self->m_window);
    webkit_web_view_load_uri(self->m_view, start->href().c_str());
    return self;
}

std::expected<void, std::string> WebWindow::post(char const* what, std::function<void(WebWindow&)> work)
{
    if (!m_alive.load())
        return std::unexpected(std::string("the window is closed"));
    std::weak_ptr<WebWindow> weak = weak_from_this();
    if (!post_to_main([weak, work = std::move(work)] {
            auto self = weak.lock();
            if (self && self->m_alive.load())
                work(*self);
        }))
        return std::unexpected(std::string("the window shell has stopped: ") + what);
    return {};
}

std::expected<void, std::string> WebWindow::navigate(std::string const& url)
{
    return post("navigate", [url](WebWindow& self) { webkit_web_view_load_uri(self.m_view, url.c_str()); });
}

std::expected<void, std::string> WebWindow::unminimize()
{
    return post("unminimize", [](WebWindow& self) { gtk_window_deiconify(GTK_WINDOW(self.m_window)); });
}

std::expected<void, std::string> WebWindow::set_focus()
{
    return post("focus", [](WebWindow& self) { gtk_window_present(GTK_WINDOW(self.m_window)); });
}

std::expected<void, std::string> WebWindow::set_badge_count(std::optional<std::int64_t> count)
{
    return post("badge", [count](WebWindow& self) { self.show_badge(count); });
}

void WebWindow::show_badge(std::optional<std::int64_t> count)
{
    // The count handled last on the loop is the one shown: while the bus connection is on its way
    // only the latest count is kept, and it is sent when the connection arrives. Separate
    // asynchronous bus look-ups could finish in any order.
    m_badge = count;
    if (m_bus) {
        send_badge();
        return;
    }
    if (m_bus_pending)
        return;
    m_bus_pending = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<WebWindow>> owner(static_cast<std::weak_ptr<WebWindow>*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            auto self = owner->lock();
            if (!self) {
                if (bus)
                    g_object_unref(bus);
                return;
            }
            self->m_bus_pending = false;
            if (!bus)
                return; // no session bus: no dock can show it; the next count tries again
            self->m_bus = bus;
            self->send_badge();
        },
        new std::weak_ptr<WebWindow>(weak_from_this()));
}

void WebWindow::send_badge()
{
    // The launcher-entry signal that docks read: the count, shown only when there is one.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(m_badge.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(m_badge.has_value()));
    g_dbus_connection_emit_signal(m_bus, nullptr, LAUNCHER_ENTRY_PATH, LAUNCHER_ENTRY_INTERFACE, "Update",
        g_variant_new("(sa{sv})", m_desktop_uri.c_str(), &props), nullptr);
}

std::expected<bool, std::string> WebWindow::is_focused()
{
    if (on_main_thread())
        return std::unexpected(std::string("the focus query cannot wait on the main thread"));
    if (!m_alive.load())
        return std::unexpected(std::string("the window is closed"));
    std::weak_ptr<WebWindow> weak = weak_from_this();
    auto answer = wait_on_main<std::expected<bool, std::string>>([weak](auto promise) {
        auto self = weak.lock();
        if (!self || !self->m_alive.load())
            promise->set_value(std::unexpected(std::string("the window is closed")));
        else
            promise->set_value(gtk_window_is_active(GTK_WINDOW(self->m_window)) != FALSE);
    });
    if (!answer)
        return std::unexpected(std::string("the main loop did not answer"));
    return *answer;
}

bool WebWindow::page_may_use_events(std::string_view address)
{
    // The grant is fixed for the life of the shell, so an address keeps its answer.
    for (auto const& checked : m_checked)
        if (!checked.address.empty() && checked.address == address)
            return checked.allowed;
    auto shell = m_shell.lock();
    if (!shell || !shell->config().page_may_use_events)
        return false;
    bool const allowed = shell->config().page_may_use_events(m_options.label, address);
    m_checked[1] = std::move(m_checked[0]);
    m_checked[0] = Checked { std::string(address), allowed };
    return allowed;
}

bool WebWindow::page_allowed()
{
    if (!m_view)
        return false;
    char const* uri = webkit_web_view_get_uri(m_view);
    return uri && *uri && page_may_use_events(uri);
}

void WebWindow::deliver_events(std::span<PageEventRef const> events)
{
    // The address shown changes when a load starts, before the new document replaces the old one;
    // the document that would run the script is the one last committed. Deliveries run in the world
    // that document's own scripts control, so its address must pass too.
    if (!m_alive.load() || !page_allowed() || m_committed_uri.empty() || !page_may_use_events(m_committed_uri))
        return;
    // One script per run of events up to a byte budget, so that a batch of large replies is not
    // held twice over in one text.
    constexpr std::size_t k_script_budget = 1 << 20;
    constexpr std::size_t k_script_events = 256;
    std::size_t begin = 0;
    while (begin < events.size()) {
        std::size_t end = begin;
        std::size_t bytes = 0;
        while (end < events.size() && end - begin < k_script_events
            && (end == begin || bytes + events[end].payload_json.size() <= k_script_budget))
            bytes += events[end++].payload_json.size();
        if (auto script = page_delivery_script(events.subspan(begin, end - begin)))
            webkit_web_view_evaluate_javascript(m_view, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                nullptr, nullptr, nullptr, nullptr);
        begin = end;
    }
}

void WebWindow::on_page_message(std::shared_ptr<void const> const& owner, std::string_view text)
{
    // The handler lives in an isolated world reached only by the top frame of allow-listed pages;
    // the allow list ignores ports, so the address now shown decides.
    if (!m_alive.load() || !page_allowed())
        return;
    auto shell = m_shell.lock();
    if (!shell)
        return;
    // Every payload of the post shares the one buffer, which goes when the last listener is done.
    for (auto const& message : parse_page_messages(text))
        shell->deliver_from_page(std::string(message.event), SharedText { owner, message.payload_json });
}

gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // The decision does not say which frame navigates, and the guard may hand the address to
        // the opener, so it is never asked here. A navigation the window does not keep goes on to
        // where WebKit names the main frame: the start of its document's load (and, should that be
        // missed, a redirect, the response or the failure). Mail, telephone and other schemes
        // WebKit cannot show get there too; in a frame such a load fails unseen and the frame
        // stays as it was.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        auto url = uri ? parse_url(uri) : std::nullopt;
        if (!url || (!m_options.stays_in_window(*url) && commits_without_a_load(*url))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // Decided here; ignoring the decision means no "create" follows.
        on_new_window(uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE; // frames inside the page are not the guard's business
        auto* request = webkit_response_policy_decision_get_request(response);
        char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        auto url = uri ? parse_url(uri) : std::nullopt;
        if (url && m_options.stays_in_window(*url))
            return FALSE; // WebKit's own handling: show it, or download what it cannot show
        refuse_main_frame_load(uri ? uri : "", url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebWindow::on_new_window(std::string const& uri)
{
    // There is only one window: an address the guard keeps is shown in it, anything else goes
    // where the guard sends it.
    auto url = parse_url(uri);
    if (!url)
        return;
    if (m_options.allow_navigation(*url) && m_view)
        webkit_web_view_load_uri(m_view, url->href().c_str());
}

void WebWindow::refuse_main_frame_load(std::string const& uri, std::optional<Url> const& url)
{
    m_refused_load = true;
    if (m_guard_applied_to == uri)
        return;
    m_guard_applied_to = uri;
    if (url)
        (void)m_options.allow_navigation(*url);
}

void WebWindow::on_resource_load_started(WebKitWebResource* resource, WebKitURIRequest* request)
{
    // WebKit names the main frame's own document as the view's main resource the moment its load
    // starts; resources of frames never are. This is the first point where a navigation is known
    // to be the main frame's, with the address it goes to (the view's address is still the old
    // one), and before any answer: a refused load stops here, so a slow or silent host cannot
    // hold the page, whose own requests WebKit refuses while another document is on its way.
    if (resource != webkit_web_view_get_main_resource(m_view))
        return;
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto url = uri ? parse_url(uri) : std::nullopt;
    if (url && m_options.stays_in_window(*url))
        return;
    refuse_main_frame_load(uri ? uri : "", url);
    webkit_web_view_stop_loading(m_view);
}

void WebWindow::on_load_changed(WebKitLoadEvent event)
{
    char const* raw = webkit_web_view_get_uri(m_view);
    std::string uri = raw ? raw : "";
    auto url = parse_url(uri);
    bool stays = url && m_options.stays_in_window(*url);
    switch (event) {
    case WEBKIT_LOAD_STARTED:
        m_refused_load = false;
        m_guard_applied_to.clear();
        [[fallthrough]];
    case WEBKIT_LOAD_REDIRECTED:
        // A load that replaces one still provisional (a navigation right after the window opened)
        // starts with no address to judge yet; the response and the commit are still checked.
        if (!stays && !uri.empty()) {
            // A main-frame load the navigation decision could not place: stop it before it
            // replaces the page.
            refuse_main_frame_load(uri, url);
            webkit_web_view_stop_loading(m_view);
        }
        break;
    case WEBKIT_LOAD_COMMITTED:
        m_committed_uri = uri;
        if (stays) {
            m_last_good_uri = uri;
        } else {
            // Last line of defence: a page the guard refuses has been committed after all.
            refuse_main_frame_load(uri, url);
            webkit_web_view_stop_loading(m_view);
            if (!m_last_good_uri.empty())
                webkit_web_view_load_uri(m_view, m_last_good_uri.c_str());
        }
        break;
    case WEBKIT_LOAD_FINISHED:
        break;
    }
}

gboolean WebWindow::on_load_failed(std::string const& failing_uri, GError* error)
{
    bool const refused = std::exchange(m_refused_load, false);
    bool const cancelled = is_cancellation(error);
    auto url = parse_url(failing_uri);
    if (url && m_options.stays_in_window(*url)) {
        // A page the window keeps that could not be loaded gets WebKit's error page; a stopped
        // load keeps the page.
        return refused || cancelled ? TRUE : FALSE;
    }
    // The main frame's load of an address the window does not keep: one WebKit cannot show, or a
    // refused web address whose request failed before it had an answer. The guard decides it now,
    // unless the load was stopped (by the guard already, or by the page moving on); the page stays
    // as it was, with no error page.
    if (!cancelled)
        refuse_main_frame_load(failing_uri, url);
    return TRUE;
}

void WebWindow::on_destroyed()
{
    m_alive.store(false);
    if (m_view)
        g_signal_handlers_disconnect_by_data(m_view, this);
    if (m_content) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
        m_content = nullptr;
    }
    m_view = nullptr;
    m_window = nullptr;
    // The last line: the shell may drop its reference here.
    if (auto shell = m_shell.lock())
        shell->forget_window(m_options.label);
}

void WebWindow::destroy()
{
    if (m_window)
        gtk_widget_destroy(m_window);
}

} // namespace tolvek::gtk
