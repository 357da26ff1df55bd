/*
 * Checks that message_dialog and pick_folder, called from a worker thread, show a dialog on the
 * main thread and hand its answer back to the waiting caller. It also checks that the same calls
 * on the main thread return empty at once. find_toplevel locates the visible dialog, and the test
 * thread answers it with GTK calls while spin_until polls the caller's future. The main-loop tests
 * check that post_to_main only queues work before the loop runs, and that wait_on_main refuses or
 * gives up, in child processes stopped by an alarm if they hang.
 */
#include "gtk_test_support.h"

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace tolvek {
namespace {

using namespace tolvek::gtk;
using testing::spin_until;

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::ensure_gtk()) << "no display"; }

    // Created by the fixture's constructor, so before SetUp's display check runs.
    std::shared_ptr<GtkShell> shell = make_shell();

    static std::shared_ptr<GtkShell> make_shell()
    {
        ShellConfig config;
        config.bundle_id = "com.tolvek.test";
        return GtkShell::create(config);
    }
};

// Scans every toplevel and keeps the last visible one of T's type; it returns null when none is
// shown.
template <class T>
GtkWidget* find_toplevel()
{
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, T::type()) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    return found;
}

// The GTK type macros expand to function calls, not constants, so the type is passed through these
// small structs instead of as a template argument.
struct MessageDialogType {
    static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct FileChooserType {
    static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

// Returns an empty label when the dialog has no button for that response.
std::string button_label(GtkDialog* dialog, int response)
{
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

TEST_F(DialogsTest, MessageDialogAnswersTheWaitingThread)
{
    MessageDialogRequest request { "Tolvek", "Allow Tolvek to work inside apps?", "Allow", "Not now" };
    struct Case {
        char const* name;
        std::function<void(GtkDialog*)> answer;
        bool expected;
    };
    // Accepting answers true, while rejecting or closing the window answers false.
    std::vector<Case> const cases {
        { "confirm", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_ACCEPT); }, true },
        { "refuse", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_REJECT); }, false },
        { "closed", [](GtkDialog* d) { gtk_window_close(GTK_WINDOW(d)); }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs on another thread because the main thread gets an immediate refusal, as the last
        // dialog test shows.
        auto answer = std::async(std::launch::async, [&] { return shell->message_dialog(request); });
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(spin_until([&] { return (dialog = find_toplevel<MessageDialogType>()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Tolvek");
        // The dialog has no parent window.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
        EXPECT_EQ(button_label(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT), "Allow");
        EXPECT_EQ(button_label(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT), "Not now");
        // The confirming button comes first.
        GList* buttons = gtk_container_get_children(
            GTK_CONTAINER(gtk_widget_get_parent(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT))));
        ASSERT_EQ(g_list_length(buttons), 2u);
        EXPECT_EQ(buttons->data, gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
        g_list_free(buttons);
        c.answer(GTK_DIALOG(dialog));
        // Checks the future without blocking on each poll, so the test thread stays free while the
        // answer travels back.
        ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(answer.get(), c.expected);
        // Waits for the dialog to go before the next case, so find_toplevel cannot find a stale
        // one.
        EXPECT_TRUE(spin_until([&] { return find_toplevel<MessageDialogType>() == nullptr; }));
    }
}

TEST_F(DialogsTest, FolderPickerReturnsTheChosenFolderOrNothing)
{
    testing::TempDir folder;
    for (bool accept : { true, false }) {
        SCOPED_TRACE(accept ? "accept" : "cancel");
        auto answer = std::async(std::launch::async, [&] { return shell->pick_folder(); });
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(spin_until([&] { return (dialog = find_toplevel<FileChooserType>()) != nullptr; }));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
        char const* title = gtk_window_get_title(GTK_WINDOW(dialog));
        // The folder picker's title, if any, is not the app name used by message dialogs.
        EXPECT_TRUE(title == nullptr || std::string(title).empty() || std::string(title) != "Tolvek");
        if (accept) {
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.path().c_str());
            // The chooser loads the parent folder before the selection shows.
            EXPECT_TRUE(spin_until([&] {
                gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                bool const shown = selected != nullptr && folder.path() == selected;
                g_free(selected);
                return shown;
            }));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        ASSERT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        auto picked = answer.get();
        if (accept) {
            ASSERT_TRUE(picked);
            // Both sides are normalised, so a temp path reached through a symlink still compares
            // equal.
            EXPECT_EQ(std::filesystem::weakly_canonical(*picked), std::filesystem::weakly_canonical(folder.path()));
        } else {
            EXPECT_FALSE(picked);
        }
        EXPECT_TRUE(spin_until([&] { return find_toplevel<FileChooserType>() == nullptr; }));
    }
}

TEST_F(DialogsTest, WaitingCallsRefuseTheMainThread)
{
    // Waiting on the main thread would deadlock: the calls answer at once instead.
    EXPECT_FALSE(shell->message_dialog({ "Tolvek", "?", "Yes", "No" }));
    EXPECT_FALSE(shell->pick_folder());
    // The refusal opened no dialog.
    EXPECT_EQ(find_toplevel<MessageDialogType>(), nullptr);
}

TEST(MainLoop, PostedWorkRunsOnTheMainThreadEvenBeforeTheLoopRuns)
{
    ASSERT_TRUE(testing::ensure_gtk());
    std::atomic<bool> ran_on_main { false };
    std::atomic<bool> ran { false };
    std::thread poster([&] {
        post_to_main([&] {
            ran_on_main = on_main_thread();
            ran = true;
        });
    });
    poster.join();
    EXPECT_FALSE(ran.load()); // queued, not run on the posting thread
    // The queued work runs only once spinning gives the main loop a turn.
    ASSERT_TRUE(spin_until([&] { return ran.load(); }));
    EXPECT_TRUE(ran_on_main.load());
}

// Each case runs in a child process of its own: it needs a main thread nobody has recorded yet, or
// it ends the loop for good. A wait that hangs is ended by the alarm (a death by signal).
TEST(MainLoopDeathTest, WaitsNeverHangOnTheMainThreadOrAfterTheLoop)
{
    // Each EXPECT_EXIT child exits 0 only when wait_on_main returned no answer, and an alarm that
    // fires turns a hang into a death by signal.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto answer_one = [](std::shared_ptr<std::promise<int>> promise) { promise->set_value(1); };

    // GTK's thread, before the loop has recorded it: refused at once, nothing queued to wait on.
    EXPECT_EXIT(
        {
            ::alarm(10);
            std::_Exit(wait_on_main<int>(answer_one) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");

    // A caller waiting when the loop ends gets no answer instead of waiting for ever.
    EXPECT_EXIT(
        {
            ::alarm(10);
            mark_main_thread();
            std::optional<int> answer = 7;
            std::thread waiter([&] { answer = wait_on_main<int>(answer_one); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            mark_main_loop_ended();
            waiter.join();
            std::_Exit(answer ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tolvek
