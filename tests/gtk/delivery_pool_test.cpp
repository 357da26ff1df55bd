#include "shell/gtk/delivery_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace tolvek::gtk {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryPool, JobsWaitingMayCarryOnlySoManyBytes)
{
    DeliveryPool pool(1, "pool-test", 100);
    // The one thread is held, so everything after this job waits.
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::latch>(1);
    ASSERT_TRUE(pool.post([release_seen = release->get_future().share(), started] {
        started->count_down();
        release_seen.wait();
    }));
    started->wait();

    auto ran = std::make_shared<std::atomic<int>>(0);
    auto count = [ran] { ran->fetch_add(1); };
    EXPECT_TRUE(pool.post(count, 150));  // larger than the limit, but the queue is empty
    EXPECT_FALSE(pool.post(count, 1));   // 150 already wait
    release->set_value();

    // Once the queue has drained, 60 + 40 fit and one byte more does not.
    auto drained = std::make_shared<std::promise<void>>();
    auto drained_seen = drained->get_future();
    auto hold = std::make_shared<std::promise<void>>();
    auto hold_seen = hold->get_future().share();
    // Accepted once the job of 150 bytes has left the queue.
    while (!pool.post([drained, hold_seen] {
        drained->set_value();
        hold_seen.wait();
    }))
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(drained_seen.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(pool.post(count, 60));
    EXPECT_TRUE(pool.post(count, 40));
    EXPECT_FALSE(pool.post(count, 1));
    EXPECT_TRUE(pool.post(count, 0));
    hold->set_value();

    auto done = std::make_shared<std::promise<void>>();
    auto done_seen = done->get_future();
    while (!pool.post([done] { done->set_value(); }, 1))
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(done_seen.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ran->load(), 4);
}

} // namespace
} // namespace tolvek::gtk
