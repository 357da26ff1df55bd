#include "bridge_core/bridge_state.h"

#include "support/state_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvek {
namespace {

using testing::TempDir;
using testing::read_whole_file;

// Version n of a record big enough that a torn write would show.
BridgeState version(std::uint64_t n)
{
    BridgeState state;
    state.device_id = fmt::format("dev_{:032x}", n);
    for (std::uint64_t i = 0; i < 40; ++i) {
        auto const path = fmt::format("/granted/folder-{:02}", i);
        state.roots[path] = GrantedRoot { path, fmt::format("label {} of version {}", i, n), n * 1000 + i };
    }
    if (n % 2)
        state.apps_allowed_at_ms = n;
    return state;
}

std::uint64_t version_of(BridgeState const& state)
{
    return std::stoull(state.device_id.substr(4), nullptr, 16);
}

// A child saves newer and newer versions until it is killed; after every kill the file must hold
// one complete version, never a torn or empty one.
TEST(BridgeStateCrash, AKilledSaveLeavesOneCompleteVersion)
{
    TempDir dir;
    auto const file = dir.path() / "local-bridge.json";
    {
        SharedBridge first(version(0), file);
        save_bridge_state(first);
    }
    // Kills land anywhere within about two saves after the child's first one, so they hit every
    // step of a save (the time of a save, mostly fsync, depends on the disk).
    auto const started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        SharedBridge probe(version(0), file);
        save_bridge_state(probe);
    }
    auto const save_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 5;
    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<long> pause_us(0, 2 * save_us + 200);
    std::uint64_t latest = 0;

    for (int round = 0; round < 200; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            SharedBridge bridge(version(latest), file);
            for (std::uint64_t n = latest + 1; n < latest + 1000000; ++n) {
                *bridge.state.lock() = version(n);
                save_bridge_state(bridge);
                if (n == latest + 1) {
                    char const byte = 1;
                    (void)!::write(ready[1], &byte, 1);
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(pause_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        auto const bytes = read_whole_file(file);
        auto const read = read_state_json(bytes);
        ASSERT_TRUE(read.has_value()) << "round " << round << ": unreadable file:\n" << bytes;
        auto const n = version_of(*read);
        ASSERT_EQ(bytes, write_state_json(version(n))) << "round " << round;
        ASSERT_GT(n, latest) << "round " << round << ": the child's completed save is missing";
        latest = n;
    }
}

} // namespace
} // namespace tolvek
