#include "shell/gtk/single_instance.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <fstream>
#include <random>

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

TEST(SingleInstance, WithoutARuntimeFolderUsesAPrivateFolderUnderTmp)
{
    RuntimeDir runtime(false);
    auto id = unique_bundle_id();
    auto folder = instance_folder(id);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), "/tmp");
    struct stat info {};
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
    std::filesystem::remove_all(*folder);
}

} // namespace
} // namespace tolvek
