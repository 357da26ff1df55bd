// A page that floods the request event with long payloads, through the real window shell and the
// real request road: every request is answered once, the memory of the process stays bounded while
// the delivery threads work through them, and nothing stays held afterwards.

#include "bridge_core/bridge_state.h"
#include "gtk_test_support.h"
#include "local_bridge/intake.h"
#include "shell/gtk/gtk_shell.h"
#include "support/base64.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvek {
namespace {

// Sends standard error to the null device while it lives: the shell log writes every line there
// too, and lines that echo ids of tens of megabytes are not worth reading.
class QuietStandardError {
public:
    QuietStandardError()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        int const null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStandardError()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    QuietStandardError(QuietStandardError const&) = delete;
    QuietStandardError& operator=(QuietStandardError const&) = delete;

private:
    int m_saved = -1;
};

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

// The window shell with the request road listening, an app data folder of its own and one granted
// folder; the replies that reach native listeners are collected by id.
class Road {
public:
    Road()
    {
        char const* old = std::getenv("XDG_DATA_HOME");
        if (old)
            m_old_data_home = old;
        ::setenv("XDG_DATA_HOME", m_data.path().c_str(), 1);
        gtk::ShellConfig config;
        config.bundle_id = "com.tolvek.flood";
        m_shell = gtk::GtkShell::create(config);
        ShellRef handle = m_shell;
        auto bridge = load_bridge_state(*handle);
        add_root(*bridge, m_granted.path());
        start_local_bridge(handle, bridge);
        // A reply that finds the room full reaches this listener through its overflow handler.
        auto record = [this](std::string_view payload) { record_reply(payload); };
        m_shell->listen(std::string(LOCAL_RESPONSE_EVENT), record, record);
        m_shell->listen("flood-test-stall", [](std::string_view payload) {
            auto* stall = reinterpret_cast<Stall*>(std::stoull(std::string(payload)));
            stall->started.count_down();
            stall->released.wait();
        });
    }
    ~Road()
    {
        if (m_old_data_home)
            ::setenv("XDG_DATA_HOME", m_old_data_home->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    // As a window hands on what its page posted (the shell keeps nothing of it once it is handled).
    void post(std::string payload) { m_shell->deliver_from_page(std::string(LOCAL_REQUEST_EVENT), std::move(payload)); }

    // Holds every delivery thread until it goes, so that what is posted meanwhile waits in the room.
    struct Stall {
        std::latch started { static_cast<std::ptrdiff_t>(gtk::DELIVERY_THREADS) };
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        ~Stall() { release.set_value(); }
    };
    std::unique_ptr<Stall> stall_delivery()
    {
        auto stall = std::make_unique<Stall>();
        for (std::size_t i = 0; i < gtk::DELIVERY_THREADS; ++i)
            m_shell->deliver_from_page("flood-test-stall", std::to_string(reinterpret_cast<std::uintptr_t>(stall.get())));
        stall->started.wait();
        return stall;
    }

    // The replies to ids beginning with `prefix`: id length and error ("" for a success) of each.
    std::vector<std::pair<std::size_t, std::string>> replies_to(std::string_view prefix)
    {
        std::lock_guard lock(m_lock);
        std::vector<std::pair<std::size_t, std::string>> found;
        for (auto const& [id, replies] : m_replies) {
            if (!id.starts_with(prefix))
                continue;
            for (auto const& reply : replies)
                found.emplace_back(m_id_lengths.at(id), reply.value("error", ""));
        }
        return found;
    }

    bool wait_for_replies(std::size_t ids)
    {
        return testing::spin_until([&] {
            std::lock_guard lock(m_lock);
            return m_replies.size() >= ids;
        }, std::chrono::seconds(120));
    }

    std::map<std::string, std::vector<nlohmann::json>> replies()
    {
        std::lock_guard lock(m_lock);
        return m_replies;
    }

    std::filesystem::path granted() const { return m_granted.path(); }

    std::string shell_log() const { return testing::read_whole_file(m_data.path() / "com.tolvek.flood" / "shell.log"); }

private:
    // Ids longer than a kibibyte are kept as their first 64 bytes.
    void record_reply(std::string_view payload)
    {
        // The id is the last member but "ok" (the keys are sorted).
        auto const end = payload.rfind("\",\"ok\":");
        auto const at = end == std::string_view::npos ? end : payload.rfind("\"id\":\"", end);
        if (at == std::string_view::npos)
            return;
        auto const id = payload.substr(at + 6, end - at - 6);
        auto const key = std::string(id.substr(0, id.size() > 1024 ? 64 : id.size()));
        auto reply = nlohmann::json::parse(std::string(payload.substr(0, at)) + "\"id\":\"\"" + std::string(payload.substr(end + 1)));
        std::lock_guard lock(m_lock);
        m_id_lengths[key] = id.size();
        m_replies[key].push_back(std::move(reply));
    }

    testing::TempDir m_data;
    testing::TempDir m_granted;
    std::optional<std::string> m_old_data_home;
    std::shared_ptr<gtk::GtkShell> m_shell;
    std::mutex m_lock;
    std::map<std::string, std::vector<nlohmann::json>> m_replies;
    std::map<std::string, std::size_t> m_id_lengths;
};

class EventFlood : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::ensure_gtk()) << "no display"; }
};

constexpr char const* BUSY = "Tolvek is already busy on this computer \xE2\x80\x94 try that again in a moment.";

TEST_F(EventFlood, JunkUnderArgsIsNeitherBuiltNorHeldAndEveryRequestIsAnswered)
{
    Road road;
    for (std::size_t const bytes : { std::size_t { 35 * 1048576 + 2 }, std::size_t { 26 * 1048576 + 2 } }) {
        SCOPED_TRACE(bytes);
        long const before = testing::status_kib("VmRSS:");
        ASSERT_TRUE(testing::reset_peak());
        int const count = 24;
        std::string const tag = std::to_string(bytes);
        for (int i = 0; i < count; ++i)
            road.post(fmt::format(R"({{"id":"f{}-{}","op":"list_folders","args":{}}})", tag, i, empty_arrays(bytes)));
        std::size_t answered = 0;
        ASSERT_TRUE(testing::spin_until([&] {
            answered = 0;
            for (auto const& [id, replies] : road.replies())
                answered += id.starts_with("f" + tag + "-") ? replies.size() : 0;
            return answered >= static_cast<std::size_t>(count);
        }, std::chrono::seconds(120)));
        long const peak = testing::status_kib("VmHWM:");
        long const after = testing::status_kib("VmRSS:");
        std::printf("%d payloads of %zu bytes: RSS %ld MiB before, peak %ld MiB, %ld MiB after\n", count, bytes,
            before / 1024, peak / 1024, after / 1024);
        EXPECT_LT(peak, 1024 * 1024);
        EXPECT_LT(after - before, 300 * 1024);
        for (auto const& [id, replies] : road.replies()) {
            if (!id.starts_with("f" + tag + "-"))
                continue;
            ASSERT_EQ(replies.size(), 1u) << id;
            auto const& reply = replies.front();
            EXPECT_TRUE(reply["ok"] == true || reply["error"] == BUSY) << reply.dump();
        }
    }
}

TEST_F(EventFlood, NineLargeWritesSentTogetherAreEachAnsweredOnceAndWrittenWhole)
{
    Road road;
    int const count = 9;
    std::vector<std::string> contents;
    for (int i = 0; i < count; ++i) {
        std::string bytes(25 * 1048576, '\0');
        for (std::size_t j = 0; j < bytes.size(); j += 4096)
            bytes[j] = static_cast<char>(i * 31 + j / 4096);
        contents.push_back(std::move(bytes));
    }
    for (int i = 0; i < count; ++i) {
        road.post(fmt::format(R"({{"id":"w{}","op":"write_file","args":{{"folder":{},"name":"f{}.bin","contentB64":"{}"}}}})", i,
            nlohmann::json(road.granted().string()).dump(), i, base64_encode(contents[static_cast<std::size_t>(i)])));
    }
    ASSERT_TRUE(road.wait_for_replies(count));
    auto const replies = road.replies();
    int written = 0;
    for (int i = 0; i < count; ++i) {
        auto const id = fmt::format("w{}", i);
        ASSERT_EQ(replies.count(id), 1u) << id;
        ASSERT_EQ(replies.at(id).size(), 1u) << id;
        auto const& reply = replies.at(id).front();
        auto const path = road.granted() / fmt::format("f{}.bin", i);
        if (reply["ok"] == true) {
            ++written;
            EXPECT_EQ(reply["data"]["size"], 25 * 1048576);
            EXPECT_EQ(testing::read_whole_file(path), contents[static_cast<std::size_t>(i)]) << id;
        } else {
            EXPECT_EQ(reply["error"], BUSY) << id;
            EXPECT_FALSE(std::filesystem::exists(path)) << id;
        }
    }
    EXPECT_GE(written, 1);
}

// The room takes one payload larger than itself when it is empty; a request that overflows behind it
// is still answered, busy, and its lines are logged in order.
TEST_F(EventFlood, APayloadThatOverflowsBehindAnOversizedOneIsAnsweredBusy)
{
    Road road;
    {
        auto const stall = road.stall_delivery();
        road.post(fmt::format(R"({{"id":"oversized","op":"list_folders","args":{}}})", empty_arrays(gtk::DELIVERY_QUEUE_BYTES + 1)));
        road.post(R"({"id":"behind","op":"list_folders"})");
        // Answered at once, while every delivery thread is still held.
        EXPECT_TRUE(testing::spin_until([&] { return !road.replies_to("behind").empty(); }, std::chrono::seconds(60)));
    }
    ASSERT_TRUE(testing::spin_until([&] { return !road.replies_to("oversized").empty(); }, std::chrono::seconds(120)));
    EXPECT_EQ(road.replies_to("oversized"), (std::vector<std::pair<std::size_t, std::string>> { { 9, "" } }));
    EXPECT_EQ(road.replies_to("behind"), (std::vector<std::pair<std::size_t, std::string>> { { 6, BUSY } }));
    auto const log = road.shell_log();
    auto const request_line = log.find("[local-bridge] request id=behind op=list_folders\n");
    auto const reply_line = log.find(fmt::format("[local-bridge] replied id=behind error={}\n", BUSY));
    EXPECT_NE(request_line, std::string::npos);
    EXPECT_NE(reply_line, std::string::npos);
    EXPECT_LT(request_line, reply_line);
}

// Busy answers that echo long ids hold nothing while the delivery threads are stalled: the memory
// stays within a few copies of one id (answers that waited would hold 600 MB).
TEST_F(EventFlood, BusyAnswersToLongIdsAreAllGivenAndHoldNothingWhileDeliveryStalls)
{
    Road road;
    QuietStandardError const quiet;
    constexpr int count = 10;
    constexpr std::size_t id_bytes = 30'000'000;
    long before = 0;
    long peak = 0;
    {
        auto const stall = road.stall_delivery();
        // Fills the room so that each of the long requests overflows.
        road.post(fmt::format(R"({{"id":"fill","op":"list_folders","args":{}}})", empty_arrays(189 * 1048576 + 1)));
        before = testing::status_kib("VmRSS:");
        ASSERT_TRUE(testing::reset_peak());
        for (int i = 0; i < count; ++i) {
            std::string id = fmt::format("long{:02}-", i);
            id.resize(id_bytes, 'x');
            road.post(fmt::format(R"({{"id":"{}","op":"list_folders"}})", id));
            // Each page message is a turn of the main loop of its own, which hands the reply on.
            testing::spin_until([] { return !g_main_context_pending(nullptr); });
        }
        peak = testing::status_kib("VmHWM:");
        EXPECT_EQ(road.replies_to("long").size(), std::size_t { count });
    }
    std::printf("%d busy answers to ids of %zu bytes: RSS %ld MiB before, peak %ld MiB\n", count, id_bytes,
        before / 1024, peak / 1024);
    EXPECT_LT(peak - before, 450 * 1024);
    ASSERT_TRUE(testing::spin_until([&] { return !road.replies_to("fill").empty(); }, std::chrono::seconds(120)));
    for (int i = 0; i < count; ++i) {
        auto const prefix = fmt::format("long{:02}-", i);
        EXPECT_EQ(road.replies_to(prefix), (std::vector<std::pair<std::size_t, std::string>> { { id_bytes, BUSY } })) << prefix;
    }
}

// A payload longer than the ceiling is dropped by its length: no listener, not even an overflow
// handler, sees it; one of exactly the ceiling is delivered.
TEST_F(EventFlood, APayloadOverTheCeilingReachesNoListener)
{
    auto shell = gtk::GtkShell::create(gtk::ShellConfig {});
    std::mutex lock;
    std::vector<std::size_t> sizes;
    auto record = [&](std::string_view payload) {
        std::lock_guard hold(lock);
        sizes.push_back(payload.size());
    };
    shell->listen("ceiling", record, record);
    std::string payload(MAX_EVENT_PAYLOAD_BYTES + 1, ' ');
    shell->deliver_from_page("ceiling", payload);
    payload.pop_back();
    shell->deliver_from_page("ceiling", std::move(payload));
    shell->deliver_from_page("ceiling", "1");
    ASSERT_TRUE(testing::spin_until([&] {
        std::lock_guard hold(lock);
        return sizes.size() >= 2;
    }, std::chrono::seconds(120)));
    std::lock_guard hold(lock);
    std::sort(sizes.begin(), sizes.end()); // the delivery threads run side by side
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 1, MAX_EVENT_PAYLOAD_BYTES }));
}

} // namespace
} // namespace tolvek
