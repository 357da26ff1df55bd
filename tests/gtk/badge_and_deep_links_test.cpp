/*
 * Drives a real GTK shell on a live display to check four things. First, the page script injected
 * into the main window marks only the top page, polls the badge endpoint, and emits counts that
 * reach the shell's "tolvek-badge" listeners. Second, badge counts leave the app as launcher-entry
 * D-Bus signals in the order asked. Third, deep links are picked from launch arguments and reach a
 * listener registered during setup exactly once. Fourth, a navigation made while the start page
 * loads replaces it. ScriptedWindow builds the shell and window against a local HTTP server, and
 * the tests steer the page through run_script, comparing JSON strings.
 */
#include "gtk_test_support.h"
#include "local_http_server.h"

#include "main/page_script.h"
#include "shell/deep_link_receiver.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/shell_app.h"
#include "shell/gtk/web_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace tolvek {
namespace {

using namespace tolvek::gtk;
using testing::LocalHttpServer;
using testing::run_script;
using testing::spin_for;
using testing::spin_until;

class DisplayTest : public ::testing::Test {
protected:
    // Asserting in SetUp stops the test body when GTK cannot start, so no test builds a window
    // without a display.
    void SetUp() override { ASSERT_TRUE(testing::ensure_gtk()) << "no display"; }
};

// The main window's page script on a local page that has the page API (127.0.0.1), with a
// same-origin frame.
struct ScriptedWindow {
    // Declared first so it is destroyed last, after the window and shell that load its pages.
    LocalHttpServer server;
    std::shared_ptr<GtkShell> shell;
    std::shared_ptr<WebWindow> window;
    // Guards native_badges, which the listener fills from delivery threads while the test thread
    // reads it.
    std::mutex lock;
    std::vector<std::string> native_badges; // payloads of "tolvek-badge" that reached the shell

    ScriptedWindow()
    {
        server.page("/a", "<!doctype html><title>A</title><iframe id=f src=\"/f\"></iframe>");
        server.page("/f", "<!doctype html><title>F</title>F");
        ShellConfig config;
        config.bundle_id = "com.tolvek.test";
        config.page_may_use_events = [](std::string_view label, std::string_view address) {
            return label == "main" && address.starts_with("http://127.0.0.1:");
        };
        config.page_allow_list = { "http://127.0.0.1/*" };
        shell = GtkShell::create(config);
        // The payload is copied under the lock because the view it arrives as is not kept past the
        // call.
        shell->listen(std::string(BADGE_EVENT), [this](std::string_view payload) {
            std::lock_guard guard(lock);
            native_badges.emplace_back(payload);
        });
        WebWindowOptions options;
        options.label = "main";
        options.url = server.url("/a");
        options.title = "Tolvek";
        options.width = 800;
        options.height = 600;
        options.init_script = std::string(page_script());
        // Every address stays in the window, and navigation reuses the same rule, so the frame's
        // load is never sent elsewhere.
        options.stays_in_window = [](Url const&) { return true; };
        options.allow_navigation = options.stays_in_window;
        auto built = shell->build_window(options);
        // A constructor cannot use fatal assertions, so a failed build is only recorded and leaves
        // window null; each test then asserts w.window before using it.
        EXPECT_TRUE(built) << (built ? "" : built.error());
        if (built)
            window = std::dynamic_pointer_cast<WebWindow>(*built);
        // Waits until the top page has loaded and its same-origin frame's document is readable
        // with title "F", so every test starts with both documents in place.
        EXPECT_TRUE(spin_until([&] {
            return window && !webkit_web_view_is_loading(view())
                && run_script(view(), "document.getElementById('f').contentDocument.title") == "F";
        }));
    }
    // Releases the windows, then spins the loop 50 ms so the release is processed before the shell
    // and server go away.
    ~ScriptedWindow()
    {
        shell->release_windows();
        spin_for(std::chrono::milliseconds(50));
    }
    WebKitWebView* view() const { return window->web_view(); }
    // A script that yields no value reads as "<no value>", so it shows up as a mismatch in
    // expectations rather than as an empty string.
    std::string js(std::string const& script) { return run_script(view(), script).value_or("<no value>"); }
};

// Quotes and escapes the text as a JSON string, which also serves as a JavaScript string literal;
// for example, a double quote in the script becomes \".
std::string js_literal(std::string_view text)
{
    return nlohmann::json(std::string(text)).dump();
}

TEST_F(DisplayTest, PageScriptMarksTheTopPageOnceAndNeverAFrame)
{
    ScriptedWindow w;
    ASSERT_TRUE(w.window);
    // The top page carries both marks: the global flag and the session-storage entry.
    EXPECT_EQ(w.js("String(window.__TOLVEK_DESKTOP__)"), "true");
    EXPECT_EQ(w.js("String(sessionStorage.getItem('tolvekDesktopShell'))"), "1");
    EXPECT_EQ(w.js("String(document.getElementById('f').contentWindow.__TOLVEK_DESKTOP__)"), "undefined");

    // Run by hand inside the frame, the script stops at once; run again in the page, it starts no
    // second pair of timers.
    w.js("document.getElementById('f').contentWindow.eval(" + js_literal(page_script()) + "); 1");
    EXPECT_EQ(w.js("String(document.getElementById('f').contentWindow.__TOLVEK_DESKTOP__)"), "undefined");
    // Replaces both timer functions with a counter, so any timer a second run of the script starts
    // becomes visible; the expected 0 shows that a run in an already marked page starts none.
    w.js("window.__timers = 0; window.setTimeout = window.setInterval = () => { window.__timers++; }; 1");
    w.js(std::string(page_script()) + "; 1");
    EXPECT_EQ(w.js("String(window.__timers)"), "0");
}

TEST_F(DisplayTest, PageScriptPollsTheBadgeAndEmitsWhatTheAnswerSays)
{
    ScriptedWindow w;
    ASSERT_TRUE(w.window);
    // Records what the page API sends (its DOM event) and stubs the timers and fetch.
    w.js("document.addEventListener('tolvek-shell:emit', (e) => window.__sent.push(e.detail)); 1");
    // A base element naming another origin must not move the poll off the page's own origin.
    w.js("document.head.appendChild(Object.assign(document.createElement('base'), "
         "{ href: 'http://other.test/elsewhere/' })); 1");
    // Proves the base element took effect, since '/x' now resolves to other.test; the fetch check
    // below then shows the poll still went to the local server.
    ASSERT_EQ(w.js("new URL('/x', document.baseURI).host"), "other.test");
    // The poll is expected to make exactly one fetch, to the server's /api/approvals/badge, with
    // credentials "include".
    std::string const poll_fetch
        = nlohmann::json::array({ nlohmann::json::array({ w.server.url("/api/approvals/badge"), "include" }) }).dump();
    struct Case {
        char const* answer; // JavaScript: what fetch resolves to
        char const* sent;   // the payload emitted, or nullptr for none
    };
    // Any 2xx status with a numeric pending emits that number, so 2.5 at status 299 passes. A 401
    // or 403 emits pending 0 whatever the body holds. Status 500 or 404, a network failure, a
    // non-JSON body, missing or null data, a string count and an empty 204 emit nothing.
    Case const cases[] = {
        { "new Response('{\"data\":{\"pending\":3}}', { status: 200 })", "{\"pending\":3}" },
        { "new Response('{\"data\":{\"pending\":0}}', { status: 200 })", "{\"pending\":0}" },
        { "new Response('{\"data\":{\"pending\":2.5}}', { status: 299 })", "{\"pending\":2.5}" },
        { "new Response('{\"data\":{\"pending\":3}}', { status: 401 })", "{\"pending\":0}" },
        { "new Response('', { status: 403 })", "{\"pending\":0}" },
        { "new Response('{\"data\":{\"pending\":3}}', { status: 500 })", nullptr },
        { "new Response('{\"data\":{\"pending\":3}}', { status: 404 })", nullptr },
        { "Promise.reject(new TypeError('network down'))", nullptr },
        { "new Response('not json', { status: 200 })", nullptr },
        { "new Response('{}', { status: 200 })", nullptr },
        { "new Response('{\"data\":null}', { status: 200 })", nullptr },
        { "new Response('{\"data\":{\"pending\":\"3\"}}', { status: 200 })", nullptr },
        { "new Response(null, { status: 204 })", nullptr },
    };
    std::vector<std::string> expected_native;
    for (auto const& c : cases) {
        // Per case this resets the recorders. It stubs the timers to record kind, delay and
        // callback without scheduling anything. It stubs fetch to log its address and credentials
        // and to resolve to the case's answer a microtask later. It also clears the desktop flag
        // so the script runs again in the same page.
        w.js(std::string(R"(
            window.__sent = [];
            window.__timers = [];
            window.setTimeout = (f, ms) => { window.__timers.push(['timeout', ms, f]); return 1; };
            window.setInterval = (f, ms) => { window.__timers.push(['interval', ms, f]); return 2; };
            window.__fetches = [];
            window.fetch = (url, init) => {
              window.__fetches.push([String(url), init && init.credentials]);
              return Promise.resolve().then(() => )")
            + c.answer + R"();
            };
            window.__TOLVEK_DESKTOP__ = false;
            1)");
        w.js(std::string(page_script()) + "; 1");
        // The script must schedule one 5000 ms timeout and then one 60000 ms interval, in that
        // order.
        EXPECT_EQ(w.js("JSON.stringify(window.__timers.map((t) => [t[0], t[1]]))"),
            R"([["timeout",5000],["interval",60000]])")
            << c.answer;
        // Calls the recorded timeout callback by hand and waits on the promise it returns, so the
        // poll runs exactly once per case.
        w.js("window.__done = false; window.__timers[0][2]().then(() => { window.__done = true; }); 1");
        ASSERT_TRUE(spin_until([&] { return w.js("String(window.__done)") == "true"; })) << c.answer;
        EXPECT_EQ(w.js("JSON.stringify(window.__fetches)"), poll_fetch) << c.answer;
        // An emitted detail is the event name, a newline and the JSON payload; the first case
        // expects ["tolvek-badge\n{\"pending\":3}"].
        std::string expected = c.sent ? nlohmann::json::array({ std::string("tolvek-badge\n") + c.sent }).dump() : "[]";
        EXPECT_EQ(w.js("JSON.stringify(window.__sent)"), expected) << c.answer;
        // Only cases that emit add to the native expectation, which gives five payloads over the
        // table.
        if (c.sent)
            expected_native.push_back(c.sent);
    }
    // The emitted counts reach the shell's "tolvek-badge" listeners (in any order: several delivery
    // threads).
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard guard(w.lock);
        return w.native_badges.size() >= expected_native.size();
    }));
    // After enough payloads arrive, waits 100 ms more so any surplus delivery shows as a size
    // mismatch.
    spin_for(std::chrono::milliseconds(100));
    std::lock_guard guard(w.lock);
    auto got = w.native_badges;
    // Both lists are sorted because the delivery threads do not keep the emission order.
    std::sort(got.begin(), got.end());
    std::sort(expected_native.begin(), expected_native.end());
    EXPECT_EQ(got, expected_native);
}

// Listens for the launcher-entry signal on a connection of its own.
struct LauncherEntryListener {
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    // One entry per Update signal: the app URI, the "count" value (-1 when absent) and
    // "count-visible" (false when absent).
    std::vector<std::tuple<std::string, std::int64_t, bool>> updates;

    LauncherEntryListener()
    {
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Without a session bus address, bus stays null and the test skips.
        if (!address)
            return;
        // A connection of its own to the session bus address, not the process-wide shared one, so
        // unreferencing it in the destructor does not close a connection anything else holds.
        bus = g_dbus_connection_new_for_address_sync(address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (!bus)
            return;
        // Subscribes to Update from any sender and object path. This object is the user data, so
        // the destructor must unsubscribe before the object goes away.
        subscription = g_dbus_connection_signal_subscribe(bus, nullptr, LAUNCHER_ENTRY_INTERFACE, "Update", nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters,
                gpointer data) {
                auto* self = static_cast<LauncherEntryListener*>(data);
                char const* app = nullptr;
                GVariant* props = nullptr;
                // The app string is borrowed from parameters, and props is a new reference that is
                // released after the lookups.
                g_variant_get(parameters, "(&s@a{sv})", &app, &props);
                gint64 count = -1;
                gboolean visible = FALSE;
                g_variant_lookup(props, "count", "x", &count);
                g_variant_lookup(props, "count-visible", "b", &visible);
                g_variant_unref(props);
                self->updates.emplace_back(app, count, visible != FALSE);
            },
            this, nullptr);
        // The match rule is in place once the bus has answered a call made after it.
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }
    ~LauncherEntryListener()
    {
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
    }
};

// The test shows badge counts arriving as launcher-entry signals in order, with the last count
// winning.
TEST_F(DisplayTest, BadgeIsTheLauncherEntrySignalAndTheLastCountWins)
{
    LauncherEntryListener listener;
    if (!listener.bus)
        GTEST_SKIP() << "no session bus";
    ScriptedWindow w;
    ASSERT_TRUE(w.window);
    std::string const app = "application://com.tolvek.test.desktop";

    // Many counts at once, then a clear, then a last count: whatever is coalesced on the way, the
    // signals come in the order asked and the last one is the last count.
    for (int i = 1; i <= 30; ++i)
        ASSERT_TRUE(w.window->set_badge_count(i));
    ASSERT_TRUE(w.window->set_badge_count(std::nullopt));
    ASSERT_TRUE(w.window->set_badge_count(5));
    using Update = std::tuple<std::string, std::int64_t, bool>;
    // Waits until the newest signal is count 5 shown, the last request made.
    ASSERT_TRUE(spin_until([&] { return !listener.updates.empty() && listener.updates.back() == Update(app, 5, true); }));
    std::int64_t previous = 0;
    bool cleared = false;
    // Every signal names the app. A hidden one carries count 0 and marks the clear. Shown counts
    // before the clear must strictly rise: coalescing may skip counts, but it never reorders them.
    for (auto const& [name, count, visible] : listener.updates) {
        EXPECT_EQ(name, app);
        if (!visible) {
            EXPECT_EQ(count, 0);
            cleared = true;
        } else if (!cleared) {
            EXPECT_GT(count, previous);
            previous = count;
        }
    }

    // Clearing is expected to send count 0 with count-visible false.
    ASSERT_TRUE(w.window->set_badge_count(std::nullopt));
    EXPECT_TRUE(spin_until([&] { return listener.updates.back() == Update(app, 0, false); }));
}

TEST(DeepLinkReceiver, TakesTheAddressesOfTheOwnSchemesFromTheCommandLine)
{
    std::vector<std::string> const schemes { "tolvek" };
    // The first argument is the program path and is dropped even when it looks like a link. The
    // scheme match ignores case and the scheme comes back lowercased. "tolvekx" does not match.
    // The invalid byte 0xFF becomes the percent-encoded replacement character.
    EXPECT_EQ(deep_links_in_arguments({ "tolvek://program-path-is-never-one", "tolvek://chat/abc?x=1", "--flag",
                                          "notes.txt", "/tmp/a b", "https://other.test/", "TOLVEK:Inbox",
                                          "tolvekx://no", "mailto:someone@other.test", "tolvek://x/\xff" },
                  schemes),
        (std::vector<std::string> { "tolvek://chat/abc?x=1", "tolvek:Inbox", "tolvek://x/%EF%BF%BD" }));
    EXPECT_TRUE(deep_links_in_arguments({}, schemes).empty());
    // With no schemes configured, nothing is taken.
    EXPECT_TRUE(deep_links_in_arguments({ "/usr/bin/tolvek-desktop", "tolvek://chat" }, {}).empty());
}

// The app's own run: a listener registered during setup gets the launch's addresses once, off the
// main loop, after setup has returned; it prints them and quits.
[[noreturn]] void run_app_with_launch_links()
{
    // Exit status 99 marks a missing display, distinct from a wrong answer.
    if (!testing::ensure_gtk())
        std::_Exit(99);
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    config.deep_link_schemes = { "tolvek" };
    config.launch_arguments = { "/usr/bin/tolvek-desktop", "tolvek://chat/abc?x=1", "--x", "tolvek:b" };
    auto shell = GtkShell::create(config);
    bool set_up = false;
    ShellAppHooks hooks;
    hooks.setup = [&]() -> std::expected<void, std::string> {
        auto receiver = shell->try_state<DeepLinkReceiver>();
        if (!receiver)
            return std::unexpected(std::string("no receiver"));
        // Prints the payload, whether the listener runs off the main thread, and whether setup had
        // returned. It then asks for the launch links again and quits after 300 ms, leaving time
        // for a duplicate delivery to print a second line that the expected output would reject.
        receiver->listen([&](std::string_view payload) {
            std::fprintf(stderr, "links=%.*s off-main=%d after-setup=%d\n", int(payload.size()), payload.data(),
                !on_main_thread(), set_up);
            shell->deliver_launch_deep_links(); // a second call delivers nothing
            g_timeout_add(300, [](gpointer) -> gboolean {
                g_application_quit(g_application_get_default());
                return G_SOURCE_REMOVE;
            }, nullptr);
        });
        // Keeps the loop alive without a window.
        g_application_hold(g_application_get_default());
        set_up = true;
        return {};
    };
    int status = run_shell_app(shell, std::move(hooks));
    // _Exit skips stdio flushing, so stderr is flushed first for the parent to read the line.
    std::fflush(stderr);
    std::_Exit(status);
}

TEST(ShellAppDeathTest, TheLaunchsDeepLinksReachListenersRegisteredDuringSetupOnce)
{
    // The "threadsafe" style runs the child from a fresh start of the test binary, so GTK and the
    // app start anew there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exactly one line is allowed, and its links are a JSON array of the two scheme matches in
    // launch order.
    EXPECT_EXIT(run_app_with_launch_links(), ::testing::ExitedWithCode(0),
        "^links=\\[\"tolvek://chat/abc\\?x=1\",\"tolvek:b\"\\] off-main=1 after-setup=1\n$");
}

} // namespace
} // namespace tolvek

namespace tolvek {
namespace {

TEST_F(DisplayTest, ANavigationRightAfterTheWindowOpensReplacesTheStartPage)
{
    // A deep link of the launch arrives while the start page is still loading.
    LocalHttpServer server;
    server.page("/start", "<!doctype html><title>Start</title>start");
    server.page("/deep", "<!doctype html><title>Deep</title>deep");
    ShellConfig config;
    config.bundle_id = "com.tolvek.test";
    auto shell = GtkShell::create(config);
    WebWindowOptions options;
    options.label = "main";
    options.url = server.url("/start");
    options.title = "Tolvek";
    options.width = 800;
    options.height = 600;
    // Only http addresses stay in the window, which covers both pages of the local server.
    options.stays_in_window = [](Url const& url) { return url.scheme() == "http"; };
    options.allow_navigation = options.stays_in_window;
    auto built = shell->build_window(options);
    ASSERT_TRUE(built);
    auto window = std::dynamic_pointer_cast<WebWindow>(*built);
    // Navigates immediately after the build, while the start page may still be loading; within 10
    // s, "Deep" must be the title shown.
    ASSERT_TRUE(window->navigate(server.url("/deep")));
    EXPECT_TRUE(spin_until([&] {
        return !webkit_web_view_is_loading(window->web_view()) && run_script(window->web_view(), "document.title") == "Deep";
    }, std::chrono::seconds(10)));
    shell->release_windows();
    spin_for(std::chrono::milliseconds(50));
}

} // namespace
} // namespace tolvek
