/*
 * Runs the GTK shell application inside death-test children and checks how each run ends: the exit
 * status, and the run events it reported, in order. run_app_and_exit builds a shell and passes
 * run_shell_app a setup hook and an event hook that records each event. It then prints the
 * recorded events to standard error and exits with the returned status, which EXPECT_EXIT matches.
 * The succeeding setups open a window through open_window_then and, 200 ms later, close it, quit,
 * or send SIGTERM; the failing setups return an error or throw, and must end with 101 before any
 * event.
 */
#include "gtk_test_support.h"

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/shell_app.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

// Each case runs the application in a child process of its own (the loop runs once per process)
// and ends it with the status run_shell_app returned. The run events seen are written to standard
// error as "events=[...]".
[[noreturn]] void run_app_and_exit(std::function<std::expected<void, std::string>(std::shared_ptr<GtkShell> const&)> setup)
{
    // A child without GTK ends with 99, a status no case expects, so the death test fails instead
    // of matching by chance.
    if (!testing::ensure_gtk())
        std::_Exit(99);
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    auto shell = GtkShell::create(config);
    std::string events;
    ShellAppHooks hooks;
    // The hook refers to the shell by reference; that is sound because the shell lives until _Exit
    // ends the process.
    hooks.setup = [&] { return setup(shell); };
    hooks.on_run_event = [&](ShellRunEvent event) {
        // Each event adds its name and a comma: Ready, ExitRequested, Exit gives
        // "ready,exit-requested,exit,", the text every succeeding case matches. Any other value is
        // written as "exit,".
        events += event == ShellRunEvent::Ready ? "ready," : event == ShellRunEvent::ExitRequested ? "exit-requested," : "exit,";
    };
    int status = run_shell_app(shell, std::move(hooks));
    // Printed only after run_shell_app returns, so the line holds every event, including one sent
    // while the loop shut down.
    std::fprintf(stderr, "events=[%s]\n", events.c_str());
    std::fflush(stderr);
    // _Exit skips stdio flushing and static destructors, which is why stderr is flushed by hand
    // just before.
    std::_Exit(status);
}

std::expected<void, std::string> open_window_then(std::shared_ptr<GtkShell> const& shell, GSourceFunc end)
{
    WebWindowOptions options;
    options.label = "main";
    options.url = "about:blank";
    options.title = "Tolvek";
    options.width = 400;
    options.height = 300;
    // Every address counts as staying in the window, and navigation is allowed wherever that
    // holds.
    options.stays_in_window = [](Url const&) { return true; };
    options.allow_navigation = options.stays_in_window;
    auto window = shell->build_window(options);
    if (!window)
        return std::unexpected(window.error());
    // The end callback runs once on the main loop after 200 ms, with no data; each callback
    // returns G_SOURCE_REMOVE so it does not repeat.
    g_timeout_add(200, end, nullptr);
    return {};
}

std::expected<void, std::string> open_window_then_close_it(std::shared_ptr<GtkShell> const& shell)
{
    // Closing the window is an exit request that nothing prevents.
    return open_window_then(shell, [](gpointer) -> gboolean {
        // Closes every toplevel, since the callback gets no pointer to the built window.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next)
            gtk_window_close(GTK_WINDOW(item->data));
        // Only the list is freed; the windows stay owned by GTK.
        g_list_free(toplevels);
        return G_SOURCE_REMOVE;
    });
}

std::expected<void, std::string> open_window_then_quit(std::shared_ptr<GtkShell> const& shell)
{
    // Quit (Ctrl+Q) ends the loop with the window still open; it is released after the Exit event.
    return open_window_then(shell, [](gpointer) -> gboolean {
        // Goes through the default application's own "quit" action, the same path as Ctrl+Q.
        g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "quit", nullptr);
        return G_SOURCE_REMOVE;
    });
}

TEST(ShellAppDeathTest, ClosingTheWindowEndsWithStatusZeroAfterTheExitEvent)
{
    // The threadsafe style runs the test binary again for each child instead of forking, so the
    // child starts without the parent's threads or GTK state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_app_and_exit(open_window_then_close_it), ::testing::ExitedWithCode(0),
        "events=\\[ready,exit-requested,exit,\\]");
}

TEST(ShellAppDeathTest, QuittingEndsWithStatusZeroAndTheExitEventStaysLast)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_app_and_exit(open_window_then_quit), ::testing::ExitedWithCode(0),
        "events=\\[ready,exit-requested,exit,\\]");
}

TEST(ShellAppDeathTest, ATerminationSignalQuitsThroughTheExitEvent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto terminated = [](std::shared_ptr<GtkShell> const& shell) {
        // SIGTERM sent to the process itself from the main loop; the expected output is the same
        // three events as a closed window, with status 0.
        return open_window_then(shell, [](gpointer) -> gboolean {
            ::kill(::getpid(), SIGTERM);
            return G_SOURCE_REMOVE;
        });
    };
    EXPECT_EXIT(run_app_and_exit(terminated), ::testing::ExitedWithCode(0), "events=\\[ready,exit-requested,exit,\\]");
}

TEST(ShellAppDeathTest, AFailedSetupEndsWithStatus101)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regular expression asks for the setup's error text first, then any lines, and then an
    // empty event list: no Ready was sent.
    EXPECT_EXIT(run_app_and_exit([](auto const&) { return std::unexpected(std::string("the window could not be built")); }),
        ::testing::ExitedWithCode(101), "the window could not be built\n(.|\n)*events=\\[\\]");
}

TEST(ShellAppDeathTest, AFaultInTheSetupHookEndsWithStatus101)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A thrown exception is caught and reported with the prefix "fault in the setup hook: " and
    // the exception's message, and it ends with the same 101 as a returned error.
    EXPECT_EXIT(run_app_and_exit([](auto const&) -> std::expected<void, std::string> { throw std::runtime_error("broken"); }),
        ::testing::ExitedWithCode(101), "fault in the setup hook: broken");
}

} // namespace
} // namespace tolvek
