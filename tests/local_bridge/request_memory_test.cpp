// What a large request costs: nothing of a member read by none, at most about twice its text for a
// member its operation reads, none of its text while it waits, and the memory goes back once the
// replies are out. Measured in a
// forked child, so that the reading is this test's alone.

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge_core/prompts.h"
#include "local_bridge/intake.h"
#include "local_worker/worker_shared.h"
#include "road_fixture.h"
#include "support/child_answer.h"
#include "support/process_memory.h"
#include "support/wait.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

// "[[],[],...,[]]", "[{},{},...,{}]" and "["","",...,""]": some `bytes` of text, every element of
// which is a value once built.
std::string repeated(std::string_view element, std::size_t bytes)
{
    std::string text = "[";
    text.reserve(bytes + element.size() + 1);
    while (text.size() < bytes)
        text.append(text.size() == 1 ? "" : ",").append(element);
    text.push_back(']');
    return text;
}

struct Reading {
    long before = 0;
    long peak = 0;
    long after = 0;
    bool answered = false;
};

// Sends `payloads` at once and reads the memory before, at the peak and once every reply is out
// and the memory has fallen back to within `given_back_kib` of where it was (request threads trim
// their heap as they end), or failed to; answered when each reply is the one `expected` takes.
Reading send_at_once(RoadFixture& road, std::vector<std::string> const& payloads, long given_back_kib,
    std::function<bool(json const& reply)> const& expected)
{
    Reading reading;
    reading.before = status_kib("VmRSS:");
    if (!reset_peak())
        return reading;
    std::vector<std::thread> senders;
    for (auto const& payload : payloads)
        senders.emplace_back([&road, &payload] { road.shell->deliver(std::string(LOCAL_REQUEST_EVENT), payload); });
    for (auto& sender : senders)
        sender.join();
    bool const replied = wait_until([&] { return road.reply_texts().size() == payloads.size() && road.bridge->in_flight.load() == 0; },
        std::chrono::seconds(120));
    reading.peak = status_kib("VmHWM:");
    wait_until([&] { return status_kib("VmRSS:") - reading.before < given_back_kib; }, std::chrono::seconds(30));
    reading.after = status_kib("VmRSS:");
    auto const replies = road.replies();
    reading.answered = replied && std::all_of(replies.begin(), replies.end(), expected);
    return reading;
}

// In the child: four worker_requests with a junk body to a route the relay refuses, sent at once,
// and an app_focus with a junk path without the apps grant.
Reading refused_requests_with_junk()
{
    RoadFixture road;
    start_local_bridge(road.shell_ref(), road.bridge);
    std::string const junk = repeated("[]", 36 * 1048576);
    std::vector<std::string> payloads;
    for (int i = 0; i < 4; ++i)
        payloads.push_back(fmt::format(R"({{"id":"w{}","op":"worker_request","args":{{"method":"GET","path":"/no/such/route","body":{}}}}})", i, junk));
    payloads.push_back(fmt::format(R"({{"id":"a","op":"app_focus","args":{{"app":"Notes","path":{}}}}})", junk));

    return send_at_once(road, payloads, 300 * 1024, [](json const& reply) {
        auto const& error = reply.value("error", std::string());
        return reply["id"] == "a" ? error == APPS_NOT_ALLOWED_ERROR : error == "that is not a route the relay may call: /no/such/route";
    });
}

// What may stay once the replies are out: the heap of threads the road no longer uses.
long given_back_kib(long payload_kib)
{
    return payload_kib / 2 + 64 * 1024;
}

// In the child: `bodies` worker_requests that POST a junk body to a route the relay takes (the
// worker is down, so once written the body goes nowhere) and `paths` app_menus with a junk path of
// empty names, all at once.
Reading read_members_of_junk(int bodies, int paths, std::size_t junk_bytes, long& payload_kib)
{
    RoadFixture road;
    auto shared = std::make_shared<SupervisorShared>("secret", 9);
    shared->status.with([](WorkerStatus& status) {
        status.browser_ready = true;
        return 0;
    });
    road.shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::nullopt, shared }));
    allow_apps(*road.bridge);
    start_local_bridge(road.shell_ref(), road.bridge);

    std::vector<std::string> payloads;
    for (int i = 0; i < bodies; ++i) {
        payloads.push_back(fmt::format(R"({{"id":"w{}","op":"worker_request","args":{{"method":"POST","path":"/run/a/step","body":)", i));
        payloads.back().append(repeated("{}", junk_bytes)).append("}}");
    }
    for (int i = 0; i < paths; ++i) {
        payloads.push_back(fmt::format(R"({{"id":"m{}","op":"app_menu","args":{{"app":"Notes","path":)", i));
        payloads.back().append(repeated(R"("")", junk_bytes)).append("}}");
    }
    payload_kib = 0;
    for (auto const& payload : payloads)
        payload_kib += static_cast<long>(payload.size() / 1024);

    return send_at_once(road, payloads, given_back_kib(payload_kib), [](json const& reply) {
        auto const& error = reply.value("error", std::string());
        return reply["id"].get<std::string>().starts_with("w") ? error == "worker_unreachable:the worker is not running"
                                                               : error == "a menu path needs the menu and the item, like File > Export";
    });
}

} // namespace

TEST(RequestMemory, AMemberReadFromJunkCostsAtMostAboutTwiceItsText)
{
    struct Case {
        int bodies;
        int paths;
        std::size_t junk_bytes;
    } const cases[] = {
        { 4, 4, 16 * 1048576 },
#if !defined(__SANITIZE_ADDRESS__)
        // Of the largest size read; minutes under the sanitizers, which the case above stands for.
        { 1, 0, MAX_PAYLOAD_BYTES - 1048576 },
        { 0, 1, MAX_PAYLOAD_BYTES - 1048576 },
#endif
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bodies << " bodies, " << c.paths << " paths of " << c.junk_bytes << " bytes");
        struct Report {
            Reading reading;
            long payload_kib = 0;
        };
        auto const answer = answer_from_child([&] {
            Report report;
            report.reading = read_members_of_junk(c.bodies, c.paths, c.junk_bytes, report.payload_kib);
            return std::string(reinterpret_cast<char const*>(&report), sizeof report);
        });
        ASSERT_TRUE(answer && answer->size() == sizeof(Report)) << "the child gave no reading";
        Report report;
        std::memcpy(&report, answer->data(), sizeof report);
        Reading const& reading = report.reading;

        std::printf("payloads %ld MiB; RSS %ld MiB before, peak %ld MiB, %ld MiB after\n", report.payload_kib / 1024,
            reading.before / 1024, reading.peak / 1024, reading.after / 1024);
        EXPECT_TRUE(reading.answered);
        // Each request holds a copy of its args text, and each relay the body it writes: twice the
        // payloads at most, and under AddressSanitizer an eighth more for the shadow of every byte
        // touched. Built as values they took some thirty times that.
        long allowance = 2 * report.payload_kib + 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
        allowance += allowance / 8;
#endif
        EXPECT_LT(reading.peak - reading.before, allowance);
        EXPECT_LT(reading.after - reading.before, given_back_kib(report.payload_kib));
    }
}

TEST(RequestMemory, RefusedRequestsBuildNoneOfTheirJunkAndGiveTheMemoryBack)
{
    auto const report = answer_from_child([] {
        Reading const reading = refused_requests_with_junk();
        return std::string(reinterpret_cast<char const*>(&reading), sizeof reading);
    });
    ASSERT_TRUE(report && report->size() == sizeof(Reading)) << "the child gave no reading";
    Reading reading;
    std::memcpy(&reading, report->data(), sizeof reading);

    std::printf("RSS %ld MiB before, peak %ld MiB, %ld MiB after\n", reading.before / 1024, reading.peak / 1024,
        reading.after / 1024);
    EXPECT_TRUE(reading.answered);
    // The payloads themselves (5 x 35 MB) and a copy of each one's args are the floor; building one
    // body would take some 700 MB.
    EXPECT_LT(reading.peak - reading.before, 700 * 1024);
    EXPECT_LT(reading.after - reading.before, 300 * 1024);
}

// Requests held at a prompt hold none of their text: eight apps_allows with junk nobody reads.
TEST(RequestMemory, RequestsHeldAtAPromptHoldNoneOfTheirText)
{
#if defined(__SANITIZE_ADDRESS__)
    // What is freed stays in the sanitizer's quarantine, and glibc at times aborts as the eight
    // request threads of the forked child end under it.
    GTEST_SKIP() << "memory held at a prompt is measured without AddressSanitizer";
#endif
    auto const report = answer_from_child([] {
        RoadFixture road;
        start_local_bridge(road.shell_ref(), road.bridge);
        std::atomic<int> asked { 0 };
        std::promise<void> answer;
        std::shared_future<void> const answered = answer.get_future().share();
        road.shell->set_dialog_hook([&](MessageDialogRequest const&) {
            ++asked;
            answered.wait();
        });
        std::string const junk(64 * 1048576, 'x');
        std::vector<std::string> payloads;
        for (int i = 0; i < 8; ++i)
            payloads.push_back(fmt::format(R"({{"id":"p{}","op":"apps_allow","args":{{"junk":"{}"}}}})", i, junk));

        Reading reading;
        reading.before = status_kib("VmRSS:");
        std::vector<std::thread> senders;
        for (auto const& payload : payloads)
            senders.emplace_back([&road, &payload] { road.shell->deliver(std::string(LOCAL_REQUEST_EVENT), payload); });
        for (auto& sender : senders)
            sender.join();
        bool const held = wait_until([&] { return asked.load() == 8; }, std::chrono::seconds(60));
        reading.peak = status_kib("VmRSS:"); // while all eight are held
        answer.set_value();
        reading.answered = held
            && wait_until([&] { return road.reply_texts().size() == 8 && road.bridge->in_flight.load() == 0; }, std::chrono::seconds(60));
        return std::string(reinterpret_cast<char const*>(&reading), sizeof reading);
    });
    ASSERT_TRUE(report && report->size() == sizeof(Reading)) << "the child gave no reading";
    Reading reading;
    std::memcpy(&reading, report->data(), sizeof reading);

    std::printf("RSS %ld MiB before, %ld MiB while held at the prompt\n", reading.before / 1024, reading.peak / 1024);
    EXPECT_TRUE(reading.answered);
    // Each held copy of its args text would be 64 MiB.
    EXPECT_LT(reading.peak - reading.before, 64 * 1024);
}
