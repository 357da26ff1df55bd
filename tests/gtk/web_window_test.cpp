#include "gtk_test_support.h"
#include "local_http_server.h"
#include "support/temp_dir.h"

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/page_channel.h"
#include "shell/gtk/web_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tolvek {
namespace {

using namespace tolvek::gtk;
using testing::LocalHttpServer;
using testing::run_script;
using testing::spin_for;
using testing::spin_until;

constexpr char const* k_page_a = R"(<!doctype html><title>A</title><body>A
<a id="blank" target="_blank" href="/c">c</a>
<iframe id="frame" src="FRAME"></iframe>
<iframe id="doc" srcdoc="<b>inline</b>"></iframe></body>)";

// One window on a local server. 127.0.0.1 and localhost pages stay in the window; only 127.0.0.1
// pages may use the page API, although WebKit's allow list also lets localhost pages have it.
struct WindowHarness {
    LocalHttpServer server;               // 127.0.0.1
    LocalHttpServer other { "127.0.0.2" }; // a site the guard sends away
    std::shared_ptr<GtkShell> shell;
    std::shared_ptr<WebWindow> window;
    std::mutex lock;
    std::vector<std::string> guarded; // addresses handed to allow_navigation that it refused
    std::atomic<bool> guard_faults { false }; // the guard throws for the other site

    WindowHarness()
    {
        std::string page_a = k_page_a;
        page_a.replace(page_a.find("FRAME"), 5, other.url("/frame"));
        server.page("/a", page_a);
        server.page("/b", "<!doctype html><title>B</title>B");
        server.page("/c", "<!doctype html><title>C</title>C");
        other.page("/frame", "<!doctype html><title>F</title>F");
        other.page("/elsewhere", "<!doctype html><title>E</title>E");

        ShellConfig config;
        config.bundle_id = "com.tolvek.test";
        config.page_may_use_events = [](std::string_view label, std::string_view address) {
            return label == "main" && address.starts_with("http://127.0.0.1:");
        };
        config.page_allow_list = { "http://127.0.0.1/*", "http://localhost/*" };
        shell = GtkShell::create(config);

        WebWindowOptions options;
        options.label = "main";
        options.url = server.url("/a");
        options.title = "Tolvek";
        options.width = 1280;
        options.height = 840;
        options.min_width = 960;
        options.min_height = 640;
        options.stays_in_window = [this](Url const& url) {
            if (guard_faults.load() && url.hostname() == "127.0.0.2")
                throw std::runtime_error("the guard failed");
            return url.scheme() == "http" && (url.hostname() == "127.0.0.1" || url.hostname() == "localhost");
        };
        options.allow_navigation = [this, stays = options.stays_in_window](Url const& url) {
            bool allowed = stays(url);
            if (!allowed) {
                std::lock_guard guard(lock);
                guarded.push_back(url.href());
            }
            return allowed;
        };
        auto built = shell->build_window(options);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        if (built)
            window = std::dynamic_pointer_cast<WebWindow>(*built);
        EXPECT_TRUE(wait_for_page("A"));
    }

    ~WindowHarness()
    {
        shell->release_windows();
        spin_for(std::chrono::milliseconds(50));
    }

    WebKitWebView* view() const { return window->web_view(); }
    std::string uri() const
    {
        char const* raw = webkit_web_view_get_uri(view());
        return raw ? raw : "";
    }
    bool wait_for_page(std::string const& title)
    {
        return spin_until([&] {
            return !webkit_web_view_is_loading(view()) && run_script(view(), "document.title") == title;
        });
    }
    bool was_guarded(std::string const& href)
    {
        std::lock_guard guard(lock);
        return std::find(guarded.begin(), guarded.end(), href) != guarded.end();
    }
};

// A host (127.0.0.3 unless named) that takes connections and never answers them: a load there
// stays provisional. Closing it ends every waiting request with a failure: a slow host that
// finally gives up. Closed from the start, its port refuses connections: an unreachable host.
struct SilentHost {
    int fd = -1;
    std::uint16_t port = 0;
    std::string host;

    explicit SilentHost(std::string address_text = "127.0.0.3")
        : host(std::move(address_text))
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
            throw std::runtime_error("cannot listen on " + host);
        socklen_t len = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        port = ntohs(address.sin_port);
    }
    ~SilentHost() { close(); }
    std::string url(std::string const& path) const { return "http://" + host + ":" + std::to_string(port) + path; }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

class WebWindowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::ensure_gtk()) << "no display"; }
};

TEST_F(WebWindowTest, OpensWithTitleSizeAndStartPage)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    auto* gtk_window = h.window->gtk_window();
    EXPECT_STREQ(gtk_window_get_title(gtk_window), "Tolvek");
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(h.view())) == 1280; }));
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(h.view())), 840);
    int min_width = 0, min_height = 0;
    gtk_widget_get_size_request(GTK_WIDGET(h.view()), &min_width, &min_height);
    EXPECT_EQ(std::pair(min_width, min_height), std::pair(960, 640));
    EXPECT_EQ(h.uri(), h.server.url("/a"));
    EXPECT_EQ(h.shell->window("main"), h.window);
    EXPECT_EQ(h.shell->window("other"), nullptr);
}

TEST_F(WebWindowTest, RefusedTopLevelNavigationsKeepThePage)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    struct Case {
        std::string script;
        std::string guarded_href; // what the guard must have been asked; empty: refused unasked
    };
    std::vector<Case> const cases {
        { "location.href = '" + h.other.url("/elsewhere") + "'", h.other.url("/elsewhere") },
        { "location.href = 'mailto:someone@example.com'", "mailto:someone@example.com" },
        { "location.href = 'tel:+15550100'", "tel:+15550100" },
        { "location.href = 'x-tolvek-test:top'", "x-tolvek-test:top" },
        { "location.href = 'about:blank'", "" },
        { "location.href = 'data:text/html,<title>D</title>'", "data:text/html,<title>D</title>" },
        { "location.href = 'file:///etc/hostname'", "" },
        { "window.open('" + h.other.url("/elsewhere?popup") + "')", h.other.url("/elsewhere?popup") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        run_script(h.view(), c.script + "; 1");
        if (!c.guarded_href.empty()) {
            EXPECT_TRUE(spin_until([&] { return h.was_guarded(c.guarded_href); }));
        }
        spin_for(std::chrono::milliseconds(300));
        EXPECT_EQ(h.uri(), h.server.url("/a"));
        EXPECT_EQ(run_script(h.view(), "document.title"), "A");
    }
    // No window was made for the pop-up.
    GList* toplevels = gtk_window_list_toplevels();
    int windows = 0;
    for (GList* item = toplevels; item; item = item->next)
        windows += gtk_widget_get_visible(GTK_WIDGET(item->data)) && GTK_IS_WINDOW(item->data) ? 1 : 0;
    g_list_free(toplevels);
    EXPECT_EQ(windows, 1);
    // The app's page was never reloaded to recover from a refused load.
    auto requests = h.server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("/a")), 1);
}

TEST_F(WebWindowTest, ARefusedLoadLeavesThePageAsItWasWhateverHappensToItsRequest)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    SilentHost slow;
    SilentHost gone;
    gone.close();
    h.server.redirect("/away", gone.url("/redirected"));
    struct Case {
        std::string what;
        std::string target;
        std::string guarded_href; // the address the guard is asked about
        bool slow = false;        // the host keeps the request unanswered until the test closes it
    };
    std::vector<Case> const cases {
        { "unreachable", gone.url("/"), gone.url("/") },
        { "unreachable over IPv6", "http://[::1]:" + std::to_string(gone.port) + "/",
            "http://[::1]:" + std::to_string(gone.port) + "/" },
        { "redirected to an unreachable host", h.server.url("/away"), gone.url("/redirected") },
        { "slow, then dropped without an answer", slow.url("/slow"), slow.url("/slow"), true },
    };
    int marker = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ++marker;
        run_script(h.view(), "window.marker = " + std::to_string(marker) + "; location.href = '" + c.target + "'; 1");
        if (c.slow) {
            // Refused while the host has not answered: the page is not held, its own requests go
            // through (WebKit refuses them while another document is on its way).
            EXPECT_TRUE(spin_until([&] { return h.was_guarded(c.guarded_href); }));
            run_script(h.view(), "fetch('/b').then((r) => { window.fetched = r.status; }, () => { window.fetched = 'failed'; }); 1");
            EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.fetched)") != "undefined"; }));
            EXPECT_EQ(run_script(h.view(), "String(window.fetched)"), "200");
            slow.close();
        }
        EXPECT_TRUE(spin_until([&] { return h.was_guarded(c.guarded_href); }));
        EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(h.view()); }));
        spin_for(std::chrono::milliseconds(300));
        EXPECT_EQ(h.uri(), h.server.url("/a"));
        EXPECT_EQ(run_script(h.view(), "document.title + ' ' + window.marker"), "A " + std::to_string(marker));
    }
    auto requests = h.server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string("/a")), 1);
}

TEST_F(WebWindowTest, AGuardThatFaultsRefusesTheNavigation)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    h.guard_faults = true;
    run_script(h.view(), "location.href = '" + h.other.url("/elsewhere") + "'; 1");
    spin_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(h.other.was_requested("/elsewhere"));
    EXPECT_EQ(h.uri(), h.server.url("/a"));
    EXPECT_EQ(run_script(h.view(), "document.title"), "A");
}

TEST_F(WebWindowTest, FramesAreNotTheGuardsBusiness)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    EXPECT_TRUE(spin_until([&] { return h.other.was_requested("/frame"); }));
    spin_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(h.was_guarded(h.other.url("/frame")));
    EXPECT_EQ(h.uri(), h.server.url("/a"));
    // Inline frames show their content too.
    EXPECT_TRUE(spin_until([&] {
        return run_script(h.view(), "String(document.getElementById('doc').contentDocument.body.textContent)") == "inline";
    }));
    // A frame sent to another site in the page's lifetime still loads there.
    run_script(h.view(), "document.getElementById('frame').src = '" + h.other.url("/elsewhere") + "'; 1");
    EXPECT_TRUE(spin_until([&] { return h.other.was_requested("/elsewhere"); }));
    spin_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(h.guarded.empty());
    EXPECT_EQ(h.uri(), h.server.url("/a"));
}

TEST_F(WebWindowTest, AFramesNavigationToAnotherSchemeNeverReachesTheGuard)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    // Frames inserted by script, a frame following its own link and a frame sending itself away.
    // When the last frame is done, the top frame goes to a mail address: that one alone is the
    // guard's.
    run_script(h.view(), R"(
        for (const src of ['mailto:inserted@example.com', 'tel:+15550100', 'x-tolvek-test:inserted']) {
            const frame = document.createElement('iframe');
            frame.src = src;
            document.body.append(frame);
        }
        window.addEventListener('message', () => { location.href = 'mailto:top@example.com'; });
        const inner = document.createElement('iframe');
        inner.srcdoc = `<a id="link" href="mailto:link@example.com">mail</a><script>
            document.getElementById('link').click();
            setTimeout(() => { location.href = 'tel:+15550101'; }, 100);
            setTimeout(() => { location.href = 'x-tolvek-test:self'; }, 200);
            setTimeout(() => parent.postMessage('done', '*'), 400);
        <\/script>`;
        document.body.append(inner);
        1)");
    EXPECT_TRUE(spin_until([&] { return h.was_guarded("mailto:top@example.com"); }));
    spin_for(std::chrono::milliseconds(500));
    {
        std::lock_guard guard(h.lock);
        EXPECT_EQ(h.guarded, std::vector<std::string> { "mailto:top@example.com" });
    }
    EXPECT_EQ(h.uri(), h.server.url("/a"));
    EXPECT_EQ(run_script(h.view(), "document.title"), "A");
}

TEST_F(WebWindowTest, AllowedNavigationsAndNewWindowRequestsLoadInTheWindow)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    run_script(h.view(), "document.getElementById('blank').click(); 1");
    EXPECT_TRUE(h.wait_for_page("C"));
    EXPECT_EQ(h.uri(), h.server.url("/c"));

    ASSERT_TRUE(h.window->navigate(h.server.url("/b")));
    EXPECT_TRUE(h.wait_for_page("B"));
    EXPECT_TRUE(h.guarded.empty());
}

TEST_F(WebWindowTest, PageEventsReachNativeListenersOffTheMainThread)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    std::mutex lock;
    std::vector<std::string> payloads;
    bool off_main = true;
    h.shell->listen("probe", [&](std::string_view payload) {
        std::lock_guard guard(lock);
        off_main = off_main && !on_main_thread();
        payloads.emplace_back(payload);
    });
    // Emits of one task leave together (a long one on its own); each reaches the listener once, whole.
    run_script(h.view(), R"(
        window.__TOLVEK__.emit('probe', {n: 1, s: 'h\u00e9'});
        window.__TOLVEK__.emit('probe', {n: 2, s: 'two\nlines\u2028'});
        window.__TOLVEK__.emit('other', 0);
        window.__TOLVEK__.emit('probe', 'x'.repeat(2 * 1048576));
        window.__TOLVEK__.emit('probe', 3);
        1)");
    EXPECT_TRUE(spin_until([&] {
        std::lock_guard guard(lock);
        return payloads.size() >= 4;
    }));
    spin_for(std::chrono::milliseconds(200));
    std::lock_guard guard(lock);
    ASSERT_EQ(payloads.size(), 4u);
    std::vector<nlohmann::json> got;
    for (auto const& payload : payloads)
        got.push_back(nlohmann::json::parse(payload));
    std::ranges::sort(got, [](auto const& a, auto const& b) { return a.dump() < b.dump(); });
    EXPECT_EQ(got,
        (std::vector<nlohmann::json> { std::string(2 * 1048576, 'x'), 3, nlohmann::json({ { "n", 1 }, { "s", "h\xC3\xA9" } }),
            nlohmann::json({ { "n", 2 }, { "s", "two\nlines\xE2\x80\xA8" } }) }));
    EXPECT_TRUE(off_main);
}

// Text a page writes itself may hold half a surrogate pair, where the engine would cut it short: it
// arrives with each half as the escape JSON.stringify writes, or, after an odd run of backslashes
// (no JSON either way), as U+FFFD; a whole pair and everything else arrive as they were.
TEST_F(WebWindowTest, HalfSurrogatePairsInTextThePageWroteArriveAsEscapes)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    std::mutex lock;
    std::vector<std::string> payloads;
    h.shell->listen("probe", [&](std::string_view payload) {
        std::lock_guard guard(lock);
        payloads.emplace_back(payload);
    });
    run_script(h.view(), R"(
        const post = (text) => document.dispatchEvent(new CustomEvent('tolvek-shell:emit', { detail: 'probe\n' + text }));
        post('{"id":"s12","op":"x","name":"x\ud83d"}');
        post('["\ude00\ud83d\ude00"]');
        post('"a\\\\\ud83d"');
        post('"a\\\ud83d"');
        post('"\ud83d\ude00 \u00e9"');
        1)");
    EXPECT_TRUE(spin_until([&] {
        std::lock_guard guard(lock);
        return payloads.size() >= 5;
    }));
    std::lock_guard guard(lock);
    std::ranges::sort(payloads);
    std::vector<std::string> expected {
        R"({"id":"s12","op":"x","name":"x\ud83d"})",
        "[\"\\ude00\xF0\x9F\x98\x80\"]",
        R"("a\\\ud83d")",
        "\"a\\\xEF\xBF\xBD\"",
        "\"\xF0\x9F\x98\x80 \xC3\xA9\"",
    };
    std::ranges::sort(expected);
    EXPECT_EQ(payloads, expected);
}

TEST_F(WebWindowTest, NativeEventsReachPageListenersAndListenersCannotBeRemoved)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    run_script(h.view(), R"(
        window.got = [];
        window.handler = (e) => window.got.push(e.payload);
        window.__TOLVEK__.listen('reply', window.handler).then(() => { window.listening = true; });
        1)");
    ASSERT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.listening)") == "true"; }));

    ASSERT_TRUE(h.shell->emit("reply", R"({"ok":true,"text":"\u2028x"})"));
    EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.got.length)") == "1"; }));
    EXPECT_EQ(run_script(h.view(), "String(window.got[0].ok === true && window.got[0].text === '\\u2028x')"), "true");

    run_script(h.view(), R"(
        window.__TOLVEK__.unlisten('reply', window.handler).then(
            () => { window.unlistened = 'resolved'; }, (e) => { window.unlistened = 'refused'; });
        1)");
    EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.unlistened)") == "refused"; }));
    ASSERT_TRUE(h.shell->emit("reply", "2"));
    EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.got.length)") == "2"; }));

    // The native handler lives in the isolated world only.
    EXPECT_EQ(run_script(h.view(), "typeof (window.webkit && window.webkit.messageHandlers && "
                                   "window.webkit.messageHandlers.tolvekShell)"),
        "undefined");
    // Invalid input is refused before anything is posted; a payload that does not parse reaches no
    // page listener, and the next event still does.
    EXPECT_FALSE(h.shell->emit("bad name", "1"));
    EXPECT_FALSE(h.shell->emit("reply", ""));
    ASSERT_TRUE(h.shell->emit("reply", "{not json"));
    ASSERT_TRUE(h.shell->emit("reply", "\"3\""));
    EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.got.length)") == "3"; }));
    EXPECT_EQ(run_script(h.view(), "String(window.got[2])"), "3");

    // A burst from another thread arrives whole and in order, however the loop groups it.
    std::thread sender([&] {
        for (int i = 0; i < 300; ++i)
            EXPECT_TRUE(h.shell->emit("reply", std::to_string(i)));
    });
    sender.join();
    EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.got.length)") == "303"; }));
    EXPECT_EQ(run_script(h.view(), "String(window.got.slice(3).every((n, i) => n === i))"), "true");

    // The shell's dispatcher is neither listed nor replaceable by the page.
    EXPECT_EQ(run_script(h.view(), R"(
        window.__TOLVEK_DELIVER__ = () => {};
        String(Object.keys(window).includes('__TOLVEK_DELIVER__')))"),
        "false");
    ASSERT_TRUE(h.shell->emit("reply", "4"));
    EXPECT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.got.length)") == "304"; }));
}

TEST_F(WebWindowTest, ADocumentWithoutTheGrantGetsNothingWhileAGrantedLoadIsPending)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    SilentHost silent("127.0.0.1");
    // localhost has the API (WebKit's allow list) but not the grant.
    ASSERT_TRUE(h.window->navigate(h.server.url_for_host("localhost", "/b")));
    ASSERT_TRUE(h.wait_for_page("B"));
    run_script(h.view(), R"(
        window.got = [];
        window.__TOLVEK__.listen('reply', (e) => window.got.push(e.payload)).then(() => { window.listening = true; });
        1)");
    ASSERT_TRUE(spin_until([&] { return run_script(h.view(), "String(window.listening)") == "true"; }));

    // The view already shows the granted address it is loading; the document is still the old one.
    std::string const pending = silent.url("/granted");
    ASSERT_TRUE(h.window->navigate(pending));
    ASSERT_TRUE(spin_until([&] { return h.uri() == pending; }));
    ASSERT_TRUE(h.shell->emit("reply", "1"));
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(run_script(h.view(), "document.title + ' ' + window.got.length"), "B 0");
}

TEST_F(WebWindowTest, PagesWithoutTheGrantNeitherSendNorReceive)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    std::atomic<int> probes { 0 };
    h.shell->listen("probe", [&](std::string_view) { ++probes; });

    // localhost is on WebKit's allow list (it ignores the port), but not in the grant.
    ASSERT_TRUE(h.window->navigate(h.server.url_for_host("localhost", "/b")));
    ASSERT_TRUE(h.wait_for_page("B"));
    EXPECT_EQ(run_script(h.view(), "typeof window.__TOLVEK__"), "object");
    run_script(h.view(), R"(
        window.got = [];
        window.__TOLVEK__.listen('reply', (e) => window.got.push(e.payload));
        window.__TOLVEK__.emit('probe', 1);
        1)");
    ASSERT_TRUE(h.shell->emit("reply", "1"));
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(run_script(h.view(), "String(window.got.length)"), "0");

    // Back on a granted page, the same calls work: the refusal above was the grant's.
    ASSERT_TRUE(h.window->navigate(h.server.url("/b")));
    ASSERT_TRUE(h.wait_for_page("B"));
    ASSERT_EQ(h.uri(), h.server.url("/b"));
    run_script(h.view(), "window.__TOLVEK__.emit('probe', 2); 1");
    EXPECT_TRUE(spin_until([&] { return probes.load() == 1; }));
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probes.load(), 1);
}

TEST_F(WebWindowTest, MessagesAfterTheWindowIsClosedFail)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    gtk_window_close(h.window->gtk_window());
    EXPECT_TRUE(spin_until([&] { return h.shell->window("main") == nullptr; }));
    EXPECT_FALSE(h.window->navigate(h.server.url("/b")));
    EXPECT_FALSE(h.window->set_focus());
    std::expected<bool, std::string> focused = true;
    std::thread asker([&] { focused = h.window->is_focused(); });
    asker.join();
    EXPECT_FALSE(focused);
}

TEST(WebViewFolders, AreNamedAfterTheBundleIdUnderTheDataAndCacheHomes)
{
    struct Case {
        char const* data_home;
        char const* cache_home;
        char const* home;
        char const* data;  // empty: no folders
        char const* cache;
    };
    Case const cases[] = {
        { "/x/data", "/x/cache", "/home/ann", "/x/data/com.tolvek.dev/webkit", "/x/cache/com.tolvek.dev/webkit" },
        { nullptr, nullptr, "/home/ann", "/home/ann/.local/share/com.tolvek.dev/webkit",
            "/home/ann/.cache/com.tolvek.dev/webkit" },
        { "relative", "relative", "/home/ann", "/home/ann/.local/share/com.tolvek.dev/webkit",
            "/home/ann/.cache/com.tolvek.dev/webkit" },
        { "/x/data", nullptr, nullptr, "", "" },
        { nullptr, "/x/cache", nullptr, "", "" },
    };
    for (auto const& c : cases) {
        auto folders = web_view_folders_for("com.tolvek.dev", c.data_home, c.cache_home, c.home);
        SCOPED_TRACE(std::string(c.data_home ? c.data_home : "-") + " " + (c.cache_home ? c.cache_home : "-") + " "
            + (c.home ? c.home : "-"));
        if (std::string_view(c.data).empty()) {
            EXPECT_FALSE(folders);
            continue;
        }
        ASSERT_TRUE(folders);
        EXPECT_EQ(folders->data, c.data);
        EXPECT_EQ(folders->cache, c.cache);
    }
}

// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(char const* name, std::string const& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_saved = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar()
    {
        if (m_saved)
            ::setenv(m_name, m_saved->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    char const* m_name;
    std::optional<std::string> m_saved;
};

TEST_F(WebWindowTest, TheWebViewKeepsItsDataAndCacheUnderTheBundleId)
{
    testing::TempDir homes;
    EnvVar data_home("XDG_DATA_HOME", (homes / "data").string());
    EnvVar cache_home("XDG_CACHE_HOME", (homes / "cache").string());
    WindowHarness h;
    ASSERT_TRUE(h.window);
    auto* manager = webkit_web_view_get_website_data_manager(h.view());
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(webkit_website_data_manager_is_ephemeral(manager));
    EXPECT_STREQ(webkit_website_data_manager_get_base_data_directory(manager),
        (homes / "data/com.tolvek.test/webkit").c_str());
    EXPECT_STREQ(webkit_website_data_manager_get_base_cache_directory(manager),
        (homes / "cache/com.tolvek.test/webkit").c_str());

    // What the page stores lands there, its cookies in a file of their own, and nothing under the
    // program's name.
    run_script(h.view(), "document.cookie = 'kept=yes; max-age=86400'; localStorage.setItem('kept', 'yes'); 'done'");
    EXPECT_TRUE(spin_until([&] { return std::filesystem::exists(homes / "data/com.tolvek.test/webkit"); }));
    EXPECT_TRUE(
        spin_until([&] { return std::filesystem::exists(homes / "data/com.tolvek.test/webkit/cookies.sqlite"); }));
    EXPECT_TRUE(spin_until([&] { return std::filesystem::exists(homes / "cache/com.tolvek.test/webkit"); }));
    char const* program = g_get_prgname();
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(std::filesystem::exists(homes / "data" / program));
    EXPECT_FALSE(std::filesystem::exists(homes / "cache" / program));

    // Keeping the cookies changes nothing in which ones the web view takes.
    std::optional<WebKitCookieAcceptPolicy> policy;
    webkit_cookie_manager_get_accept_policy(
        webkit_website_data_manager_get_cookie_manager(manager), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer out) {
            *static_cast<std::optional<WebKitCookieAcceptPolicy>*>(out)
                = webkit_cookie_manager_get_accept_policy_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        },
        &policy);
    ASSERT_TRUE(spin_until([&] { return policy.has_value(); }));
    EXPECT_EQ(*policy, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
}

} // namespace
} // namespace tolvek

namespace tolvek {
namespace {

TEST_F(WebWindowTest, FocusQueryWaitsForTheMainLoopFromAnotherThread)
{
    WindowHarness h;
    ASSERT_TRUE(h.window);
    ASSERT_TRUE(h.window->set_focus());
    std::optional<std::expected<bool, std::string>> answer;
    std::thread asker([&] { answer = h.window->is_focused(); });
    // The answer needs the loop: the asker waits until it runs.
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    asker.join();
    // Which window has the focus depends on what else shares the display; the loop answered.
    EXPECT_TRUE(*answer) << answer->error();
    // On the main thread it refuses instead of deadlocking.
    EXPECT_FALSE(h.window->is_focused());
}

} // namespace
} // namespace tolvek
