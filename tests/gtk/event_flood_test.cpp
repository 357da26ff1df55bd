// A page that floods the request event with long text: the memory of the process stays bounded
// while the delivery threads work through it, and nothing stays held afterwards.

#include "local_bridge/intake.h"
#include "shell/gtk/delivery_pool.h"
#include "shell/gtk/gtk_shell.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>

namespace tolvek {
namespace {

using namespace std::chrono_literals;

long status_kib(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Starts a new peak: VmHWM becomes the present RSS.
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// "[[],[],...,[]]" of exactly `bytes` bytes (bytes % 3 == 1).
std::string empty_arrays(std::size_t bytes)
{
    std::string text(bytes, ',');
    text.front() = '[';
    for (std::size_t i = 1; i + 2 < bytes; i += 3) {
        text[i] = '[';
        text[i + 1] = ']';
    }
    text.back() = ']';
    return text;
}

// Posts the page's events as the window shell does: each payload shared by its job, the poster
// keeping nothing.
class Road {
public:
    Road()
        : m_pool(4, "flood-events", gtk::DELIVERY_QUEUE_BYTES)
    {
        m_shell->set_app_data_dir(m_dir.path());
        m_bridge = load_bridge_state(*m_shell);
        start_local_bridge(m_shell, m_bridge);
    }

    std::size_t post(std::string payload)
    {
        auto shared = std::make_shared<std::string const>(std::move(payload));
        auto const bytes = shared->size();
        bool const queued = m_pool.post([shell = m_shell, shared] { shell->deliver(std::string(LOCAL_REQUEST_EVENT), *shared); }, bytes);
        return queued ? 1 : 0;
    }

    // Returns once every job posted so far has ended: a job on each of the four threads at once.
    bool drain()
    {
        auto all_in = std::make_shared<std::latch>(4);
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        auto left = std::make_shared<std::atomic<int>>(4);
        for (int i = 0; i < 4; ++i) {
            auto job = [all_in, done, left] {
                all_in->arrive_and_wait();
                if (left->fetch_sub(1) == 1)
                    done->set_value();
            };
            auto const deadline = std::chrono::steady_clock::now() + 120s;
            while (!m_pool.post(job, 1)) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(10ms);
            }
        }
        return ended.wait_for(300s) == std::future_status::ready;
    }

    std::size_t lines_logged() const
    {
        std::ifstream log(m_dir / "shell.log");
        std::size_t lines = 0;
        for (std::string line; std::getline(log, line);)
            ++lines;
        return lines;
    }

private:
    testing::TempDir m_dir;
    std::shared_ptr<testing::FakeShell> m_shell = std::make_shared<testing::FakeShell>();
    SharedBridgeRef m_bridge;
    gtk::DeliveryPool m_pool;
};

// What a flood of `count` payloads of `bytes` bytes, posted as fast as the poster can make them,
// did to the process's memory (KiB) and how many of them were queued.
struct Flood {
    std::size_t queued = 0;
    long before = 0;
    long peak = 0;
    long after = 0;
};

std::optional<Flood> flood(Road& road, char const* what, int count, std::size_t bytes)
{
    Flood f;
    f.before = status_kib("VmRSS:");
    if (!reset_peak())
        return std::nullopt;
    for (int i = 0; i < count; ++i)
        f.queued += road.post(empty_arrays(bytes));
    if (!road.drain())
        return std::nullopt;
    f.peak = status_kib("VmHWM:");
    f.after = status_kib("VmRSS:");
    std::printf("%s: %zu of %d queued, RSS %ld MiB before, peak %ld MiB, %ld MiB after\n", what, f.queued, count,
        f.before / 1024, f.peak / 1024, f.after / 1024);
    return f;
}

TEST(EventFlood, LongTextStaysBoundedAndNothingIsHeldAfterwards)
{
    Road road;
    // 24 payloads of 35 MiB: past the longest request (35 MiB + 2 is 1 modulo 3).
    auto const f = flood(road, "flood past the limit", 24, 35 * 1048576 + 2);
    ASSERT_TRUE(f);
    EXPECT_LT(f->peak, 1024 * 1024);
    EXPECT_LT(f->after - f->before, 64 * 1024);
    EXPECT_EQ(road.lines_logged(), 1u); // the listening line only: nothing was read as a request
}

TEST(EventFlood, TextJustBelowTheLimitIsParsedWithinBoundsToo)
{
    Road road;
    ASSERT_TRUE(nlohmann::json::accept(empty_arrays(1000)));
    auto const f = flood(road, "flood below the limit", 8, (MAX_PAYLOAD_BYTES - 1) / 3 * 3 + 1);
    ASSERT_TRUE(f);
    EXPECT_LT(f->peak, 1024 * 1024);
    // The JSON lexer keeps the characters of a run of brackets in one growing buffer; glibc puts
    // buffers up to 32 MiB into the reading thread's own heap and keeps that heap's top. So up to
    // 32 MiB per delivery thread may stay with the allocator, never more however many floods come.
    EXPECT_LT(f->after - f->before, 4 * 32 * 1024 + 64 * 1024);
    // Every one that was queued was read: JSON, though not a request.
    EXPECT_EQ(road.lines_logged(), 1u + f->queued);
}

} // namespace
} // namespace tolvek
