/*
 * Implements the GTK window shell: events, deep links, windows, dialogs, and opening addresses or
 * revealing files through the desktop. An emitted event goes two ways: to every page through one
 * main-loop task that batches all emits arriving before it runs, and to native listeners through
 * the DeliveryPool. Both read one shared copy of the payload. Windows and listeners live under
 * m_lock, and methods copy what they need out under the lock before calling into them. Dialogs are
 * built on the main loop through wait_on_main and answered through a promise held by a heap record
 * that GLib frees with the signal connection.
 */
#include "shell/gtk/gtk_shell.h"

#include "shell/deep_link_receiver.h"
#include "shell/gtk/delivery_pool.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/page_channel.h"
#include "shell/gtk/web_window.h"
#include "support/os_error.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>


namespace tolvek::gtk {

namespace {

// Takes ownership of the GError: returns its message, or the fallback when there is no error or
// message, and frees it either way.
std::string take_error(GError* error, std::string_view fallback)
{
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error)
        g_error_free(error);
    return text;
}

// The promise is reset after the first answer, because setting a promise twice throws.
struct DialogAnswer {
    std::shared_ptr<std::promise<bool>> promise;
};

struct PickerAnswer {
    std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> promise;
    GtkFileChooserNative* dialog = nullptr;
};

// Any response other than accept answers false, including closing the window. The handler destroys
// the dialog, which ends the connection and lets free_dialog_answer delete the record.
void answer_dialog(GtkDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<DialogAnswer*>(data);
    try {
        if (answer->promise) {
            answer->promise->set_value(response == GTK_RESPONSE_ACCEPT);
            answer->promise.reset();
        }
    } catch (...) {
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_dialog_answer(gpointer data, GClosure*)
{
    delete static_cast<DialogAnswer*>(data);
}

// An accepted choice with no local file name gives an empty path, so the caller can tell it from
// cancel, which gives none.
void answer_picker(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* answer = static_cast<PickerAnswer*>(data);
    try {
        std::optional<std::filesystem::path> picked;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                picked = std::filesystem::path(name);
                g_free(name);
            } else {
                picked = std::filesystem::path(); // chosen, but not a local folder
            }
        }
        if (answer->promise) {
            answer->promise->set_value(std::move(picked));
            answer->promise.reset();
        }
    } catch (...) {
    }
    // The dialog's last reference goes once its signal emission is over.
    g_idle_add(
        [](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

void free_picker_answer(gpointer data, GClosure*)
{
    delete static_cast<PickerAnswer*>(data);
}

// Takes back the heap copy of the address made by open_url, so the copy is freed on success too;
// only failures are written.
void report_launch(GObject*, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error))
        return;
    try {
        std::fprintf(stderr, "could not open %s: %s\n", uri->c_str(), take_error(error, "unknown error").c_str());
    } catch (...) {
    }
}

// Only the reply is released here; the connection belongs to the caller that started the call.
void report_reveal(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    try {
        std::fprintf(stderr, "could not reveal the item: %s\n", take_error(error, "unknown error").c_str());
    } catch (...) {
    }
}

// Builds the ShowItems arguments: a string list holding the one URI, and an empty string as the
// second argument.
GVariant* show_items_arguments(std::string const& uri)
{
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    return g_variant_new("(ass)", &items, "");
}

} // namespace

// The receiver in the application state; the shell delivers its events.
class ShellDeepLinkReceiver final : public DeepLinkReceiver {
public:
    void listen(ShellHandle::EventHandler handler) override
    {
        std::lock_guard lock(m_lock);
        m_listeners.push_back(std::move(handler));
    }

    // Returns a copy, so callers run listeners without the lock, and a registration during
    // delivery does not disturb the loop.
    std::vector<ShellHandle::EventHandler> listeners() const
    {
        std::lock_guard lock(m_lock);
        return m_listeners;
    }

private:
    mutable std::mutex m_lock;
    std::vector<ShellHandle::EventHandler> m_listeners;
};

// Argument 0, the program, is skipped. A matching link is kept in the form href gives, not as
// typed.
std::vector<std::string> deep_links_in_arguments(std::vector<std::string> const& arguments,
    std::vector<std::string> const& schemes)
{
    std::vector<std::string> links;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto address = parse_url(arguments[i]);
        if (address && std::find(schemes.begin(), schemes.end(), address->scheme()) != schemes.end())
            links.push_back(address->href());
    }
    return links;
}

// HOME is used only when it is absolute; otherwise the password entry of the effective user is
// read.
std::expected<std::filesystem::path, std::string> user_home_folder()
{
    if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home);
    long const size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf can report no hint (-1); 16384 bytes are tried then.
    std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
    passwd entry {};
    passwd* found = nullptr;
    int error;
    // A long entry (many groups, a long comment) needs a larger buffer.
    while ((error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE
        && buffer.size() < 1048576)
        buffer.resize(buffer.size() * 2);
    // Doubling stops at 1 MiB. If getpwuid_r still reports ERANGE or finds no entry, found stays
    // null. A nonzero error number is added to the message; zero means the user simply has no
    // entry.
    if (!found || !entry.pw_dir || entry.pw_dir[0] != '/')
        return std::unexpected(fmt::format("no home folder for user {}{}", ::geteuid(),
            error ? fmt::format(": {}", os_error_text(error)) : std::string()));
    return std::filesystem::path(entry.pw_dir);
}

// An absolute XDG_DATA_HOME wins, then HOME/.local/share, and relative values are ignored. With
// XDG_DATA_HOME unset and HOME=/home/a, the id x gives /home/a/.local/share/x.
std::expected<std::filesystem::path, std::string> app_data_dir_for(std::string const& bundle_id,
    char const* xdg_data_home, char const* home)
{
    if (xdg_data_home && xdg_data_home[0] == '/')
        return std::filesystem::path(xdg_data_home) / bundle_id;
    if (home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share" / bundle_id;
    return std::unexpected(std::string("no home folder to hold the app data"));
}

// Same precedence as app_data_dir_for, with XDG_CACHE_HOME and HOME/.cache.
std::optional<std::filesystem::path> cache_home_for(char const* xdg_cache_home, char const* home)
{
    if (xdg_cache_home && xdg_cache_home[0] == '/')
        return std::filesystem::path(xdg_cache_home);
    if (home && home[0] == '/')
        return std::filesystem::path(home) / ".cache";
    return std::nullopt;
}

// Two levels up from bin/<program> is the bundle, so /opt/b/bin/p gives /opt/b/lib/tolvek-desktop.
// The path is neither resolved nor checked.
std::filesystem::path resource_dir_for(std::filesystem::path const& executable)
{
    return executable.parent_path().parent_path() / "lib" / "tolvek-desktop";
}

GtkShell::GtkShell(ShellConfig config)
    : m_config(std::move(config))
    , m_pool(std::make_unique<DeliveryPool>(DELIVERY_THREADS, "tolvek-events", DELIVERY_QUEUE_BYTES))
{
}

GtkShell::~GtkShell() = default;

// Built in a shared_ptr, which weak_from_this needs in emit and build_window. The deep-link
// receiver is registered before the shell is returned.
std::shared_ptr<GtkShell> GtkShell::create(ShellConfig config)
{
    std::shared_ptr<GtkShell> shell(new GtkShell(std::move(config)));
    shell->m_deep_links = std::make_shared<ShellDeepLinkReceiver>();
    shell->manage<DeepLinkReceiver>(shell->m_deep_links);
    return shell;
}

// The list is serialized once, with invalid UTF-8 replaced rather than thrown on, and every
// listener's job shares that text. Each post counts the full size against the pool limit, and a
// refused post is dropped silently.
void GtkShell::deliver_deep_links(std::vector<std::string> const& addresses)
{
    if (addresses.empty())
        return;
    auto const payload = std::make_shared<std::string const>(
        nlohmann::json(addresses).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    for (auto& listener : m_deep_links->listeners())
        (void)m_pool->post([listener = std::move(listener), payload] { listener(*payload); }, payload->size());
}

// The flag is set under the lock, so launch links are delivered at most once even when this is
// called from two threads.
void GtkShell::deliver_launch_deep_links()
{
    {
        std::lock_guard lock(m_lock);
        if (m_launch_links_delivered)
            return;
        m_launch_links_delivered = true;
    }
    deliver_deep_links(deep_links_in_arguments(m_config.launch_arguments, m_config.deep_link_schemes));
}

// A failure to find the home folder is not returned directly. It leaves app_data_dir_for without
// HOME, which then fails unless XDG_DATA_HOME is absolute.
std::expected<std::filesystem::path, std::string> app_data_dir_of_process(std::string const& bundle_id)
{
    auto const home = user_home_folder();
    return app_data_dir_for(bundle_id, std::getenv("XDG_DATA_HOME"), home ? home->c_str() : nullptr);
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() const
{
    return app_data_dir_of_process(m_config.bundle_id);
}

// With no configured executable, /proc/self/exe names the running one.
std::expected<std::filesystem::path, std::string> GtkShell::resource_dir() const
{
    std::filesystem::path executable = m_config.executable;
    if (executable.empty()) {
        std::error_code error;
        executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::unexpected("cannot find the running executable: " + error.message());
    }
    return resource_dir_for(executable);
}

void GtkShell::listen(std::string const& event, EventHandler handler, OverflowHandler overflow)
{
    std::lock_guard lock(m_lock);
    m_listeners[event].push_back(Listener { std::move(handler), std::move(overflow) });
}

// Listeners are copied under the lock and run without it. A listener registered after the copy
// misses this event.
void GtkShell::deliver_to_listeners(std::string const& event, SharedText const& payload_json)
{
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(m_lock);
        auto it = m_listeners.find(event);
        if (it != m_listeners.end())
            listeners = it->second;
    }
    // Every listener reads the one shared text.
    for (auto& listener : listeners) {
        // When the pool refuses the job, the listener's overflow handler is called on this thread,
        // if it has one.
        if (m_pool->post([handler = std::move(listener.handler), payload_json] { handler(payload_json.text); },
                payload_json.text.size()))
            continue;
        if (!listener.overflow)
            continue;
        // Answered here rather than queued: an answer that waited would hold what it echoes (an id
        // may be tens of megabytes) outside the room's count, and could itself find no room.
        try {
            listener.overflow(payload_json.text);
        } catch (...) {
            // As a fault in a listener: this event is lost.
        }
    }
}

void GtkShell::deliver_from_page(std::string const& event, SharedText payload_json)
{
    // An oversized page payload is dropped without telling any listener.
    if (payload_json.text.size() > MAX_EVENT_PAYLOAD_BYTES)
        return;
    deliver_to_listeners(event, payload_json);
}

// The text moves into a shared owner, so SharedText's view stays valid as long as any job holds
// the owner.
void GtkShell::deliver_from_page(std::string const& event, std::string payload_json)
{
    auto owner = std::make_shared<std::string const>(std::move(payload_json));
    std::string_view const text = *owner;
    deliver_from_page(event, SharedText { std::move(owner), text });
}

std::expected<void, std::string> GtkShell::emit(std::string const& event, std::string payload_json)
{
    if (!is_valid_event_name(event))
        return std::unexpected("invalid event name: " + event);
    // The payload is JSON text made by our own writer; it is not parsed again here (replies can be
    // tens of megabytes). A page listener ignores a payload that does not parse.
    if (payload_json.empty())
        return std::unexpected(std::string("the payload is empty"));
    // Checked first so no entry is queued after the loop is gone.
    if (main_loop_ended())
        return std::unexpected(std::string("the window shell has stopped"));
    // Shared by the page delivery and the native listeners; a reply of tens of megabytes is never
    // copied on its way to the script that delivers it.
    auto payload = std::make_shared<std::string const>(std::move(payload_json));
    {
        // Several replies in flight share one trip to the main loop.
        std::lock_guard lock(m_page_lock);
        m_page_queue.push_back(PageDelivery { event, payload });
        // Only one main-loop task is pending at a time; later emits just join m_page_queue until
        // that task takes it.
        if (!m_page_task_posted) {
            std::weak_ptr<GtkShell> weak = weak_from_this();
            if (!post_to_main([weak] {
                    if (auto self = weak.lock())
                        self->deliver_queued_to_pages();
                })) {
                // The entry is taken back so the queue holds nothing that no task will deliver.
                // Native listeners are not reached either, so a failed emit leaves nothing half
                // delivered.
                m_page_queue.pop_back();
                return std::unexpected(std::string("the window shell has stopped"));
            }
            m_page_task_posted = true;
        }
    }
    deliver_to_listeners(event, SharedText { payload, *payload });
    return {};
}

// Clearing m_page_task_posted in the same lock span as the swap makes an emit arriving afterwards
// post a new task, rather than join a batch already taken.
void GtkShell::deliver_queued_to_pages()
{
    std::vector<PageDelivery> batch;
    {
        std::lock_guard lock(m_page_lock);
        batch.swap(m_page_queue);
        m_page_task_posted = false;
    }
    // Windows are copied out under m_lock, and their delivery runs without it.
    std::vector<std::shared_ptr<WebWindow>> windows;
    {
        std::lock_guard lock(m_lock);
        for (auto const& [label, window] : m_windows)
            windows.push_back(window);
    }
    // All that came in one turn of the loop go to a window in one script.
    std::vector<PageEventRef> events;
    events.reserve(batch.size());
    // The views point into payloads owned by batch, which lives until every window is done.
    for (auto const& delivery : batch)
        events.push_back(PageEventRef { delivery.event, *delivery.payload_json });
    for (auto const& window : windows)
        window->deliver_events(events);
}

std::shared_ptr<Window> GtkShell::window(std::string_view label)
{
    std::lock_guard lock(m_lock);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return nullptr;
    return it->second;
}

// The label check and the insert are separate lock spans, and WebWindow::create runs without
// m_lock.
std::expected<std::shared_ptr<Window>, std::string> GtkShell::build_window(WebWindowOptions const& options)
{
    {
        std::lock_guard lock(m_lock);
        if (m_windows.contains(options.label))
            return std::unexpected("a window labelled " + options.label + " already exists");
    }
    auto window = WebWindow::create(weak_from_this(), options);
    if (!window)
        return std::unexpected(window.error());
    std::lock_guard lock(m_lock);
    m_windows[options.label] = *window;
    return std::shared_ptr<Window>(*window);
}

void GtkShell::forget_window(std::string const& label)
{
    // Declared before the guard, so a window dropped here is destroyed only after m_lock is
    // released.
    std::shared_ptr<WebWindow> dropped;
    std::lock_guard lock(m_lock);
    auto it = m_windows.find(label);
    if (it != m_windows.end()) {
        dropped = std::move(it->second);
        m_windows.erase(it);
    }
}

// destroy is called without m_lock held; this method does not clear the map itself.
void GtkShell::release_windows()
{
    std::vector<std::shared_ptr<WebWindow>> windows;
    {
        std::lock_guard lock(m_lock);
        for (auto const& [label, window] : m_windows)
            windows.push_back(window);
    }
    for (auto const& window : windows)
        window->destroy();
}

// Blocks this thread until the dialog on the main loop is answered; no answer from wait_on_main
// counts as refusal. An empty title falls back to the app name.
bool GtkShell::message_dialog(MessageDialogRequest const& request)
{
    std::string title = request.title.empty() ? m_config.app_name : request.title;
    auto answer = wait_on_main<bool>([request, title](std::shared_ptr<std::promise<bool>> promise) {
        // Free-standing: no parent window.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
            "%s", request.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.refuse_label.c_str(), GTK_RESPONSE_REJECT);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        // The DialogAnswer belongs to the signal connection, and free_dialog_answer deletes it
        // when the dialog is destroyed.
        g_signal_connect_data(dialog, "response", G_CALLBACK(answer_dialog), new DialogAnswer { std::move(promise) },
            free_dialog_answer, GConnectFlags(0));
        gtk_window_present(GTK_WINDOW(dialog));
    });
    return answer.value_or(false);
}

std::optional<std::filesystem::path> GtkShell::pick_folder()
{
    using Answer = std::optional<std::filesystem::path>;
    auto answer = wait_on_main<Answer>([](std::shared_ptr<std::promise<Answer>> promise) {
        GtkFileChooserNative* dialog
            = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // The pointer kept in PickerAnswer is the one answer_picker receives; the reference from
        // gtk_file_chooser_native_new is dropped there on the next idle turn.
        g_signal_connect_data(dialog, "response", G_CALLBACK(answer_picker),
            new PickerAnswer { std::move(promise), dialog }, free_picker_answer, GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    if (!answer)
        return std::nullopt;
    return *answer;
}

// Only checks that the text has a scheme; which schemes can be opened is left to the desktop's
// default handlers.
std::expected<void, std::string> GtkShell::open_url(std::string const& url)
{
    char* scheme = g_uri_parse_scheme(url.c_str());
    if (!scheme)
        return std::unexpected("not an address: " + url);
    g_free(scheme);
    if (on_main_thread()) {
        // Never block the loop: the launch finishes later and a failure is written to stderr.
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, report_launch, new std::string(url));
        return {};
    }
    GError* error = nullptr;
    // Off the main thread the launch blocks, and its error is returned to the caller.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
        return std::unexpected(take_error(error, "no application could open it"));
    return {};
}

std::expected<void, std::string> GtkShell::reveal_item(std::filesystem::path const& path)
{
    GError* error = nullptr;
    char* raw_uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!raw_uri)
        return std::unexpected(take_error(error, "not an absolute path"));
    std::string uri = raw_uri;
    g_free(raw_uri);

    if (on_main_thread()) {
        // On the main thread, both the bus lookup and the call are asynchronous. The URI travels
        // on the heap and the callback frees it.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::string> item(static_cast<std::string*>(data));
                GError* bus_error = nullptr;
                GDBusConnection* bus = g_bus_get_finish(result, &bus_error);
                if (!bus) {
                    try {
                        std::fprintf(stderr, "could not reveal the item: %s\n",
                            take_error(bus_error, "no session bus").c_str());
                    } catch (...) {
                    }
                    return;
                }
                g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                    "org.freedesktop.FileManager1", "ShowItems", show_items_arguments(*item), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, report_reveal, nullptr);
                g_object_unref(bus);
            },
            new std::string(uri));
        return {};
    }
    // Off the main thread, the same ShowItems call is made synchronously, and its error is
    // returned.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return std::unexpected(take_error(error, "no session bus"));
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", show_items_arguments(uri), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    g_object_unref(bus);
    if (!reply)
        return std::unexpected(take_error(error, "the file manager did not answer"));
    g_variant_unref(reply);
    return {};
}

} // namespace tolvek::gtk
