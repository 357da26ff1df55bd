// What a request refused before its operation reads a member costs: nothing of that member is built,
// however large it is, and the memory goes back once the replies are out. Measured in a forked
// child, so that the reading is this test's alone.

#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge_core/prompts.h"
#include "local_bridge/intake.h"
#include "road_fixture.h"
#include "support/child_answer.h"
#include "support/process_memory.h"
#include "support/wait.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

// "[[],[],...,[]]": some 35 MB that would take many times that once built.
std::string empty_arrays(std::size_t count)
{
    std::string text = "[";
    text.reserve(count * 3 + 1);
    for (std::size_t i = 0; i < count; ++i)
        text.append(i == 0 ? "[]" : ",[]");
    text.push_back(']');
    return text;
}

struct Reading {
    long before = 0;
    long peak = 0;
    long after = 0;
    bool answered = false;
};

// In the child: four worker_requests with a junk body to a route the relay refuses, sent at once,
// and an app_focus with a junk path without the apps grant.
Reading refused_requests_with_junk()
{
    RoadFixture road;
    start_local_bridge(road.shell_ref(), road.bridge);
    std::string const junk = empty_arrays(12 * 1048576);
    std::vector<std::string> payloads;
    for (int i = 0; i < 4; ++i)
        payloads.push_back(fmt::format(R"({{"id":"w{}","op":"worker_request","args":{{"method":"GET","path":"/no/such/route","body":{}}}}})", i, junk));
    payloads.push_back(fmt::format(R"({{"id":"a","op":"app_focus","args":{{"app":"Notes","path":{}}}}})", junk));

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
    reading.after = status_kib("VmRSS:");

    std::string const refused_route = "that is not a route the relay may call: /no/such/route";
    std::size_t expected = 0;
    for (auto const& reply : road.replies()) {
        auto const& error = reply.value("error", std::string());
        if (reply["id"] == "a" ? error == APPS_NOT_ALLOWED_ERROR : error == refused_route)
            ++expected;
    }
    reading.answered = replied && expected == payloads.size();
    return reading;
}

} // namespace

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
