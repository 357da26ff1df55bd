#include "worker_test_support.h"

#include "local_bridge/chrome_profile_ops.h"
#include "local_worker/chrome_profile.h"
#include "support/fake_shell.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Members are built in declaration order, and bridge and data are built from dir, so dir has to
// stay declared above them.
struct ProfileHarness {
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    TempDir dir;
    // The bridge starts empty, and its backing file lies inside the temporary folder.
    SharedBridge bridge { BridgeState {}, dir / "local-bridge.json" };
    // This is the app data folder set in the constructor plus local-worker, which is where the
    // operations keep the mode file and the dedicated profile.
    fs::path data = dir / "app/local-worker";

    ProfileHarness() { shell->set_app_data_dir(dir / "app"); }

    // The text is written as given, without trimming, so tests can plant whitespace, odd case or
    // unknown words.
    void record(std::string const& content) { dir.write("app/local-worker/chrome-profile.mode", content); }
    // Returns nullopt when the file is absent, which tells a deleted or never-written mode apart
    // from an empty one.
    std::optional<std::string> recorded() const
    {
        fs::path file = data / "chrome-profile.mode";
        if (!fs::exists(file))
            return std::nullopt;
        return read_whole_file(file);
    }
    OpResult status() { return own_profile_status(shell, bridge, nullptr); }
    OpResult choose(json const& args) { return own_profile_choose(shell, bridge, args); }
    OpResult sign_in(json const& args) { return own_profile_sign_in(shell, bridge, args); }
};

TEST(OwnProfileStatus, ModeAndLockEntries)
{
    ProfileHarness h;
    // With no mode file, status reports off and no lock.
    EXPECT_EQ(*h.status(), json({ { "mode", "off" }, { "lockedOut", false } }));

    h.record("dedicated\n");
    EXPECT_EQ(*h.status(), json({ { "mode", "dedicated" }, { "lockedOut", false } }));
    fs::create_directories(h.data / "chrome-profile");
    // A lock entry whose target is missing does not count (the test follows links).
    fs::create_symlink("myhost-4242", h.data / "chrome-profile/SingletonLock");
    // The only lock entry is a link whose target is missing, so lockedOut stays false.
    EXPECT_EQ((*h.status())["lockedOut"], false);
    // A real SingletonCookie entry is enough to make lockedOut true, even while the lock link
    // still dangles.
    h.dir.write("app/local-worker/chrome-profile/SingletonCookie", "");
    EXPECT_EQ((*h.status())["lockedOut"], true);

    // Off ignores a dedicated profile that is still locked.
    h.record("none");
    // "none" is no known word, so the mode reads as off and the leftover lock entries are not
    // reported.
    EXPECT_EQ(*h.status(), json({ { "mode", "off" }, { "lockedOut", false } }));
}

TEST(OwnProfileStatus, APlantedTemporaryFallbackFolderIsNeitherReadNorWritten)
{
    ProfileHarness h;
    // The app data folder cannot be found, so the operations use a folder under the temporary
    // directory, which TemporaryFolderAt points at the test's own folder.
    h.shell->set_app_data_dir(std::unexpected(std::string("no home")));
    TemporaryFolderAt temp(h.dir.path());
    fs::path const folder = h.dir / "tolvek-local-worker";
    h.dir.write("tolvek-local-worker/chrome-profile.mode", "dedicated");
    // With mode 0777 others may write to the folder, so the planted "dedicated" must neither be
    // read nor be replaced.
    fs::permissions(folder, static_cast<fs::perms>(0777));

    EXPECT_EQ(*h.status(), json({ { "mode", "off" }, { "lockedOut", false } }));
    // The refusal comes before any prompt, as the empty dialog list on the next line shows.
    EXPECT_EQ(h.choose({ { "mode", "dedicated" } }).error(),
        "could not record that: " + folder.string() + " is not this user's own (another owner, or writable by others)");
    EXPECT_TRUE(h.shell->dialogs().empty());
    // Choosing off needs no write, so it succeeds, and the planted file still says dedicated
    // afterwards.
    EXPECT_EQ(*h.choose({ { "mode", "off" } }), json({ { "mode", "off" }, { "allowed", true } }));
    EXPECT_EQ(h.sign_in(nullptr).error(), "pick a profile first");
    EXPECT_EQ(read_whole_file(folder / "chrome-profile.mode"), "dedicated");
    // No dedicated profile folder was made inside the planted folder.
    EXPECT_FALSE(fs::exists(folder / "chrome-profile"));

    // Once it is this user's own private folder again, it is what counts.
    fs::permissions(folder, static_cast<fs::perms>(0700));
    // The same file now reads as dedicated, because the folder is private again.
    EXPECT_EQ(*h.status(), json({ { "mode", "dedicated" }, { "lockedOut", false } }));
}

TEST(OwnProfileChoose, SameModeAsRecordedChangesNothing)
{
    ProfileHarness h;
    // The window is out of focus, and the last line checks it was never asked, so a choice that
    // keeps the mode needs no focus.
    h.shell->fake_main_window()->set_focused(false);
    // An unknown word counts as off, which matches the unrecorded state, so nothing is asked and
    // nothing is written.
    EXPECT_EQ(*h.choose({ { "mode", "whatever" } }), json({ { "mode", "off" }, { "allowed", true } }));
    EXPECT_EQ(*h.choose({ { "mode", "off" } }), json({ { "mode", "off" }, { "allowed", true } }));
    // Keeping off does not even create the worker data folder.
    EXPECT_FALSE(fs::exists(h.data));
    h.record(" main\n");
    // " main\n" reads as main, so asking for main changes nothing and the file keeps its exact
    // text.
    EXPECT_EQ(*h.choose({ { "mode", "main" } }), json({ { "mode", "main" }, { "allowed", true } }));
    EXPECT_EQ(h.recorded(), " main\n");
    EXPECT_TRUE(h.shell->dialogs().empty());
    EXPECT_EQ(h.shell->fake_main_window()->focus_queries(), 0);
}

TEST(OwnProfileChoose, AskingNeedsTheWindowInFront)
{
    // The three variants are an unfocused window, a focus query that fails, and no main window at
    // all. Each must give the same error, with no dialog and no file.
    for (int variant = 0; variant < 3; ++variant) {
        ProfileHarness h;
        if (variant == 0)
            h.shell->fake_main_window()->set_focused(false);
        else if (variant == 1)
            h.shell->fake_main_window()->set_focused(std::unexpected(std::string("no answer")));
        else
            h.shell->set_main_window(false);
        auto result = h.choose({ { "mode", "dedicated" } });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "bring Tolvek to the front to allow this");
        EXPECT_TRUE(h.shell->dialogs().empty());
        EXPECT_EQ(h.recorded(), std::nullopt);
    }
}

TEST(OwnProfileChoose, PromptDecides)
{
    // recorded_before is planted first and allow is the queued answer. reply, recorded_after and
    // message are what the call must produce.
    struct Case {
        std::optional<std::string> recorded_before;
        char const* requested;
        bool allow;
        json reply;
        std::optional<std::string> recorded_after;
        char const* message;
    };
    // Example: with "main" recorded, asking for "dedicated" and refusing gives mode off and
    // allowed false, and the file still says main. " main " is trimmed before it is compared.
    std::vector<Case> const cases = {
        { std::nullopt, "dedicated", true, { { "mode", "dedicated" }, { "allowed", true } }, "dedicated",
            "Tolvek wants a Chrome profile of its own on this computer." },
        { "dedicated", " main ", true, { { "mode", "main" }, { "allowed", true } }, "main",
            "Tolvek wants to use your Chrome profile on this computer." },
        { "main", "dedicated", false, { { "mode", "off" }, { "allowed", false } }, "main",
            "Tolvek wants a Chrome profile of its own on this computer." },
        { std::nullopt, "main", false, { { "mode", "off" }, { "allowed", false } }, std::nullopt,
            "Tolvek wants to use your Chrome profile on this computer." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.requested);
        // A fresh harness for each case keeps queued answers and files from carrying over.
        ProfileHarness h;
        if (c.recorded_before)
            h.record(*c.recorded_before);
        h.shell->queue_dialog_answer(c.allow);
        auto result = h.choose({ { "mode", c.requested } });
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.reply);
        EXPECT_EQ(h.recorded(), c.recorded_after);
        auto dialogs = h.shell->dialogs();
        // Exactly one prompt is shown for a mode change, whatever the answer.
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, "Tolvek");
        EXPECT_EQ(dialogs[0].message, c.message);
        EXPECT_EQ(dialogs[0].confirm_label, "Allow");
        EXPECT_EQ(dialogs[0].refuse_label, "Cancel");
        // After a refusal the reply says off, but status still reports the mode that was recorded
        // before.
        if (c.recorded_before && !c.allow) {
            EXPECT_EQ((*h.status())["mode"], *c.recorded_before);
        }
    }
}

TEST(OwnProfileChoose, SwitchingOffDeletesWithoutAsking)
{
    ProfileHarness h;
    h.record("main");
    h.shell->fake_main_window()->set_focused(false);
    // "OFF" is accepted in any case here, unlike in the mode file. Switching off deletes the file
    // without a prompt, even with the window out of focus.
    EXPECT_EQ(*h.choose({ { "mode", "OFF" } }), json({ { "mode", "off" }, { "allowed", true } }));
    EXPECT_EQ(h.recorded(), std::nullopt);
    EXPECT_TRUE(h.shell->dialogs().empty());
}

TEST(OwnProfileChoose, ArgumentAndWriteErrors)
{
    ProfileHarness h;
    // A null argument and a non-string mode both fail as "missing mode", before any prompt.
    EXPECT_EQ(h.choose(nullptr).error(), "missing mode");
    EXPECT_EQ(h.choose({ { "mode", 1 } }).error(), "missing mode");
    EXPECT_TRUE(h.shell->dialogs().empty());

    // The worker data folder cannot exist: a file stands in its place.
    h.dir.write("app/local-worker", "not a folder");
    // The prompt is allowed, so the failure comes from creating the folder under a plain file, and
    // it carries the OS error text.
    h.shell->queue_dialog_answer(true);
    EXPECT_EQ(h.choose({ { "mode", "dedicated" } }).error(), "could not record that: Not a directory (os error 20)");

    // A FIFO, or a link, at the mode file is neither waited on nor written through.
    fs::remove(h.dir / "app/local-worker");
    // This file is the link's target. The final check shows the write never went through the link.
    h.dir.write("elsewhere", "keep");
    std::pair<char const*, std::function<void(fs::path const&)>> const planted[] = {
        { "FIFO", [](fs::path const& at) { make_fifo(at); } },
        { "link", [&](fs::path const& at) { fs::create_symlink(h.dir / "elsewhere", at); } },
    };
    for (auto const& [name, plant] : planted) {
        SCOPED_TRACE(name);
        // Each round starts from a fresh, empty worker folder before planting.
        fs::remove_all(h.dir / "app/local-worker");
        fs::create_directories(h.dir / "app/local-worker");
        plant(h.dir / "app/local-worker/chrome-profile.mode");
        h.shell->queue_dialog_answer(true);
        OpResult result;
        // Opening a FIFO to write waits for a reader, so the call runs under run_or_end_test
        // rather than directly.
        run_or_end_test("recording the mode over a FIFO", [&] { result = h.choose({ { "mode", "main" } }); });
        ASSERT_FALSE(result.has_value());
        // Both planted kinds are refused the same way, after the prompt has been allowed.
        EXPECT_EQ(result.error(), "could not record that: not a regular file");
    }
    EXPECT_EQ(read_whole_file(h.dir / "elsewhere"), "keep");
}

class OwnProfileSignIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        chrome = chrome_dir / "google-chrome";
        fs::copy_file(fs::path(TOLVEK_FIXTURES_DIR) / "chrome/google-chrome", chrome);
        // The optional lets the search places be set after chrome_dir exists; they last for the
        // whole test.
        places.emplace(std::vector<fs::path> { chrome_dir / "missing", chrome });
    }

    // The arguments the stand-in recorded.
    std::vector<std::string> wait_for_args()
    {
        fs::path file = chrome.string() + ".args";
        EXPECT_TRUE(wait_until([&] { return fs::exists(file); }));
        std::vector<std::string> lines;
        std::istringstream in(read_whole_file(file));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The file is removed so that the next wait sees only the next launch's arguments.
        fs::remove(file);
        return lines;
    }

    TempDir chrome_dir;
    fs::path chrome;
    std::optional<ScopedChromePlaces> places;
};

TEST_F(OwnProfileSignIn, OpensThePageAsAPageNeverAsASwitch)
{
    ProfileHarness h;
    h.record("dedicated");
    std::string const profile_arg = "--user-data-dir=" + (h.data / "chrome-profile").string();
    std::string const default_page(sign_in_default_page());
    EXPECT_TRUE(default_page.starts_with("https://"));
    // A null argument or a non-string url opens the default page. Any string, even an empty one or
    // one starting with a dash, is passed unchanged after "--", so the browser reads it as a page
    // and never as a switch.
    std::pair<json, std::string> const cases[] = {
        { nullptr, default_page },
        { { { "url", 42 } }, default_page },
        { { { "url", "https://accounts.example/" } }, "https://accounts.example/" },
        { { { "url", "" } }, "" },
        { { { "url", "--remote-debugging-port=9222" } }, "--remote-debugging-port=9222" },
        { { { "url", "-x" } }, "-x" },
    };
    for (auto const& [args, page] : cases) {
        SCOPED_TRACE(args.dump());
        auto result = h.sign_in(args);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, json({ { "opened", true } }));
        EXPECT_EQ(wait_for_args(), (std::vector<std::string> { profile_arg, "--", page }));
    }
    // Signing in creates the dedicated profile folder when it is missing.
    EXPECT_TRUE(fs::is_directory(h.data / "chrome-profile"));
    // The started Chrome is reaped when it ends.
    EXPECT_TRUE(wait_until([] { return zombie_children().empty(); }));
}

// On Linux "main" is the profile folder of the user's own Google Chrome, where its running
// instance leaves SingletonSocket: a link to the socket it listens on.
TEST_F(OwnProfileSignIn, MainIsTheUsersLinuxChromeProfile)
{
    ProfileHarness h;
    h.record("main");
    ScopedEnv env;
    // XDG_CONFIG_HOME moves the main profile to config/google-chrome inside the temporary folder.
    env.set("XDG_CONFIG_HOME", (h.dir / "config").string());
    fs::path profile = h.dir / "config/google-chrome";
    fs::create_directories(profile);
    EXPECT_EQ(*h.status(), json({ { "mode", "main" }, { "lockedOut", false } }));

    TempDir chrome_tmp;
    fs::path socket_path = chrome_tmp / "SingletonSocket";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, which is checked before strcpy.
    ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    // Binding creates the socket file, so the SingletonSocket link made next resolves and counts
    // as a lock entry, while the SingletonLock link still dangles.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink(socket_path, profile / "SingletonSocket");
    fs::create_symlink("myhost-4242", profile / "SingletonLock");
    EXPECT_EQ(*h.status(), json({ { "mode", "main" }, { "lockedOut", true } }));
    ::close(listener);

    ASSERT_TRUE(h.sign_in(nullptr).has_value());
    // The main profile folder is passed as the user data folder.
    EXPECT_EQ(wait_for_args().at(0), "--user-data-dir=" + profile.string());
}

TEST_F(OwnProfileSignIn, Failures)
{
    ProfileHarness h;
    // No mode is recorded, so sign-in fails before it looks for the browser.
    EXPECT_EQ(h.sign_in(nullptr).error(), "pick a profile first");

    h.record("dedicated");
    // Once the copy is gone, only the missing entry is left to search. The profile folder is still
    // made before that search fails.
    fs::remove(chrome);
    EXPECT_EQ(h.sign_in(nullptr).error(), "I can't find Google Chrome on this computer");
    EXPECT_TRUE(fs::is_directory(h.data / "chrome-profile"));

    h.dir.write("not-executable", "");
    fs::copy_file(h.dir / "not-executable", chrome);
    // The file has no execute bits, so starting it fails with the OS permission error.
    fs::permissions(chrome, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(h.sign_in(nullptr).error(), "Chrome did not open: Permission denied (os error 13)");
}

} // namespace
} // namespace tolvek::testing
