/*
 * Polls a condition every 2 ms against a steady clock, and for steps that may hang, ends the whole
 * process with a message instead of letting the test hang.
 */
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/stat.h>

namespace tolvek::testing {

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void wait_or_end_test(std::string_view what, std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    if (wait_until(condition, limit))
        return;
    std::fprintf(stderr, "FAILED: %.*s did not happen within %lld ms; it hangs, so the test process ends here\n",
        static_cast<int>(what.size()), what.data(), static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    // _Exit runs no destructors, so a thread stuck in a system call cannot keep the process from
    // ending; the fflush before it is what gets the message out.
    std::_Exit(1);
}

void run_or_end_test(std::string_view what, std::function<void()> step, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([step = std::move(step), done] {
        step();
        done->store(true);
    });
    wait_or_end_test(what, [&] { return done->load(); }, limit);
    runner.join();
}

void make_fifo(std::filesystem::path const& path)
{
    std::filesystem::create_directories(path.parent_path());
    // A failed ASSERT_EQ leaves only this function; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

} // namespace tolvek::testing
