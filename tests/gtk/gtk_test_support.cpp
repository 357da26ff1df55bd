/*
 * Sets GTK up once for in-process tests and drives the default main context. spin_until dispatches
 * pending events until a predicate holds or a deadline passes, and spin_for builds a timed wait on
 * top of it. run_script starts an asynchronous script evaluation, then spins the loop until its
 * callback has filled in a result that lives on the caller's stack.
 */
#include "gtk_test_support.h"

#include "shell/gtk/main_loop.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

namespace tolvek::testing {

bool ensure_gtk()
{
    // A function-local static runs this lambda once, so the environment is set and the thread
    // recorded only on the first call; later calls return that first result, even a false one.
    static bool const ready = [] {
        // The file chooser's own GTK dialog, not a desktop portal, so the test can answer it.
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        bool ok = gtk_init_check(nullptr, nullptr);
        gtk::mark_main_thread();
        return ok;
    }();
    return ready;
}

bool spin_until(std::function<bool()> const& done, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A non-blocking iteration returns false when nothing was dispatched; the short sleep then
        // keeps the wait from spinning a core at full speed.
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void spin_for(std::chrono::milliseconds duration)
{
    auto const deadline = std::chrono::steady_clock::now() + duration;
    // The outer limit is one second past the duration so that the deadline predicate ends the
    // wait, not the time-out.
    spin_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + std::chrono::seconds(1));
}

std::optional<std::string> run_script(WebKitWebView* view, std::string const& script, char const* world)
{
    struct Result {
        bool done = false;
        std::optional<std::string> value;
    } result;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            // Runs on the main loop; a failed evaluation frees its error and leaves value empty,
            // so an empty optional means the script gave no value.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out->value = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else if (error) {
                g_error_free(error);
            }
            out->done = true;
        },
        &result);
    spin_until([&] { return result.done; });
    return result.value;
}

} // namespace tolvek::testing
