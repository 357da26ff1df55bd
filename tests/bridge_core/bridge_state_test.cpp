/*
 * Checks how the bridge state is loaded, saved, granted and resolved, against real files in a
 * temporary folder and a fake shell. The fixture points the shell's app data folder at a "data"
 * folder in the temporary folder. Each test calls load_bridge_state, changes the state through the
 * bridge calls, then compares the in-memory view (current_device_id, roots_snapshot, apps_allowed)
 * with the parsed file that on_disk returns. Loads that could block or fill the memory run in a
 * forked child with a memory limit and an alarm, so a failure there fails one assertion instead of
 * hanging the run. FallbackFolderTest covers the shared temporary folder used when no app data
 * folder exists, and ResolveTest builds a tree of files and links for the path checks.
 */
#include "bridge_core/bridge_state.h"

#include "support/fake_shell.h"
#include "support/state_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {
namespace {

using testing::FakeShell;
using testing::TempDir;
using testing::TemporaryFolderAt;
using testing::read_whole_file;
namespace fs = std::filesystem;

// True only for ids of the generated form: "dev_" and then exactly 32 lowercase hex digits;
// regex_match needs the whole string to match, so "dev_old" or a stored id of another form is
// false.
bool is_new_device_id(std::string const& id)
{
    // Static, so the pattern is compiled once and shared by every call.
    static std::regex const pattern("dev_[0-9a-f]{32}");
    return std::regex_match(id, pattern);
}

// A real app data folder behind a fake shell.
class BridgeStateTest : public ::testing::Test {
protected:
    // Only sets where the shell reports app data; the folder itself is not made here.
    BridgeStateTest() { shell.set_app_data_dir(data()); }

    fs::path data() const { return dir.path() / "data"; }
    // The exact path every load in this fixture is expected to use.
    fs::path state_file() const { return data() / "local-bridge.json"; }
    // Writes raw text where the state file goes, so a test can hand the load malformed or older
    // layouts directly.
    void store(std::string const& text) const { dir.write("data/local-bridge.json", text); }
    BridgeState on_disk() const
    {
        // On a parse failure the EXPECT records a non-fatal failure showing the file text, and a
        // default state is returned so the caller's own comparisons still run.
        auto read = read_state_json(read_whole_file(state_file()));
        EXPECT_TRUE(read.has_value()) << read_whole_file(state_file());
        return read.value_or(BridgeState {});
    }
    // A folder that exists for the test, as text.
    std::string folder(std::string const& relative) const
    {
        // Creates the folder first, because a load keeps only roots whose keys name existing
        // folders (see PruningKeepsOnlyKeysThatNameFolders).
        fs::create_directories(dir.path() / relative);
        return (dir.path() / relative).string();
    }

    // Owns the whole temporary tree; "data" and the granted folders all live under it.
    TempDir dir;
    FakeShell shell;
};

TEST_F(BridgeStateTest, MissingFileGivesAFreshStateThatIsSaved)
{
    // No state file exists yet, so this load makes a fresh state and must save it at once.
    auto bridge = load_bridge_state(shell);
    auto const id = current_device_id(*bridge);
    EXPECT_TRUE(is_new_device_id(id)) << id;
    EXPECT_TRUE(roots_snapshot(*bridge).empty());
    EXPECT_FALSE(apps_allowed(*bridge));
    EXPECT_EQ(bridge->path, state_file());
    // A fresh bridge starts idle: no requests in flight, no picker, no capture and no capture
    // consent.
    EXPECT_EQ(bridge->in_flight.load(), 0u);
    EXPECT_FALSE(bridge->picker_open.load());
    EXPECT_FALSE(bridge->capture_busy.load());
    EXPECT_FALSE(bridge->capture_consent_at.lock()->has_value());
    // The exact layout: two-space indent, an empty roots object, null for the apps time and no
    // newline at the end.
    EXPECT_EQ(read_whole_file(state_file()),
        "{\n  \"device_id\": \"" + id + "\",\n  \"roots\": {},\n  \"apps_allowed_at_ms\": null\n}");
    // A finished save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(data() / "local-bridge.json.tmp"));

    // The next start keeps the id.
    EXPECT_EQ(current_device_id(*load_bridge_state(shell)), id);
}

// Stores the compact array layout [id, roots, time], with each root as [path, label, time], and
// expects the load to accept it and rewrite it in the object layout.
TEST_F(BridgeStateTest, EveryStartRewritesTheFileInItsLayout)
{
    auto const work = folder("Work");
    // The doubled braces are literal braces in fmt; {0} is the granted folder's path, used for
    // both the key and the root path.
    store(fmt::format(R"(["keep-me \u00e9", {{"{0}": ["{0}", "W", 12]}}, 0])", work));
    auto bridge = load_bridge_state(shell);
    EXPECT_EQ(current_device_id(*bridge), "keep-me \u00e9");
    // An apps time of 0 still counts as allowed: only the presence of a time matters, not its
    // value.
    EXPECT_TRUE(apps_allowed(*bridge));
    BridgeState expected { "keep-me \u00e9", { { work, GrantedRoot { work, "W", 12 } } }, UInt128 { 0 } };
    EXPECT_EQ(read_whole_file(state_file()), write_state_json(expected));
}

// An empty id is not treated as unreadable: only the id is regenerated, while roots and the apps
// time are kept.
TEST_F(BridgeStateTest, EmptyDeviceIdIsReplacedAndTheRestKept)
{
    auto const kept = folder("kept");
    // Roots may be given in either form, object or array; the "gone" key names no existing folder,
    // so it is pruned and only "kept" remains.
    store(fmt::format(R"({{"device_id": "", "roots": {{"{0}": {{"path": "{0}", "label": "kept", "connected_at_ms": 3}},
        "{1}/gone": ["{1}/gone", "gone", 4]}}, "apps_allowed_at_ms": 99}})",
        kept, dir.path().string()));
    auto bridge = load_bridge_state(shell);
    EXPECT_TRUE(is_new_device_id(current_device_id(*bridge)));
    auto const roots = roots_snapshot(*bridge);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], (GrantedRoot { kept, "kept", 3 }));
    EXPECT_TRUE(apps_allowed(*bridge));
    EXPECT_EQ(on_disk().apps_allowed_at_ms, UInt128 { 99 });
}

// Each case breaks one rule: no id, no roots, null roots, text after the object, a repeated key, a
// negative or fractional time, an invalid UTF-8 byte and an empty file. Every case must give a
// fresh state with nothing carried over, not even a valid root or apps time.
TEST_F(BridgeStateTest, UnreadableFilesAreReplacedByAFreshState)
{
    auto const work = folder("Work");
    std::string const valid_root = fmt::format(R"("{0}": ["{0}", "Work", 1])", work);
    std::string const cases[] = {
        fmt::format(R"({{"roots": {{{}}}, "apps_allowed_at_ms": 1}})", valid_root),
        R"({"device_id": "old", "apps_allowed_at_ms": 1})",
        R"({"device_id": "old", "roots": null})",
        fmt::format(R"({{"device_id": "old", "roots": {{{}}}}} trailing)", valid_root),
        R"({"device_id": "old", "device_id": "old", "roots": {}})",
        R"({"device_id": "old", "roots": {}, "apps_allowed_at_ms": -1})",
        R"({"device_id": "old", "roots": {}, "apps_allowed_at_ms": 1.5})",
        "{\"device_id\": \"old\xff\", \"roots\": {}}",
        "",
    };
    // Each round overwrites the same state file and loads again, so one case's fresh file does not
    // leak into the next.
    for (auto const& text : cases) {
        store(text);
        auto bridge = load_bridge_state(shell);
        auto const state = on_disk();
        EXPECT_TRUE(is_new_device_id(state.device_id)) << text;
        EXPECT_TRUE(state.roots.empty()) << text;
        EXPECT_FALSE(state.apps_allowed_at_ms.has_value()) << text;
        EXPECT_EQ(current_device_id(*bridge), state.device_id) << text;
    }
}

// A string "5" where a number belongs is enough to discard the valid id and root as well.
TEST_F(BridgeStateTest, AnUnreadableFileIsKeptBesideTheFreshState)
{
    auto const work = folder("Work");
    // One member of the wrong type makes the whole file unreadable.
    std::string const text = fmt::format(
        R"({{"device_id": "dev_old", "roots": {{"{0}": ["{0}", "Work", 1]}}, "apps_allowed_at_ms": "5"}})", work);
    store(text);
    // An older copy already holds the .unreadable name; the load must replace it with the newly
    // unreadable text.
    dir.write("data/local-bridge.json.unreadable", "an older copy");

    auto bridge = load_bridge_state(shell);
    EXPECT_TRUE(roots_snapshot(*bridge).empty());
    EXPECT_EQ(on_disk().device_id, current_device_id(*bridge));
    EXPECT_EQ(read_whole_file(data() / "local-bridge.json.unreadable"), text);
    std::string const line = "[local-bridge] state file " + state_file().string()
        + " unreadable (not a valid state); kept as " + state_file().string() + ".unreadable, starting with a fresh state\n";
    // ends_with, because shell.log may already hold lines from earlier in the test.
    EXPECT_TRUE(read_whole_file(data() / "shell.log").ends_with(line)) << read_whole_file(data() / "shell.log");

    // The fresh file reads back; the copy stays as it was.
    auto const again = load_bridge_state(shell);
    EXPECT_EQ(current_device_id(*again), current_device_id(*bridge));
    EXPECT_EQ(read_whole_file(data() / "local-bridge.json.unreadable"), text);
}

TEST_F(BridgeStateTest, AnUnreadableFileThatCannotBeKeptIsNotWrittenOver)
{
    // roots is null, so this file is unreadable, and a folder at the .unreadable name stops it
    // from being moved away.
    store("{\"device_id\": \"dev_old\", \"roots\": null}");
    dir.write("data/local-bridge.json.unreadable/in-the-way", "a folder holds the name");

    auto bridge = load_bridge_state(shell);
    // An empty path marks a bridge whose state lives in memory only; saves then write nothing.
    EXPECT_TRUE(bridge->path.empty());
    EXPECT_TRUE(is_new_device_id(current_device_id(*bridge)));
    // add_root saves, so if the bridge did write, the original unreadable text would be lost.
    add_root(*bridge, folder("Work"));
    EXPECT_EQ(read_whole_file(state_file()), "{\"device_id\": \"dev_old\", \"roots\": null}");
    EXPECT_FALSE(fs::exists(data() / "local-bridge.json.tmp"));
    // The reason includes the OS error text exactly as the bridge formats it.
    std::string const line = "[local-bridge] state file " + state_file().string()
        + " unreadable (not a valid state) and could not be kept as " + state_file().string()
        + ".unreadable (Is a directory (os error 21)); running with a fresh state kept in memory\n";
    EXPECT_TRUE(read_whole_file(data() / "shell.log").ends_with(line)) << read_whole_file(data() / "shell.log");
}

// Runs load_bridge_state in a child that may use little more memory than it has and is stopped by
// an alarm; true when it ended normally.
bool loads_in_bounded_child(FakeShell& shell)
{
    // Forks so a load that blocks or grows without end harms only the child. The child sets a
    // 60-second alarm whose default action kills it, then bounds its address space at its current
    // size plus 256 MiB. For example, 50,000 pages of 4096 bytes give 204,800,000 + 268,435,456 =
    // 473,235,456 bytes. Returns true only for a normal exit with status 0, so a kill by the alarm
    // or an abort after a failed allocation both give false. A failed fork also gives false.
    pid_t const child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::alarm(60);
        // The first number in statm is the process's total virtual size in pages.
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        // 256u << 20 is 268,435,456 bytes, the room the load gets above what the child already
        // uses.
        rlim_t const limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
        rlimit const bound { limit, limit };
        ::setrlimit(RLIMIT_AS, &bound);
        // _exit after the load skips atexit handlers and static destructors, so the child does not
        // run the test framework's shutdown or flush buffers copied from the parent.
        load_bridge_state(shell);
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    // Also false when the child died from a signal, since WIFEXITED is then false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(BridgeStateTest, OnlyARegularFileOfBoundedSizeIsRead)
{
    // Made here because each case creates its object at the state file's name before any load
    // runs.
    fs::create_directories(data());
    struct Case {
        std::string what;
        std::function<void(fs::path const&)> make;
        std::string reason;
        fs::file_type kept_type;
    };
    // Each case puts a non-regular or oversized object at the state file's name. The load must
    // move it, not read it, to the .unreadable name, keep its type and log the given reason.
    Case const cases[] = {
        // Opening a FIFO for reading would wait for a writer for ever.
        { "fifo", [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file",
            fs::file_type::fifo },
        // Reading an endless device would fill the memory.
        { "link to /dev/zero", [](fs::path const& at) { fs::create_symlink("/dev/zero", at); }, "not a regular file",
            fs::file_type::symlink },
        { "huge file",
            [](fs::path const& at) {
                // The file starts with valid "{}", so only its size can make it unreadable.
                std::ofstream(at, std::ios::binary) << "{}";
                // 8 << 30 is 8 GiB, set by resizing rather than writing, far above
                // BRIDGE_STATE_MAX_BYTES.
                fs::resize_file(at, std::uint64_t { 8 } << 30);
            },
            fmt::format("larger than {} bytes", BRIDGE_STATE_MAX_BYTES), fs::file_type::regular },
        { "dangling link", [](fs::path const& at) { fs::create_symlink("nowhere", at); },
            "No such file or directory (os error 2)", fs::file_type::symlink },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's fresh file and log, so the type and reason checked belong to
        // this case alone.
        fs::remove(state_file());
        fs::remove(data() / "shell.log");
        c.make(state_file());
        // The load runs in the child, but its writes land on disk, so the parent reads the results
        // from the files.
        ASSERT_TRUE(loads_in_bounded_child(shell));
        auto const state = on_disk();
        EXPECT_TRUE(is_new_device_id(state.device_id));
        // symlink_status does not follow links, so a moved link must still be a link, not its
        // target.
        EXPECT_EQ(fs::symlink_status(data() / "local-bridge.json.unreadable").type(), c.kept_type);
        auto const log = read_whole_file(data() / "shell.log");
        EXPECT_NE(log.find(fmt::format("unreadable ({}); kept as", c.reason)), std::string::npos) << log;
    }
}

// A FIFO or a link planted at the temporary name must be replaced by the save, not opened: opening
// the FIFO could block, and writing through the link would change the outside file.
TEST_F(BridgeStateTest, WhateverIsAtTheTemporaryNameIsReplacedNotOpened)
{
    auto const outside = dir.write("outside.txt", "not to be written");
    auto const temp = data() / "local-bridge.json.tmp";
    std::function<void()> const plants[] = {
        [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); },
        [&] { fs::create_symlink(outside, temp); },
    };
    for (auto const& plant : plants) {
        // Stored afresh each round; after the first round the temporary name is free again for the
        // next plant.
        store(R"({"device_id": "dev_kept", "roots": {}})");
        plant();
        ASSERT_TRUE(loads_in_bounded_child(shell));
        EXPECT_EQ(on_disk().device_id, "dev_kept");
        // symlink_status, so even a leftover dangling link at the temporary name counts as
        // present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        EXPECT_EQ(read_whole_file(outside), "not to be written");
    }
}

// Five keys: a real folder, a plain file, a link to a folder, a dangling link and a missing path.
// Only keys that reach a folder, following links, survive. Every root's own path is "/unrelated",
// so pruning must go by the key, not by root.path.
TEST_F(BridgeStateTest, PruningKeepsOnlyKeysThatNameFolders)
{
    auto const real = folder("real");
    auto const plain = dir.write("plain.txt", "x").string();
    auto const link_to_folder = (dir.path() / "link").string();
    fs::create_directory_symlink(real, link_to_folder);
    auto const dangling = (dir.path() / "dangling").string();
    fs::create_directory_symlink(dir.path() / "nowhere", dangling);
    BridgeState stored { "id", {}, std::nullopt };
    for (auto const& key : { real, plain, link_to_folder, dangling, (dir.path() / "missing").string() })
        stored.roots[key] = GrantedRoot { "/unrelated", "x", 1 };
    store(write_state_json(stored));

    auto bridge = load_bridge_state(shell);
    std::vector<std::string> keys;
    for (auto const& [key, root] : on_disk().roots)
        keys.push_back(key);
    // Roots are kept in key order, so "link" comes before "real".
    EXPECT_EQ(keys, (std::vector<std::string> { link_to_folder, real }));
    EXPECT_EQ(roots_snapshot(*bridge).size(), 2u);
}

TEST_F(BridgeStateTest, FallsBackToTheTemporaryFolderWithoutAnAppDataFolder)
{
    // Redirects the temporary folder to dir for as long as temp lives.
    TemporaryFolderAt temp(dir.path());
    shell.set_app_data_dir(std::unexpected(std::string("no home")));
    // A zero umask means the 0700 checked below comes from the bridge, not from the umask
    // narrowing a wider mode.
    mode_t const mask = ::umask(0);
    auto bridge = load_bridge_state(shell);
    ::umask(mask);
    EXPECT_EQ(bridge->path, dir.path() / "tolvek-desktop" / "local-bridge.json");
    EXPECT_TRUE(fs::exists(bridge->path));
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "tolvek-desktop").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The fallback folder lies in the shared temporary folder: another local user may have made it
// first and planted a state file that grants folders.
class FallbackFolderTest : public BridgeStateTest {
protected:
    // Every load in this fixture fails to find app data, so it falls back to the folder under the
    // temporary folder.
    FallbackFolderTest() { shell.set_app_data_dir(std::unexpected(std::string("no home"))); }

    fs::path fallback() const { return dir.path() / "tolvek-desktop"; }
    // A state file granting a folder, in `folder`; returns its text.
    std::string plant(fs::path const& folder_path)
    {
        // Plants a state that allows apps and grants an existing folder, so any use of it would
        // show in roots_snapshot or apps_allowed.
        BridgeState planted { "dev_planted", {}, UInt128 { 1 } };
        auto const granted = folder("granted");
        planted.roots[granted] = GrantedRoot { granted, "granted", 1 };
        auto const text = write_state_json(planted);
        fs::create_directories(folder_path);
        std::ofstream(folder_path / "local-bridge.json", std::ios::binary) << text;
        return text;
    }
    // Loads with the temporary folder at dir; the bridge and what went to standard error.
    std::pair<SharedBridgeRef, std::string> load()
    {
        // The temporary folder points at dir only during this call. Standard error is captured
        // because the fixture's checks expect the refusal message there.
        TemporaryFolderAt temp(dir.path());
        ::testing::internal::CaptureStderr();
        auto bridge = load_bridge_state(shell);
        return { bridge, ::testing::internal::GetCapturedStderr() };
    }
    // The planted state was not used, is kept in memory only and nothing was written.
    void expect_fresh_in_memory(fs::path const& planted_file, std::string const& planted)
    {
        // Checks the refusal: a fresh id, no roots, no apps grant, an empty path and one exact
        // line on standard error. Then add_root and allow_apps must still work in memory while the
        // planted file stays byte for byte as it was and no temporary file appears beside it.
        auto [bridge, err] = load();
        EXPECT_TRUE(is_new_device_id(current_device_id(*bridge)));
        EXPECT_TRUE(roots_snapshot(*bridge).empty());
        EXPECT_FALSE(apps_allowed(*bridge));
        EXPECT_TRUE(bridge->path.empty());
        EXPECT_EQ(err,
            "[local-bridge] state folder " + fallback().string()
                + " is not this user's own (another owner, or writable by others); running with a fresh state kept in "
                  "memory\n");
        add_root(*bridge, folder("mine"));
        allow_apps(*bridge);
        EXPECT_EQ(roots_snapshot(*bridge).size(), 1u);
        EXPECT_EQ(read_whole_file(planted_file), planted);
        EXPECT_FALSE(fs::exists(planted_file.parent_path() / "local-bridge.json.tmp"));
    }
};

TEST_F(FallbackFolderTest, AFolderOfAnotherUserIsNotUsed)
{
    // chown to another user needs root; other users skip rather than fail.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder owned by another user";
    auto const planted = plant(fallback());
    // Hands both folder and file to a uid other than the current one, while mode 0700 keeps the
    // permissions acceptable, so only ownership can cause the refusal.
    ASSERT_EQ(::chown(fallback().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((fallback() / "local-bridge.json").c_str(), 65534, 65534), 0);
    fs::permissions(fallback(), static_cast<fs::perms>(0700));
    expect_fresh_in_memory(fallback() / "local-bridge.json", planted);
}

TEST_F(FallbackFolderTest, AFolderOthersCanWriteOrALinkIsNotUsed)
{
    // Each mode lets the group or others write, or both: 0777 both, 0770 the group, 0702 others.
    for (auto const mode : { 0777, 0770, 0702 }) {
        auto const planted = plant(fallback());
        fs::permissions(fallback(), static_cast<fs::perms>(mode));
        SCOPED_TRACE(fmt::format("mode {:o}", mode));
        expect_fresh_in_memory(fallback() / "local-bridge.json", planted);
        // Removed so the next mode plants into a new folder.
        fs::remove_all(fallback());
    }

    // A link to a private folder of ours is not the folder we made either.
    auto const elsewhere = dir.path() / "elsewhere";
    auto const planted = plant(elsewhere);
    fs::permissions(elsewhere, static_cast<fs::perms>(0700));
    // The link's target is private and ours, so only the fact that the fallback name is a link can
    // cause the refusal.
    fs::create_directory_symlink(elsewhere, fallback());
    expect_fresh_in_memory(elsewhere / "local-bridge.json", planted);
}

TEST_F(FallbackFolderTest, OurOwnPrivateFolderIsUsed)
{
    plant(fallback());
    // 0755 lets others read but not write, so it is accepted and then narrowed.
    fs::permissions(fallback(), static_cast<fs::perms>(0755));
    auto [bridge, err] = load();
    EXPECT_EQ(current_device_id(*bridge), "dev_planted");
    EXPECT_EQ(roots_snapshot(*bridge).size(), 1u);
    EXPECT_EQ(bridge->path, fallback() / "local-bridge.json");
    // An accepted folder produces no message at all.
    EXPECT_EQ(err, "");
    // Others could read it: it is closed to them now.
    EXPECT_EQ(fs::status(fallback()).permissions(), fs::perms(0700));
}

TEST_F(BridgeStateTest, AnUnwritableDataFolderStillGivesAWorkingBridge)
{
    auto const blocker = dir.write("blocked", "a file");
    // The app data folder would lie below a regular file, so it cannot be created.
    shell.set_app_data_dir(blocker / "app");
    auto bridge = load_bridge_state(shell);
    EXPECT_TRUE(is_new_device_id(current_device_id(*bridge)));
    auto const work = folder("w");
    add_root(*bridge, work);
    EXPECT_EQ(roots_snapshot(*bridge).size(), 1u);
    // The blocking file must not be altered by the failed attempts to make folders or save.
    EXPECT_EQ(read_whole_file(blocker), "a file");
}

TEST_F(BridgeStateTest, AddRootLabelsAndReplaces)
{
    // Each case gives a requested path and its expected label. The label drops a trailing "/" or
    // "/." but keeps "/" for the root folder and the whole path when the last part is "..". An
    // invalid byte becomes U+FFFD (EF BF BD) in both label and key.
    auto bridge = load_bridge_state(shell);
    struct Case {
        std::string path;
        std::string label;
    };
    std::string const base = dir.path().string();
    Case const cases[] = {
        { base + "/Work", "Work" },
        { base + "/Work/", "Work" },
        { base + "/Work/.", "Work" },
        { "/", "/" },
        { base + "/..", base + "/.." },
        { base + "/bad\xff", "bad\xEF\xBF\xBD" },
    };
    for (auto const& c : cases) {
        // Taken before the call, so connected_at_ms must be at least this time.
        auto const before = now_ms();
        auto const root = add_root(*bridge, fs::path(c.path));
        EXPECT_EQ(root.label, c.label) << c.path;
        EXPECT_GE(root.connected_at_ms, UInt128 { before });
        // The saved file must already hold the returned root under its key after each call.
        EXPECT_EQ(on_disk().roots.at(root.path), root) << c.path;
    }
    // Keys sort byte by byte, so the key starting "bad" after base comes last, after "..", "Work"
    // and its spellings.
    EXPECT_EQ(roots_snapshot(*bridge).back().path, base + "/bad\xEF\xBF\xBD");

    // Granting the same folder again keeps one root with the later time.
    bridge->state.lock()->roots[base + "/Work"].connected_at_ms = 1;
    auto const again = add_root(*bridge, fs::path(base + "/Work"));
    EXPECT_GT(again.connected_at_ms, UInt128 { 1 });
    EXPECT_EQ(on_disk().roots.at(base + "/Work").connected_at_ms, again.connected_at_ms);
    // Six requests, six roots: the three spellings of Work stay separate keys, and granting
    // base/Work again adds none.
    EXPECT_EQ(roots_snapshot(*bridge).size(), std::size(cases));
}

TEST_F(BridgeStateTest, ForgetRootMatchesTheKeyByteForByte)
{
    auto bridge = load_bridge_state(shell);
    auto const work = folder("Work");
    add_root(*bridge, work);
    // With the file gone, any save would recreate it; that shows whether the failed forgets below
    // save.
    fs::remove(state_file());
    EXPECT_EQ(forget_root(*bridge, work + "/"), false);
    EXPECT_EQ(forget_root(*bridge, work + "/."), false);
    EXPECT_EQ(forget_root(*bridge, "/elsewhere"), false);
    EXPECT_FALSE(fs::exists(state_file())) << "a forget that removed nothing must not save";

    // A successful forget saves, so the file reappears with no roots.
    EXPECT_EQ(forget_root(*bridge, work), true);
    EXPECT_TRUE(on_disk().roots.empty());
    EXPECT_TRUE(roots_snapshot(*bridge).empty());
    EXPECT_EQ(forget_root(*bridge, work), false);
}

TEST_F(BridgeStateTest, AppsGrant)
{
    auto bridge = load_bridge_state(shell);
    EXPECT_FALSE(apps_allowed(*bridge));
    auto const before = now_ms();
    allow_apps(*bridge);
    EXPECT_TRUE(apps_allowed(*bridge));
    auto const stored = on_disk().apps_allowed_at_ms;
    ASSERT_TRUE(stored.has_value());
    EXPECT_GE(*stored, UInt128 { before });
    // A new load from the same file still sees the grant.
    EXPECT_TRUE(apps_allowed(*load_bridge_state(shell)));
}

TEST_F(BridgeStateTest, AFailedLockReadsEmptyAndNeverWrites)
{
    auto bridge = load_bridge_state(shell);
    auto const work = folder("Work");
    add_root(*bridge, work);
    allow_apps(*bridge);
    auto const file_before = read_whole_file(state_file());

    // The guard is destroyed while the exception unwinds. From then on, the test expects reads to
    // give empty values and every save to leave the file untouched.
    try {
        auto held = bridge->state.lock();
        throw std::runtime_error("fault while holding the lock");
    } catch (std::runtime_error const&) {
    }

    EXPECT_EQ(current_device_id(*bridge), "");
    EXPECT_TRUE(roots_snapshot(*bridge).empty());
    EXPECT_FALSE(apps_allowed(*bridge));
    // add_root still returns a labelled root even though nothing is stored or saved.
    auto const root = add_root(*bridge, folder("Other"));
    EXPECT_EQ(root.label, "Other");
    EXPECT_EQ(forget_root(*bridge, work), false);
    allow_apps(*bridge);
    save_bridge_state(*bridge);
    EXPECT_EQ(read_whole_file(state_file()), file_before);
    // With the state unreadable, even the earlier granted root no longer resolves.
    EXPECT_EQ(resolve_granted_path(*bridge, work).error(), NOT_CONNECTED_ERROR);
}

TEST_F(BridgeStateTest, OverlappingSavesLeaveTheNewestRecord)
{
    auto bridge = load_bridge_state(shell);
    std::vector<std::thread> pool;
    // Eight threads each add 25 roots and forget those at i = 0, 5, 10, 15 and 20, so each keeps
    // 20, 160 in all. Their saves overlap, yet the file must end equal to the final memory.
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                add_root(*bridge, folder(fmt::format("t{}/{}", t, i)));
                if (i % 5 == 0)
                    forget_root(*bridge, (dir.path() / fmt::format("t{}/{}", t, i)).string());
            }
        });
    }
    for (auto& thread : pool)
        thread.join();
    // Copied under the lock; the guard is released at the end of the statement.
    BridgeState in_memory = *bridge->state.lock();
    EXPECT_EQ(in_memory.roots.size(), 8u * 20u);
    EXPECT_EQ(on_disk(), in_memory);
    EXPECT_FALSE(fs::exists(data() / "local-bridge.json.tmp"));
}

TEST_F(BridgeStateTest, AnOlderSnapshotNeverReplacesANewerOne)
{
    // Two snapshots are taken in order: the older one has apps allowed, the newer one has them
    // reset.
    auto bridge = load_bridge_state(shell);
    allow_apps(*bridge);
    auto const older = snapshot_bridge_state(*bridge);
    bridge->state.lock()->apps_allowed_at_ms.reset();
    auto const newer = snapshot_bridge_state(*bridge);
    ASSERT_TRUE(older && newer);

    // The newer save reaches the file first; the older one arriving late must not undo it.
    write_bridge_snapshot(*bridge, *newer);
    write_bridge_snapshot(*bridge, *older);
    EXPECT_FALSE(on_disk().apps_allowed_at_ms.has_value());
    EXPECT_EQ(read_whole_file(state_file()), newer->bytes);

    // In order, both are written.
    allow_apps(*bridge);
    // Here the snapshots are written in the order they were taken, so each write lands.
    auto const first = snapshot_bridge_state(*bridge);
    bridge->state.lock()->device_id = "second";
    auto const second = snapshot_bridge_state(*bridge);
    write_bridge_snapshot(*bridge, *first);
    EXPECT_EQ(read_whole_file(state_file()), first->bytes);
    write_bridge_snapshot(*bridge, *second);
    EXPECT_EQ(on_disk().device_id, "second");
}

TEST_F(BridgeStateTest, RootsGoToRepliesUnlessTheTimeIsTooLarge)
{
    GrantedRoot root { "/a", "a", 1700000000000 };
    // The reply lists keys in alphabetical order and the time as a plain integer.
    EXPECT_EQ(roots_reply({ root }).dump(), R"([{"connected_at_ms":1700000000000,"label":"a","path":"/a"}])");
    // 2 to the 64th does not fit a 64-bit reply field, so building the reply throws
    // std::range_error.
    root.connected_at_ms = UInt128 { 1 } << 64;
    EXPECT_THROW(granted_root_reply(root), std::range_error);

    // Such a time still loads and survives the save.
    auto const work = folder("w");
    // ~UInt128{0} is the largest 128-bit value; load and save must keep it exactly, even though it
    // could never go into a reply.
    BridgeState stored { "id", { { work, GrantedRoot { work, "w", ~UInt128 { 0 } } } }, std::nullopt };
    store(write_state_json(stored));
    auto bridge = load_bridge_state(shell);
    EXPECT_EQ(on_disk(), stored);
}

// The path checks, on a tree of real files:
//   granted/            (root)
//     docs/a.txt  docs/a~$b.txt  docs/~  docs/~$lock.docx
//     .git/config
//     out -> <outside>/secret.txt  (link leaving every root)
//     in -> docs/a.txt             (link staying inside)
//     nested/.cache/x   (nested/.cache is granted too, after "granted" in key order)
//   outside/secret.txt
//   gone/  (granted, then deleted)
class ResolveTest : public BridgeStateTest {
protected:
    // Builds the tree shown above and grants three roots. The root for "gone" stays granted in
    // this bridge after its folder is removed, to test requests into a granted folder that no
    // longer exists.
    void SetUp() override
    {
        root = folder("granted");
        for (auto const* file : { "granted/docs/a.txt", "granted/docs/a~$b.txt", "granted/docs/~", "granted/docs/~$lock.docx",
                 "granted/.git/config", "granted/nested/.cache/x", "outside/secret.txt", "granted/file.txt" })
            dir.write(file, "content");
        fs::create_symlink(dir.path() / "outside/secret.txt", dir.path() / "granted/out");
        fs::create_symlink("docs/a.txt", dir.path() / "granted/in");
        bridge = load_bridge_state(shell);
        add_root(*bridge, root);
        add_root(*bridge, dir.path() / "granted/nested/.cache");
        add_root(*bridge, folder("gone"));
        fs::remove(dir.path() / "gone");
    }

    // An absolute path under dir as text, the form requests arrive in.
    std::string path(std::string const& relative) const { return (dir.path() / relative).string(); }

    // The text of the outer granted folder, also used as the folder for write targets.
    std::string root;
    SharedBridgeRef bridge;
};

TEST_F(ResolveTest, GrantedPaths)
{
    struct Case {
        std::string request;
        std::string expected; // a relative path to accept, or the error text
    };
    // Names starting with "~$" and dot-folders are hidden, but "a~$b" and "~" are not. Links are
    // followed, and the result is the target's path. The embedded NUL case needs an explicit
    // length of 26, or the string would end at the NUL; the text after it must not reach the
    // outside file.
    Case const cases[] = {
        { path("granted"), "granted" },
        { path("granted/"), "granted" },
        { path("granted/docs/a.txt"), "granted/docs/a.txt" },
        { path("granted/docs/../docs/./a.txt"), "granted/docs/a.txt" },
        { path("granted/in"), "granted/docs/a.txt" },
        { path("granted/docs/a~$b.txt"), "granted/docs/a~$b.txt" },
        { path("granted/docs/~"), "granted/docs/~" },
        { path("granted/docs/~$lock.docx"), std::string(NOT_SHOWN_ERROR) },
        { path("granted/.git/config"), std::string(NOT_SHOWN_ERROR) },
        { path("granted/.git"), std::string(NOT_SHOWN_ERROR) },
        // The outer root comes first in key order and refuses the dot-folder below it.
        { path("granted/nested/.cache/x"), std::string(NOT_SHOWN_ERROR) },
        { path("granted/out"), std::string(NOT_CONNECTED_ERROR) },
        { path("outside/secret.txt"), std::string(NOT_CONNECTED_ERROR) },
        { path("outside"), std::string(NOT_CONNECTED_ERROR) },
        { path("granted/missing.txt"), std::string(FILE_GONE_ERROR) },
        { path("gone/x"), std::string(FILE_GONE_ERROR) },
        { "", std::string(FILE_GONE_ERROR) },
        { path("granted/docs/a.txt") + std::string("\0/../../outside/secret.txt", 26), std::string(FILE_GONE_ERROR) },
    };
    for (auto const& c : cases) {
        auto const result = resolve_granted_path(*bridge, c.request);
        // Error texts begin with "that ", so an expected value with that prefix is an error and
        // any other is a relative path under dir.
        if (c.expected.starts_with("that ")) {
            // The message is built only when the assertion fails, that is when a value exists, so
            // result-> is valid there; likewise result.error() on the next branch.
            ASSERT_FALSE(result.has_value()) << c.request << " gave " << result->string();
            EXPECT_EQ(result.error(), c.expected) << c.request;
        } else {
            ASSERT_TRUE(result.has_value()) << c.request << ": " << result.error();
            EXPECT_EQ(*result, dir.path() / c.expected) << c.request;
        }
    }
}

// The added root's text reaches "granted" only through "was-here", which is removed. Once the
// plain "granted" root is forgotten, its files are not connected, so a root that cannot be
// resolved must be skipped rather than matched by its text.
TEST_F(ResolveTest, ARootThatCannotBeResolvedIsSkipped)
{
    // A root whose text names the granted folder only through a folder that is gone.
    fs::create_directory(dir.path() / "granted/was-here");
    add_root(*bridge, path("granted/was-here/.."));
    fs::remove(dir.path() / "granted/was-here");
    ASSERT_EQ(forget_root(*bridge, root), true);
    EXPECT_EQ(resolve_granted_path(*bridge, path("granted/docs/a.txt")).error(), NOT_CONNECTED_ERROR);
    // The dot-folder granted on its own is reachable once the outer root is gone.
    EXPECT_EQ(resolve_granted_path(*bridge, path("granted/nested/.cache/x")).value(), dir.path() / "granted/nested/.cache/x");
}

TEST_F(ResolveTest, WriteTargets)
{
    fs::create_symlink("file.txt", dir.path() / "granted/same-folder-link");
    fs::create_directory(dir.path() / "granted/sub");
    struct Case {
        std::string folder;
        std::string name;
        std::string expected; // a relative path to accept, or the error text
    };
    std::string const bad_name(BAD_FILE_NAME_ERROR);
    // For writing, the name is checked as a single entry: empty, ".", "..", any "..", either slash
    // or a NUL is refused. Unlike reads, dot names and "~$" names are allowed. Existing files and
    // folders may be named, but any existing link is refused, even one into the same folder. The
    // last case shows the name being checked before the folder.
    Case const cases[] = {
        { root, "new.txt", "granted/new.txt" },
        { root, ".env", "granted/.env" },
        { root, "~$lock", "granted/~$lock" },
        { root, "file.txt", "granted/file.txt" },
        { root, "sub", "granted/sub" },
        { path("granted/docs"), "b.txt", "granted/docs/b.txt" },
        { root, "", bad_name },
        { root, ".", bad_name },
        { root, "..", bad_name },
        { root, "a..b", bad_name },
        { root, "a/b", bad_name },
        { root, "a\\b", bad_name },
        { root, std::string("a\0b", 3), bad_name },
        { root, "same-folder-link", std::string(POINTS_ELSEWHERE_ERROR) },
        { root, "out", std::string(POINTS_ELSEWHERE_ERROR) },
        { path("granted/file.txt"), "x", std::string(NOT_A_FOLDER_ERROR) },
        { path("granted/.git"), "x", std::string(NOT_SHOWN_ERROR) },
        { path("outside"), "x", std::string(NOT_CONNECTED_ERROR) },
        { path("granted/none"), "x", std::string(FILE_GONE_ERROR) },
        // The name is checked before the folder.
        { path("outside"), "..", bad_name },
    };
    for (auto const& c : cases) {
        auto const result = resolve_write_target(*bridge, c.folder, c.name);
        // The same "that " prefix tells errors from relative paths; the failure messages touch
        // result or its error only on the branch where it exists.
        if (c.expected.starts_with("that ")) {
            ASSERT_FALSE(result.has_value()) << c.folder << " + " << c.name << " gave " << result->string();
            EXPECT_EQ(result.error(), c.expected) << c.folder << " + " << c.name;
        } else {
            ASSERT_TRUE(result.has_value()) << c.folder << " + " << c.name << ": " << result.error();
            EXPECT_EQ(*result, dir.path() / c.expected) << c.name;
        }
    }
}

} // namespace
} // namespace tolvek
