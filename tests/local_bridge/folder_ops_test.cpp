/*
 * Tests the folder operations of the local bridge. The pure rule check_picked_folder is tested on
 * its own. pick_folder is driven through a FakeShell whose picker answers are queued and whose
 * hook can hold the dialog open, which covers grants, cancels, refusals and the single-picker
 * rule. forget_folder's exact-key matching is checked, along with how grants and revocations
 * behave when the state file cannot be saved. Each fixture test loads bridge state from its own
 * temporary data folder, so grants saved in one test do not reach another.
 */
#include "local_bridge/folder_ops.h"

#include "local_bridge/permission_ops.h"
#include "support/child_answer.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include <sys/resource.h>

namespace tolvek {
namespace {

using testing::FakeShell;
using testing::ScopedEnvVar;
using testing::TempDir;


class FolderOpsTest : public ::testing::Test {
protected:
    FolderOpsTest()
    {
        // The data folder must be set before load_bridge_state, so that state is read from and
        // saved into the temporary folder; later tests look for local-bridge.json there.
        m_fake->set_app_data_dir(m_data.path());
        m_bridge = load_bridge_state(*m_fake);
    }

    // Passes null request data. With no answer queued, the fake picker cancels, as the cancel test
    // shows.
    OpResult pick() { return pick_folder(m_shell, *m_bridge, nullptr); }
    // Keeps only the folders array; value() throws if listing failed, which fails the test.
    nlohmann::json folders() { return list_folders(m_shell, *m_bridge, nullptr).value()["folders"]; }

    TempDir m_data;
    std::shared_ptr<FakeShell> m_fake = std::make_shared<FakeShell>();
    // Shares ownership of the same FakeShell, so tests queue answers through m_fake while the
    // operations receive the shell handle.
    ShellRef m_shell = m_fake;
    SharedBridgeRef m_bridge;
};

// The cases show that paths are normalised before matching: repeated slashes, a trailing slash,
// "." and ".." all resolve. They also show that matching is case-sensitive, since "/Systems" and
// "/Library2" are refused but "/library" passes, and that "/usrdata" and "/tmp/work" pass.
// "/run/user/1000" is refused while a gvfs mount beneath it passes.
TEST(CheckPickedFolder, RefusesDrivesHomeAndSystemFoldersAndPassesWorkFolders)
{
    ScopedEnvVar home("HOME", "/home/ann");
    struct Case {
        char const* path;
        std::optional<std::string_view> refusal;
    };
    Case const cases[] = {
        { "/", WHOLE_DRIVE_ERROR },
        { "///", WHOLE_DRIVE_ERROR },
        { "", WHOLE_DRIVE_ERROR },
        { "/home/ann", HOME_FOLDER_ERROR },
        { "/home/ann/", HOME_FOLDER_ERROR },
        { "//home//ann/.", HOME_FOLDER_ERROR },
        { "/System/Library", SYSTEM_FOLDER_ERROR },
        { "/Library/Application Support", SYSTEM_FOLDER_ERROR },
        { "/private/tmp", SYSTEM_FOLDER_ERROR },
        { "/Systems", SYSTEM_FOLDER_ERROR },
        { "/Library2", SYSTEM_FOLDER_ERROR },
        { "/usr", SYSTEM_FOLDER_ERROR },
        { "/usr/local/src", SYSTEM_FOLDER_ERROR },
        { "//etc/", SYSTEM_FOLDER_ERROR },
        { "/var/tmp/work", SYSTEM_FOLDER_ERROR },
        { "/lib64", SYSTEM_FOLDER_ERROR },
        { "/proc/self", SYSTEM_FOLDER_ERROR },
        { "/run/user/1000", SYSTEM_FOLDER_ERROR },
        { "/run/lock", SYSTEM_FOLDER_ERROR },
        { "/run/media/../../etc", SYSTEM_FOLDER_ERROR },
        { "/run/media/ann/Disk", std::nullopt },
        { "/run/user/1000/gvfs/smb-share:server=nas,share=work", std::nullopt },
        { "/home/ann/Documents", std::nullopt },
        { "/home/ann/Library/Work", std::nullopt },
        { "/home", std::nullopt },
        { "/Volumes/Disk", std::nullopt },
        { "/media/ann/Disk", std::nullopt },
        { "/library", std::nullopt },
        { "/usrdata", std::nullopt },
        { "/opt/projects", std::nullopt },
        { "/tmp/work", std::nullopt },
    };
    for (auto const& c : cases) {
        auto refusal = check_picked_folder(c.path);
        // Widens the expected string_view to an optional string for comparison; streaming the path
        // names the failing case.
        EXPECT_EQ(refusal, c.refusal ? std::optional<std::string>(*c.refusal) : std::nullopt) << c.path;
    }
}

TEST(CheckPickedFolder, HomeRuleIsSkippedWithoutHome)
{
    // With HOME unset there is no home folder to compare against, so that rule cannot fire.
    ScopedEnvVar home("HOME", std::nullopt);
    EXPECT_EQ(check_picked_folder("/home/ann"), std::nullopt);
}

TEST_F(FolderOpsTest, CancelAnswersOnlyCancelledAndThePickerCanOpenAgain)
{
    // A second cancelled pick proves that the first released the picker flag; the call count shows
    // both opened the picker.
    EXPECT_EQ(pick().value(), (nlohmann::json { { "cancelled", true } }));
    EXPECT_EQ(pick().value(), (nlohmann::json { { "cancelled", true } }));
    EXPECT_EQ(m_fake->picker_calls(), 2);
    EXPECT_FALSE(m_bridge->picker_open.load());
}

TEST_F(FolderOpsTest, GrantsThePickedFolderAndListsIt)
{
    ScopedEnvVar home("HOME", "/home/ann");
    m_fake->queue_picker_answer(std::filesystem::path("/home/ann/Work/"));
    auto reply = pick().value();
    EXPECT_EQ(reply["cancelled"], false);
    EXPECT_EQ(reply["platform"], "macos");
    EXPECT_EQ(reply["deviceId"], current_device_id(*m_bridge));
    // The trailing slash is kept in the stored path, yet the label is still the last non-empty
    // component, "Work".
    EXPECT_EQ(reply["folder"]["path"], "/home/ann/Work/");
    EXPECT_EQ(reply["folder"]["label"], "Work");
    EXPECT_TRUE(reply["folder"]["connected_at_ms"].is_number_unsigned());

    auto listed = list_folders(m_shell, *m_bridge, nullptr).value();
    EXPECT_EQ(listed["folders"], nlohmann::json::array({ reply["folder"] }));
    EXPECT_EQ(listed["platform"], "macos");
    EXPECT_EQ(listed["deviceId"], reply["deviceId"]);

    // Granting the same folder again replaces its entry.
    m_fake->queue_picker_answer(std::filesystem::path("/home/ann/Work/"));
    auto again = pick().value();
    // Greater-or-equal, not greater, because the clock may not advance between two quick picks.
    EXPECT_GE(again["folder"]["connected_at_ms"].get<std::uint64_t>(), reply["folder"]["connected_at_ms"].get<std::uint64_t>());
    EXPECT_EQ(folders(), nlohmann::json::array({ again["folder"] }));
}

TEST_F(FolderOpsTest, RefusedOrUnusableChoicesGrantNothing)
{
    ScopedEnvVar home("HOME", "/home/ann");
    struct Case {
        char const* picked;
        std::string_view error;
    };
    Case const cases[] = {
        { "/", WHOLE_DRIVE_ERROR },
        { "/home/ann/", HOME_FOLDER_ERROR },
        { "/System/Library", SYSTEM_FOLDER_ERROR },
        { "/etc", SYSTEM_FOLDER_ERROR },
        { "", FOLDER_NOT_OPENED_ERROR },
        { "relative/folder", FOLDER_NOT_OPENED_ERROR },
    };
    for (auto const& c : cases) {
        m_fake->queue_picker_answer(std::filesystem::path(c.picked));
        // Each case queues exactly one answer, so each pick consumes its own. Empty and relative
        // answers get FOLDER_NOT_OPENED_ERROR rather than a refusal.
        EXPECT_EQ(pick(), std::unexpected(std::string(c.error))) << c.picked;
    }
    EXPECT_EQ(folders(), nlohmann::json::array());
    EXPECT_FALSE(m_bridge->picker_open.load());
}

TEST_F(FolderOpsTest, WithoutHomeTheHomeFolderIsGranted)
{
    ScopedEnvVar home("HOME", std::nullopt);
    m_fake->queue_picker_answer(std::filesystem::path("/home/ann"));
    EXPECT_EQ(pick().value()["folder"]["path"], "/home/ann");
}

TEST_F(FolderOpsTest, OnlyOnePickerAtATimeAcrossRequests)
{
    // The latch tells the main thread that the picker is showing; the shared future keeps the hook
    // blocked until the test releases it.
    std::latch picker_shown(1);
    std::promise<void> close_picker;
    auto closed = close_picker.get_future().share();
    m_fake->set_picker_hook([&] {
        picker_shown.count_down();
        closed.wait();
    });
    m_fake->queue_picker_answer(std::filesystem::path("/srv/work"));

    auto first = std::async(std::launch::async, [&] { return pick(); });
    // Waiting here guarantees that the second pick finds the picker already open, rather than
    // racing to open it.
    picker_shown.wait();
    // Meanwhile a second picker is refused and grants and lists still work.
    EXPECT_EQ(pick(), std::unexpected(std::string(PICKER_ALREADY_OPEN_ERROR)));
    EXPECT_EQ(folders(), nlohmann::json::array());
    EXPECT_TRUE(m_bridge->picker_open.load());
    close_picker.set_value();
    EXPECT_EQ(first.get().value()["folder"]["path"], "/srv/work");
    // One call shows that the refused request never reached the picker.
    EXPECT_EQ(m_fake->picker_calls(), 1);

    m_fake->set_picker_hook({});
    // With the hook cleared and no answer queued, this pick cancels, which confirms the flag was
    // released after the first grant.
    EXPECT_EQ(pick().value()["cancelled"], true);
}

TEST_F(FolderOpsTest, ConcurrentPicksOpenExactlyOnePicker)
{
    std::promise<void> close_picker;
    auto closed = close_picker.get_future().share();
    m_fake->set_picker_hook([&] { closed.wait(); });

    constexpr int requests = 8;
    std::latch start(requests);
    std::vector<std::future<OpResult>> results;
    for (int i = 0; i < requests; ++i)
        results.push_back(std::async(std::launch::async, [&] {
            // All eight threads are released together so that they race for the picker.
            start.arrive_and_wait();
            return pick();
        }));
    // All but the one holding the picker answer while it is still open.
    int refused = 0;
    std::vector<bool> answered(requests, false);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls each future for 1 ms. The holder cannot become ready while the hook blocks, so only
    // refusals are counted here. The 30 s deadline ends the loop if fewer than seven refusals
    // arrive.
    while (refused < requests - 1 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < requests; ++i) {
            if (answered[i] || results[i].wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
                continue;
            answered[i] = true;
            EXPECT_EQ(results[i].get(), std::unexpected(std::string(PICKER_ALREADY_OPEN_ERROR)));
            ++refused;
        }
    }
    // The holder must be released before its get() below, or that call would block for ever.
    close_picker.set_value();
    for (int i = 0; i < requests; ++i) {
        if (!answered[i]) {
            // Nothing was queued, so the request that held the picker answers cancelled.
            EXPECT_EQ(results[i].get().value(), (nlohmann::json { { "cancelled", true } }));
        }
    }
    EXPECT_EQ(refused, requests - 1);
    EXPECT_EQ(m_fake->picker_calls(), 1);
}

TEST_F(FolderOpsTest, AFaultInThePickerReleasesIt)
{
    m_fake->set_picker_hook([] { throw std::runtime_error("dialog broke"); });
    EXPECT_THROW(pick(), std::runtime_error);
    // The exception propagates out of pick, yet the flag is cleared on that path too.
    EXPECT_FALSE(m_bridge->picker_open.load());
}

TEST_F(FolderOpsTest, ForgetRemovesOnlyTheExactKey)
{
    add_root(*m_bridge, "/srv/work");
    // Keys are compared exactly, so the trailing-slash form does not match; an empty path likewise
    // forgets nothing.
    EXPECT_EQ(forget_folder(m_shell, *m_bridge, { { "path", "/srv/work/" } }).value(), (nlohmann::json { { "forgotten", false } }));
    EXPECT_EQ(forget_folder(m_shell, *m_bridge, { { "path", "" } }).value()["forgotten"], false);
    EXPECT_EQ(forget_folder(m_shell, *m_bridge, { { "path", "/srv/work" } }).value()["forgotten"], true);
    EXPECT_EQ(folders(), nlohmann::json::array());
    // A request whose member is not named "path" is an error, not a "not forgotten" answer.
    EXPECT_EQ(forget_folder(m_shell, *m_bridge, { { "paths", "/srv/work" } }), std::unexpected(std::string("missing path")));
}

// A grant taken back must not come back at the next start without the user being told: when it
// cannot be saved, the answer says it was not recorded (it holds for this run all the same).
TEST_F(FolderOpsTest, ARevocationThatCannotBeSavedIsAnsweredAsNotRecorded)
{
    auto const state = m_data.path() / "local-bridge.json";
    add_root(*m_bridge, "/srv/work");
    allow_apps(*m_bridge);
    // A folder at the state file's name: the new file cannot be renamed over it.
    std::filesystem::remove(state);
    // A directory now stands at the state file's name, so renaming the new file over it fails with
    // "Is a directory".
    std::filesystem::create_directories(state / "in-the-way");

    // Flattens a success reply to JSON text and an error to its message, so both compare against
    // one string.
    auto const text = [](OpResult const& reply) { return reply ? reply->dump() : reply.error(); };
    std::string const not_recorded = "could not record that: Is a directory (os error 21)";
    EXPECT_EQ(text(forget_folder(m_shell, *m_bridge, { { "path", "/srv/work" } })), not_recorded);
    // The revocation still applies in memory even though the reply reports that it was not saved.
    EXPECT_EQ(folders(), nlohmann::json::array());
    EXPECT_EQ(text(apps_forget(m_shell, *m_bridge, nullptr)), not_recorded);
    EXPECT_FALSE(apps_allowed(*m_bridge));
    // Nothing was taken back this time, so nothing had to be saved.
    EXPECT_EQ(forget_folder(m_shell, *m_bridge, { { "path", "/srv/work" } }).value()["forgotten"], false);
    EXPECT_EQ(apps_forget(m_shell, *m_bridge, nullptr).value()["forgotten"], false);
    // A grant that cannot be saved holds for this run and answers as usual.
    m_fake->queue_picker_answer(std::filesystem::path("/srv/other"));
    EXPECT_EQ(pick().value()["folder"]["path"], "/srv/other");

    // The temporary file from each failed save has been removed.
    EXPECT_FALSE(std::filesystem::exists(m_data.path() / "local-bridge.json.tmp"));
    auto const log = testing::read_whole_file(m_data.path() / "shell.log");
    std::string const line = "[local-bridge] could not save " + state.string()
        + " (Is a directory (os error 21)); the change holds until the app quits\n";
    std::size_t lines = 0;
    // Restarting the search one past each match counts every occurrence once. The three are the
    // failed saves from forget_folder, apps_forget and the grant.
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << log;
}

TEST_F(FolderOpsTest, ARevocationWhoseWriteFailsLeavesNoTemporaryFile)
{
    add_root(*m_bridge, "/srv/work");
    auto const temp = m_data.path() / "local-bridge.json.tmp";
    // Runs in a child process so the file-size limit does not affect the test runner.
    auto const answer = testing::answer_from_child([&] {
        // Past the file-size limit a write fails, as it does on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        // A limit of zero makes any write that grows a file fail.
        rlimit const none { 0, 0 };
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0)
            return std::string("no limit");
        auto const reply = forget_folder(m_shell, *m_bridge, { { "path", "/srv/work" } });
        return (reply ? reply->dump() : reply.error()) + (std::filesystem::exists(temp) ? " and a temporary file" : "");
    });
    EXPECT_EQ(answer, "could not record that: File too large (os error 27)");
    // The file still grants the folder, as the answer said.
    EXPECT_NE(testing::read_whole_file(m_data.path() / "local-bridge.json").find("/srv/work"), std::string::npos);
}

} // namespace
} // namespace tolvek
