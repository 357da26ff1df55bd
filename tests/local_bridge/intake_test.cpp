/*
 * Checks the local bridge's request intake by starting it against a RoadFixture's fake shell,
 * delivering payload text on the request event and comparing the log lines, reply texts and
 * in-flight count that result. The thread starter passed in decides the timing: run_inline handles
 * a request completely before send returns, so results can be read at once, while an empty starter
 * uses real threads and tests must wait for emits and for the count to drop. Some tests hand in
 * starters that throw or that hold jobs, to reach the intake's failure and admission paths. The
 * cases cover payload forms, nesting limits, sorted compact replies, cut log texts, faults and the
 * cap on requests in flight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sched.h>

#include <fmt/format.h>

#include "bridge_core/thread_name.h"
#include "local_bridge/intake.h"
#include "road_fixture.h"
#include "support/wait.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;
using namespace std::chrono_literals;

namespace {

// Expected text of a busy reply when no place is free; it is compared byte for byte with both
// replies and log lines.
constexpr char const* BUSY = "Tolvek is already busy on this computer \xE2\x80\x94 try that again in a moment.";
// Expected error text when the thread starter throws instead of starting the request's job.
constexpr char const* NOT_STARTED = "Tolvek could not start that job on this computer.";
// Expected error text when dispatch throws; the exception's own message appears in no reply and no
// log line.
constexpr char const* FAULT = "that operation could not be completed";

// Answers {"args": args, "op": op}; "fail" gives an error text, "throw" an internal fault.
OpResult echo_dispatch(ShellRef const&, SharedBridge&, Request const& request)
{
    if (request.op == "fail")
        return std::unexpected(std::string("it failed"));
    if (request.op == "throw")
        throw std::logic_error("broken invariant");
    // args.whole() gives the args member as parsed, or null when the payload has none, so the
    // cases can check exactly what reached the operation.
    return json { { "args", request.args.whole() }, { "op", request.op } };
}

// Runs the job on the delivering thread, so when send returns the reply has been emitted and every
// log line has been written.
void run_inline(std::function<void()> job)
{
    job();
}

// Each test gets a fresh RoadFixture, so log and reply lists start empty apart from the startup
// line.
struct IntakeTest : ::testing::Test {
    RoadFixture road;

    // Defaults to echo_dispatch and run_inline; tests that need concurrency pass an empty starter,
    // which the tests treat as real threads.
    void start(IntakeOptions options = { echo_dispatch, run_inline })
    {
        start_local_bridge(road.shell_ref(), road.bridge, std::move(options));
    }
    // Delivers the payload as the shell would on the request event; with run_inline the request
    // has been fully handled when this returns.
    void send(std::string const& payload) { road.shell->deliver(std::string(LOCAL_REQUEST_EVENT), payload); }

    // Waits until the request threads have all counted out.
    bool wait_counted_out()
    {
        // Returns false rather than failing when the count does not reach zero within wait_until's
        // limit, so callers wrap it in ASSERT_TRUE.
        return wait_until([&] { return road.bridge->in_flight.load() == 0; });
    }
};

} // namespace

TEST_F(IntakeTest, StartLogsAndListensOnTheRequestEvent)
{
    start();
    // Starting registers a listener on the request event and writes one log line naming both the
    // request and the response events.
    EXPECT_TRUE(road.shell->has_listener("tolvek-local-request"));
    EXPECT_EQ(road.log_messages(),
        std::vector<std::string> { "[local-bridge] listening on tolvek-local-request, replies on tolvek-local-response" });
}

TEST_F(IntakeTest, PayloadFormsLogLinesAndReplies)
{
    // One payload per case, with the id and op expected in the request log line and the exact
    // reply text.
    struct Case {
        char const* payload;
        char const* log;   // nullptr: no log line
        char const* reply; // nullptr: no reply
    } const cases[] = {
        { "{not json", nullptr, nullptr },
        { "", nullptr, nullptr },
        { "5", "id= op=?", nullptr },
        { R"("r1")", "id= op=?", nullptr },
        { "null", "id= op=?", nullptr },
        { R"({"id":"r1"})", "id=r1 op=?",
            R"({"error":"that request was not understood: missing field `op`","id":"r1","ok":false})" },
        { R"({"id":"r1","op":3})", "id=r1 op=?",
            R"({"error":"that request was not understood: invalid type for field `op`: number 3, expected a string","id":"r1","ok":false})" },
        { R"({"id":"r1","op":null})", "id=r1 op=?",
            R"({"error":"that request was not understood: invalid type for field `op`: null, expected a string","id":"r1","ok":false})" },
        { R"({"id":7,"op":"list_folders"})", "id= op=list_folders", nullptr },
        { R"({"op":"list_folders"})", "id= op=list_folders", nullptr },
        { R"({"id":""})", "id= op=?", nullptr },
        { R"({"id":"","op":"x"})", "id= op=x", R"({"data":{"args":null,"op":"x"},"id":"","ok":true})" },
        { R"({"id":"a","op":"x","extra":[1],"args":{"k":"v"}})", "id=a op=x",
            R"({"data":{"args":{"k":"v"},"op":"x"},"id":"a","ok":true})" },
        { R"(["r1","list_folders"])", "id= op=?", R"({"data":{"args":null,"op":"list_folders"},"id":"r1","ok":true})" },
        { R"(["r1","x",["a"]])", "id= op=?", R"({"data":{"args":["a"],"op":"x"},"id":"r1","ok":true})" },
        { R"({"id":"s","op":"x","args":"text"})", "id=s op=x", R"({"data":{"args":"text","op":"x"},"id":"s","ok":true})" },
        { R"(["r1"])", "id= op=?", nullptr },
        { R"(["r1","x",null,"four"])", "id= op=?", nullptr },
        { R"([1,"x"])", "id= op=?", nullptr },
        { R"(["r1",2])", "id= op=?", nullptr },
        // A string cut inside an emoji leaves half a surrogate pair: no JSON, yet the id is answered,
        // whether a member the operation reads or one it ignores holds it.
        { R"({"id":"s1","op":"write_file","args":{"folder":"/tmp","name":"note \ud83d","contentB64":""}})",
            "id=s1 op=write_file",
            R"({"error":"that request was not understood: lone surrogate \\ud83d at byte 66, not Unicode text","id":"s1","ok":false})" },
        { R"({"id":"s2","op":"list_folders","args":{"junk":["\ude00x"]}})", "id=s2 op=list_folders",
            R"({"error":"that request was not understood: lone surrogate \\ude00 at byte 48, not Unicode text","id":"s2","ok":false})" },
        { R"({"id":"s3","op":"x\ud83d"})", "id=s3 op=?",
            R"({"error":"that request was not understood: lone surrogate \\ud83d at byte 18, not Unicode text","id":"s3","ok":false})" },
        { R"({"\udbff":1,"id":"s5"})", "id=s5 op=?",
            R"({"error":"that request was not understood: lone surrogate \\udbff at byte 2, not Unicode text","id":"s5","ok":false})" },
        // An id that holds one is no id the page sent; the array form has none to answer.
        { R"({"id":"s4\ud83d","op":"x"})", "id= op=x", nullptr },
        { R"(["s6","x","\ud83d"])", "id= op=?", nullptr },
        // A pair is text.
        { R"({"id":"p","op":"x","args":"\ud83d\ude00"})", "id=p op=x",
            "{\"data\":{\"args\":\"\xF0\x9F\x98\x80\",\"op\":\"x\"},\"id\":\"p\",\"ok\":true}" },
        // A half that arrives encoded as if it were a character is answered as its escape would
        // be, named by that escape.
        { "{\"id\":\"r\",\"op\":\"x\",\"args\":\"\xED\xA0\xBD\"}", "id=r op=x",
            R"({"error":"that request was not understood: lone surrogate \\ud83d at byte 27, not Unicode text","id":"r","ok":false})" },
        { "{\"id\":\"s12\",\"op\":\"x\",\"name\":\"x\xED\xA0\xBD\"}", "id=s12 op=x",
            R"({"error":"that request was not understood: lone surrogate \\ud83d at byte 30, not Unicode text","id":"s12","ok":false})" },
        { "{\"id\":\"s13\",\"op\":\"x\xED\xBF\xBF\"}", "id=s13 op=?",
            R"({"error":"that request was not understood: lone surrogate \\udfff at byte 19, not Unicode text","id":"s13","ok":false})" },
        // Two raw halves are two lone ones, not a pair.
        { "{\"id\":\"s15\",\"op\":\"x\",\"args\":\"\xED\xA0\xBD\xED\xB8\x80\"}", "id=s15 op=x",
            R"({"error":"that request was not understood: lone surrogate \\ud83d at byte 29, not Unicode text","id":"s15","ok":false})" },
        { "{\"id\":\"s14\xED\xA0\xBD\",\"op\":\"x\"}", "id= op=x", nullptr },
        // Other broken UTF-8 is no JSON at all.
        { "{\"id\":\"r\",\"op\":\"x\",\"args\":\"\xED\xA0\"}", nullptr, nullptr },
        { "{\"id\":\"r\",\"op\":\"x\",\"args\":\"\xED\xA0\x41\"}", nullptr, nullptr },
        { "{\"id\":\"r\",\"op\":\"x\",\"args\":\"\xED\xA0\xBD\xFF\"}", nullptr, nullptr },
    };
    start();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        // Sizes are taken before sending, so only the lines this payload produced are compared;
        // under run_inline they are all present once send returns.
        auto logs_before = road.log_messages().size();
        auto replies_before = road.reply_texts().size();
        send(c.payload);

        auto logs = road.log_messages();
        auto replies = road.reply_texts();
        std::vector<std::string> new_logs(logs.begin() + logs_before, logs.end());
        std::vector<std::string> new_replies(replies.begin() + replies_before, replies.end());
        std::vector<std::string> expected_logs;
        if (c.log)
            expected_logs.push_back(std::string("[local-bridge] request ") + c.log);
        // An error reply also adds a replied line built from the reply's own id and error, so each
        // case states its error only once; an ok reply adds no log line.
        if (c.reply && json::parse(c.reply)["ok"] == false) {
            auto reply = json::parse(c.reply);
            expected_logs.push_back("[local-bridge] replied id=" + reply["id"].get<std::string>()
                + " error=" + reply["error"].get<std::string>());
        }
        EXPECT_EQ(new_logs, expected_logs);
        EXPECT_EQ(new_replies, c.reply ? std::vector<std::string> { c.reply } : std::vector<std::string> {});
    }
    // No case, answered or not, may leave a request counted in.
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
}

TEST_F(IntakeTest, PayloadsNestedTooDeeplyAreNotUnderstood)
{
    // The payload object is level 1, so `args` may open 127 levels of its own.
    auto nested = [](std::size_t levels) {
        // Builds levels nested arrays, e.g. 3 gives "[[[]]]".
        return std::string(levels, '[') + std::string(levels, ']');
    };
    auto with_args = [](std::string const& id, std::string const& args_text) {
        // Splices raw text in as args; the payload object adds one level, so nested(127) reaches
        // 128 levels in all.
        return R"({"id":")" + id + R"(","op":"x","args":)" + args_text + "}";
    };
    std::string const too_deep = "that request was not understood: nested deeper than 128 levels";
    // Braces placed only inside string values, where they must not count toward the depth.
    std::string const brackets(300, '{');
    struct Case {
        std::string payload;
        std::string log;         // the request line's id and op
        std::string error;       // "": answered ok
        // False for payloads with no id to answer: a request line is still expected, but no reply.
        bool answered = true;
    } const cases[] = {
        { with_args("deepest", nested(127)), "id=deepest op=x", "" },
        { with_args("too-deep", nested(128)), "id=too-deep op=x", too_deep },
        // Deep enough to exhaust the stack if it were ever built, copied or written out.
        { with_args("far-too-deep", nested(100000)), "id=far-too-deep op=x", too_deep },
        // Not understood, but with no id to answer to.
        { "[\"arr\",\"x\"," + nested(128) + "]", "id= op=?", "", false },
        { with_args("", nested(128)), "id= op=x", "", false },
        { "[\"arr\",\"x\"," + nested(127) + "]", "id= op=?", "" },
        // Brackets inside strings do not count, whatever the escapes around them.
        { R"({"id":"s1","op":"x","args":{"a":"\\","b":")" + brackets + R"("}})", "id=s1 op=x", "" },
        { R"({"id":"s2","op":"x","args":"\")" + brackets + R"(\""})", "id=s2 op=x", "" },
    };
    start();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 60));
        auto logs_before = road.log_messages().size();
        auto replies_before = road.reply_texts().size();
        send(c.payload);
        auto const logs = road.log_messages();
        // Asserted so that logs[logs_before] below is in range.
        ASSERT_GT(logs.size(), logs_before);
        EXPECT_EQ(logs[logs_before], "[local-bridge] request " + c.log);
        // Exactly one reply for answered cases and none otherwise.
        ASSERT_EQ(road.reply_texts().size() - replies_before, c.answered ? 1u : 0u);
        if (!c.answered)
            continue;
        if (c.error.empty()) {
            EXPECT_EQ(road.replies().back()["ok"], true);
        } else {
            EXPECT_EQ(road.replies().back()["error"], c.error);
        }
    }
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
}

TEST_F(IntakeTest, RepliesAreCompactWithMembersInByteOrder)
{
    start({ [](ShellRef const&, SharedBridge&, Request const& request) -> OpResult {
               if (request.op == "nested")
                   return json::parse(R"({"zeta":1,"Alpha":{"b":[{"y":2,"x":1}],"a":"\u00e9"},"_":null})");
               return json::parse(R"({"b":2,"a":1})");
           },
        run_inline });
    send(R"({"id":"a","op":"flat"})");
    send(R"({"id":"n","op":"nested"})");
    EXPECT_EQ(road.reply_texts(),
        (std::vector<std::string> {
            R"({"data":{"a":1,"b":2},"id":"a","ok":true})",
            "{\"data\":{\"Alpha\":{\"a\":\"\xC3\xA9\",\"b\":[{\"x\":1,\"y\":2}]},\"_\":null,\"zeta\":1},\"id\":\"n\",\"ok\":true}",
        }));
    // A delivered success writes only the request line.
    EXPECT_EQ(road.log_messages().size(), 3u);
}

TEST_F(IntakeTest, ErrorReplyIsLoggedOnceWhenDelivered)
{
    start();
    send(R"({"id":"e1","op":"fail"})");
    EXPECT_EQ(road.reply_texts(), std::vector<std::string> { R"({"error":"it failed","id":"e1","ok":false})" });
    auto logs = road.log_messages();
    // Startup line, request line, and one replied line; the error is not logged a second time.
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[2], "[local-bridge] replied id=e1 error=it failed");
}

TEST_F(IntakeTest, LostReplyIsLoggedAsNotDeliveredOnly)
{
    start();
    // Every emit after this fails with the given text, so neither reply reaches the page.
    road.shell->set_emit_failure("web view gone");
    send(R"({"id":"e1","op":"fail"})");
    send(R"({"id":"ok1","op":"x"})");
    auto logs = road.log_messages();
    // Startup plus two lines per request: a failed delivery is logged instead of the replied line
    // for the error, and is logged as well for the success, which otherwise writes nothing after
    // its request line.
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[2], "[local-bridge] reply NOT delivered id=e1 err=web view gone");
    EXPECT_EQ(logs[4], "[local-bridge] reply NOT delivered id=ok1 err=web view gone");
    // Failed deliveries must still count both requests out.
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
}

// An id, an op or an error text the page made long goes into the log cut to 200 bytes (never inside
// a character) with its full size, on both roads; the reply carries it whole.
TEST_F(IntakeTest, LongTextsAreCutInTheLogAndWholeInTheReply)
{
    // Log form of a cut text, e.g. cut("ab", 300) gives "ab... (300 bytes)".
    auto const cut = [](std::string text, std::size_t size) { return text + "... (" + std::to_string(size) + " bytes)"; };
    // The é takes bytes 199 and 200.
    std::string const long_id = std::string(199, 'i') + "\xC3\xA9" + std::string(1048576, 'j');
    std::string const long_op = std::string(300, 'o');
    std::string const edge_id = std::string(200, 'e');
    std::string const logged_id = cut(std::string(199, 'i'), long_id.size());
    // 300 one-byte characters are cut to exactly 200.
    std::string const logged_op = cut(std::string(200, 'o'), 300);
    start({ [](ShellRef const&, SharedBridge&, Request const& request) -> OpResult {
               // The error text holds the op, so a long op also makes the error long: "no such
               // operation: " is 19 bytes, plus 300 gives 319, and the 200-byte head leaves 181
               // 'o'.
               return std::unexpected("no such operation: " + request.op);
           },
        run_inline });

    struct Case {
        std::string id;
        std::string op;
        // False sends through deliver_without_room, which is expected to be answered as busy.
        bool room;
        std::string request_line;
        std::string reply_line;
    } const cases[] = {
        { long_id, "x", true, "id=" + logged_id + " op=x", "id=" + logged_id + " error=no such operation: x" },
        { "r", long_op, true, "id=r op=" + logged_op,
            "id=r error=" + cut("no such operation: " + std::string(181, 'o'), 319) },
        { long_id, long_op, false, "id=" + logged_id + " op=" + logged_op, "id=" + logged_id + " error=" + BUSY },
        { edge_id, "x", true, "id=" + edge_id + " op=x", "id=" + edge_id + " error=no such operation: x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request_line.substr(0, 40));
        // json dump escapes the id, so the page-side text is valid JSON whatever it holds.
        auto const payload = json { { "id", c.id }, { "op", c.op } }.dump();
        auto const logs_before = road.log_messages().size();
        if (c.room)
            send(payload);
        else
            road.shell->deliver_without_room(std::string(LOCAL_REQUEST_EVENT), payload);
        auto const logs = road.log_messages();
        EXPECT_EQ(std::vector<std::string>(logs.begin() + logs_before, logs.end()),
            (std::vector<std::string> { "[local-bridge] request " + c.request_line, "[local-bridge] replied " + c.reply_line }));
        // The reply carries the id whole, even at over a megabyte.
        EXPECT_EQ(road.replies().back()["id"], c.id);
    }

    // An id written with escapes is cut from what it reads as: here "a" and 150 times U+00E9.
    std::string escaped_id = "a";
    // Expected log head: "a" and 99 copies of the two-byte character make 199 bytes, because a
    // 100th copy would end past byte 200.
    std::string read_head = "a";
    for (int i = 0; i < 150; ++i) {
        escaped_id += "\\u00e9";
        // Stops at 99 copies; the whole id reads as 1 + 150 × 2 = 301 bytes.
        if (i < 99)
            read_head += "\xC3\xA9";
    }
    send(R"({"id":")" + escaped_id + R"(","op":"x"})");
    auto const logs = road.log_messages();
    // Second to last, because this dispatcher fails every op and so a replied line follows the
    // request line.
    EXPECT_EQ(logs[logs.size() - 2], "[local-bridge] request id=" + cut(read_head, 301) + " op=x");

    road.shell->set_emit_failure("web view gone");
    send(json { { "id", long_id }, { "op", "x" } }.dump());
    // The failed-delivery line cuts the id the same way.
    EXPECT_EQ(road.log_messages().back(), "[local-bridge] reply NOT delivered id=" + logged_id + " err=web view gone");
}

TEST_F(IntakeTest, InternalFaultIsAnsweredAndCountedOut)
{
    // An empty starter is what runs requests on real threads here.
    start({ echo_dispatch, {} }); // real threads
    // With 3 preset, a fault that reset the count to zero would fail the checks below; the request
    // must undo only its own count.
    road.bridge->in_flight.store(3); // other requests already counted in
    send(R"({"id":"t","op":"throw"})");
    // The reply comes from the request thread, so the test waits for it instead of reading at
    // once.
    ASSERT_TRUE(road.shell->wait_for_emits(1, 60s));
    // The count drops after the emit, so it is polled as well.
    ASSERT_TRUE(wait_until([&] { return road.bridge->in_flight.load() == 3; }));
    EXPECT_EQ(road.bridge->in_flight.load(), 3u);
    EXPECT_EQ(road.reply_texts(), std::vector<std::string> { std::string(R"({"error":")") + FAULT + R"(","id":"t","ok":false})" });
    // The fault itself is not logged; only the reply line is.
    auto logs = road.log_messages();
    EXPECT_EQ(logs.back(), std::string("[local-bridge] replied id=t error=") + FAULT);
    // Startup, request line and replied line only: nothing is logged for the exception itself.
    EXPECT_EQ(logs.size(), 3u);
}

TEST_F(IntakeTest, FaultWhileReplyingStillCountsOut)
{
    start({ echo_dispatch, {} });
    std::atomic<int> emits { 0 };
    // Every emit throws, both for the ok reply of "a" and the fault reply of "b".
    road.shell->set_emit_hook([&](FakeShell::Emitted const&) {
        ++emits;
        throw std::runtime_error("shell broke while emitting");
    });
    send(R"({"id":"a","op":"x"})");
    send(R"({"id":"b","op":"throw"})");
    // Both requests must still be counted out although their emits threw.
    ASSERT_TRUE(wait_counted_out());
    ASSERT_TRUE(wait_until([&] { return emits.load() >= 2; }));
    // One emit per request: an emit that throws is not attempted again.
    EXPECT_EQ(emits.load(), 2);
}

TEST_F(IntakeTest, ThreadThatCannotStartIsCountedOutAndAnswered)
{
    // Throws as a failed thread creation would, on the delivering thread.
    start({ echo_dispatch, [](std::function<void()>) {
               throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
           } });
    send(R"({"id":"j","op":"x"})");
    // Read straight after send: the failed start has already been counted out and answered on the
    // delivering thread.
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
    EXPECT_EQ(road.reply_texts(), std::vector<std::string> { std::string(R"({"error":")") + NOT_STARTED + R"(","id":"j","ok":false})" });
    auto logs = road.log_messages();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[2], std::string("[local-bridge] replied id=j error=") + NOT_STARTED);
}

TEST_F(IntakeTest, RequestsRunOnNamedThreadsOfTheirOwn)
{
    std::mutex lock;
    std::condition_variable arrived;
    int inside = 0;
    bool met = true;
    std::vector<std::string> names;
    std::thread::id listener_thread = std::this_thread::get_id();
    bool on_listener_thread = false;
    // Each request records its thread's name and whether it ran on the test thread, which is the
    // one that delivers.
    start({ [&](ShellRef const&, SharedBridge&, Request const&) -> OpResult {
               std::unique_lock hold(lock);
               names.push_back(current_thread_name());
               on_listener_thread |= std::this_thread::get_id() == listener_thread;
               ++inside;
               arrived.notify_all();
               // Both requests must be running at once: each waits for the other.
               met &= arrived.wait_for(hold, 60s, [&] { return inside == 2; });
               return json::object();
           },
        {} });
    send(R"({"id":"1","op":"x"})");
    send(R"({"id":"2","op":"x"})");
    ASSERT_TRUE(road.shell->wait_for_emits(2, 60s));
    ASSERT_TRUE(wait_counted_out());
    // Held while reading the values the request threads wrote.
    std::lock_guard hold(lock);
    EXPECT_TRUE(met);
    EXPECT_FALSE(on_listener_thread);
    // The kernel keeps 15 bytes of a thread name.
    EXPECT_EQ(names, (std::vector<std::string> { "tolvek-local-br", "tolvek-local-br" }));
}

// Requests that block until the test lets them go.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    // running counts callers blocked in pass; released counts permits not yet taken.
    int running = 0;
    int released = 0;

    // Announces arrival, blocks until a permit exists and takes exactly one, so release(1) lets
    // exactly one request finish.
    OpResult pass(Request const& request)
    {
        std::unique_lock hold(lock);
        ++running;
        changed.notify_all();
        changed.wait(hold, [&] { return released > 0; });
        --released;
        --running;
        // The reply data repeats the id, which lets later checks tell requests apart.
        return json { { "id", request.id } };
    }
    // Waits for exactly n callers to be inside pass; false after 60s.
    bool wait_running(int n)
    {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, 60s, [&] { return running == n; });
    }
    // Adds permits and wakes every waiter, so the blocked callers recheck.
    void release(int n)
    {
        std::lock_guard hold(lock);
        released += n;
        changed.notify_all();
    }
};

TEST_F(IntakeTest, NinthRequestIsBusyUntilOneOfTheEightHasReplied)
{
    // Shared so the dispatch lambda keeps its own reference to the gate.
    auto gate = std::make_shared<Gate>();
    start({ [gate](ShellRef const&, SharedBridge&, Request const& request) { return gate->pass(request); }, {} });
    // Fills all eight places with requests that block in the gate.
    for (int i = 0; i < 8; ++i)
        send(json { { "id", fmt::format("r{}", i) }, { "op", "wait" } }.dump());
    ASSERT_TRUE(gate->wait_running(8));
    EXPECT_EQ(road.bridge->in_flight.load(), 8u);

    // The ninth is answered busy at once, without waiting, while eight are running.
    send(R"({"id":"ninth","op":"wait"})");
    EXPECT_EQ(road.reply_texts(), std::vector<std::string> { std::string(R"({"error":")") + BUSY + R"(","id":"ninth","ok":false})" });
    EXPECT_EQ(road.log_messages().back(), std::string("[local-bridge] replied id=ninth error=") + BUSY);

    // One permit lets exactly one request reply and free its place.
    gate->release(1);
    ASSERT_TRUE(road.shell->wait_for_emits(2, 60s));
    // The count drops only after that reply is emitted, so it is polled.
    ASSERT_TRUE(wait_until([&] { return road.bridge->in_flight.load() == 7; }));
    ASSERT_EQ(road.bridge->in_flight.load(), 7u);

    // The freed place admits the tenth, bringing the gate back to eight running.
    send(R"({"id":"tenth","op":"wait"})");
    ASSERT_TRUE(gate->wait_running(8));
    gate->release(8);
    // Ten emits in all: eight first requests, the busy reply and the tenth.
    ASSERT_TRUE(road.shell->wait_for_emits(10, 60s));
    ASSERT_TRUE(wait_counted_out());
    std::map<std::string, int> ok_replies;
    for (auto const& reply : road.replies()) {
        if (reply["ok"] == true)
            ++ok_replies[reply["id"].get<std::string>()];
    }
    // Nine ok replies: r0 to r7 and tenth; the ninth got only its busy reply.
    EXPECT_EQ(ok_replies.size(), 9u);
    EXPECT_EQ(ok_replies.count("tenth"), 1u);
}

TEST_F(IntakeTest, ManyConcurrentListenersNeverAdmitMoreThanEight)
{
    constexpr int THREADS = 16;
    // 16 × 625 = 10,000 requests.
    constexpr int PER_THREAD = 625; // 10,000 requests
    std::atomic<int> running { 0 };
    std::atomic<int> max_running { 0 };
    std::atomic<std::uint64_t> max_counted { 0 };
    // On failure compare_exchange_weak reloads seen, so the loop ends once the stored maximum is
    // at least value.
    auto raise_max = [](auto& max, auto value) {
        auto seen = max.load();
        while (value > seen && !max.compare_exchange_weak(seen, value)) { }
    };
    start({ [&](ShellRef const&, SharedBridge& bridge, Request const& request) -> OpResult {
               // fetch_add returns the old count, so +1 includes this call.
               raise_max(max_running, running.fetch_add(1) + 1);
               // Records the intake's own count as seen from inside a running request.
               raise_max(max_counted, bridge.in_flight.load());
               // A short pause so running requests overlap and the cap is actually reached.
               std::this_thread::sleep_for(20us);
               running.fetch_sub(1);
               if (request.op == "throw")
                   throw std::runtime_error("fault");
               return json { { "n", request.id } };
           },
        {} });
    // Keep the log quiet and cheap: no app data folder, so only standard error is written.
    road.shell->set_app_data_dir(std::unexpected(std::string("none")));

    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                auto id = fmt::format("{}-{}", t, i);
                // i = 0, 50, ..., 600 throw: 13 per sender, though some of them may be answered
                // busy instead.
                send(json { { "id", id }, { "op", i % 50 == 0 ? "throw" : "work" } }.dump());
            }
        });
    }
    for (auto& sender : senders)
        sender.join();
    // Every request, whether ok, busy or faulted, must produce exactly one emit.
    ASSERT_TRUE(road.shell->wait_for_emits(THREADS * PER_THREAD, 120s));
    ASSERT_TRUE(wait_counted_out());

    EXPECT_LE(max_running.load(), 8);
    EXPECT_LE(max_counted.load(), 8u);
    EXPECT_GE(max_running.load(), 1);
    std::map<std::string, int> per_id;
    int faults = 0;
    for (auto const& reply : road.replies()) {
        ++per_id[reply["id"].get<std::string>()];
        if (reply["ok"] == false) {
            auto error = reply["error"].get<std::string>();
            // Only busy or fault errors may appear.
            EXPECT_TRUE(error == BUSY || error == FAULT) << error;
            faults += error == FAULT;
        }
    }
    EXPECT_EQ(per_id.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
    for (auto const& [id, count] : per_id)
        ASSERT_EQ(count, 1) << id;
    EXPECT_GE(faults, 1);
}

TEST_F(IntakeTest, ARequestIsCountedInUntilItsReplyHasBeenHandedToTheShell)
{
    std::mutex lock;
    std::vector<std::uint32_t> counted_at_reply;
    // Records the in-flight count at the moment each response is emitted.
    road.shell->set_emit_hook([&](FakeShell::Emitted const& emitted) {
        // Other events emitted through the shell are ignored.
        if (emitted.event != LOCAL_RESPONSE_EVENT)
            return;
        std::lock_guard hold(lock);
        counted_at_reply.push_back(road.bridge->in_flight.load());
    });
    start({ echo_dispatch, {} });
    // One at a time, so each reply sees only its own request counted in.
    for (auto const* payload : { R"({"id":"ok","op":"x"})", R"({"id":"err","op":"fail"})", R"({"id":"t","op":"throw"})" }) {
        SCOPED_TRACE(payload);
        auto const before = road.reply_texts().size();
        send(payload);
        ASSERT_TRUE(road.shell->wait_for_emits(before + 1, 30s));
        ASSERT_TRUE(wait_counted_out());
    }
    std::lock_guard hold(lock);
    // Each reply sees its own request still counted in, so counting out happens only after the
    // emit.
    EXPECT_EQ(counted_at_reply, (std::vector<std::uint32_t> { 1, 1, 1 }));
}

// Seven admitted requests are held, never run; then racing listeners, let go together right before
// the admission check, each bring one more request. Exactly one of them may take the last place,
// round after round. The held requests keep the count where an over-admission left it.
TEST_F(IntakeTest, RacingListenersAdmitExactlyOneRequestIntoTheLastPlace)
{
    // One racer per processor this test may use, so that the racers really run at once.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // Counts the processors in this thread's affinity mask, falling back to 2 if the call fails.
    int const cpus = ::sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 2;
    // Between 2 and 4 racers.
    int const racers_count = std::clamp(cpus, 2, 4);
    // The rounds are the test's strength; on a loaded machine it runs fewer of them rather than
    // running out of ctest's time.
    constexpr int ROUNDS = 20000;
    // At least 200 rounds run; after that the loop stops at the deadline or at 20,000 rounds.
    constexpr int MIN_ROUNDS = 200;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::mutex held_lock;
    std::vector<std::function<void()>> held;
    // The starter stores jobs instead of running them, so the admitted requests keep their places
    // until the test runs them.
    start({ echo_dispatch, [&](std::function<void()> job) {
               std::lock_guard hold(held_lock);
               held.push_back(std::move(job));
           } });
    auto held_count = [&] {
        std::lock_guard hold(held_lock);
        return int(held.size());
    };
    // Takes every place but one.
    for (int i = 0; i < int(MAX_IN_FLIGHT) - 1; ++i)
        send(json { { "id", fmt::format("held-{}", i) }, { "op", "x" } }.dump());
    ASSERT_EQ(held_count(), int(MAX_IN_FLIGHT) - 1);
    // Keep the log cheap: standard error only.
    road.shell->set_app_data_dir(std::unexpected(std::string("none")));

    // Logging the request line asks for the app data folder just before the check: the racers
    // meet there, spinning, and leave together. Only a racer's first ask in a round waits (its
    // busy reply logs again).
    std::atomic<bool> stop { false };
    // arrived counts racers at the meeting point; the last to arrive stores the round number in
    // released_round, which lets all of them go.
    std::atomic<int> arrived { 0 };
    std::atomic<int> released_round { -1 };
    // Per-thread, so each racer compares against its own round and the main thread's hook calls
    // never wait.
    static thread_local int meeting_round = -1;
    static thread_local bool armed = false;
    road.shell->set_app_data_dir_hook([&] {
        // exchange clears armed, so only the first hook call in a racer's send waits; its busy
        // reply logs again without waiting.
        if (!std::exchange(armed, false))
            return;
        if (arrived.fetch_add(1) + 1 == racers_count)
            released_round.store(meeting_round);
        // Spins until the round is released or the test stops, yielding after 5000 spins.
        for (int spins = 0; released_round.load() != meeting_round && !stop.load(); ++spins) {
            if (spins > 5000)
                std::this_thread::yield();
        }
        // A small delay that differs from round to round, so the racers' paths to the check line
        // up at some offset however far apart they leave.
        static thread_local std::minstd_rand stagger(std::hash<std::thread::id> {}(std::this_thread::get_id()));
        // A countdown of 0 to 255 steps on an atomic, so the busy wait is actually performed.
        for (std::atomic<unsigned> wait = stagger() % 256; wait.load(std::memory_order_relaxed) > 0;)
            wait.fetch_sub(1, std::memory_order_relaxed);
    });

    // Each barrier has the racers plus the main thread as participants.
    std::barrier round_start(racers_count + 1);
    std::barrier round_end(racers_count + 1);
    std::vector<std::thread> racers;
    for (int r = 0; r < racers_count; ++r) {
        racers.emplace_back([&, r] {
            for (int round = 0;; ++round) {
                round_start.arrive_and_wait();
                // Checked after the start barrier, so the extra arrival after the loop lets the
                // racers leave.
                if (stop.load())
                    return;
                meeting_round = round;
                armed = true;
                send(json { { "id", fmt::format("{}-{}", round, r) }, { "op", "x" } }.dump());
                // Cleared in case the hook never ran during this send.
                armed = false;
                round_end.arrive_and_wait();
            }
        });
    }
    int rounds = 0;
    for (; rounds < ROUNDS && (rounds < MIN_ROUNDS || std::chrono::steady_clock::now() < deadline); ++rounds) {
        int const round = rounds;
        // Reset before the racers are let into the round.
        arrived.store(0);
        round_start.arrive_and_wait();
        round_end.arrive_and_wait();
        // Requests held beyond the seven filled before the rounds began; exactly one must have
        // been admitted.
        int const admitted = held_count() - (int(MAX_IN_FLIGHT) - 1);
        if (admitted != 1 || road.bridge->in_flight.load() != MAX_IN_FLIGHT) {
            ADD_FAILURE() << "round " << round << ": admitted " << admitted << ", counted in "
                          << road.bridge->in_flight.load();
            // Stops at the first bad round; the stop sequence below still releases and joins the
            // racers.
            break;
        }
        // The newest request runs and replies, which frees the last place for the next round.
        std::function<void()> job;
        {
            std::lock_guard hold(held_lock);
            // The newest job is the one admitted this round.
            job = std::move(held.back());
            held.pop_back();
        }
        // Running it on the main thread replies and counts it out, freeing the last place for the
        // next round.
        job();
    }
    stop.store(true);
    // Releases racers waiting at round_start so they see stop and return.
    round_start.arrive_and_wait();
    for (auto& racer : racers)
        racer.join();
    // The hook captures this test's locals, so it is cleared before they go out of scope.
    road.shell->set_app_data_dir_hook({});
    std::printf("%d rounds of %d racers\n", rounds, racers_count);
}
