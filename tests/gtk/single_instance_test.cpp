#include "shell/gtk/single_instance.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
#include <random>
#include <thread>

namespace tolvek {
namespace {

using namespace tolvek::gtk;

std::string unique_bundle_id()
{
    std::random_device random;
    return "com.tolvek.test" + std::to_string(random());
}

// Points XDG_RUNTIME_DIR at a folder of the test for its lifetime (or unsets it).
struct RuntimeDir {
    testing::TempDir dir;
    std::optional<std::string> saved;
    explicit RuntimeDir(bool set = true)
    {
        if (char const* old = std::getenv("XDG_RUNTIME_DIR"))
            saved = old;
        if (set)
            ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeDir()
    {
        if (saved)
            ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
};

// Sets (or unsets) an environment variable for its lifetime.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> saved;
    ScopedEnv(std::string variable, std::optional<std::string> const& value)
        : name(std::move(variable))
    {
        if (char const* old = std::getenv(name.c_str()))
            saved = old;
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedEnv()
    {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HandOver> hand_overs;

    SingleInstance::Callback callback()
    {
        return [this](HandOver const& h) {
            std::lock_guard guard(lock);
            hand_overs.push_back(h);
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t n)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return hand_overs.size() >= n; });
    }
};

std::unique_ptr<SingleInstance> become_first(std::string const& id)
{
    auto first = acquire_single_instance(id, HandOver { { "first" }, "/" });
    EXPECT_TRUE(first) << (first ? "" : first.error());
    if (!first || !std::holds_alternative<FirstInstance>(*first))
        return nullptr;
    return std::move(std::get<FirstInstance>(*first).guard);
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());

    std::string binary_arg("a\0b\xff", 4);
    HandOver second { { "/opt/tolvek/bin/tolvek-desktop", "tolvek://chat/abc?x=1", "", binary_arg }, "/home/someone" };
    auto result = acquire_single_instance(id, second);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*result));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.hand_overs[0].args, second.args);
    EXPECT_EQ(received.hand_overs[0].cwd, second.cwd);

    // The folder is the owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat((runtime.dir.path() / id).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SingleInstance, AStaleSocketOfADeadInstanceDoesNotBlock)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto folder = instance_folder(id);
    ASSERT_TRUE(folder);
    // What a killed instance leaves: a bound socket nobody listens on, and an unlocked lock file.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (*folder / "instance.sock").c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    { std::ofstream(*folder / "instance.lock") << "old"; }

    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());
    auto second = acquire_single_instance(id, HandOver { { "second" }, "/tmp" });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    EXPECT_TRUE(received.wait_for(1));
}

TEST(SingleInstance, TheNextStartBecomesFirstOnceTheFirstIsGone)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    first->start([](HandOver const&) {});
    first.reset();
    auto next = become_first(id);
    EXPECT_TRUE(next);
}

TEST(SingleInstance, GarbageOnTheSocketDoesNotStopTheListener)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());

    for (std::string junk : { std::string("GET / HTTP/1.1\r\n\r\n"), std::string("TVK1\xff\xff\xff\xff", 8), std::string() }) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (first->folder() / "instance.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        (void)!::write(fd, junk.data(), junk.size());
        ::close(fd);
    }
    auto second = acquire_single_instance(id, HandOver { { "after junk" }, "/" });
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.hand_overs.size(), 1u);
    EXPECT_EQ(received.hand_overs[0].args, std::vector<std::string> { "after junk" });
}

TEST(SingleInstance, WithoutARuntimeFolderUsesAPrivateFolderInTheCacheFolder)
{
    RuntimeDir runtime(false);
    testing::TempDir base;
    auto const cache = base.path() / "made" / "cache";
    ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
    auto id = unique_bundle_id();
    auto folder = instance_folder(id);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, cache / id);
    struct stat info {};
    ASSERT_EQ(::lstat(cache.c_str(), &info), 0) << "the cache folder is made with its parents";
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder someone widened is narrowed again; a symbolic link in its place is refused.
    ::chmod(folder->c_str(), 0777);
    ASSERT_TRUE(instance_folder(id));
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::remove_all(*folder);

    testing::TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), *folder);
    EXPECT_FALSE(instance_folder(id));
    std::filesystem::remove(*folder);

    // A runtime folder that is named but missing counts as none.
    ::setenv("XDG_RUNTIME_DIR", (elsewhere.path() / "gone").c_str(), 1);
    auto fallback = instance_folder(id);
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, *folder);

    // Without a cache folder of its own (or with a relative one), .cache in the home folder.
    for (auto const& value : { std::optional<std::string>(), std::optional<std::string>("rel/cache") }) {
        ScopedEnv no_cache_home("XDG_CACHE_HOME", value);
        ScopedEnv home("HOME", base.path().string());
        auto in_home = instance_folder(id);
        ASSERT_TRUE(in_home) << in_home.error();
        EXPECT_EQ(*in_home, base.path() / ".cache" / id);
    }
}

TEST(SingleInstance, AnotherUserHoldingAFixedNameInTmpDoesNotStopTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";
    RuntimeDir runtime(false);
    testing::TempDir cache;
    ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().string());
    auto id = unique_bundle_id();
    // Another user's folder at the fixed name a start could take in the shared /tmp.
    struct Taken {
        std::filesystem::path path;
        ~Taken() { ::rmdir(path.c_str()); }
    } const taken { std::filesystem::path("/tmp") / fmt::format("{}-{}", id, ::geteuid()) };
    ASSERT_EQ(::mkdir(taken.path.c_str(), 0700), 0) << taken.path;
    ASSERT_EQ(::chown(taken.path.c_str(), 65534, 65534), 0) << taken.path;

    auto first = become_first(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->folder(), cache.path() / id);
    Received received;
    first->start(received.callback());
    auto second = acquire_single_instance(id, HandOver { { "second" }, "/" });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    ASSERT_TRUE(received.wait_for(1));
}

// A connection of the test's own to the instance socket, whose connect and sends give up after a
// second; -1 when it cannot connect.
int connect_to(std::filesystem::path const& folder)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "instance.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string u32_bytes(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

TEST(SingleInstance, ARuntimeFolderTooLongForASocketFallsBackToTheCacheFolder)
{
    RuntimeDir runtime;
    testing::TempDir cache;
    ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().string());
    auto long_dir = runtime.dir.path() / std::string(60, 'r') / std::string(60, 's');
    std::filesystem::create_directories(long_dir);
    ::setenv("XDG_RUNTIME_DIR", long_dir.c_str(), 1);
    auto id = unique_bundle_id();

    auto first = become_first(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->folder(), cache.path() / id);
    Received received;
    first->start(received.callback());
    auto second = acquire_single_instance(id, HandOver { { "second", "tolvek://chat" }, "/" });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    ASSERT_TRUE(received.wait_for(1));
    EXPECT_EQ(received.hand_overs[0].args, (std::vector<std::string> { "second", "tolvek://chat" }));
    auto folder = first->folder();
    first.reset();
    std::filesystem::remove_all(folder);
}

TEST(SingleInstance, ALaunchDuringTheFirstOnesStartIsAnsweredAtOnceAndDeliveredOnStart)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);

    // The first instance is still starting: nobody has asked for hand-overs yet.
    for (char const* link : { "tolvek://one", "tolvek://two" }) {
        auto second = acquire_single_instance(id, HandOver { { "second", link }, "/" }, std::chrono::seconds(4));
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    }
    Received received;
    first->start(received.callback());
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.hand_overs[0].args[1], "tolvek://one");
    EXPECT_EQ(received.hand_overs[1].args[1], "tolvek://two");
}

// Beside a real second launch: a crowd of connections that send nothing, a client that sends one
// byte now and then, and one that sends without end.
TEST(SingleInstance, SlowAndFloodingClientsDoNotHoldARealSecondLaunch)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());
    auto const folder = first->folder();
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> stop { false };

    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = connect_to(folder);
        if (fd >= 0)
            idle.push_back(fd);
    }

    std::atomic<bool> slow_cut { false };
    std::thread slow([&] {
        int fd = connect_to(folder);
        if (fd < 0)
            return;
        std::string start = "TVK1" + u32_bytes(2) + u32_bytes(1000);
        (void)!::write(fd, start.data(), start.size());
        while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
                slow_cut = errno == EPIPE || errno == ECONNRESET;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
    });

    std::atomic<int> flood_cuts { 0 };
    std::thread flood([&] {
        std::string item = u32_bytes(4000) + std::string(4000, 'f');
        while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
            int fd = connect_to(folder);
            if (fd < 0)
                break;
            std::string start = "TVK1" + u32_bytes(65536);
            bool open = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
            while (open && !stop.load() && std::chrono::steady_clock::now() < give_up)
                open = ::send(fd, item.data(), item.size(), MSG_NOSIGNAL) > 0;
            if (!open && (errno == EPIPE || errno == ECONNRESET))
                ++flood_cuts;
            ::close(fd);
        }
    });

    auto second = acquire_single_instance(id, HandOver { { "second", "tolvek://chat/real" }, "/home/someone" });
    EXPECT_TRUE(second && std::holds_alternative<HandedOver>(*second)) << (second ? "" : second.error());
    bool const arrived = received.wait_for(1);
    auto until = [&](auto const& done) {
        while (!done() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    EXPECT_TRUE(until([&] { return flood_cuts.load() > 0; })) << "a hand-over without end is cut off";
    EXPECT_TRUE(until([&] { return slow_cut.load(); })) << "a connection that takes too long is cut off";
    stop = true;
    slow.join();
    flood.join();
    for (int fd : idle)
        ::close(fd);

    ASSERT_TRUE(arrived);
    std::lock_guard guard(received.lock);
    ASSERT_EQ(received.hand_overs.size(), 1u);
    EXPECT_EQ(received.hand_overs[0].args, (std::vector<std::string> { "second", "tolvek://chat/real" }));
}

TEST(SingleInstance, AHandOverTooLargeForOneExecIsRefusedByTheSecondLaunch)
{
    RuntimeDir runtime;
    auto id = unique_bundle_id();
    auto first = become_first(id);
    ASSERT_TRUE(first);
    Received received;
    first->start(received.callback());
    HandOver huge { { "second" }, "/" };
    huge.args.insert(huge.args.end(), 3, std::string(1024 * 1024, 'a'));
    auto second = acquire_single_instance(id, huge, std::chrono::seconds(2));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("too long"), std::string::npos) << second.error();
}

} // namespace
} // namespace tolvek
