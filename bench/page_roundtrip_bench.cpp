// Page -> native -> page round trip through the real window shell, in one process under a display.
//
// The GTK shell and its web window are built as the program builds them; the page comes from a
// local HTTP server on 127.0.0.1 and holds the page-side API through a grant made for that address
// (the same capability check the program runs on every message). Three roads:
//   - bridge: the real request road (start_local_bridge with a bridge state in a temporary data
//     folder), asked for the trivial operation `apps_status`;
//   - echo: a listener of "bench-echo" behind the shell's own channel that emits the payload
//     straight back on "bench-echo-reply", with no bridge behind it;
//   - raw: the floor, nothing of the shell's: a plain script message handler in the page's own
//     world that answers on the main loop at once with a script in that world (no relay, no
//     delivery pool, no main-loop hop). Same text both ways, parsed by the page as the others are.
// The timing loop is JavaScript in the page (performance.now()); it sends its figures back as one
// "bench-report" event. The roads run in alternating blocks; every block gives each road its p50
// and throughput, and the ratios of a block's roads are summarised over the blocks
// (min/median/max): bridge/raw, echo/raw (the channel's own cost) and bridge/echo, one at a time
// and with several requests in flight. The last lines are the goals.
//
//   bench_page_roundtrip [--count N] [--depth D] [--warmup N] [--keep-stderr]
//                        [--inline-requests | --pooled-requests] [--no-data-folder]
//
// The last three change the road, to find where its time goes: requests run on the delivery thread,
// or on a fixed pool of parked threads, instead of a new thread each; no data folder, so the shell
// log skips its file.
//
// The request road logs a line per request to standard error; that goes to /dev/null unless
// --keep-stderr is given (a terminal would make the log the thing measured).

#include "bridge_core/bridge_state.h"
#include "local_bridge/intake.h"
#include "main/app_context.h"
#include "main/capability.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/web_window.h"
#include "support/url_pattern.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace tolvek;

namespace {

struct Options {
    int count = 10000;
    int depth = 8;
    int warmup = 1000;
    bool keep_stderr = false;
    // Diagnosis only: requests run on the delivery thread instead of a thread of their own.
    bool inline_requests = false;
    // Diagnosis only: requests run on a fixed pool of MAX_IN_FLIGHT parked threads.
    bool pooled_requests = false;
    // Diagnosis only: no data folder, so the shell log writes standard error only.
    bool no_data_folder = false;
};

std::optional<Options> read_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto number = [&](int& out) {
            if (i + 1 >= argc)
                return false;
            out = std::atoi(argv[++i]);
            return out > 0;
        };
        if (arg == "--count" && number(options.count))
            continue;
        if (arg == "--depth" && number(options.depth))
            continue;
        if (arg == "--warmup" && number(options.warmup))
            continue;
        if (arg == "--keep-stderr") {
            options.keep_stderr = true;
            continue;
        }
        if (arg == "--inline-requests") {
            options.inline_requests = true;
            continue;
        }
        if (arg == "--pooled-requests") {
            options.pooled_requests = true;
            continue;
        }
        if (arg == "--no-data-folder") {
            options.no_data_folder = true;
            continue;
        }
        return std::nullopt;
    }
    return options;
}

// The page: waits for nothing but the API, runs every phase in turn and reports once.
std::string bench_page(Options const& options)
{
    constexpr std::string_view k_script = R"JS(
(async () => {
  const api = window.__TOLVEK__;
  if (!api) { document.title = 'no-api'; return; }
  const COUNT = @COUNT@, DEPTH = @DEPTH@, WARMUP = @WARMUP@;
  const pending = new Map();
  const answer = ({ payload }) => {
    const done = payload && pending.get(payload.id);
    if (done) { pending.delete(payload.id); done(payload); }
  };
  await api.listen('tolvek-local-response', answer);
  await api.listen('bench-echo-reply', answer);
  window.__benchRaw = (text) => answer({ event: 'bench-raw', payload: JSON.parse(text) });
  let serial = 0;
  // Both roads carry the same request; the echo hands it back unchanged.
  const call = (road) => new Promise((resolve) => {
    const id = 'b' + (++serial);
    pending.set(id, resolve);
    const request = { id, op: 'apps_status', args: {} };
    if (road === 'raw') window.webkit.messageHandlers.benchRaw.postMessage('bench-raw\n' + JSON.stringify(request));
    else api.emit(road === 'bridge' ? 'tolvek-local-request' : 'bench-echo', request);
  });
  // One block of `count` calls, `depth` at a time: the latencies and the block's wall time.
  const block = async (road, count, depth, times, offset) => {
    let next = 0, failed = 0, error = '';
    const lane = async () => {
      while (next < count) {
        const i = next++;
        const start = performance.now();
        const reply = await call(road);
        times[offset + i] = performance.now() - start;
        if (road === 'bridge' && reply.ok !== true) { failed++; error = String(reply.error); }
      }
    };
    const start = performance.now();
    await Promise.all(Array.from({ length: depth }, lane));
    const total = performance.now() - start;
    const mine = Array.from(times.subarray(offset, offset + count)).sort((a, b) => a - b);
    return { total, failed, error, p50: mine[Math.floor(count / 2)], per_s: count / (total / 1000) };
  };
  const summary = (road, depth, times, total, failed, error, blocks) => {
    const count = times.length;
    times.sort();
    const at = (q) => times[Math.min(count - 1, Math.floor(q * count))];
    let sum = 0;
    for (const t of times) sum += t;
    return { road, count, depth, total_ms: total, p50_ms: at(0.5), p99_ms: at(0.99), mean_ms: sum / count,
             per_s: count / (total / 1000), failed, error, blocks };
  };
  // Both roads in alternating blocks, so that a drift of the machine (other load, clock changes)
  // weighs on both alike.
  const compare = async (count, depth) => {
    const BLOCK = Math.min(count, 500);
    const roads = ['raw', 'echo', 'bridge'];
    const state = roads.map(() => ({ times: new Float64Array(count), total: 0, failed: 0, error: '', blocks: [] }));
    for (let done = 0, turn = 0; done < count; done += BLOCK, turn++) {
      const n = Math.min(BLOCK, count - done);
      // The order turns each block, so no road always follows the same one.
      for (let k = 0; k < roads.length; k++) {
        const r = (k + turn) % roads.length;
        const out = await block(roads[r], n, depth, state[r].times, done);
        state[r].total += out.total;
        state[r].failed += out.failed;
        if (out.error) state[r].error = out.error;
        state[r].blocks.push({ p50_ms: out.p50, per_s: out.per_s });
      }
    }
    return roads.map((road, r) => summary(road, depth, state[r].times, state[r].total, state[r].failed, state[r].error, state[r].blocks));
  };
  // The timer's resolution, as the page sees it.
  let resolution = Infinity;
  for (let i = 0, last = performance.now(); i < 100000 && resolution > 0.0005; i++) {
    const now = performance.now();
    if (now > last) { resolution = Math.min(resolution, now - last); last = now; }
  }
  await compare(WARMUP, DEPTH);
  const results = [];
  for (const depth of [1, DEPTH])
    results.push(...await compare(COUNT, depth));
  await api.emit('bench-report', { resolution_ms: resolution, isolated: self.crossOriginIsolated === true, user_agent: navigator.userAgent, results });
})();
)JS";
    std::string script(k_script);
    auto put = [&](std::string_view key, int value) {
        auto at = script.find(key);
        script.replace(at, key.size(), std::to_string(value));
    };
    put("@COUNT@", options.count);
    put("@DEPTH@", options.depth);
    put("@WARMUP@", options.warmup);
    return "<!doctype html><meta charset=\"utf-8\"><title>round trip</title><body>round trip<script>" + script
        + "</script>";
}

// Serves one page to every request on 127.0.0.1 (port chosen by the system), one connection at a
// time, for the life of the process. The page is cross-origin isolated (COOP + COEP), which is what
// gives its timer a resolution finer than a millisecond.
class PageServer {
public:
    explicit PageServer(std::string page)
        : m_page(std::move(page))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len);
        m_port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::uint16_t port() const { return m_port; }
    int served() const { return m_served.load(); }

private:
    void serve()
    {
        for (;;) {
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd p { client, POLLIN, 0 };
                if (::poll(&p, 1, 2000) <= 0)
                    break;
                ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                   "Cache-Control: no-store\r\nCross-Origin-Opener-Policy: same-origin\r\n"
                                   "Cross-Origin-Embedder-Policy: require-corp\r\nContent-Length: "
                + std::to_string(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page;
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
            m_served.fetch_add(1);
        }
    }

    std::string m_page;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_served { 0 };
};

// MAX_IN_FLIGHT threads that wait for request jobs, for the life of the process: what a request
// costs when it is handed to a parked thread instead of a thread started for it.
class RequestPool {
public:
    RequestPool()
    {
        for (std::uint32_t i = 0; i < MAX_IN_FLIGHT; ++i) {
            std::thread([this] {
                pthread_setname_np(pthread_self(), std::string(REQUEST_THREAD_NAME.substr(0, 15)).c_str());
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lock(m_lock);
                        m_ready.wait(lock, [this] { return !m_jobs.empty(); });
                        job = std::move(m_jobs.front());
                        m_jobs.pop_front();
                    }
                    job();
                }
            }).detach();
        }
    }

    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_lock);
            m_jobs.push_back(std::move(job));
        }
        m_ready.notify_one();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
};

struct Report {
    std::mutex lock;
    std::optional<std::string> text;
};

// A double-quoted JavaScript string literal: the few escapes a JSON text can need.
std::string js_string_literal(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::ranges::sort(values);
    return { values.front(), values[values.size() / 2], values.back() };
}

// The ratios of two roads block by block: p50 (a over b) and throughput (b's rate over a's), so
// that above 1 always means a is slower.
std::pair<Spread, Spread> block_ratios(nlohmann::json const& a, nlohmann::json const& b)
{
    std::vector<double> p50, rate;
    auto const& ab = a["blocks"];
    auto const& bb = b["blocks"];
    for (std::size_t i = 0; i < ab.size() && i < bb.size(); ++i) {
        p50.push_back(ab[i]["p50_ms"].get<double>() / bb[i]["p50_ms"].get<double>());
        rate.push_back(bb[i]["per_s"].get<double>() / ab[i]["per_s"].get<double>());
    }
    return { spread(p50), spread(rate) };
}

void print_report(nlohmann::json const& report)
{
    std::printf("page timer resolution: %.4f ms (cross-origin isolated: %s)\n", report.value("resolution_ms", 0.0),
        report.value("isolated", false) ? "yes" : "no");
    std::printf("%-7s %6s %7s %9s %9s %9s %11s %7s\n", "road", "depth", "count", "p50 ms", "p99 ms", "mean ms",
        "per second", "failed");
    std::map<int, std::map<std::string, nlohmann::json>> by_depth;
    for (auto const& r : report["results"]) {
        std::printf("%-7s %6d %7d %9.3f %9.3f %9.3f %11.0f %7d\n", r["road"].get<std::string>().c_str(),
            r["depth"].get<int>(), r["count"].get<int>(), r["p50_ms"].get<double>(), r["p99_ms"].get<double>(),
            r["mean_ms"].get<double>(), r["per_s"].get<double>(), r["failed"].get<int>());
        if (r["failed"].get<int>() > 0)
            std::printf("        last error: %s\n", r["error"].get<std::string>().c_str());
        by_depth[r["depth"].get<int>()][r["road"].get<std::string>()] = r;
    }
    std::printf("ratios over %zu alternating blocks, min/median/max (p50: slower over faster; throughput: faster over slower):\n",
        report["results"][0]["blocks"].size());
    std::vector<std::pair<std::string, double>> goals;
    std::vector<double> limits;
    for (auto& [depth, roads] : by_depth) {
        for (auto const& [a, b] : { std::pair { "bridge", "raw" }, std::pair { "echo", "raw" }, std::pair { "bridge", "echo" } }) {
            auto const [p50, rate] = block_ratios(roads[a], roads[b]);
            std::printf("  depth %d %s/%s: p50 %.2f/%.2f/%.2f  throughput %.2f/%.2f/%.2f\n", depth, a, b, p50.min, p50.median,
                p50.max, rate.min, rate.median, rate.max);
            std::string const name = fmt::format("{}_{}_depth{}", a, b, depth);
            if (std::string_view(a) == "echo") {
                goals.emplace_back(name + "_p50", p50.median);
                goals.emplace_back(name + "_throughput", rate.median);
                limits.insert(limits.end(), { 1.2, 1.2 });
            } else if (std::string_view(b) == "raw" && depth > 1) {
                goals.emplace_back(name + "_p50", p50.median);
                goals.emplace_back(name + "_throughput", rate.median);
                limits.insert(limits.end(), { 1.5, 1.5 });
            }
        }
    }
    for (std::size_t i = 0; i < goals.size(); ++i)
        std::printf("goal %s: %.2f (limit %.1f)\n", goals[i].first.c_str(), goals[i].second, limits[i]);
}

} // namespace

int main(int argc, char** argv)
{
    auto options = read_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--count N] [--depth D] [--warmup N] [--keep-stderr] [--inline-requests | --pooled-requests] [--no-data-folder]\n",
            argv[0]);
        return 2;
    }

    // A private data folder: the bridge state and the shell log go there.
    char data_template[] = "/tmp/tolvek-roundtrip-XXXXXX";
    if (!::mkdtemp(data_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path const data = data_template;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (options->no_data_folder) {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    gtk::mark_main_thread();

    PageServer server(bench_page(*options));
    std::string const origin = fmt::format("http://127.0.0.1:{}/", server.port());

    auto pattern = UrlPattern::parse(origin + "*");
    if (!pattern) {
        std::fprintf(stderr, "bad pattern: %s\n", pattern.error().c_str());
        return 1;
    }
    CapabilityGrant grant("bench-capability", { "main" }, false, { *pattern },
        { PageFunction::emit_event, PageFunction::listen_event });

    gtk::ShellConfig config;
    config.app_name = "Tolvek bench";
    config.bundle_id = "com.tolvek.bench";
    config.page_may_use_events = [grant](std::string_view label, std::string_view address) {
        return page_may_use_events(grant, label, address);
    };
    config.page_allow_list = { "http://127.0.0.1/*" };
    auto shell = gtk::GtkShell::create(std::move(config));
    ShellRef handle = shell;

    // The real request road.
    IntakeOptions intake;
    if (options->inline_requests)
        intake.start_thread = [](std::function<void()> job) { job(); };
    if (options->pooled_requests) {
        // Lives for the process, like its threads.
        auto* pool = new RequestPool();
        intake.start_thread = [pool](std::function<void()> job) { pool->post(std::move(job)); };
    }
    start_local_bridge(handle, load_bridge_state(*handle), std::move(intake));

    // The raw echo over the same channel.
    std::weak_ptr<ShellHandle> weak = handle;
    handle->listen("bench-echo", [weak](std::string_view payload) {
        if (auto live = weak.lock())
            (void)live->emit("bench-echo-reply", std::string(payload));
    });

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto report = std::make_shared<Report>();
    handle->listen("bench-report", [report, loop](std::string_view payload) {
        {
            std::lock_guard lock(report->lock);
            report->text = payload;
        }
        (void)gtk::post_to_main([loop] { g_main_loop_quit(loop); });
    });

    int saved_stderr = -1;
    if (!options->keep_stderr) {
        saved_stderr = ::dup(STDERR_FILENO);
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }

    gtk::WebWindowOptions window;
    window.label = "main";
    window.url = origin + "bench";
    window.title = "round trip";
    window.width = 800;
    window.height = 600;
    window.allow_navigation = [](Url const&) { return true; };
    window.stays_in_window = [](Url const&) { return true; };
    auto built = shell->build_window(window);
    if (!built) {
        std::fprintf(stderr, "cannot build the window: %s\n", built.error().c_str());
        return 1;
    }

    // The raw echo: a handler in the page's own world, answered on the spot in that world.
    auto* web = std::static_pointer_cast<gtk::WebWindow>(*built)->web_view();
    auto* content = webkit_web_view_get_user_content_manager(web);
    g_signal_connect(content, "script-message-received::benchRaw", G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* text = jsc_value_to_string(value);
        std::string_view const message = text;
        std::string script = "window.__benchRaw(" + js_string_literal(message.substr(message.find('\n') + 1)) + ");";
        g_free(text);
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(), static_cast<gssize>(script.size()), nullptr,
            nullptr, nullptr, nullptr, nullptr);
    }), web);
    webkit_user_content_manager_register_script_message_handler(content, "benchRaw");

    // A run that has not reported within ten minutes has failed.
    g_timeout_add_seconds(600, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);

    if (saved_stderr >= 0) {
        ::dup2(saved_stderr, STDERR_FILENO);
        ::close(saved_stderr);
    }

    std::optional<std::string> text;
    {
        std::lock_guard lock(report->lock);
        text = report->text;
    }
    int status = 0;
    if (!text) {
        std::fprintf(stderr, "the page sent no report (pages served: %d)\n", server.served());
        status = 1;
    } else {
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("results")) {
            std::fprintf(stderr, "unreadable report: %s\n", text->c_str());
            status = 1;
        } else {
            print_report(parsed);
        }
    }
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(data, ignored);
    // Detached request and delivery threads end with the process.
    ::_exit(status);
}
