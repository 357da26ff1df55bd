/*
 * Tests dispatch_request: names must match the operation table exactly, names beginning with
 * "app_" go to the app operations only after the apps grant is checked, and each table operation
 * reports its first missing or mistyped required argument by name before any dialog appears. A
 * separate table gets the same matching and the same app-prefix routing, and an app operation
 * asked for a frame attaches one window picture, but only when it succeeds.
 */
#include <gtest/gtest.h>

#include "app_driver/osascript_stand_in.h"
#include "local_bridge/dispatcher.h"
#include "road_fixture.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

// Returned for any "app_" name until allow_apps grants the apps, whether or not the name is a
// known app operation.
constexpr char const* APPS_NOT_ALLOWED =
    "apps_not_allowed: allow Tolvek to work inside apps under Settings \xE2\x80\xBA This computer first";

struct DispatcherTest : ::testing::Test {
    RoadFixture road;

    // Every request uses the id "id"; args defaults to JSON null, which operations with required
    // arguments treat as missing.
    OpResult dispatch(std::string op, json args = json())
    {
        return dispatch_request(road.shell_ref(), *road.bridge, Request { "id", std::move(op), std::move(args) });
    }
};

OpResult error(std::string text)
{
    return std::unexpected(std::move(text));
}

} // namespace

// Case, surrounding spaces, prefixes and the empty name are all refused as unknown; the exact name
// answers even without the apps grant.
TEST_F(DispatcherTest, NamesMatchExactly)
{
    for (auto const* op : { "Apps_status", "apps_status ", " apps_status", "", "app", "APP_focus", "apps", "unknown" }) {
        SCOPED_TRACE(op);
        EXPECT_EQ(dispatch(op), error(std::string("unknown operation: ") + op));
    }
    EXPECT_EQ(dispatch("apps_status"), json::parse(R"({"allowed":false,"platform":"macos"})"));
}

// No table name starts with "app_", so the prefix routing can never hide a table entry, and every
// entry holds a callable operation.
TEST_F(DispatcherTest, TableNamesNeverCompeteWithTheAppFamily)
{
    for (auto const& [name, operation] : operation_table()) {
        EXPECT_FALSE(name.starts_with("app_")) << name;
        EXPECT_TRUE(operation) << name;
    }
}

// Without the grant even an unknown app name gets the grant error; with it, the name is matched,
// and the bare prefix "app_" counts as unknown.
TEST_F(DispatcherTest, AppPrefixGoesToTheAppOperations)
{
    // The grant is checked before the operation's name.
    EXPECT_EQ(dispatch("app_zoom", json::parse(R"({"app":"Notes"})")), error(APPS_NOT_ALLOWED));
    EXPECT_EQ(dispatch("app_focus", json::parse(R"({"app":"Notes"})")), error(APPS_NOT_ALLOWED));
    allow_apps(*road.bridge);
    EXPECT_EQ(dispatch("app_zoom", json::parse(R"({"app":"Notes"})")), error("unknown app op: app_zoom"));
    EXPECT_EQ(dispatch("app_", json::parse(R"({"app":"Notes"})")), error("unknown app op: app_"));
}

// A wrong type, or arguments that are not an object, count as missing; multi-argument operations
// report the first one absent in their order. No dialog is shown for any case.
TEST_F(DispatcherTest, FirstMissingRequiredArgumentIsReportedByName)
{
    struct Case {
        char const* op;
        char const* args;
        char const* missing;
    } const cases[] = {
        { "read_file", "null", "path" },
        { "read_file", R"({"path":42})", "path" },
        { "index_folder", R"(["path"])", "path" },
        { "forget_folder", R"("path")", "path" },
        { "reveal", "{}", "path" },
        { "write_file", "{}", "folder" },
        { "write_file", R"({"folder":"/x"})", "name" },
        { "write_file", R"({"folder":"/x","name":"a.txt","contentB64":null})", "contentB64" },
        { "permission_prompt", "null", "capability" },
        { "permission_prompt", R"({"capability":7})", "capability" },
        { "own_profile_choose", "{}", "mode" },
        { "worker_request", "{}", "method" },
        { "worker_request", R"({"method":"GET"})", "path" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.args);
        ASSERT_TRUE(operation_table().contains(c.op));
        EXPECT_EQ(dispatch(c.op, json::parse(c.args)), error(std::string("missing ") + c.missing));
    }
    EXPECT_TRUE(road.shell->dialogs().empty());
}

// A given table replaces the built-in names (apps_status is unknown there), while the "app_"
// prefix still routes to the app operations and their grant check.
TEST_F(DispatcherTest, AnotherTableKeepsTheSameMatching)
{
    OperationTable table;
    table.emplace("probe", [](ShellRef const&, SharedBridge&, Args const& args) -> OpResult { return json { { "got", args.whole() } }; });
    auto run = [&](std::string op, json args) {
        return dispatch_request(table, road.shell_ref(), *road.bridge, Request { "id", std::move(op), std::move(args) });
    };
    EXPECT_EQ(run("probe", json::array({ 1 })), json::parse(R"({"got":[1]})"));
    EXPECT_EQ(run("apps_status", json()), error("unknown operation: apps_status"));
    EXPECT_EQ(run("app_zoom", json::parse(R"({"app":"Notes"})")), error(APPS_NOT_ALLOWED));
}

namespace {

// One window of Notes, and a count of the pictures taken.
struct NotesWindowCapture final : ScreenCapture {
    int captures = 0;

    std::expected<std::vector<CaptureDisplay>, std::string> list_displays() override { return std::vector<CaptureDisplay> {}; }
    std::expected<std::vector<CaptureWindow>, std::string> list_windows() override
    {
        // The 4×3 window matches the 4×3 picture returned below, 4 bytes per pixel.
        return std::vector<CaptureWindow> { CaptureWindow { 5, 4, 3, false, "Notes", "Inbox" } };
    }
    std::expected<RgbaImage, std::string> capture_display(std::uint32_t) override { return std::unexpected("none"); }
    std::expected<RgbaImage, std::string> capture_window(std::uint32_t) override
    {
        ++captures;
        return RgbaImage { 4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0x80) };
    }
    bool preflight_access() override { return true; }
    void request_access() override { }
};

} // namespace

// Succeeding with withFrame takes one picture and adds frameB64 to the reply. Leaving out
// withFrame, or an osascript answer that exits with status 1, takes no picture, so the count stays
// at 1.
TEST_F(DispatcherTest, AnAppOperationThatSucceedsCarriesTheWindowPictureWhenAsked)
{
    allow_apps(*road.bridge);
    OsascriptStandIn osascript;
    auto const runner = osascript.runner();
    NotesWindowCapture capture;
    AppFamilyTools const apps { &runner, &capture };
    auto run = [&](json args) {
        return dispatch_request(operation_table(), apps, road.shell_ref(), *road.bridge, Request { "id", "app_focus", std::move(args) });
    };

    auto const with_frame = run({ { "app", "Notes" }, { "withFrame", true } });
    ASSERT_TRUE(with_frame) << with_frame.error();
    EXPECT_EQ(with_frame->value("observed", ""), "Notes is in front");
    EXPECT_TRUE(with_frame->contains("frameB64")) << with_frame->dump();
    EXPECT_EQ(capture.captures, 1);

    // Not asked for, or the operation failed: no picture is taken.
    EXPECT_EQ(run({ { "app", "Notes" } }), json({ { "observed", "Notes is in front" } }));
    osascript.answer("", "execution error: Notes got an error (-600)", 1);
    EXPECT_FALSE(run({ { "app", "Notes" }, { "withFrame", true } }));
    EXPECT_EQ(capture.captures, 1);
}
