// What the intake takes for a request at all: JSON text as JSON is written, of bounded length.

#include <gtest/gtest.h>

#include "local_bridge/intake.h"
#include "road_fixture.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

OpResult answer_op(ShellRef const&, SharedBridge&, Request const& request)
{
    return json { { "op", request.op } };
}

struct IntakeTextTest : ::testing::Test {
    RoadFixture road;

    IntakeTextTest()
    {
        start_local_bridge(road.shell_ref(), road.bridge, IntakeOptions { answer_op, [](std::function<void()> job) { job(); } });
    }
    // The log lines and replies one payload leaves behind.
    std::pair<std::vector<std::string>, std::vector<std::string>> send(std::string const& payload)
    {
        auto const logs = road.log_messages().size();
        auto const replies = road.reply_texts().size();
        road.shell->deliver(std::string(LOCAL_REQUEST_EVENT), payload);
        auto all_logs = road.log_messages();
        auto all_replies = road.reply_texts();
        return { { all_logs.begin() + static_cast<std::ptrdiff_t>(logs), all_logs.end() },
            { all_replies.begin() + static_cast<std::ptrdiff_t>(replies), all_replies.end() } };
    }
};

// A request of exactly `bytes` bytes: id r1, op x, and a padding member.
std::string request_of_size(std::size_t bytes)
{
    std::string const head = R"({"id":"r1","op":"x","pad":")";
    std::string const tail = "\"}";
    return head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
}

} // namespace

TEST_F(IntakeTextTest, TextWithAByteOrderMarkIsNotJsonAndIsDroppedUnlogged)
{
    auto const [logs, replies] = send("\xEF\xBB\xBF{\"id\":\"r1\",\"op\":\"x\"}");
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(replies.empty());
    // Without the mark the same request is read.
    EXPECT_EQ(send("{\"id\":\"r1\",\"op\":\"x\"}").second, std::vector<std::string> { R"({"data":{"op":"x"},"id":"r1","ok":true})" });
}

TEST_F(IntakeTextTest, PayloadsLongerThanTheLargestRequestAreDroppedUnparsedAndUnlogged)
{
    // The largest write_file fits, with room for its envelope.
    static_assert(MAX_PAYLOAD_BYTES > (FILE_SIZE_LIMIT + 2) / 3 * 4 + 4096);
    auto const [logs, replies] = send(request_of_size(MAX_PAYLOAD_BYTES));
    EXPECT_EQ(logs, std::vector<std::string> { "[local-bridge] request id=r1 op=x" });
    EXPECT_EQ(replies, std::vector<std::string> { R"({"data":{"op":"x"},"id":"r1","ok":true})" });

    auto const [long_logs, long_replies] = send(request_of_size(MAX_PAYLOAD_BYTES + 1));
    EXPECT_TRUE(long_logs.empty());
    EXPECT_TRUE(long_replies.empty());
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
}
