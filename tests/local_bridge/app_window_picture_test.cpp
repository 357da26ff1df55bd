/*
 * Tests attach_window_picture and with_window_picture against FakeCapture, a scripted capture
 * facility that gives canned window lists and pictures and counts every call. Each test fills the
 * fake's fields and calls the function with request args and a result that already holds an
 * "observed" member. It then checks which window ids were captured and what was added to the
 * result. A picture is read back by base64-decoding frameB64 and decoding the PNG to RGBA, so its
 * pixels can be compared byte for byte with the fake's source image. A failure is expected as one
 * frameError string beside the unchanged "observed" member.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <map>

#include "local_bridge/app_window_picture.h"
#include "support/base64.h"

using nlohmann::json;
using namespace tolvek;

namespace {

// The exact frameError expected when preflight_access reports that access is not granted.
constexpr char const* REFUSED =
    "screen capture refused \xE2\x80\x94 allow Screen Recording for Tolvek in System Settings \xE2\x80\xBA "
    "Privacy & Security, then quit and reopen Tolvek";

// A capture facility that answers from its fields and records what it was asked.
struct FakeCapture final : ScreenCapture {
    // What preflight_access answers; tests set it false to take the refused path.
    bool granted = true;
    // Windows are handed back in this order, so the first entry counts as frontmost when areas
    // tie; an unexpected value makes the listing fail.
    std::expected<std::vector<CaptureWindow>, std::string> windows = std::vector<CaptureWindow> {};
    // An id that has no entry here makes capture_window fail with "no such window".
    std::map<std::uint32_t, std::expected<RgbaImage, std::string>> pictures;

    // Together with captured, these counters let tests prove which steps ran and how often;
    // untouched() reads them all.
    int preflights = 0;
    int requests = 0;
    int listings = 0;
    std::vector<std::uint32_t> captured;

    // Only the window path is tested, so any call to a display method fails the test while still
    // returning an error.
    std::expected<std::vector<CaptureDisplay>, std::string> list_displays() override
    {
        ADD_FAILURE() << "displays are never listed";
        return std::unexpected("no");
    }
    std::expected<std::vector<CaptureWindow>, std::string> list_windows() override
    {
        ++listings;
        return windows;
    }
    std::expected<RgbaImage, std::string> capture_display(std::uint32_t) override
    {
        ADD_FAILURE() << "displays are never captured";
        return std::unexpected("no");
    }
    std::expected<RgbaImage, std::string> capture_window(std::uint32_t id) override
    {
        // The id is recorded before the lookup, so failed captures also show up in captured.
        captured.push_back(id);
        if (auto it = pictures.find(id); it != pictures.end())
            return it->second;
        return std::unexpected("no such window");
    }
    bool preflight_access() override
    {
        ++preflights;
        return granted;
    }
    void request_access() override { ++requests; }

    // True only when no method the window path uses has been called at all.
    bool untouched() const { return preflights == 0 && requests == 0 && listings == 0 && captured.empty(); }
};

// The minimized state is always known here; a nullopt state or an unknown size needs CaptureWindow
// written out directly.
CaptureWindow window(std::uint32_t id, std::string app, std::string title, std::uint32_t w, std::uint32_t h,
    bool minimized = false)
{
    return CaptureWindow { id, w, h, minimized, std::move(app), std::move(title) };
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t shade)
{
    // Row-major RGBA, with all four bytes of each pixel set to shade; the size_t operand keeps
    // w*h*4 out of 32-bit arithmetic.
    RgbaImage image { w, h, std::vector<std::uint8_t>(std::size_t { w } * h * 4, shade) };
    return image;
}

// The PNG inside frameB64, decoded to RGBA with libpng.
RgbaImage decode_frame(json const& result)
{
    auto const bytes = base64_decode_strict(result.at("frameB64").get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    // The EXPECT above has already failed; an empty image makes the later size checks fail rather
    // than crash.
    if (!bytes)
        return {};
    png_image img {};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) << img.message;
    // Set after the header is read, this asks libpng to convert any stored layout to 8-bit RGBA,
    // so PNG_IMAGE_SIZE gives width*height*4 bytes.
    img.format = PNG_FORMAT_RGBA;
    RgbaImage out { img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img)) };
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) << img.message;
    png_image_free(&img);
    return out;
}

// The result a caller already built; a picture must be added beside this member without changing
// it.
json observed() { return json { { "observed", "focused Notes" } }; }

// app is any JSON, so tests can also pass values that are not strings.
json frame_args(json app = "Notes") { return json { { "app", std::move(app) }, { "withFrame", true } }; }

} // namespace

TEST(AppWindowPicture, TakesTheLargestMatchingVisibleWindowFrontmostAmongEquals)
{
    FakeCapture capture;
    // The trimmed needle matches app or title without regard to case. Windows 2, 3, 5 and 7 match
    // and are not minimized; 4 is minimized and 6 has an unknown state, so both are skipped
    // despite their size. Their areas are 120000, 480000, 480000 and 420000, and 5 ties with 3
    // without replacing it, so only 3 is captured.
    capture.windows = std::vector<CaptureWindow> {
        window(1, "Mail", "Inbox", 2000, 1500),               // other app, larger
        window(2, "Notes", "Shopping", 400, 300),             // first match
        window(3, "Sticky Notes", "", 800, 600),              // app name holds the needle
        window(4, "Notes", "Huge", 3000, 2000, true),         // minimized
        window(5, "Browser", "Release NOTES", 800, 600),      // title, same area: no replacement
        CaptureWindow { 6, 5000, 5000, std::nullopt, "Notes", "unknown state" },
        window(7, "Notes", "", 700, 600),                     // smaller than 3
    };
    // Each picture has width 4+id and shade id*10, so a decoded width of 7 and the pixels identify
    // window 3.
    for (std::uint32_t id = 1; id <= 7; ++id)
        capture.pictures[id] = solid(4 + id, 3, static_cast<std::uint8_t>(id * 10));

    json result = observed();
    attach_window_picture(capture, frame_args("  nOtEs\t"), result);
    EXPECT_EQ(capture.captured, std::vector<std::uint32_t> { 3 });
    ASSERT_TRUE(result.contains("frameB64")) << result.dump();
    EXPECT_FALSE(result.contains("frameError"));
    EXPECT_EQ(result.at("observed"), "focused Notes");
    auto const picture = decode_frame(result);
    EXPECT_EQ(picture.width, 7u);
    EXPECT_EQ(picture.height, 3u);
    EXPECT_EQ(picture.pixels, capture.pictures[3]->pixels);
}

TEST(AppWindowPicture, AreaRulesForUnknownAndOverflowingSizes)
{
    struct Case {
        char const* name;
        std::vector<CaptureWindow> windows;
        std::uint32_t expected;
    };
    // A window whose width is unknown, made from a known window by clearing its width.
    CaptureWindow no_width = window(1, "Notes", "", 0, 900);
    no_width.width.reset();
    std::vector<Case> const cases {
        // 70000 x 70000 wraps to 605032704 in 32 bits; saturated it stays the largest.
        { "saturated", { window(1, "Notes", "", 70000, 70000), window(2, "Notes", "", 30000, 30000) }, 1 },
        // Both saturate to the same area: the frontmost stays.
        { "saturated tie", { window(1, "Notes", "", 70000, 70000), window(2, "Notes", "", 90000, 90000) }, 1 },
        // An unknown side gives area 0, yet the only match is still taken.
        { "unknown side alone", { no_width }, 1 },
        { "unknown side loses", { no_width, window(2, "Notes", "", 1, 1) }, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCapture capture;
        capture.windows = c.windows;
        // Only the expected id has a picture, so capturing any other window would give frameError
        // instead of frameB64.
        capture.pictures[c.expected] = solid(2, 2, 1);
        json result = observed();
        attach_window_picture(capture, frame_args(), result);
        EXPECT_EQ(capture.captured, std::vector<std::uint32_t> { c.expected });
        EXPECT_TRUE(result.contains("frameB64")) << result.dump();
    }
}

TEST(AppWindowPicture, MatchesWithUnicodeLowerCase)
{
    FakeCapture capture;
    capture.windows = std::vector<CaptureWindow> {
        CaptureWindow { 1, 10, 10, false, std::nullopt, std::nullopt }, // nothing readable: never matches
        window(2, "ÉDITEUR ΣΟΦΙΑ", "", 10, 10),
    };
    capture.pictures[2] = solid(1, 1, 9);
    json result = observed();
    // Matching needs non-ASCII letters such as É and Σ folded to lower case, which byte-wise ASCII
    // lowering would not do.
    attach_window_picture(capture, frame_args("éditeur σοφ"), result);
    EXPECT_EQ(capture.captured, std::vector<std::uint32_t> { 2 });
    EXPECT_TRUE(result.contains("frameB64"));
}

TEST(AppWindowPicture, LargePicturesAreCappedBeforeEncoding)
{
    FakeCapture capture;
    capture.windows = std::vector<CaptureWindow> { window(1, "Notes", "", 1500, 50) };
    capture.pictures[1] = solid(3000, 100, 200);
    json result = observed();
    attach_window_picture(capture, frame_args(), result);
    auto const picture = decode_frame(result);
    // The cap follows the captured 3000x100 picture, not the listed 1500x50 size: the width
    // becomes 2560 and the height 100*2560/3000 = 85.33, kept as 85. A solid colour survives
    // scaling, so every pixel stays 200.
    EXPECT_EQ(picture.width, 2560u);
    EXPECT_EQ(picture.height, 85u);
    EXPECT_EQ(picture.pixels, solid(2560, 85, 200).pixels);
}

TEST(AppWindowPicture, EachFailureIsReportedInFrameError)
{
    struct Case {
        char const* name;
        std::function<void(FakeCapture&)> setup;
        std::string expected;
    };
    // Each case breaks one step for an otherwise working window 1; the result must then be the
    // original object plus frameError, with no frameB64.
    std::vector<Case> const cases {
        { "permission", [](FakeCapture& c) { c.granted = false; }, REFUSED },
        { "listing", [](FakeCapture& c) { c.windows = std::unexpected("display gone"); },
            "could not list windows: display gone" },
        { "capture", [](FakeCapture& c) { c.pictures[1] = std::unexpected("BadWindow"); },
            "screen capture refused \xE2\x80\x94 on a Mac, allow Screen Recording for Tolvek in System Settings "
            "(BadWindow)" },
        { "encoding", [](FakeCapture& c) { c.pictures[1] = RgbaImage { 0, 0, {} }; },
            "could not encode the screenshot: the picture is empty (0x0)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCapture capture;
        capture.windows = std::vector<CaptureWindow> { window(1, "Notes", "", 10, 10) };
        capture.pictures[1] = solid(2, 2, 0);
        c.setup(capture);
        json result = observed();
        attach_window_picture(capture, frame_args(), result);
        EXPECT_EQ(result, (json { { "observed", "focused Notes" }, { "frameError", c.expected } }));
    }
    // Without the permission the system is asked each time, and nothing is listed or captured.
    FakeCapture capture;
    capture.granted = false;
    json result = observed();
    attach_window_picture(capture, frame_args(), result);
    attach_window_picture(capture, frame_args(), result);
    // Both calls reach request_access, so a refusal is not remembered from one call to the next.
    EXPECT_EQ(capture.requests, 2);
    EXPECT_EQ(capture.listings, 0);
    EXPECT_TRUE(capture.captured.empty());
}

TEST(AppWindowPicture, NothingIsAddedWhenNotAskedOrNothingMatches)
{
    // Not asked, or no app to look for: the facility is not even consulted.
    for (auto const& args : {
             // A picture is asked for only by an object whose withFrame is the boolean true and
             // whose app is a string that is not blank; strings, numbers, null, arrays and blank
             // apps leave the result alone.
             json::parse(R"({"app":"Notes"})"),
             json::parse(R"({"app":"Notes","withFrame":false})"),
             json::parse(R"({"app":"Notes","withFrame":"true"})"),
             json::parse(R"({"app":"Notes","withFrame":1})"),
             json::parse(R"({"app":"Notes","withFrame":null})"),
             json::parse(R"([{"app":"Notes","withFrame":true}])"),
             json(),
             json::parse(R"({"withFrame":true})"),
             json::parse(R"({"app":"  \t","withFrame":true})"),
             json::parse(R"({"app":42,"withFrame":true})"),
         }) {
        SCOPED_TRACE(args.dump());
        FakeCapture capture;
        // A consulted facility would then report a frameError, so an unchanged result and
        // untouched() show that even preflight_access was not called.
        capture.granted = false;
        json result = observed();
        attach_window_picture(capture, args, result);
        EXPECT_EQ(result, observed());
        EXPECT_TRUE(capture.untouched());
    }
    // No window of the app: only minimized ones, or other apps.
    FakeCapture capture;
    // Finding no matching window is not an error: nothing is added, not even frameError.
    capture.windows = std::vector<CaptureWindow> {
        window(1, "Notes", "", 800, 600, true),
        window(2, "Mail", "Inbox", 800, 600),
    };
    json result = observed();
    attach_window_picture(capture, frame_args(), result);
    EXPECT_EQ(result, observed());
    EXPECT_TRUE(capture.captured.empty());
}

TEST(AppWindowPicture, FailedOperationIsPassedOnUntouched)
{
    FakeCapture capture;
    capture.windows = std::vector<CaptureWindow> { window(1, "Notes", "", 10, 10) };
    capture.pictures[1] = solid(2, 2, 0);
    OpResult const failed = std::unexpected(std::string("app_not_running: Notes is not running"));
    // A failed operation result is returned as it is, and the facility is not consulted.
    EXPECT_EQ(with_window_picture(failed, window_picture_needle(frame_args()), capture), failed);
    EXPECT_TRUE(capture.untouched());

    // On a successful result the picture of the window found from the args' needle is captured and
    // added.
    auto const ok = with_window_picture(OpResult(observed()), window_picture_needle(frame_args()), capture);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->contains("frameB64"));
    EXPECT_EQ(capture.captured, std::vector<std::uint32_t> { 1 });
}
