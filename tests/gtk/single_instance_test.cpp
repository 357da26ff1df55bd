/*
 * Tests the single-instance guard of the GTK shell. acquire_single_instance either makes the
 * caller the first instance, returning a guard that owns a listening socket, a lock file and a
 * record of the socket's address, or sends the launch's arguments and working folder over that
 * socket and returns HandedOver. After start(), the guard passes each HandOver it receives to a
 * callback, possibly from another thread; Received stores them under a mutex so the test can wait
 * for a count. LaunchFolders aims the XDG variables at temporary folders for each case. The cases
 * cover leftovers of a killed instance, the choice and permissions of the socket folder, decoy
 * records, malformed, slow and flooding clients, and oversized hand-overs; some need root and
 * switch users in a child.
 */
#include "shell/gtk/single_instance.h"

#include "support/child_answer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

std::string unique_bundle_id()
{
    // A random suffix gives each case its own instance, so cases and parallel runs that share /tmp
    // or runtime folders cannot find each other's socket.
    std::random_device random;
    return "com.tolvek.test" + std::to_string(random());
}

// Points the folders a launch finds through its environment at folders of the test while it
// lives: a runtime folder (or none), and the app data and cache folders.
struct LaunchFolders {
    testing::TempDir runtime;
    testing::TempDir data;
    testing::TempDir cache;
    // Declared after the three TempDirs, so runtime.path() already exists when the constructor
    // initializes this variable from it.
    testing::ScopedEnvVar runtime_env;
    testing::ScopedEnvVar data_env { "XDG_DATA_HOME", data.path().string() };
    testing::ScopedEnvVar cache_env { "XDG_CACHE_HOME", cache.path().string() };
    // With with_runtime false, XDG_RUNTIME_DIR is unset for the case's lifetime, which makes the
    // code fall back to the cache folder.
    explicit LaunchFolders(bool with_runtime = true)
        : runtime_env("XDG_RUNTIME_DIR", with_runtime ? std::optional(runtime.path().string()) : std::nullopt)
    {
    }
};

struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HandOver> hand_overs;

    SingleInstance::Callback callback()
    {
        // The callback may run on the listener's thread; the mutex protects the vector, and
        // notify_all wakes any wait_for.
        return [this](HandOver const& h) {
            std::lock_guard guard(lock);
            hand_overs.push_back(h);
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t n)
    {
        std::unique_lock guard(lock);
        // Waits at most 10 s for at least n hand-overs and returns false on timeout; the predicate
        // is checked under the lock, so no notification is lost.
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return hand_overs.size() >= n; });
    }
};

std::unique_ptr<SingleInstance> become_first(std::string const& id)
{
    // The first launch's own HandOver is passed to acquire; EXPECT_TRUE records a failure, and the
    // null return lets the caller's ASSERT_TRUE stop the test.
    auto first = acquire_single_instance(id, HandOver { { "first" }, "/" });
    EXPECT_TRUE(first) << (first ? "" : first.error());
    if (!first || !std::holds_alternative<FirstInstance>(*first))
        return nullptr;
    // The guard is moved out of the variant; the instance lasts as long as the guard.
    return std::move(std::get<FirstInstance>(*first).guard);
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());

    // An argument four bytes long with an embedded NUL and the byte 0xff, beside an empty
    // argument, so each argument must arrive byte for byte.
    std::string binary_arg("a\0b\xff", 4);
    HandOver second { { "/opt/tolvek/bin/tolvek-desktop", "tolvek://chat/abc?x=1", "", binary_arg }, "/home/someone" };
    auto result = acquire_single_instance(id, second);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*result));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.hand_overs[0].args, second.args);
    EXPECT_EQ(received.hand_overs[0].cwd, second.cwd);

    // The socket is in the runtime folder, the lock in the app data folder, each the owner's alone.
    EXPECT_EQ(first->socket_path().parent_path(), folders.runtime.path() / id);
    // The lock file sits in the app data folder under the bundle id.
    EXPECT_TRUE(std::filesystem::exists(folders.data.path() / id / "instance.lock"));
    // Both the runtime folder and the data folder must be mode 0700.
    for (auto const& folder : { folders.runtime.path() / id, folders.data.path() / id }) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST(SingleInstance, WhatAKilledInstanceLeavesDoesNotBlock)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    // An instance in a child that ends without any of its own clean-up: its socket, its record of
    // the socket and its lock file stay.
    auto const left = testing::answer_from_child([&] {
        // Runs in a child so that its exit leaves behind what a killed process would.
        auto first = acquire_single_instance(id, HandOver { { "killed" }, "/" });
        if (!first || !std::holds_alternative<FirstInstance>(*first))
            return std::string();
        // release() leaks the guard, so no destructor removes the socket, the record or the lock
        // before the child exits.
        return std::get<FirstInstance>(*first).guard.release()->socket_path().string();
    });
    // The optional is empty when the child failed, and the string is empty when the child did not
    // become first.
    ASSERT_TRUE(left && !left->empty());
    ASSERT_TRUE(std::filesystem::is_socket(*left));

    auto first = become_first(id);
    ASSERT_TRUE(first);
    // A new first instance takes the stale socket's path instead of being blocked by it.
    EXPECT_EQ(first->socket_path(), *left);
    Received received;
    first->start(received.callback());
    auto second = acquire_single_instance(id, HandOver { { "second" }, "/tmp" });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    EXPECT_TRUE(received.wait_for(1));
}

TEST(SingleInstance, TheNextStartBecomesFirstOnceTheFirstIsGone)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    first->start([](HandOver const&) {});
    auto const socket = first->socket_path();
    // Destroying the guard is the clean-up: the socket and the instance.address record must both
    // be gone afterwards.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(folders.data.path() / id / "instance.address"));
    auto next = become_first(id);
    EXPECT_TRUE(next);
}

TEST(SingleInstance, GarbageOnTheSocketDoesNotStopTheListener)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());

    // Three bad clients: a plain HTTP request, the "TVK1" prefix followed by a 32-bit field of all
    // ones, and a connection closed without sending anything.
    for (std::string junk : { std::string("GET / HTTP/1.1\r\n\r\n"), std::string("TVK1\xff\xff\xff\xff", 8), std::string() }) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, first->socket_path().c_str());
        // The listener must still accept; a failed connect here means an earlier bad client
        // stopped it.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        (void)!::write(fd, junk.data(), junk.size());
        ::close(fd);
    }
    auto second = acquire_single_instance(id, HandOver { { "after junk" }, "/" });
    ASSERT_TRUE(second) << second.error();
    // Only the real launch arrives; the size check makes sure none of the junk produced a
    // hand-over.
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.hand_overs.size(), 1u);
    EXPECT_EQ(received.hand_overs[0].args, std::vector<std::string> { "after junk" });
}

TEST(SingleInstance, WithoutARuntimeFolderUsesAPrivateFolderInTheCacheFolder)
{
    // XDG_RUNTIME_DIR is unset, so the socket folder must come from the cache folder.
    LaunchFolders folders(false);
    testing::TempDir base;
    auto const cache = base.path() / "made" / "cache";
    // Neither made nor cache exists yet, so instance_socket_folder has to create the whole chain.
    testing::ScopedEnvVar cache_home("XDG_CACHE_HOME", cache.string());
    auto id = unique_bundle_id();
    auto folder = instance_socket_folder(id);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, cache / id);
    struct stat info {};
    // lstat inspects the entry itself, so a symbolic link could not pass the mode check.
    ASSERT_EQ(::lstat(cache.c_str(), &info), 0) << "the cache folder is made with its parents";
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder someone widened is narrowed again; a symbolic link in its place is refused.
    ::chmod(folder->c_str(), 0777);
    // The folder was widened to 0777 just before; asking again must set it back to 0700 instead of
    // failing.
    ASSERT_TRUE(instance_socket_folder(id));
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::remove_all(*folder);

    testing::TempDir elsewhere;
    // A symbolic link to another folder at the socket folder's path must make the call fail, not
    // be followed.
    std::filesystem::create_directory_symlink(elsewhere.path(), *folder);
    EXPECT_FALSE(instance_socket_folder(id));
    std::filesystem::remove(*folder);

    // A runtime folder that is named but missing counts as none, and so does another user's (the
    // one `su` keeps).
    auto const theirs = elsewhere.path() / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    // Only root can give the folder to uid 65534; without root the "theirs" case is skipped.
    bool const as_root = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
    for (auto const& runtime : { elsewhere.path() / "gone", theirs }) {
        if (runtime == theirs && !as_root)
            continue;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // A named runtime folder that is missing, or one owned by another user, leads to the same
        // cache-folder path as when XDG_RUNTIME_DIR is unset.
        auto fallback = instance_socket_folder(id);
        ASSERT_TRUE(fallback) << fallback.error();
        EXPECT_EQ(*fallback, *folder) << runtime;
    }

    // Without a cache folder of its own (or with a relative one), .cache in the home folder.
    for (auto const& value : { std::optional<std::string>(), std::optional<std::string>("rel/cache") }) {
        // An unset value and a relative value are treated alike: both fall back to HOME/.cache.
        testing::ScopedEnvVar no_cache_home("XDG_CACHE_HOME", value);
        testing::ScopedEnvVar home("HOME", base.path().string());
        auto in_home = instance_socket_folder(id);
        ASSERT_TRUE(in_home) << in_home.error();
        // With HOME at base this is base/.cache/<id>.
        EXPECT_EQ(*in_home, base.path() / ".cache" / id);
    }
}

TEST(SingleInstance, AnotherUserHoldingAFixedNameInTmpDoesNotStopTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";
    LaunchFolders folders(false);
    auto id = unique_bundle_id();
    // Another user's folder at the fixed name a start could take in the shared /tmp.
    struct Taken {
        std::filesystem::path path;
        // The destructor removes the folder even when an assertion ends the test early; rmdir
        // removes it only while it is empty.
        ~Taken() { ::rmdir(path.c_str()); }
    } const taken { std::filesystem::path("/tmp") / fmt::format("{}-{}", id, ::geteuid()) };
    // The name is "<id>-<euid>" directly in /tmp, owned by nobody (65534) once chowned.
    ASSERT_EQ(::mkdir(taken.path.c_str(), 0700), 0) << taken.path;
    ASSERT_EQ(::chown(taken.path.c_str(), 65534, 65534), 0) << taken.path;

    auto first = become_first(id);
    ASSERT_TRUE(first);
    // The start passes over the folder held in /tmp and uses the cache folder instead.
    EXPECT_EQ(first->socket_path().parent_path(), folders.cache.path() / id);
    Received received;
    first->start(received.callback());
    auto second = acquire_single_instance(id, HandOver { { "second" }, "/" });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    ASSERT_TRUE(received.wait_for(1));
}

// A connection of the test's own to the instance socket, whose connect and sends give up after a
// second; -1 when it cannot connect.
int connect_to(std::filesystem::path const& socket_path)
{
    // SOCK_CLOEXEC keeps the descriptor from passing to any child process.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One second, set as SO_SNDTIMEO, so a listener that stops reading cannot hang the flooding
    // thread.
    timeval timeout { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string u32_bytes(std::uint32_t value)
{
    // Little-endian, low byte first: 1000 (0x3E8) becomes the bytes E8 03 00 00.
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// Becomes first, then checks that a second launch under the environment `second_launch` sets up
// hands its arguments to it; a text saying what went wrong, empty when all did.
std::string first_then_second(std::string const& id, std::function<void()> const& second_launch = [] {})
{
    auto first = become_first(id);
    if (!first)
        return "no first instance";
    Received received;
    first->start(received.callback());
    // The hook runs after the first instance is set up, so any environment change it makes affects
    // only the second launch.
    second_launch();
    HandOver const hand_over { { "second", "tolvek://chat/" + id }, "/" };
    // A 4-second limit on the hand-over, so a case that cannot connect fails quickly.
    auto second = acquire_single_instance(id, hand_over, std::chrono::seconds(4));
    if (!second)
        return "second launch: " + second.error();
    if (!std::holds_alternative<HandedOver>(*second))
        return "the second launch became a second instance";
    // Only the first recorded hand-over is compared, and it must carry exactly the sent arguments.
    if (!received.wait_for(1) || received.hand_overs[0].args != hand_over.args)
        return "the first instance did not receive the hand-over";
    return {};
}

// A path of exactly `length` bytes inside `base`.
std::filesystem::path path_of_length(std::filesystem::path const& base, std::size_t length)
{
    // Subtracts the base's length and one byte for the separator: a base of 20 bytes and a length
    // of 200 give a name of 179 characters. The length must exceed the base's size plus one.
    return base / std::string(length - base.native().size() - 1, 'l');
}

TEST(SingleInstance, LongFoldersGiveAFirstAndASecondLaunch)
{
    testing::TempDir base;
    // Each folder is 200 bytes, longer than the 108 bytes sun_path holds on Linux, yet both a
    // first and a second launch must still work.
    auto const long_home = path_of_length(base.path() / "home", 200);
    auto const long_cache = path_of_length(base.path() / "cache", 200);
    auto const long_runtime = path_of_length(base.path() / "runtime", 200);
    std::filesystem::create_directories(long_home);
    std::filesystem::create_directories(long_runtime);
    ::chmod(long_runtime.c_str(), 0700);
    struct Case {
        char const* name;
        std::optional<std::filesystem::path> runtime, cache;
        // The bundle id is appended in the check below.
        std::filesystem::path socket_folder; // without the bundle id
    } const cases[] = {
        { "a long home", std::nullopt, std::nullopt, long_home / ".cache" },
        { "a long home and a long cache folder", std::nullopt, long_cache, long_cache },
        { "a long runtime folder", long_runtime, std::nullopt, long_runtime },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnvVar home("HOME", long_home.string());
        testing::ScopedEnvVar data("XDG_DATA_HOME", std::nullopt);
        testing::ScopedEnvVar cache("XDG_CACHE_HOME", c.cache ? std::optional(c.cache->string()) : std::nullopt);
        testing::ScopedEnvVar runtime("XDG_RUNTIME_DIR", c.runtime ? std::optional(c.runtime->string()) : std::nullopt);
        auto const id = unique_bundle_id();
        // The runtime folder wins when given, then the cache folder, then HOME/.cache.
        EXPECT_EQ(instance_socket_folder(id), c.socket_folder / id);
        EXPECT_EQ(first_then_second(id), "");
        // The lock stays in HOME/.local/share/<id> in every case, since XDG_DATA_HOME is unset.
        EXPECT_TRUE(std::filesystem::exists(long_home / ".local/share" / id / "instance.lock"));
    }
}

// One instance per app data folder, whatever runtime folder each launch is given.
TEST(SingleInstance, ASecondLaunchFindsTheFirstWhateverItsRuntimeFolder)
{
    LaunchFolders folders;
    testing::TempDir other_runtime;
    auto const runtime = folders.runtime.path().string();
    struct Case {
        char const* name;
        std::optional<std::string> first, second;
    } const cases[] = {
        { "second without one", runtime, std::nullopt },
        { "second with another", runtime, other_runtime.path().string() },
        { "first without one", std::nullopt, runtime },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The first launch's runtime value holds for the whole iteration; the second launch's
        // value is set inside first_then_second.
        testing::ScopedEnvVar first_runtime("XDG_RUNTIME_DIR", c.first);
        std::optional<testing::ScopedEnvVar> second_runtime;
        // The optional keeps the second launch's variable set until the end of the iteration; it
        // is destroyed before first_runtime, so the variable is restored in reverse order.
        EXPECT_EQ(first_then_second(unique_bundle_id(), [&] { second_runtime.emplace("XDG_RUNTIME_DIR", c.second); }), "");
    }

    // Instances of two data folders may share a runtime folder; each gets the launches of its own.
    auto const id = unique_bundle_id();
    testing::TempDir other_data;
    // Both instances share LaunchFolders' runtime folder but have different data folders.
    auto first = become_first(id);
    std::unique_ptr<SingleInstance> other;
    {
        testing::ScopedEnvVar data("XDG_DATA_HOME", other_data.path().string());
        other = become_first(id);
    }
    ASSERT_TRUE(first && other);
    // The shared folder holds two sockets with different names, so neither instance takes the
    // other's.
    EXPECT_NE(first->socket_path(), other->socket_path());
    EXPECT_EQ(first->socket_path().parent_path(), other->socket_path().parent_path());
    Received to_first, to_other;
    first->start(to_first.callback());
    other->start(to_other.callback());
    auto hands_over = [&](std::string const& arg) {
        auto launch = acquire_single_instance(id, HandOver { { arg }, "/" });
        return launch && std::holds_alternative<HandedOver>(*launch);
    };
    {
        testing::ScopedEnvVar data("XDG_DATA_HOME", other_data.path().string());
        // A launch with the other data folder reaches the other instance, not the first.
        ASSERT_TRUE(hands_over("to other"));
    }
    ASSERT_TRUE(hands_over("to first"));
    ASSERT_TRUE(to_first.wait_for(1));
    ASSERT_TRUE(to_other.wait_for(1));
    EXPECT_EQ(to_first.hand_overs[0].args, std::vector<std::string> { "to first" });
    EXPECT_EQ(to_other.hand_overs[0].args, std::vector<std::string> { "to other" });
}

// `su` to another user keeps the runtime folder of the user before, which the new one cannot use.
TEST(SingleInstance, ARuntimeFolderTheUserCannotUseIsPassedOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    testing::TempDir base;
    ::chmod(base.path().c_str(), 0755);
    auto const runtime = base.path() / "runtime-of-root";
    auto const home = base.path() / "home";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto const id = unique_bundle_id();
    auto const answer = testing::answer_from_child([&]() -> std::string {
        // Groups and gid are dropped before uid, because after setuid the process can no longer
        // change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return "cannot become another user";
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        auto first = acquire_single_instance(id, HandOver { { "first" }, "/" });
        if (!first)
            return first.error();
        if (!std::holds_alternative<FirstInstance>(*first))
            return "the first launch handed over";
        auto second = acquire_single_instance(id, HandOver { { "second" }, "/" });
        if (!second)
            return second.error();
        if (!std::holds_alternative<HandedOver>(*second))
            return "the second launch became a second instance";
        // The answer is the folder the first instance's socket ended up in.
        return std::get<FirstInstance>(*first).guard->socket_path().parent_path().string();
    });
    // Root's runtime folder cannot be used by nobody, so the socket goes to nobody's HOME/.cache.
    EXPECT_EQ(answer, (home / ".cache" / id).string());
}

// The running instance's record names where a later launch connects; one that names a folder
// another user could have put a socket in is not followed.
TEST(SingleInstance, ALaunchConnectsOnlyInAFolderOfItsUserClosedToOthers)
{
    LaunchFolders folders;
    auto const id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());
    // The record in the data folder that tells later launches which socket to connect to.
    auto const record = folders.data.path() / id / "instance.address";

    testing::TempDir decoys;
    struct Case {
        char const* name;
        mode_t mode;
        uid_t owner;
    } const cases[] = {
        { "a folder others may enter", 0755, ::geteuid() },
        { "another user's folder", 0700, 65534 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving the folder to another user needs root, so without root that case is skipped.
        if (c.owner != ::geteuid() && ::geteuid() != 0)
            continue;
        auto const folder = decoys.path() / c.name;
        ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0);
        // The chmod follows mkdir because the umask may have narrowed the mode mkdir was given.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        auto const decoy_path = folder / "decoy.sock";
        int decoy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, decoy_path.c_str());
        ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(decoy, 8), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        { std::ofstream(record, std::ios::trunc) << decoy_path.native(); }

        // The record is overwritten to name the decoy; the launch must fail within 300 ms instead
        // of using the decoy.
        auto second = acquire_single_instance(id, HandOver { { "decoyed" }, "/" }, std::chrono::milliseconds(300));
        EXPECT_FALSE(second);
        pollfd waiting { decoy, POLLIN, 0 };
        // A zero-timeout poll on a listening socket reports POLLIN only if a connection is
        // waiting, which would mean the launch went to the decoy.
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the decoy was connected to";
        ::close(decoy);
    }

    { std::ofstream(record, std::ios::trunc) << first->socket_path().native(); }
    // Once the record names the real socket again, a launch hands over as usual.
    auto second = acquire_single_instance(id, HandOver { { "second" }, "/" });
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.hand_overs[0].args, std::vector<std::string> { "second" });
}

TEST(SingleInstance, ALaunchDuringTheFirstOnesStartIsAnsweredAtOnceAndDeliveredOnStart)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);

    // The first instance is still starting: nobody has asked for hand-overs yet.
    for (char const* link : { "tolvek://one", "tolvek://two" }) {
        // Before start() these launches still get HandedOver at once; the first instance keeps
        // them.
        auto second = acquire_single_instance(id, HandOver { { "second", link }, "/" }, std::chrono::seconds(4));
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    }
    Received received;
    // Starting delivers the held hand-overs in the order they arrived.
    first->start(received.callback());
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.hand_overs[0].args[1], "tolvek://one");
    EXPECT_EQ(received.hand_overs[1].args[1], "tolvek://two");
}

// Beside a real second launch: a crowd of connections that send nothing, a client that sends one
// byte now and then, and one that sends without end.
TEST(SingleInstance, SlowAndFloodingClientsDoNotHoldARealSecondLaunch)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());
    auto const socket = first->socket_path();
    // Every wait in this case ends after 60 s, so a listener that never cuts a client fails the
    // test instead of hanging it.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> stop { false };

    std::vector<int> idle;
    // 100 connections that never send anything; failed connects are simply dropped.
    for (int i = 0; i < 100; ++i) {
        int fd = connect_to(socket);
        if (fd >= 0)
            idle.push_back(fd);
    }

    std::atomic<bool> slow_cut { false };
    std::thread slow([&] {
        int fd = connect_to(socket);
        if (fd < 0)
            return;
        // A header announcing two arguments, the first 1000 bytes long, then one byte every 100
        // ms, which the listener has to cut off.
        std::string start = "TVK1" + u32_bytes(2) + u32_bytes(1000);
        (void)!::write(fd, start.data(), start.size());
        while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
                // Counts as cut off only when the peer closed the connection, not when a send
                // timed out.
                slow_cut = errno == EPIPE || errno == ECONNRESET;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
    });

    std::atomic<int> flood_cuts { 0 };
    std::thread flood([&] {
        // One argument: a 4000-byte length, then 4000 bytes.
        std::string item = u32_bytes(4000) + std::string(4000, 'f');
        while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
            int fd = connect_to(socket);
            if (fd < 0)
                break;
            // Announces 65536 arguments of 4004 bytes each, 262,406,144 bytes in all, sent as long
            // as the connection stays open.
            std::string start = "TVK1" + u32_bytes(65536);
            bool open = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
            while (open && !stop.load() && std::chrono::steady_clock::now() < give_up)
                open = ::send(fd, item.data(), item.size(), MSG_NOSIGNAL) > 0;
            // errno is read right after the failed send, before close can change it.
            if (!open && (errno == EPIPE || errno == ECONNRESET))
                ++flood_cuts;
            ::close(fd);
        }
    });

    // The real launch competes with the idle, slow and flooding clients.
    auto second = acquire_single_instance(id, HandOver { { "second", "tolvek://chat/real" }, "/home/someone" });
    EXPECT_TRUE(second && std::holds_alternative<HandedOver>(*second)) << (second ? "" : second.error());
    // Taken before waiting for the cuts, so the 10 s wait applies to the real launch.
    bool const arrived = received.wait_for(1);
    auto until = [&](auto const& done) {
        while (!done() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    // The flood must have been cut at least once.
    EXPECT_TRUE(until([&] { return flood_cuts.load() > 0; })) << "a hand-over without end is cut off";
    EXPECT_TRUE(until([&] { return slow_cut.load(); })) << "a connection that takes too long is cut off";
    // The threads are stopped and joined before the idle connections are closed.
    stop = true;
    slow.join();
    flood.join();
    for (int fd : idle)
        ::close(fd);

    ASSERT_TRUE(arrived);
    // The listener may still write to the vector, so it is read under the lock.
    std::lock_guard guard(received.lock);
    ASSERT_EQ(received.hand_overs.size(), 1u);
    EXPECT_EQ(received.hand_overs[0].args, (std::vector<std::string> { "second", "tolvek://chat/real" }));
}

TEST(SingleInstance, AHandOverTooLargeForOneExecIsRefusedByTheSecondLaunch)
{
    LaunchFolders folders;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());
    HandOver huge { { "second" }, "/" };
    // Three arguments of 1 MiB each (3,145,728 bytes) on top of "second".
    huge.args.insert(huge.args.end(), 3, std::string(1024 * 1024, 'a'));
    auto second = acquire_single_instance(id, huge, std::chrono::seconds(2));
    ASSERT_FALSE(second);
    // The error comes from the second launch itself and contains "too long".
    EXPECT_NE(second.error().find("too long"), std::string::npos) << second.error();
}

} // namespace
} // namespace tolvek
