/*
 * Runs the GtkApplication that hosts the shell and turns its lifecycle into the hooks' run events.
 * run_shell_app keeps one AppRun on its stack and hands its address to every GLib callback, so
 * they share the shell, hooks and flags. Startup sets the icon and the Quit action. Activate runs
 * the setup hook, then the launch's deep links, then Ready. The Quit action, a signal or the last
 * window closing sends ExitRequested, and after the loop Exit is sent and the windows released. A
 * fault or failed setup marks the run failed, quits, and makes the status 101 with no Exit event.
 */
#include "shell/gtk/shell_app.h"

#include "shell/gtk/main_loop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <exception>

namespace tolvek::gtk {

namespace {

struct AppRun {
    std::shared_ptr<GtkShell> shell;
    ShellAppHooks hooks;
    GtkApplication* app = nullptr;
    // Activate may be emitted more than once; this flag keeps setup to the first.
    bool set_up = false;
    bool failed = false;
    bool exit_sent = false; // Exit is the last event: nothing reaches the run callback after it
};

// Rethrows only to read the message. Setting failed makes run_shell_app return 101 and keeps
// on_window_removed silent.
void fault(AppRun& run, char const* what, std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s\n", what);
    }
    run.failed = true;
    g_application_quit(G_APPLICATION(run.app));
}

void send_run_event(AppRun& run, ShellRunEvent event)
{
    if (!run.hooks.on_run_event || run.exit_sent)
        return;
    // Set before calling, so a fault raised by the Exit callback cannot lead to a second call.
    run.exit_sent = event == ShellRunEvent::Exit;
    try {
        run.hooks.on_run_event(event);
    } catch (...) {
        fault(run, "fault in the run callback", std::current_exception());
    }
}

void set_default_icon(ShellConfig const& config)
{
    // Computed in size_t so the product cannot overflow int: 256 x 256 gives 262144 bytes. A size
    // that does not match the pixels leaves the default icon unset.
    auto const size = static_cast<std::size_t>(config.icon_width) * static_cast<std::size_t>(config.icon_height) * 4;
    if (config.icon_width <= 0 || config.icon_height <= 0 || config.icon_rgba.size() != size)
        return;
    GBytes* bytes = g_bytes_new(config.icon_rgba.data(), size);
    // Row stride is width * 4 because the RGBA pixels are packed with no padding.
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_width,
        config.icon_height, config.icon_width * 4);
    g_bytes_unref(bytes);
    // The window default holds its own reference, so ours is dropped next.
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

void on_quit(GSimpleAction*, GVariant*, gpointer data)
{
    auto& run = *static_cast<AppRun*>(data);
    send_run_event(run, ShellRunEvent::ExitRequested);
    g_application_quit(G_APPLICATION(run.app));
}

void on_startup(GApplication* app, gpointer data)
{
    auto& run = *static_cast<AppRun*>(data);
    try {
        set_default_icon(run.shell->config());
        // The standard way out: Quit (Ctrl+Q) ends the app like closing its window.
        GSimpleAction* quit = g_simple_action_new("quit", nullptr);
        g_signal_connect(quit, "activate", G_CALLBACK(on_quit), data);
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
        g_object_unref(quit);
        char const* accels[] = { "<Primary>q", nullptr };
        gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
    } catch (...) {
        fault(run, "fault while starting the window shell", std::current_exception());
    }
}

// The desktop session (log-out, shut-down) and the terminal end an app with a signal: that is a
// quit like any other, so the exit event still comes and the worker is stopped.
gboolean on_quit_signal(gpointer data)
{
    auto& run = *static_cast<AppRun*>(data);
    send_run_event(run, ShellRunEvent::ExitRequested);
    g_application_quit(G_APPLICATION(run.app));
    // Keeps the watch installed, so a repeated signal is also answered as a quit; run_shell_app
    // removes the sources after the loop.
    return G_SOURCE_CONTINUE;
}

void on_window_removed(GtkApplication* app, GtkWindow*, gpointer data)
{
    auto& run = *static_cast<AppRun*>(data);
    // The window list is empty once the last window is gone. A failed run has already quit, so it
    // gets no ExitRequested.
    if (!gtk_application_get_windows(app) && !run.failed)
        send_run_event(run, ShellRunEvent::ExitRequested);
}

void on_activate(GApplication*, gpointer data)
{
    auto& run = *static_cast<AppRun*>(data);
    if (run.set_up)
        return;
    run.set_up = true;
    // Keeps the loop alive through setup even before a window exists.
    g_application_hold(G_APPLICATION(run.app));
    try {
        // An app with no setup hook counts as set up.
        auto result = run.hooks.setup ? run.hooks.setup() : std::expected<void, std::string> {};
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().c_str());
            run.failed = true;
            g_application_quit(G_APPLICATION(run.app));
        }
    } catch (...) {
        fault(run, "fault in the setup hook", std::current_exception());
    }
    g_application_release(G_APPLICATION(run.app));
    if (run.failed)
        return;
    // The addresses the app was started with reach the listeners registered during setup.
    try {
        // Runs only after setup succeeded, so listeners registered during setup receive the
        // addresses.
        run.shell->deliver_launch_deep_links();
    } catch (...) {
        fault(run, "fault while delivering the launch's deep links", std::current_exception());
        return;
    }
    send_run_event(run, ShellRunEvent::Ready);
}

} // namespace

int run_shell_app(std::shared_ptr<GtkShell> const& shell, ShellAppHooks hooks)
{
    mark_main_thread();
    AppRun run { shell, std::move(hooks) };
    auto const& id = shell->config().bundle_id;
    // An invalid bundle id runs the app with no application id instead of failing. NON_UNIQUE
    // gives each launch its own instance.
    run.app = gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr,
        G_APPLICATION_NON_UNIQUE);
    g_signal_connect(run.app, "startup", G_CALLBACK(on_startup), &run);
    g_signal_connect(run.app, "activate", G_CALLBACK(on_activate), &run);
    g_signal_connect(run.app, "window-removed", G_CALLBACK(on_window_removed), &run);
    guint quit_signals[] = {
        g_unix_signal_add(SIGTERM, on_quit_signal, &run),
        g_unix_signal_add(SIGINT, on_quit_signal, &run),
        g_unix_signal_add(SIGHUP, on_quit_signal, &run),
    };
    // The program reads no arguments of its own.
    g_application_run(G_APPLICATION(run.app), 0, nullptr);
    for (guint source : quit_signals)
        g_source_remove(source);
    // Drops main-loop work still queued, so threads waiting in wait_on_main return with no answer
    // instead of hanging.
    mark_main_loop_ended();
    // A failed run skips the Exit event and release_windows.
    if (run.failed) {
        g_object_unref(run.app);
        return 101;
    }
    // Exit is sent before the windows are released.
    send_run_event(run, ShellRunEvent::Exit);
    shell->release_windows();
    g_object_unref(run.app);
    return run.failed ? 101 : 0;
}

} // namespace tolvek::gtk
