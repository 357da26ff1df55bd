// Requests of any readable size are answered, and only what an operation reads is built.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "local_bridge/dispatcher.h"
#include "local_bridge/intake.h"
#include "road_fixture.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

// Expected busy reply text for a payload delivered with no free place.
constexpr char const* BUSY = "Tolvek is already busy on this computer \xE2\x80\x94 try that again in a moment.";

// Base64 text of `bytes` zero bytes, as a standard encoder writes it.
std::string zeros_base64(std::size_t bytes)
{
    // Every 3 zero bytes give "AAAA"; a remainder adds one padded group, e.g. 4 bytes give "AAAA"
    // followed by "AA==".
    std::string text(bytes / 3 * 4, 'A');
    if (bytes % 3 == 1)
        text += "AA==";
    else if (bytes % 3 == 2)
        text += "AAA=";
    return text;
}

std::string write_request(std::string const& id, std::string const& folder, std::string const& content)
{
    // The folder goes through json dump, so it is quoted and escaped; content is spliced in raw,
    // so cases can put escapes or unreadable text in it. Doubled braces are fmt's literal braces.
    return fmt::format(R"({{"id":"{}","op":"write_file","args":{{"folder":{},"name":"big.bin","contentB64":"{}"}}}})", id,
        json(folder).dump(), content);
}

struct LargeRequestTest : ::testing::Test {
    RoadFixture road;
    // A temporary folder added as a root; writes are expected only to succeed there.
    TempDir granted;

    LargeRequestTest()
    {
        add_root(*road.bridge, granted.path());
        IntakeOptions options;
        // Runs each request on the delivering thread, so send can read the reply as soon as
        // deliver returns.
        options.start_thread = [](std::function<void()> job) { job(); };
        start_local_bridge(road.shell_ref(), road.bridge, std::move(options));
    }

    json send(std::string const& payload)
    {
        auto const before = road.replies().size();
        road.shell->deliver(std::string(LOCAL_REQUEST_EVENT), payload);
        auto const replies = road.replies();
        // Each payload must produce exactly one reply.
        EXPECT_EQ(replies.size(), before + 1);
        // Returns null when there is no reply, so the caller's comparison fails instead of reading
        // past the list.
        return replies.size() > before ? replies.back() : json();
    }
};

} // namespace

TEST_F(LargeRequestTest, AWriteTooLargeIsAnsweredWithTheSizeErrorInTheUsualOrder)
{
    struct Case {
        char const* what;
        std::string folder;
        std::string content;
        std::string error;
    } const cases[] = {
        // Past the old cut-off for payload text, and far past it.
        { "30 MiB", granted.path().string(), zeros_base64(30 * 1048576),
            "that file is 30.0 MB \xE2\x80\x94 larger than Tolvek writes in one go (25 MB)" },
        { "100 MiB and one byte", granted.path().string(), zeros_base64(100 * 1048576 + 1),
            "that file is 100.0 MB \xE2\x80\x94 larger than Tolvek writes in one go (25 MB)" },
        // The form is checked before the size; padding in the middle, a wrong length, trailing bits.
        { "unreadable", granted.path().string(), zeros_base64(30 * 1048576) + "!AAA", "that file content was not readable" },
        { "padding inside", granted.path().string(), "AA==" + zeros_base64(30 * 1048576), "that file content was not readable" },
        { "length", granted.path().string(), zeros_base64(30 * 1048576) + "A", "that file content was not readable" },
        { "trailing bits", granted.path().string(), zeros_base64(30 * 1048576) + "AB==", "that file content was not readable" },
        // The target comes first.
        { "not granted", road.dir.path().string(), zeros_base64(30 * 1048576),
            "that folder is not connected to Tolvek" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const reply = send(write_request("w", c.folder, c.content));
        EXPECT_EQ(reply, json({ { "error", c.error }, { "id", "w" }, { "ok", false } }));
    }
    // No case may create the file.
    EXPECT_FALSE(std::filesystem::exists(granted / "big.bin"));
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
}

TEST_F(LargeRequestTest, EscapesCountAsWhatTheyStandFor)
{
    // JSON text longer than the largest Base64 text, standing for a short one: written.
    std::string content;
    // 9,000,000 escapes of six bytes each make 54 MB of JSON text, yet they read as only 9,000,000
    // Base64 characters.
    for (int i = 0; i < 9000000; ++i)
        content += "\\u0041";
    content += "AA==";
    auto const reply = send(write_request("e", granted.path().string(), content));
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    // 9,000,004 characters decode to 2,250,000 × 3 + 1 = 6,750,001 bytes.
    EXPECT_EQ(reply["data"]["size"], 9000000 / 4 * 3 + 1);
    EXPECT_EQ(std::filesystem::file_size(granted / "big.bin"), 9000000u / 4 * 3 + 1);
}

TEST(PayloadArgs, MembersAreBuiltInTheFormTheyAreRead)
{
    struct Read {
        char const* name;
        // Each member is read in one form; reading it in another form gives nothing.
        ArgKind kind;
    } const reads[] = { { "path", ArgKind::text }, { "list", ArgKind::text_list }, { "flag", ArgKind::boolean },
        { "id", ArgKind::integer }, { "body", ArgKind::any }, { "b64", ArgKind::base64 } };
    struct Case {
        char const* args;
        json built;
    } const cases[] = {
        { R"({"path":"p","junk":[[],[]],"list":["a",[1],"b",{"c":1},2],"flag":true,"id":7,"body":{"x":[1]},"b64":"QQ=="})",
            { { "path", "p" }, { "list", { "a", "b" } }, { "flag", true }, { "id", 7 }, { "body", { { "x", { 1 } } } }, { "b64", "QQ==" } } },
        // A member in another form reads as missing.
        { R"({"path":[["deep"]],"list":"a","flag":1,"id":"7","b64":{"x":1}})", json::object() },
        // The last of a name counts; escaped names are names.
        { R"({"path":"one","pa\u0074h":"two"})", { { "path", "two" } } },
        { R"({"body":null})", { { "body", nullptr } } },
        // Operations read only objects.
        { R"([["a"],"b"])", json::object() },
        { R"("text")", json::object() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        std::string const payload = std::string(R"({"id":"a","op":"b","args":)") + c.args + "}";
        auto const reading = read_payload(payload);
        // The payload must parse and have an args member for every case, even when args is not an
        // object.
        ASSERT_TRUE(reading && reading->args);
        auto const args = payload_args(payload, *reading->args);
        json built = json::object();
        for (auto const& read : reads) {
            // take gives the member only when it is in the asked form; in the first case the list
            // keeps just its strings "a" and "b".
            auto member = args.take(read.name, read.kind);
            // has must agree with take for every name and form.
            EXPECT_EQ(args.has(read.name, read.kind), member.has_value()) << read.name;
            if (member)
                built[read.name] = std::move(*member);
        }
        EXPECT_EQ(built, c.built);
        // whole() still gives all of args, including members never read, such as junk.
        EXPECT_EQ(args.whole(), json::parse(c.args));
    }
}

TEST_F(LargeRequestTest, APayloadThatFindsNoRoomIsAnsweredAsBusy)
{
    struct Case {
        char const* payload;
        char const* log;   // nullptr: none
        char const* reply; // nullptr: none
    } const cases[] = {
        { R"({"id":"r1","op":"write_file","args":{"contentB64":"AAAA"}})", "id=r1 op=write_file", BUSY },
        { R"(["r2","list_folders"])", "id= op=?", BUSY },
        { R"({"id":"r3"})", "id=r3 op=?", "that request was not understood: missing field `op`" },
        { R"({"id":"","op":7})", "id= op=?", nullptr },
        { R"({"id":"r4","op":"write_file","args":{"name":"\ud83d"}})", "id=r4 op=write_file",
            "that request was not understood: lone surrogate \\ud83d at byte 45, not Unicode text" },
        { "{not json", nullptr, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        auto const logs_before = road.log_messages().size();
        auto const replies_before = road.replies().size();
        // Delivered with no free place: answered busy only if the payload is understood, and with
        // the parse error when it is not.
        road.shell->deliver_without_room(std::string(LOCAL_REQUEST_EVENT), c.payload);
        auto const logs = road.log_messages();
        auto const replies = road.replies();
        // A request line when the payload parsed, plus a replied line when there is a reply;
        // non-JSON logs nothing.
        ASSERT_EQ(logs.size(), logs_before + (c.log ? 1 + (c.reply ? 1 : 0) : 0));
        if (c.log) {
            EXPECT_EQ(logs[logs_before], std::string("[local-bridge] request ") + c.log);
        }
        ASSERT_EQ(replies.size(), replies_before + (c.reply ? 1 : 0));
        if (c.reply) {
            EXPECT_EQ(replies.back()["error"], c.reply);
            EXPECT_EQ(replies.back()["ok"], false);
        }
    }
    // The busy replies keep their ids, including the id taken from the array form.
    EXPECT_EQ(road.replies()[0]["id"], "r1");
    EXPECT_EQ(road.replies()[1]["id"], "r2");
    // The busy write_file request was never run.
    EXPECT_FALSE(std::filesystem::exists(granted / "big.bin"));
    EXPECT_EQ(road.bridge->in_flight.load(), 0u);
}
