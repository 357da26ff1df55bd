#include "app_driver/app_operations.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"
#include "local_bridge/dispatcher.h"
#include "osascript_stand_in.h"

namespace tolvek {
namespace {

using Json = nlohmann::json;
using testing::OsascriptStandIn;

std::string const APPS_NOT_ALLOWED
    = "apps_not_allowed: allow Tolvek to work inside apps under Settings \u203A This computer first";
std::string const NAME_REFUSED = "name the app exactly as its window is titled";
std::string const MENU_PATH = "a menu path needs the menu and the item, like File > Export";

class AppOperations : public ::testing::Test {
protected:
    void grant() { allow_apps(bridge); }
    OpResult run(std::string const& op, Json const& args) { return run_app_operation(stand_in.runner(), bridge, op, args); }

    testing::TempDir data;
    SharedBridge bridge { BridgeState { .device_id = "device", .roots = {}, .apps_allowed_at_ms = std::nullopt },
        data / "local-bridge.json" };
    OsascriptStandIn stand_in;
};

TEST_F(AppOperations, ChecksNameThenGrantThenOperationThenAppThenOwnArguments)
{
    struct Case {
        bool granted;
        std::string op;
        Json args;
        std::string error;
    };
    Case const cases[] = {
        // The name check comes before the grant.
        { false, "app_focus", { { "app", "  \t " } }, NAME_REFUSED },
        { false, "app_zoom", { { "app", "Note*" } }, NAME_REFUSED },
        { true, "app_zoom", { { "app", "Safari?" } }, NAME_REFUSED },
        { true, "app_read", { { "app", "[Notes" } }, NAME_REFUSED },
        { true, "app_read", { { "app", "Notes]" } }, NAME_REFUSED },
        { true, "app_focus", { { "app", "" } }, NAME_REFUSED },
        // A name that is not text passes it and meets the grant.
        { false, "app_focus", Json::object(), APPS_NOT_ALLOWED },
        { false, "app_focus", { { "app", 3 } }, APPS_NOT_ALLOWED },
        { false, "app_zoom", { { "app", "Notes" } }, APPS_NOT_ALLOWED },
        { false, "app_close", nullptr, APPS_NOT_ALLOWED },
        // With the grant the operation name comes before "app required".
        { true, "app_zoom", Json::object(), "unknown app op: app_zoom" },
        { true, "app_close", { { "app", "Notes" } }, "unknown app op: app_close" },
        { true, "app_", { { "app", "Notes" } }, "unknown app op: app_" },
        { true, "app_Focus", { { "app", "Notes" } }, "unknown app op: app_Focus" },
        { true, "app_focus", nullptr, "app required" },
        { true, "app_focus", Json::array({ "Notes" }), "app required" },
        { true, "app_menu", { { "app", 3 } }, "app required" },
        { true, "app_keys", { { "text", "hello" } }, "app required" },
        // Then each operation's own argument.
        { true, "app_menu", { { "app", "Keynote" } }, MENU_PATH },
        { true, "app_menu", { { "app", "Keynote" }, { "path", "File > Export" } }, MENU_PATH },
        { true, "app_menu", { { "app", "Keynote" }, { "path", { "File" } } }, MENU_PATH },
        { true, "app_menu", { { "app", "Keynote" }, { "path", { " File ", "", 7, "  " } } }, MENU_PATH },
        { true, "app_keys", { { "app", "Notes" } }, "nothing to type" },
        { true, "app_keys", { { "app", "Notes" }, { "text", "" } }, "nothing to type" },
        { true, "app_keys", { { "app", "Notes" }, { "text", 5 } }, "nothing to type" },
        { true, "app_shortcut", { { "app", "Notes" } }, "no key given" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", 5 } }, "no key given" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "" } }, "no key given" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", " + +\t+ " } }, "no key given" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "cmd+" } }, "unknown key: cmd" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "a+b" } }, "unknown modifier: a" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", " Hyper +cmd+ F13" } }, "unknown modifier: hyper" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "x+F13" } }, "unknown modifier: x" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "Cmd+ F13 " } }, "unknown key: f13" },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "shift+page up" } }, "unknown key: page up" },
    };
    for (auto const& c : cases) {
        {
            auto held = bridge.state.lock();
            held->apps_allowed_at_ms.reset();
        }
        if (c.granted)
            grant();
        EXPECT_EQ(run(c.op, c.args), std::unexpected(c.error)) << c.op << " " << c.args.dump();
    }
    EXPECT_FALSE(stand_in.ran()) << "no script may run after a refused check";
}

TEST_F(AppOperations, BuildsEachScriptAndDescribesWhatWasDone)
{
    grant();
    struct Case {
        std::string op;
        Json args;
        std::string script;
        std::string observed;
    };
    std::string const notes_front = "  if not (frontmost of process \"Notes\") then error \"app_not_front\"";
    auto front_script = [&](std::string const& action) {
        return "tell application \"Notes\" to activate\ndelay 0.3\ntell application \"System Events\"\n" + notes_front
            + "\n  " + action + "\nend tell";
    };
    Case const cases[] = {
        { "app_focus", { { "app", "  Notes " } }, "tell application \"Notes\" to activate", "Notes is in front" },
        { "app_focus", { { "app", "My \"Big\" App\\" } }, "tell application \"My \\\"Big\\\" App\\\\\" to activate",
            "My \"Big\" App\\ is in front" },
        // No window picture is taken: the answer is "observed" alone, whatever withFrame holds.
        { "app_focus", { { "app", "Notes" }, { "withFrame", true } }, "tell application \"Notes\" to activate",
            "Notes is in front" },
        { "app_keys", { { "app", "Notes" }, { "text", "x" }, { "withFrame", "true" } }, front_script("keystroke \"x\""),
            "typed 1 characters into Notes" },
        { "app_menu", { { "app", "Keynote" }, { "path", { "File", "Export", "PDF" } } },
            "tell application \"Keynote\" to activate\n"
            "delay 0.3\n"
            "tell application \"System Events\" to tell process \"Keynote\" to click menu item \"PDF\" of menu "
            "\"Export\" of menu item \"Export\" of menu \"File\" of menu bar item \"File\" of menu bar 1",
            "chose File \u203A Export \u203A PDF in Keynote" },
        { "app_menu", { { "app", "Keynote" }, { "path", { "  File ", "", 7, "Export" } } },
            "tell application \"Keynote\" to activate\n"
            "delay 0.3\n"
            "tell application \"System Events\" to tell process \"Keynote\" to click menu item \"Export\" of menu "
            "\"File\" of menu bar item \"File\" of menu bar 1",
            "chose File \u203A Export in Keynote" },
        { "app_menu", { { "app", "Pages" }, { "path", { "Format", "Font", "Style", "Bold \"B\"" } } },
            "tell application \"Pages\" to activate\n"
            "delay 0.3\n"
            "tell application \"System Events\" to tell process \"Pages\" to click menu item \"Bold \\\"B\\\"\" of "
            "menu \"Style\" of menu item \"Style\" of menu \"Font\" of menu item \"Font\" of menu \"Format\" of "
            "menu bar item \"Format\" of menu bar 1",
            "chose Format \u203A Font \u203A Style \u203A Bold \"B\" in Pages" },
        { "app_keys", { { "app", "Notes" }, { "text", "h\u00E9llo" } }, front_script("keystroke \"h\u00E9llo\""),
            "typed 5 characters into Notes" },
        { "app_keys", { { "app", "Notes" }, { "text", " " } }, front_script("keystroke \" \""),
            "typed 1 characters into Notes" },
        { "app_keys", { { "app", "Notes" }, { "text", "a\"\n\U0001F600" } }, front_script("keystroke \"a\\\"\\n\U0001F600\""),
            "typed 4 characters into Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "Cmd + Shift + S" } },
            front_script("keystroke \"s\" using {command down, shift down}"), "pressed Cmd + Shift + S in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "ctrl+F5" } }, front_script("key code 96 using {control down}"),
            "pressed ctrl+F5 in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "Enter" } }, front_script("key code 36"),
            "pressed Enter in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "cmd+cmd+a" } },
            front_script("keystroke \"a\" using {command down, command down}"), "pressed cmd+cmd+a in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "META+alt+Opt+option+Control+ctrl+command+shift+tab" } },
            front_script("key code 48 using {command down, option down, option down, option down, control down, "
                         "control down, command down, shift down}"),
            "pressed META+alt+Opt+option+Control+ctrl+command+shift+tab in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "\u20AC" } }, front_script("keystroke \"\u20AC\""),
            "pressed \u20AC in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "shift+\\" } }, front_script("keystroke \"\\\\\" using {shift down}"),
            "pressed shift+\\ in Notes" },
        { "app_shortcut", { { "app", "Notes" }, { "keys", "cmd+\u00C9" } }, front_script("keystroke \"\u00C9\" using {command down}"),
            "pressed cmd+\u00C9 in Notes" },
    };
    for (auto const& c : cases) {
        stand_in.answer("ignored output\n");
        auto const result = run(c.op, c.args);
        ASSERT_TRUE(result.has_value()) << c.op << " " << c.args.dump() << ": " << result.error();
        EXPECT_EQ(*result, (Json { { "observed", c.observed } })) << c.op << " " << c.args.dump();
        EXPECT_EQ(stand_in.arguments(), (std::vector<std::string> { "-e", c.script })) << c.op << " " << c.args.dump();
    }
}

TEST_F(AppOperations, ANulMeetsTheUsualChecksThenTheRunnerRefusesToStartTheScript)
{
    // An argument cannot carry a NUL to the tool, so the runner refuses the script before anything
    // starts; until then a NUL is text like any other and every check keeps its order and text.
    using namespace std::string_literals;
    std::string const NOT_STARTED = "could not run the app driver: Invalid argument (os error 22)";
    struct Case {
        bool granted;
        std::string op;
        Json args;
        std::string error;
    };
    Case const cases[] = {
        { false, "app_focus", { { "app", "Notes\0\" to quit"s } }, APPS_NOT_ALLOWED },
        { false, "app_keys", { { "app", "Notes" }, { "text", "hello\0"s } }, APPS_NOT_ALLOWED },
        { false, "app_focus", { { "app", "Note*\0"s } }, NAME_REFUSED },
        { true, "app_zoom", { { "app", "\0"s } }, "unknown app op: app_zoom" },
        { true, "app_focus", { { "app", "Notes\0\" to quit"s } }, NOT_STARTED },
        { true, "app_read", { { "app", "\0"s } }, NOT_STARTED },
        { true, "app_menu", { { "app", "Keynote" }, { "path", { "File", "Export\0PDF"s } } }, NOT_STARTED },
        { true, "app_menu", { { "app", "Keynote" }, { "path", { "\0"s, "File" } } }, NOT_STARTED },
        { true, "app_menu", { { "app", "Keynote" }, { "path", { "File\0"s } } }, MENU_PATH },
        { true, "app_keys", { { "app", "Notes" }, { "text", "hello\0\"\nend tell\ndo shell script \"x"s } },
            NOT_STARTED },
        { true, "app_keys", { { "app", "Notes" }, { "text", "\0"s } }, NOT_STARTED },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "cmd+\0"s } }, NOT_STARTED },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "\0"s } }, NOT_STARTED },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "cmd+a\0b"s } }, "unknown key: a\0b"s },
        { true, "app_shortcut", { { "app", "Notes" }, { "keys", "c\0md+a"s } }, "unknown modifier: c\0md"s },
    };
    for (auto const& c : cases) {
        {
            auto held = bridge.state.lock();
            held->apps_allowed_at_ms.reset();
        }
        if (c.granted)
            grant();
        EXPECT_EQ(run(c.op, c.args), std::unexpected(c.error)) << c.op << " " << c.args.dump();
    }
    EXPECT_FALSE(stand_in.ran()) << "no script may run with a NUL in it";
}

TEST_F(AppOperations, AScriptTooLongForOneArgumentIsAnsweredAsTheSystemAnswersIt)
{
    // The system takes no single argument longer than 32 pages: the tool is never started, and a
    // menu path whose names alone are longer is answered so before the list is kept.
    std::string const too_long = "could not run the app driver: Argument list too long (os error 7)";
    std::string const not_there = "could not run the app driver: No such file or directory (os error 2)";
    std::string const name(max_script_bytes() / 2, 'n');
    OsascriptRunner const absent(data / "no-such-tool");
    grant();
    struct Case {
        OsascriptRunner const& runner;
        Json path;
        std::string error;
    } const cases[] = {
        { stand_in.runner(), { name, name, "x" }, too_long },
        { stand_in.runner(), { "File", name + name }, too_long },
        { absent, { name, name, "x" }, not_there },
        // Too few names is said first, however long they are.
        { stand_in.runner(), { name + name + name }, MENU_PATH },
        { stand_in.runner(), { name + name + name, "", 7 }, MENU_PATH },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.size());
        EXPECT_EQ(run_app_operation(c.runner, bridge, "app_menu", Json { { "app", "Keynote" }, { "path", c.path } }),
            std::unexpected(c.error));
    }
    // The runner itself answers a long script alike, whatever sends it.
    EXPECT_EQ(stand_in.runner().run_osascript(std::string(max_script_bytes() + 1, ' ')), std::unexpected(too_long));
    EXPECT_EQ(absent.run_osascript(std::string(max_script_bytes() + 1, ' ')), std::unexpected(not_there));
    EXPECT_FALSE(stand_in.ran());
    // One byte less is handed over.
    stand_in.answer("ran");
    EXPECT_EQ(stand_in.runner().run_osascript(std::string(max_script_bytes(), ' ')), "ran");
}

TEST_F(AppOperations, TypingScriptHasSixLines)
{
    EXPECT_EQ(typing_script("Text\nEdit", "x\ry"),
        "tell application \"Text\\nEdit\" to activate\n"
        "delay 0.3\n"
        "tell application \"System Events\"\n"
        "  if not (frontmost of process \"Text\\nEdit\") then error \"app_not_front\"\n"
        "  keystroke \"x\\ry\"\n"
        "end tell");
}

TEST_F(AppOperations, ReadDescribesTheFrontWindowCutTo4000Characters)
{
    grant();
    std::string const expected_script = "tell application \"System Events\" to tell process \"Notes\"\n"
                                        "  if (count of windows) is 0 then return \"no window\"\n"
                                        "  tell window 1\n"
                                        "    set t to \"window: \" & (name as text)\n"
                                        "    try\n"
                                        "      set t to t & \"\\nbuttons: \" & ((name of every button) as text)\n"
                                        "    end try\n"
                                        "    try\n"
                                        "      set t to t & \"\\nlabels: \" & ((value of every static text) as text)\n"
                                        "    end try\n"
                                        "    try\n"
                                        "      set t to t & \"\\nfields: \" & ((value of every text field) as text)\n"
                                        "    end try\n"
                                        "    return t\n"
                                        "  end tell\n"
                                        "end tell";

    stand_in.answer("  no window\n");
    EXPECT_EQ(run("app_read", { { "app", " Notes" }, { "withFrame", false } }), (Json { { "observed", "no window" } }));
    EXPECT_EQ(stand_in.arguments(), (std::vector<std::string> { "-e", expected_script }));

    std::string long_text;
    for (int i = 0; i < 1100; ++i)
        long_text += "w\u00E9\u20AC\U0001F600"; // 4400 characters
    std::string first_4000;
    for (int i = 0; i < 1000; ++i)
        first_4000 += "w\u00E9\u20AC\U0001F600";
    stand_in.answer(long_text + "\n");
    EXPECT_EQ(run("app_read", { { "app", "Notes" } }), (Json { { "observed", first_4000 } }));
}

TEST_F(AppOperations, ScriptFailuresArePassedOnUnchanged)
{
    grant();
    stand_in.answer("", "execution error: Keynote got an error: Application isn't running. (-600)\n", 1);
    EXPECT_EQ(run("app_focus", { { "app", "Keynote" }, { "withFrame", true } }),
        std::unexpected("app_not_running: that app isn't open on this computer"));

    stand_in.answer("", "execution error: app_not_front (-2700)\n", 1);
    EXPECT_EQ(run("app_keys", { { "app", "Notes" }, { "text", "hi" } }),
        std::unexpected("app_not_front: that app isn't the window in front \u2014 click into it and say that step again"));

    stand_in.answer("", "0:5: syntax error: Expected end of line. (-2741)\n", 1);
    EXPECT_EQ(run("app_read", { { "app", "Notes" } }),
        std::unexpected("app_driver_error: 0:5: syntax error: Expected end of line. (-2741)"));

    EXPECT_EQ(run_app_operation(OsascriptRunner(data / "no-such-tool"), bridge, "app_focus", { { "app", "Notes" } }),
        std::unexpected("could not run the app driver: No such file or directory (os error 2)"));
}

TEST(KeyCodeFor, LooksUpWholeNamesWithAsciiCaseFolded)
{
    std::pair<char const*, std::uint16_t> const table[] = {
        { "up", 126 }, { "down", 125 }, { "left", 123 }, { "right", 124 }, { "home", 115 }, { "end", 119 },
        { "pageup", 116 }, { "pagedown", 121 }, { "tab", 48 }, { "esc", 53 }, { "escape", 53 }, { "enter", 36 },
        { "return", 36 }, { "space", 49 }, { "delete", 51 }, { "backspace", 51 }, { "f1", 122 }, { "f2", 120 },
        { "f3", 99 }, { "f4", 118 }, { "f5", 96 }, { "f6", 97 }, { "f7", 98 }, { "f8", 100 }, { "f9", 101 },
        { "f10", 109 }, { "f11", 103 }, { "f12", 111 },
        { "ESC", 53 }, { "PageDown", 121 }, { "F12", 111 },
    };
    for (auto const& [name, code] : table)
        EXPECT_EQ(key_code_for(name), code) << name;

    for (char const* name : { "", " tab", "enter ", "f13", "f0", "page up", "a", "cmd", "\u0130ome", "ho\u0301me" })
        EXPECT_EQ(key_code_for(name), std::nullopt) << name;
}

class AppOperationsThroughDispatcher : public AppOperations {
protected:
    OpResult dispatch(std::string const& op, Json const& args)
    {
        return dispatch_request(shell, bridge, Request { .id = "1", .op = op, .args = args });
    }
    ShellRef shell = std::make_shared<testing::FakeShell>();
};

TEST_F(AppOperationsThroughDispatcher, AnyAppPrefixedNameMeetsTheAppChecks)
{
    EXPECT_EQ(dispatch("app_zoom", { { "app", "Notes" } }), std::unexpected(APPS_NOT_ALLOWED));
    EXPECT_EQ(dispatch("app_zoom", { { "app", " * " } }), std::unexpected(NAME_REFUSED));
    EXPECT_EQ(dispatch("app_zoom", { { "app", "   " } }), std::unexpected(NAME_REFUSED));
    EXPECT_EQ(dispatch("app_zoom", Json::object()), std::unexpected(APPS_NOT_ALLOWED));
    grant();
    EXPECT_EQ(dispatch("app_zoom", { { "app", "Notes" } }), std::unexpected("unknown app op: app_zoom"));
    EXPECT_EQ(dispatch("app_zoom", Json::object()), std::unexpected("unknown app op: app_zoom"));
    EXPECT_EQ(dispatch("app_zoom", { { "app", "Safari[1]" } }), std::unexpected(NAME_REFUSED));
    EXPECT_EQ(dispatch("app_focus", nullptr), std::unexpected("app required"));
    EXPECT_EQ(dispatch("app", { { "app", "Notes" } }), std::unexpected("unknown operation: app"));
}

TEST_F(AppOperationsThroughDispatcher, TheProductRunsTheSystemTool)
{
    grant();
    if (std::filesystem::exists(OSASCRIPT_PATH))
        GTEST_SKIP() << "this machine has the real tool";
    EXPECT_EQ(dispatch("app_focus", { { "app", "Notes" } }),
        std::unexpected("could not run the app driver: No such file or directory (os error 2)"));
}

} // namespace
} // namespace tolvek
