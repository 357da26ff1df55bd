/*
 * Tests the three screen-capture operations (listing targets, capturing one picked target,
 * capturing a display) through their entry points that take the capture facility and the clock as
 * arguments. Each operation is checked against the same order of gates: the main window must be in
 * front, then the shared busy flag is taken, then the system permission is checked, then the
 * Share/Cancel prompt is shown, and only then are the arguments read and the capture run. The
 * bridge holds two pieces of shared state: capture_busy, which every finished operation must leave
 * clear, and capture_consent_at, the time of the last Share, which capture_target reuses for under
 * 120 seconds. FakeCapture scripts what the facility answers and records every capture it is asked
 * for, so the tests can show which windows and displays were touched.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

#include "local_bridge/capture_ops.h"
#include "local_bridge/dispatcher.h"
#include "road_fixture.h"
#include "support/base64.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;
using namespace std::chrono_literals;

namespace {

// Compared whole: the exact refusal every operation gives when preflight_access reports no
// permission.
constexpr char const* REFUSED =
    "screen capture refused \xE2\x80\x94 allow Screen Recording for Tolvek in System Settings \xE2\x80\xBA "
    "Privacy & Security, then quit and reopen Tolvek";
// Only the start of the error text for a failed facility capture; the tests append the facility's
// own message and a closing parenthesis, so "BadMatch" is expected as this prefix followed by
// "BadMatch)".
constexpr char const* CAPTURE_FAILED_PREFIX =
    "screen capture refused \xE2\x80\x94 on a Mac, allow Screen Recording for Tolvek in System Settings (";

// Four bytes per pixel, all 0x80, so 300×200 gives 240,000 bytes; the size_t cast keeps
// width*height*4 from wrapping in 32 bits.
RgbaImage solid(std::uint32_t width, std::uint32_t height)
{
    RgbaImage picture { width, height, {} };
    picture.pixels.assign(std::size_t(width) * height * 4, 0x80);
    return picture;
}

// Width and height from the IHDR chunk of PNG bytes.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string const& png)
{
    // 24 bytes covers the 8-byte PNG signature, the IHDR chunk's length and type, then width at
    // offset 16 and height at offset 20; bytes 1 to 3 of the signature spell "PNG".
    EXPECT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Reads four bytes as a big-endian unsigned value; each byte goes through uint8_t first so a
    // negative char does not sign-extend.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16)
            | (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    return { be32(16), be32(20) };
}

// Decodes a preview given as a base64 PNG data URL; when decoding fails it returns {0, 0}, so the
// caller's size comparison fails instead of dereferencing an empty value.
std::pair<std::uint32_t, std::uint32_t> preview_size(json const& preview)
{
    std::string text = preview.get<std::string>();
    std::string const prefix = "data:image/png;base64,";
    EXPECT_TRUE(text.starts_with(prefix));
    auto png = base64_decode_strict(text.substr(prefix.size()));
    EXPECT_TRUE(png.has_value());
    return png ? png_size(*png) : std::pair<std::uint32_t, std::uint32_t> {};
}

// Builds a window with both sizes known and the fourth field false; the listing test shows that
// the value true in that field keeps a window out of the listing.
CaptureWindow window(std::uint32_t id, std::string app, std::string title, std::uint32_t width = 800,
    std::uint32_t height = 600)
{
    return CaptureWindow { id, width, height, false, std::move(app), std::move(title) };
}

// A capture facility that answers from its fields and records what it was asked.
struct FakeCapture final : ScreenCapture {
    // What preflight_access answers; false makes every operation refuse and call request_access.
    bool granted = true;
    // Returned as is by list_displays and list_windows; a test sets an unexpected value here to
    // make the listing itself fail.
    std::expected<std::vector<CaptureDisplay>, std::string> displays = std::vector<CaptureDisplay> {};
    std::expected<std::vector<CaptureWindow>, std::string> windows = std::vector<CaptureWindow> {};
    // Pictures by id; an id with no entry makes the capture return "no such display" or "no such
    // window".
    std::map<std::uint32_t, std::expected<RgbaImage, std::string>> display_pictures;
    std::map<std::uint32_t, std::expected<RgbaImage, std::string>> window_pictures;
    // Makes capture_display throw after it has recorded the id; capture_window is not affected.
    bool throw_on_capture = false;

    // Counts request_access calls, so tests can show the system is asked again on each refusal and
    // not asked while busy.
    int requests = 0;
    // Every capture call in order, including those that fail, so tests can tell which targets were
    // captured at all.
    std::vector<std::uint32_t> captured_windows;
    std::vector<std::uint32_t> captured_displays;

    std::expected<std::vector<CaptureDisplay>, std::string> list_displays() override { return displays; }
    std::expected<std::vector<CaptureWindow>, std::string> list_windows() override { return windows; }
    std::expected<RgbaImage, std::string> capture_display(std::uint32_t id) override
    {
        captured_displays.push_back(id);
        if (throw_on_capture)
            throw std::runtime_error("internal fault");
        if (auto it = display_pictures.find(id); it != display_pictures.end())
            return it->second;
        return std::unexpected("no such display");
    }
    std::expected<RgbaImage, std::string> capture_window(std::uint32_t id) override
    {
        captured_windows.push_back(id);
        if (auto it = window_pictures.find(id); it != window_pictures.end())
            return it->second;
        return std::unexpected("no such window");
    }
    bool preflight_access() override { return granted; }
    void request_access() override { ++requests; }
};

using Op = OpResult (*)(ShellHandle&, SharedBridge&, Args const&, ScreenCapture&, CaptureClock const&);

// Pairs each operation with its name so the gate tests can run all three in one loop and label
// failures by name.
struct NamedOp {
    char const* name;
    Op op;
};
constexpr NamedOp ALL_OPS[] = {
    { "list_capture_targets", list_capture_targets_using },
    { "capture_target", capture_target_using },
    { "capture_screen", capture_screen_using },
};

struct CaptureTest : ::testing::Test {
    RoadFixture road;
    FakeCapture facility;
    // Starts 1000 hours past the clock's zero, so the tests can move the time forward and backward
    // without dropping below zero.
    std::chrono::steady_clock::time_point now { std::chrono::steady_clock::time_point {} + 1000h };
    // Reads now through this on every call, so a test moves the operations' time just by changing
    // now.
    CaptureClock clock = [this] { return now; };

    // Default scene: one display with id 1 flagged as main and a 1920×1080 picture, one Notes
    // window 7 with a 300×200 picture, and dialogs that answer Share unless a test queues another
    // answer.
    CaptureTest()
    {
        facility.displays = std::vector<CaptureDisplay> { { 1, true, 41000 } };
        facility.display_pictures.emplace(1, solid(1920, 1080));
        facility.windows = std::vector<CaptureWindow> { window(7, "Notes", "Inbox") };
        facility.window_pictures.emplace(7, solid(300, 200));
        road.shell->set_default_dialog_answer(true);
    }

    // Calls an operation directly, bypassing the dispatcher, with the fixture's facility and
    // clock.
    OpResult run(Op op, json const& args = json::object()) { return op(*road.shell, *road.bridge, args, facility, clock); }
    OpResult target(json const& args) { return run(capture_target_using, args); }
    std::size_t prompts() const { return road.shell->dialogs().size(); }
    // Reads the bridge's atomic busy flag; tests check it is clear after each finished operation.
    bool busy() const { return road.bridge->capture_busy.load(); }
};

} // namespace

// With the window in the background, every name must produce the front-window error; that error
// shows dispatch reached the capture operation and did not answer "unknown operation".
TEST_F(CaptureTest, EveryOperationIsInTheDispatcherTable)
{
    road.shell->fake_main_window()->set_focused(false);
    for (auto const& [name, op] : ALL_OPS) {
        auto reply = dispatch_request(road.shell_ref(), *road.bridge, Request { "1", name, json::object() });
        EXPECT_EQ(reply, std::unexpected(std::string("bring Tolvek to the front, then take the screenshot"))) << name;
    }
}

// Each case is run with the flag both clear and held; finding the flag unchanged afterwards shows
// the front-window check comes before the flag is taken, and no dialog or display capture happens.
TEST_F(CaptureTest, WindowNotInFrontFailsWithoutPromptAndLeavesTheFlag)
{
    struct Case {
        char const* what;
        std::function<void(RoadFixture&)> set_up;
    };
    Case const cases[] = {
        { "no main window", [](RoadFixture& r) { r.shell->set_main_window(false); } },
        { "in the background", [](RoadFixture& r) { r.shell->fake_main_window()->set_focused(false); } },
        { "focus query fails",
            [](RoadFixture& r) { r.shell->fake_main_window()->set_focused(std::unexpected(std::string("loop gone"))); } },
    };
    for (auto const& c : cases) {
        // A new fixture per case, because set_up changes the main window for the whole fixture.
        RoadFixture fresh;
        c.set_up(fresh);
        for (auto const& [name, op] : ALL_OPS) {
            for (bool held : { false, true }) {
                fresh.bridge->capture_busy = held;
                EXPECT_EQ(op(*fresh.shell, *fresh.bridge, json::object(), facility, clock),
                    std::unexpected(std::string("bring Tolvek to the front, then take the screenshot")))
                    << c.what << " " << name;
                EXPECT_EQ(fresh.bridge->capture_busy.load(), held) << c.what << " " << name;
            }
        }
        EXPECT_TRUE(fresh.shell->dialogs().empty()) << c.what;
    }
    EXPECT_TRUE(facility.captured_displays.empty());
}

// Each operation shows its own message with the same title and button labels, and the flag is
// clear again once it returns.
TEST_F(CaptureTest, APromptUsesItsOperationsMessageAndShareCancel)
{
    std::map<std::string, std::string> const expected {
        { "list_capture_targets",
            "Show Tolvek your screens and windows, so you can pick one to share?\n\nTolvek sees a small preview "
            "of each until you choose." },
        { "capture_target", "Share the window you picked with Tolvek?" },
        { "capture_screen", "Share a picture of your screen with Tolvek?" },
    };
    for (auto const& [name, op] : ALL_OPS) {
        // Clears the stored Share before each operation, so capture_target cannot reuse one and
        // every operation has to prompt.
        road.bridge->capture_consent_at.with([](auto& at) { return at = std::nullopt; });
        ASSERT_TRUE(run(op, { { "kind", "display" }, { "id", 1 } })) << name;
        auto dialog = road.shell->dialogs().back();
        EXPECT_EQ(dialog.title, "Tolvek");
        EXPECT_EQ(dialog.message, expected.at(name));
        EXPECT_EQ(dialog.confirm_label, "Share");
        EXPECT_EQ(dialog.refuse_label, "Cancel");
        EXPECT_FALSE(busy()) << name;
    }
}

// Each refused call asks the system again, so requests goes 1, 2, 3, while no prompt and no
// capture happen.
TEST_F(CaptureTest, WithoutPermissionEveryOperationIsRefusedAndAsksTheSystemEachTime)
{
    facility.granted = false;
    int n = 0;
    for (auto const& [name, op] : ALL_OPS) {
        EXPECT_EQ(run(op), std::unexpected(std::string(REFUSED))) << name;
        EXPECT_EQ(facility.requests, ++n);
        EXPECT_FALSE(busy());
    }
    EXPECT_EQ(prompts(), 0u);
    EXPECT_TRUE(facility.captured_displays.empty());
}

// The running capture's flag is not the permission check's to clear, and the system is not asked.
TEST_F(CaptureTest, WhileACaptureRunsAnotherIsBusyBeforeThePermissionIsLookedAt)
{
    // Permission is also denied, so getting the busy error rather than the refusal shows the busy
    // check runs first.
    facility.granted = false;
    road.bridge->capture_busy = true;
    for (auto const& [name, op] : ALL_OPS) {
        EXPECT_EQ(run(op), std::unexpected(std::string(CAPTURE_BUSY_ERROR))) << name;
        EXPECT_TRUE(busy()) << name;
    }
    EXPECT_EQ(facility.requests, 0);
    EXPECT_EQ(prompts(), 0u);
}

// The first capture_screen records a Share; the Cancel that follows must clear the flag and the
// stored time, so the capture_target after it prompts again, which makes three prompts in all.
TEST_F(CaptureTest, CancelFailsReleasesTheFlagAndForgetsAnEarlierShare)
{
    ASSERT_TRUE(run(capture_screen_using)); // Share recorded
    road.shell->queue_dialog_answer(false);
    EXPECT_EQ(run(capture_screen_using), std::unexpected(std::string("cancelled")));
    EXPECT_FALSE(busy());
    EXPECT_FALSE(road.bridge->capture_consent_at.with([](auto& at) { return at; }).value().has_value());

    // capture_target right after the Cancel prompts again.
    ASSERT_TRUE(target({ { "kind", "display" }, { "id", 1 } }));
    EXPECT_EQ(prompts(), 3u);
}

// For each case, listing records a Share at now; the clock is then moved by the case's step,
// capture_target runs, and the step is undone. 0s, 119.9s and 119s reuse the Share; 120s, 121s and
// a clock that went back by 1s each prompt once.
TEST_F(CaptureTest, AShareIsReusedByCaptureTargetForLessThan120Seconds)
{
    json const args = { { "kind", "window" }, { "id", 7 } };
    struct Case {
        std::chrono::steady_clock::duration after;
        bool prompts;
    };
    Case const cases[] = { { 0s, false }, { 119900ms, false }, { 119s, false }, { 120s, true }, { 121s, true },
        { -1s, true } };
    for (auto const& c : cases) {
        road.shell->queue_dialog_answer(true);
        ASSERT_TRUE(run(list_capture_targets_using));
        auto const before = prompts();
        now += c.after;
        ASSERT_TRUE(target(args));
        EXPECT_EQ(prompts() - before, c.prompts ? 1u : 0u) << c.after.count();
        now -= c.after;
    }
}

// Listing and capture_screen prompt every time; only capture_target reuses the last Share.
TEST_F(CaptureTest, ListingAndScreenAlwaysPromptEvenRightAfterAShare)
{
    ASSERT_TRUE(run(list_capture_targets_using));
    ASSERT_TRUE(run(capture_screen_using));
    ASSERT_TRUE(run(list_capture_targets_using));
    EXPECT_EQ(prompts(), 3u);
    // A Share of the screen prompt counts for capture_target too.
    ASSERT_TRUE(target({ { "kind", "display" }, { "id", 1 } }));
    EXPECT_EQ(prompts(), 3u);
}

// The hook blocks the first prompt on the async thread until release, so the flag stays held;
// every operation run meanwhile gets the busy error. Once released, the first call succeeds, the
// flag is clear, and a new capture works.
TEST_F(CaptureTest, ASecondCaptureWhileThePromptIsOpenIsBusyAndANewOneWorksAfterwards)
{
    std::promise<void> prompt_open;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    road.shell->set_dialog_hook([&](MessageDialogRequest const&) {
        if (std::exchange(first, false)) {
            prompt_open.set_value();
            released.wait();
        }
    });
    // Runs on its own thread because the hook blocks the thread showing the first prompt.
    auto running = std::async(std::launch::async, [&] { return run(list_capture_targets_using); });
    prompt_open.get_future().wait();
    for (auto const& [name, op] : ALL_OPS)
        EXPECT_EQ(run(op), std::unexpected(std::string("a screenshot is already in progress"))) << name;
    EXPECT_TRUE(busy());
    release.set_value();
    EXPECT_TRUE(running.get());
    EXPECT_FALSE(busy());
    EXPECT_TRUE(run(capture_screen_using));
}

// Unknown window 99 fails after consent with "that window is gone"; a capture that throws lets the
// exception through, and the flag is clear in both cases.
TEST_F(CaptureTest, AFailureOrFaultAfterConsentReleasesTheFlag)
{
    EXPECT_EQ(target({ { "kind", "window" }, { "id", 99 } }), std::unexpected(std::string("that window is gone")));
    EXPECT_FALSE(busy());
    facility.throw_on_capture = true;
    EXPECT_THROW(run(capture_screen_using), std::runtime_error);
    EXPECT_FALSE(busy());
}

TEST_F(CaptureTest, ListingNamesDisplaysAndQualifyingWindowsWithPreviews)
{
    // Display 2 has no picture, so it stays in the list with a null preview; its name comes from
    // the display's third field, e.g. 0 gives "Display #0".
    facility.displays = std::vector<CaptureDisplay> { { 1, true, 41000 }, { 2, false, 0 } };
    // Display 2's picture cannot be taken: listed with a null preview.
    facility.windows = std::vector<CaptureWindow> {
        window(10, "Notes", "Inbox"),
        window(11, "Mail", ""),
        window(12, "", "Inbox"),
        window(13, "Wide", "exact", 240, 160),
        window(14, "Narrow", "x", 239, 600),
        window(15, "Short", "x", 800, 159),
        CaptureWindow { 16, std::nullopt, 600, false, "NoWidth", "x" },
        CaptureWindow { 17, 800, std::nullopt, false, "NoHeight", "x" },
        CaptureWindow { 18, 800, 600, true, "Minimized", "x" },
        CaptureWindow { 19, 800, 600, std::nullopt, "UnknownState", "x" },
        CaptureWindow { 20, 800, 600, false, std::nullopt, std::nullopt },
        window(21, "", ""),
        window(22, "NoPicture", "x"),
        window(23, "BadPicture", "x"),
    };
    // Windows 22 and 23 are left out of this loop: 22 has no picture at all and 23 gets a 5×5
    // picture with no pixel bytes, which cannot be encoded.
    for (std::uint32_t id : { 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21 })
        facility.window_pictures.emplace(id, solid(300, 200));
    facility.window_pictures.emplace(23, RgbaImage { 5, 5, {} }); // cannot be encoded

    auto reply = run(list_capture_targets_using);
    ASSERT_TRUE(reply) << reply.error();
    auto const& targets = (*reply)["targets"];
    // Six targets: two displays and four windows. 13 at 240×160 is kept while 14 (239 wide) and 15
    // (159 high) are not, so 240×160 is the smallest listed size; unknown sizes or flag, and
    // windows with neither app nor title, are left out too.
    ASSERT_EQ(targets.size(), 6u) << targets.dump();

    EXPECT_EQ(targets[0]["kind"], "display");
    EXPECT_EQ(targets[0]["id"], 1);
    EXPECT_EQ(targets[0]["name"], "Display #41000");
    // The 1920×1080 display picture is scaled by a sixth to a 320×180 preview.
    EXPECT_EQ(preview_size(targets[0]["preview"]), std::pair(320u, 180u));
    EXPECT_EQ(targets[1]["name"], "Display #0");
    EXPECT_TRUE(targets[1]["preview"].is_null());

    std::vector<std::pair<std::uint32_t, std::string>> listed;
    for (std::size_t i = 2; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i]["kind"], "window");
        EXPECT_EQ(targets[i].size(), 4u);
        listed.emplace_back(targets[i]["id"].get<std::uint32_t>(), targets[i]["name"].get<std::string>());
    }
    std::vector<std::pair<std::uint32_t, std::string>> const want {
        { 10, "Notes \xE2\x80\x94 Inbox" },
        { 11, "Mail" },
        { 12, " \xE2\x80\x94 Inbox" },
        { 13, "Wide \xE2\x80\x94 exact" },
    };
    EXPECT_EQ(listed, want);
    // The 300×200 window preview keeps its size.
    EXPECT_EQ(preview_size(targets[2]["preview"]), std::pair(300u, 200u));
    // Skipped windows are never captured, except those whose capture or preview failed.
    EXPECT_EQ(facility.captured_windows, (std::vector<std::uint32_t> { 10, 11, 12, 13, 22, 23 }));
    EXPECT_FALSE(busy());
}

// Windows 101 and 103 have no picture, so the first twelve that get a preview run from 100 to 113
// with those two skipped; capturing stops there, after 12 successes and 2 failures, which makes 14
// captures.
TEST_F(CaptureTest, ListingTakesTheFirstTwelveWindowsThatGetAPreview)
{
    std::vector<CaptureWindow> windows;
    for (std::uint32_t id = 100; id < 120; ++id) {
        windows.push_back(window(id, "App", std::to_string(id)));
        if (id != 101 && id != 103)
            facility.window_pictures.emplace(id, solid(400, 300));
    }
    facility.windows = windows;
    auto reply = run(list_capture_targets_using);
    ASSERT_TRUE(reply);
    std::vector<std::uint32_t> ids;
    for (auto const& t : (*reply)["targets"])
        if (t["kind"] == "window")
            ids.push_back(t["id"]);
    EXPECT_EQ(ids, (std::vector<std::uint32_t> { 100, 102, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113 }));
    EXPECT_EQ(facility.captured_windows.size(), 14u);
}

// A failed window listing still returns the displays alone (one target), but a failed display
// listing fails the whole operation and clears the flag.
TEST_F(CaptureTest, ListingErrors)
{
    facility.windows = std::unexpected(std::string("no window manager"));
    auto reply = run(list_capture_targets_using);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["targets"].size(), 1u);

    facility.displays = std::unexpected(std::string("display closed"));
    EXPECT_EQ(run(list_capture_targets_using), std::unexpected(std::string("could not list displays: display closed")));
    EXPECT_FALSE(busy());
}

// Every case prompts exactly once before its error, so arguments are read only after consent. kind
// must be a string and is matched case-sensitively; id must be a non-negative integer, and 5.0 and
// 1e2 are parsed as floating-point numbers and refused.
TEST_F(CaptureTest, CaptureTargetArgumentErrorsComeAfterTheConsent)
{
    struct Case {
        json args;
        std::string error;
    };
    Case const cases[] = {
        { json(), "missing kind" },
        { json::object({ { "id", 7 } }), "missing kind" },
        { json::object({ { "kind", 3 }, { "id", 7 } }), "missing kind" },
        { json::object({ { "kind", "window" } }), "id required" },
        { json::object({ { "kind", "window" }, { "id", "5" } }), "id required" },
        { json::object({ { "kind", "window" }, { "id", -1 } }), "id required" },
        { json::object({ { "kind", "window" }, { "id", nullptr } }), "id required" },
        { json::parse(R"({"kind":"window","id":5.0})"), "id required" },
        { json::parse(R"({"kind":"window","id":1e2})"), "id required" },
        { json::object({ { "kind", "Window" }, { "id", 7 } }), "unknown capture kind: Window" },
        { json::object({ { "kind", "" }, { "id", 7 } }), "unknown capture kind: " },
        { json::object({ { "kind", "window" }, { "id", 8 } }), "that window is gone" },
        { json::object({ { "kind", "display" }, { "id", 7 } }), "that display is gone" },
    };
    for (auto const& c : cases) {
        auto const before = prompts();
        road.bridge->capture_consent_at.with([](auto& at) { return at = std::nullopt; });
        EXPECT_EQ(target(c.args), std::unexpected(c.error)) << c.args.dump();
        EXPECT_EQ(prompts(), before + 1) << c.args.dump();
        EXPECT_FALSE(busy());
    }
}

// A failed window capture gives the prefixed facility message. A 3×3 picture with no pixel bytes
// fails to encode, and that error carries some detail after its prefix. Listing failures are
// reported for the kind that was asked for.
TEST_F(CaptureTest, CaptureTargetFacilityErrors)
{
    facility.window_pictures[7] = std::unexpected(std::string("BadMatch"));
    EXPECT_EQ(target({ { "kind", "window" }, { "id", 7 } }),
        std::unexpected(std::string(CAPTURE_FAILED_PREFIX) + "BadMatch)"));
    facility.display_pictures[1] = RgbaImage { 3, 3, {} };
    auto encode = target({ { "kind", "display" }, { "id", 1 } });
    ASSERT_FALSE(encode);
    EXPECT_TRUE(encode.error().starts_with("could not encode the screenshot: ")) << encode.error();
    EXPECT_GT(encode.error().size(), std::string("could not encode the screenshot: ").size());

    facility.windows = std::unexpected(std::string("tree unreadable"));
    EXPECT_EQ(target({ { "kind", "window" }, { "id", 7 } }),
        std::unexpected(std::string("could not list windows: tree unreadable")));
    facility.displays = std::unexpected(std::string("no randr"));
    EXPECT_EQ(target({ { "kind", "display" }, { "id", 1 } }),
        std::unexpected(std::string("could not list displays: no randr")));
}

// Each case is scaled to fit 2560 wide with both sides rounded down: 5120×2880 gives 2560×1440,
// 2560×1600 stays as it is, and 4157×2000 gives 2559×1231. The id 2^32+7 is captured as window 7.
TEST_F(CaptureTest, CaptureTargetCapsThePictureAndTakesTheIdModulo2To32)
{
    struct Case {
        std::uint32_t width, height, want_width, want_height;
    };
    Case const cases[] = { { 5120, 2880, 2560, 1440 }, { 2560, 1600, 2560, 1600 }, { 4157, 2000, 2559, 1231 } };
    for (auto const& c : cases) {
        facility.window_pictures[7] = solid(c.width, c.height);
        auto reply = target({ { "kind", "window" }, { "id", (std::uint64_t(1) << 32) + 7 } });
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["width"], c.want_width);
        EXPECT_EQ((*reply)["height"], c.want_height);
        auto png = base64_decode_strict((*reply)["contentB64"].get<std::string>());
        ASSERT_TRUE(png);
        EXPECT_EQ(png_size(*png), std::pair(c.want_width, c.want_height));
    }
    EXPECT_EQ(facility.captured_windows, (std::vector<std::uint32_t> { 7, 7, 7 }));
}

// The first display flagged as main is taken (2, not 3); if none is flagged, the first one. A
// failed capture, an empty list and a failed listing each have their own error, and the flag is
// clear afterwards.
TEST_F(CaptureTest, CaptureScreenTakesTheMainDisplayElseTheFirst)
{
    facility.displays = std::vector<CaptureDisplay> { { 1, false, 0 }, { 2, true, 0 }, { 3, true, 0 } };
    facility.display_pictures.emplace(2, solid(640, 480));
    auto reply = run(capture_screen_using);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["width"], 640);
    EXPECT_EQ(facility.captured_displays.back(), 2u);

    facility.displays = std::vector<CaptureDisplay> { { 1, false, 0 }, { 2, false, 0 } };
    ASSERT_TRUE(run(capture_screen_using));
    EXPECT_EQ(facility.captured_displays.back(), 1u);

    facility.display_pictures[1] = std::unexpected(std::string("gone"));
    EXPECT_EQ(run(capture_screen_using), std::unexpected(std::string(CAPTURE_FAILED_PREFIX) + "gone)"));
    facility.displays = std::vector<CaptureDisplay> {};
    EXPECT_EQ(run(capture_screen_using), std::unexpected(std::string("no display to capture")));
    facility.displays = std::unexpected(std::string("closed"));
    EXPECT_EQ(run(capture_screen_using), std::unexpected(std::string("could not list displays: closed")));
    EXPECT_FALSE(busy());
}
