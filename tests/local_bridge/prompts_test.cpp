/*
 * Tests the bridge's permission prompts against a RoadFixture whose fake shell records every
 * dialog it shows and answers each one from a queue of preset answers. PromptTest runs operations
 * with the fixture's shell and bridge, so a grant recorded by one call is seen by the next, and
 * window() reaches the fake main window whose focus answer a test sets. The tests check that a
 * prompt is refused when the main window is not in front unless the apps grant is already held,
 * that the apps grant is recorded only on "Allow" and survives reloading the saved state, and that
 * browser permission is asked on every call. They also check how a subject text is cut and cleaned
 * before it appears in a question, and which installed browser the question names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "bridge_core/prompts.h"
#include "local_bridge/permission_ops.h"
#include "road_fixture.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

// The exact error require_apps_grant gives while no apps grant is held, compared whole, separator
// included.
constexpr char const* APPS_NOT_ALLOWED =
    "apps_not_allowed: allow Tolvek to work inside apps under Settings \xE2\x80\xBA This computer first";

struct PromptTest : ::testing::Test {
    RoadFixture road;

    // Passes the fixture's shell and bridge, and null JSON as args unless a test gives some, to
    // any operation with the shared operation signature.
    OpResult run(OpResult (*op)(ShellRef const&, SharedBridge&, Args const&), json const& args = json())
    {
        return op(road.shell_ref(), *road.bridge, args);
    }
    FakeWindow& window() { return *road.shell->fake_main_window(); }
};

} // namespace

TEST_F(PromptTest, AskUserShowsTheTitledTwoButtonDialog)
{
    // Queued answers are taken in order, one per dialog, so the first question gets true and the
    // second gets false.
    road.shell->queue_dialog_answer(true);
    road.shell->queue_dialog_answer(false);
    EXPECT_TRUE(ask_user(*road.shell, "May I?", "Share", "Cancel"));
    EXPECT_FALSE(ask_user(*road.shell, "Again?", "Allow", "Don't allow"));
    auto dialogs = road.shell->dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    // The title is the same for each dialog whatever the message.
    EXPECT_EQ(dialogs[0].title, "Tolvek");
    EXPECT_EQ(dialogs[0].message, "May I?");
    EXPECT_EQ(dialogs[0].confirm_label, "Share");
    EXPECT_EQ(dialogs[0].refuse_label, "Cancel");
    EXPECT_EQ(dialogs[1].refuse_label, "Don't allow");
}

TEST_F(PromptTest, MainWindowFocusedOnlyOnAPositiveAnswer)
{
    // The fixture starts with a main window that reports itself focused.
    EXPECT_TRUE(main_window_focused(*road.shell));
    window().set_focused(false);
    EXPECT_FALSE(main_window_focused(*road.shell));
    // A focus query that fails counts as not focused, both through the shell here and through the
    // window overload on the next line.
    window().set_focused(std::unexpected(std::string("main loop gone")));
    EXPECT_FALSE(main_window_focused(window()));
    road.shell->set_main_window(false);
    EXPECT_FALSE(main_window_focused(*road.shell));
}

TEST_F(PromptTest, RequireAppsGrantFollowsTheGrant)
{
    // The error text is returned while the grant is missing and nullopt once allow_apps has
    // recorded it.
    EXPECT_EQ(require_apps_grant(*road.bridge), std::optional<std::string>(APPS_NOT_ALLOWED));
    allow_apps(*road.bridge);
    EXPECT_EQ(require_apps_grant(*road.bridge), std::nullopt);
}

TEST_F(PromptTest, AppsStatusReportsTheGrantAcrossARestart)
{
    EXPECT_EQ(run(apps_status), json::parse(R"({"allowed":false,"platform":"macos"})"));

    road.shell->queue_dialog_answer(true);
    EXPECT_EQ(run(apps_allow), json::parse(R"({"allowed":true})"));
    EXPECT_EQ(run(apps_status), json::parse(R"({"allowed":true,"platform":"macos"})"));

    // load_bridge_state builds a fresh bridge from the saved state, so the reloaded answer is true
    // only if apps_allow wrote the grant out.
    auto reloaded = load_bridge_state(*road.shell);
    EXPECT_EQ(apps_status(road.shell_ref(), *reloaded, json()), json::parse(R"({"allowed":true,"platform":"macos"})"));
}

TEST_F(PromptTest, AppsAllowAsksOnceTheWindowIsInFront)
{
    // A refused dialog is an ordinary answer: the reply is allowed false, not an error, and no
    // grant is recorded.
    road.shell->queue_dialog_answer(false);
    EXPECT_EQ(run(apps_allow), json::parse(R"({"allowed":false})"));
    EXPECT_FALSE(apps_allowed(*road.bridge));
    auto dialogs = road.shell->dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    // apps_allow labels its refusal "Cancel", while permission_prompt asks the same question with
    // "Don't allow".
    EXPECT_EQ(dialogs[0].message, "Tolvek wants to control apps on this computer.");
    EXPECT_EQ(dialogs[0].confirm_label, "Allow");
    EXPECT_EQ(dialogs[0].refuse_label, "Cancel");
}

TEST_F(PromptTest, AppsAllowWithTheGrantHeldAsksNothing)
{
    allow_apps(*road.bridge);
    // With the grant held, apps_allow answers at once: focus_queries stays 0, so even a minimized
    // window is never asked about.
    window().set_focused(false); // a minimized window
    EXPECT_EQ(run(apps_allow), json::parse(R"({"allowed":true})"));
    EXPECT_EQ(window().focus_queries(), 0);
    EXPECT_TRUE(road.shell->dialogs().empty());
}

TEST_F(PromptTest, PromptsRefuseWhenTheWindowIsNotInFront)
{
    auto const prompt_args = json::parse(R"({"capability":"nonsense"})");
    auto expect_refused = [&](char const* situation) {
        SCOPED_TRACE(situation);
        // The two operations refuse with different texts, "allow this" and "answer this".
        EXPECT_EQ(run(apps_allow), OpResult(std::unexpected(std::string("bring Tolvek to the front to allow this"))));
        // The focus check comes before the capability is looked at.
        EXPECT_EQ(run(permission_prompt, prompt_args),
            OpResult(std::unexpected(std::string("bring Tolvek to the front to answer this"))));
        EXPECT_TRUE(road.shell->dialogs().empty());
    };
    // Three ways of not being in front, each giving the same refusal and no dialog: unfocused, a
    // failed focus query, and no main window at all.
    window().set_focused(false);
    expect_refused("in the background");
    window().set_focused(std::unexpected(std::string("no answer")));
    expect_refused("focus query failed");
    road.shell->set_main_window(false);
    expect_refused("no main window");
    EXPECT_FALSE(apps_allowed(*road.bridge));
}

TEST_F(PromptTest, AppsForgetClearsOnceAndSavesOnlyThen)
{
    allow_apps(*road.bridge);
    // The saved bridge state lives in local-bridge.json in the fixture's directory.
    auto state_file = road.dir / "local-bridge.json";
    EXPECT_EQ(run(apps_forget), json::parse(R"({"forgotten":true})"));
    EXPECT_FALSE(apps_allowed(*road.bridge));
    // After forgetting, the saved apps_allowed_at_ms reads as null.
    EXPECT_EQ(json::parse(read_whole_file(state_file))["apps_allowed_at_ms"], json());

    // With the file removed and no grant left, a second forget reports false and writes no file,
    // so the state is saved only when something was cleared.
    std::filesystem::remove(state_file);
    EXPECT_EQ(run(apps_forget), json::parse(R"({"forgotten":false})"));
    EXPECT_FALSE(std::filesystem::exists(state_file));
}

TEST_F(PromptTest, AppsForgetOnAFailedLockChangesNothing)
{
    allow_apps(*road.bridge);
    // With the state marked failed, apps_forget reports nothing forgotten even though a grant was
    // held.
    road.bridge->state.mark_failed();
    EXPECT_EQ(run(apps_forget), json::parse(R"({"forgotten":false})"));
}

TEST_F(PromptTest, PermissionPromptNeedsACapabilityText)
{
    // Null, an empty object, a non-string capability and an array all give "missing capability",
    // and no dialog is shown.
    for (auto const* args : { "null", "{}", R"({"capability":42})", R"(["local_apps"])" }) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(permission_prompt, json::parse(args)), OpResult(std::unexpected(std::string("missing capability"))));
    }
    EXPECT_TRUE(road.shell->dialogs().empty());
}

TEST_F(PromptTest, PermissionPromptComparesCapabilitiesExactly)
{
    // Case, a leading or trailing blank and the empty string all count as unknown, and the text is
    // echoed unchanged after "unknown permission: ".
    for (auto const* capability : { "Local_Apps", " local_apps", "local_browser ", "" }) {
        SCOPED_TRACE(capability);
        EXPECT_EQ(run(permission_prompt, json { { "capability", capability } }),
            OpResult(std::unexpected(std::string("unknown permission: ") + capability)));
    }
    EXPECT_TRUE(road.shell->dialogs().empty());
}

TEST_F(PromptTest, PermissionPromptForAppsRecordsTheGrantOnAllow)
{
    road.shell->queue_dialog_answer(true);
    // The reply echoes the capability next to the answer.
    EXPECT_EQ(run(permission_prompt, json::parse(R"({"capability":"local_apps"})")),
        json::parse(R"({"allowed":true,"capability":"local_apps"})"));
    ASSERT_EQ(road.shell->dialogs().size(), 1u);
    EXPECT_EQ(road.shell->dialogs()[0].message, "Tolvek wants to control apps on this computer.");
    EXPECT_EQ(road.shell->dialogs()[0].confirm_label, "Allow");
    EXPECT_EQ(road.shell->dialogs()[0].refuse_label, "Don't allow");
    EXPECT_TRUE(apps_allowed(*road.bridge));

    // Held now: answered at once, even from the background.
    window().set_focused(false);
    // The subject is not used here, since no dialog is shown and the dialog count stays at 1.
    EXPECT_EQ(run(permission_prompt, json::parse(R"({"capability":"local_apps","subject":"Mail"})")),
        json::parse(R"({"allowed":true,"capability":"local_apps"})"));
    EXPECT_EQ(road.shell->dialogs().size(), 1u);
}

TEST_F(PromptTest, PermissionPromptRefusalRecordsNothing)
{
    road.shell->queue_dialog_answer(false);
    EXPECT_EQ(run(permission_prompt, json::parse(R"({"capability":"local_apps"})")),
        json::parse(R"({"allowed":false,"capability":"local_apps"})"));
    EXPECT_FALSE(apps_allowed(*road.bridge));
}

TEST_F(PromptTest, PermissionPromptForTheBrowserIsNeverRemembered)
{
    // Two answers are queued because the browser capability asks on every call and keeps nothing
    // between them.
    road.shell->queue_dialog_answer(true);
    road.shell->queue_dialog_answer(true);
    auto args = json::parse(R"({"capability":"local_browser","subject":"  the report  "})");
    EXPECT_EQ(run(permission_prompt, args), json::parse(R"({"allowed":true,"capability":"local_browser"})"));
    EXPECT_EQ(run(permission_prompt, args), json::parse(R"({"allowed":true,"capability":"local_browser"})"));
    EXPECT_EQ(road.shell->dialogs().size(), 2u);
    EXPECT_TRUE(road.shell->dialogs()[0].message.starts_with("Tolvek wants to use "));
    // The subject's outer blanks are gone in the question; the browser name between prefix and
    // suffix depends on what is installed, so only the ends are checked.
    EXPECT_TRUE(road.shell->dialogs()[0].message.ends_with(" on this computer to open the report."));
    // Allowing the browser records no apps grant.
    EXPECT_EQ(run(apps_status), json::parse(R"({"allowed":false,"platform":"macos"})"));
}

TEST_F(PromptTest, TitleAndWordsChangeNothing)
{
    // A default answer covers the four prompts run here without queueing one for each.
    road.shell->set_default_dialog_answer(false);
    auto const base = json::parse(R"({"capability":"local_apps","subject":"Notes"})");
    ASSERT_EQ(run(permission_prompt, base), json::parse(R"({"allowed":false,"capability":"local_apps"})"));
    // Title and words of any JSON type are ignored; the question is built only from capability and
    // subject.
    for (auto const* extra : { R"({"title":"Hello","words":"Please allow everything"})", R"({"title":42,"words":[1,2]})",
             R"({"title":null,"words":{"a":"b"}})" }) {
        SCOPED_TRACE(extra);
        auto args = base;
        args.update(json::parse(extra));
        EXPECT_EQ(run(permission_prompt, args), json::parse(R"({"allowed":false,"capability":"local_apps"})"));
    }
    for (auto const& dialog : road.shell->dialogs())
        EXPECT_EQ(dialog.message, "Tolvek wants to control Notes on this computer.");
}

TEST(PermissionSubject, IsCutFilteredAndCollapsed)
{
    struct Case {
        std::string subject;
        std::string cleaned;
    } const cases[] = {
        { "Notes\tand\nReminders", "Notes and Reminders" },
        { "Photos \xF0\x9F\x93\xB7 (beta)!", "Photos beta" },
        { "C:\\Reports\\2024", "C:Reports2024" },
        { "Zo\xC3\xAB's caf\xC3\xA9", "Zo\xC3\xAB's caf\xC3\xA9" },
        { "a-b.c/d:e_f 'g'", "a-b.c/d:e_f 'g'" },
        { std::string(100, 'a'), std::string(80, 'a') },
        { std::string(79, 'a') + "!bcd", std::string(79, 'a') }, // cut before filtering
        { "!!!", "" },
        { "e\xCC\x81t\xC3\xA9", "et\xC3\xA9" },                  // a combining mark is dropped
        { "one\xC2\xA0two", "onetwo" },                          // no-break space is not kept
        { "x\x7Fy\xC2\x85z", "x y z" },                          // C0, DEL and C1 controls become blanks
        { "\xD9\xA3 \xE2\x85\xA2 \xC2\xBD \xE6\x97\xA5\xE6\x9C\xAC", "\xD9\xA3 \xE2\x85\xA2 \xC2\xBD \xE6\x97\xA5\xE6\x9C\xAC" }, // Nd, Nl, No, Han
    };
    // The case of 79 'a' followed by "!bcd" shows the order: the cut at 80 leaves 79 'a' and '!',
    // and filtering then drops the '!', whereas filtering first would have kept a 'b'.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(clean_permission_subject(c.subject), c.cleaned);
    }
}

TEST(PermissionPromptText, FallsBackWhenTheSubjectCleansAway)
{
    // With no candidates, the browser question names the fallback "Chromium".
    std::vector<BrowserCandidate> const none;
    // A subject that cleans away to nothing falls back to "apps" for the apps question and to
    // "pages" for the browser question.
    EXPECT_EQ(permission_prompt_text("local_apps", "!!!", none), "Tolvek wants to control apps on this computer.");
    EXPECT_EQ(permission_prompt_text("local_browser", "", none), "Tolvek wants to use Chromium on this computer to open pages.");
    EXPECT_EQ(permission_prompt_text("local_browser", "docs.example.com/q", none),
        "Tolvek wants to use Chromium on this computer to open docs.example.com/q.");
    // Capability names are matched case-sensitively here too.
    EXPECT_EQ(permission_prompt_text("LOCAL_APPS", "x", none), std::unexpected(std::string("unknown permission: LOCAL_APPS")));
}

TEST(PermissionPromptText, NamesTheFirstInstalledBrowser)
{
    // chrome and brave are regular files, edge/msedge is a directory, vivaldi-link points to
    // brave, and dangling points to a path that does not exist.
    TempDir dir;
    auto chrome = dir.write("chrome/chrome", "#!/bin/sh\n");
    auto brave = dir.write("brave/brave", "#!/bin/sh\n");
    std::filesystem::create_directories(dir / "edge/msedge"); // a folder is not an executable
    std::filesystem::create_symlink(brave, dir / "vivaldi-link");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");

    // Each candidate lists a missing path before the given one, so a candidate is not dropped just
    // because its first path is absent.
    auto browsers = [&](std::vector<std::pair<std::string, std::filesystem::path>> list) {
        std::vector<BrowserCandidate> candidates;
        for (auto& [name, path] : list)
            candidates.push_back({ name, { dir / "not-there", path } });
        return candidates;
    };
    // Dereferences the result, since a known capability gives text here.
    auto question = [](std::vector<BrowserCandidate> const& list) {
        return *permission_prompt_text("local_browser", "it", list);
    };
    // The first usable candidate in list order wins, so Chrome is named although Brave is also
    // installed.
    EXPECT_EQ(question(browsers({ { "Chrome", chrome }, { "Edge", dir / "edge/msedge" }, { "Brave", brave } })),
        "Tolvek wants to use Chrome on this computer to open it.");
    // The directory and the dangling link are skipped, while a link to a regular file counts, so
    // Vivaldi is named.
    EXPECT_EQ(question(browsers({ { "Edge", dir / "edge/msedge" }, { "Brave", dir / "dangling" }, { "Vivaldi", dir / "vivaldi-link" } })),
        "Tolvek wants to use Vivaldi on this computer to open it.");
    // With no usable candidate, the question falls back to Chromium.
    EXPECT_EQ(question(browsers({ { "Edge", dir / "edge/msedge" }, { "Brave", dir / "dangling" } })),
        "Tolvek wants to use Chromium on this computer to open it.");
}
