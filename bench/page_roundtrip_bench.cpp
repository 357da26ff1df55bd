// Page -> native -> page round trip through the real window shell, in one process under a display.
//
// The GTK shell and its web window are built as the program builds them; the page comes from a
// local HTTP server on 127.0.0.1 and holds the page-side API through a grant made for that address
// (the same capability check the program runs on every message). Two native listeners stand
// behind the same channel:
//   - the real request road (start_local_bridge with a bridge state in a temporary data folder),
//     asked for the trivial operation `apps_status`;
//   - a raw echo: a listener of "bench-echo" that emits the payload straight back on
//     "bench-echo-reply", with no bridge behind it.
// The timing loop is JavaScript in the page (performance.now()); it sends its figures back as one
// "bench-report" event. Printed: p50, p99, mean and throughput for each road, sequential and with
// several requests in flight, and the ratios bridge/echo.
//
//   bench_page_roundtrip [--count N] [--depth D] [--warmup N] [--keep-stderr]
//
// The request road logs two lines per request to standard error; that goes to /dev/null unless
// --keep-stderr is given (a terminal would make the log the thing measured).

#include "local_bridge/core/bridge_state.h"
#include "local_bridge/intake.h"
#include "main/app_context.h"
#include "main/capability.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/main_loop.h"
#include "support/url_pattern.h"

#include "local_http_server.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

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
  let serial = 0;
  // Both roads carry the same request; the echo hands it back unchanged.
  const call = (road) => new Promise((resolve) => {
    const id = 'b' + (++serial);
    pending.set(id, resolve);
    const request = { id, op: 'apps_status', args: {} };
    api.emit(road === 'bridge' ? 'tolvek-local-request' : 'bench-echo', request);
  });
  const run = async (road, count, depth) => {
    const times = new Float64Array(count);
    let next = 0, failed = 0, error = '';
    const lane = async () => {
      while (next < count) {
        const i = next++;
        const start = performance.now();
        const reply = await call(road);
        times[i] = performance.now() - start;
        if (road === 'bridge' && reply.ok !== true) { failed++; error = String(reply.error); }
      }
    };
    const start = performance.now();
    await Promise.all(Array.from({ length: depth }, lane));
    const total = performance.now() - start;
    times.sort();
    const at = (q) => times[Math.min(count - 1, Math.floor(q * count))];
    let sum = 0;
    for (const t of times) sum += t;
    return { road, count, depth, total_ms: total, p50_ms: at(0.5), p99_ms: at(0.99), mean_ms: sum / count,
             per_s: count / (total / 1000), failed, error };
  };
  // The timer's resolution, as the page sees it.
  let resolution = Infinity;
  for (let i = 0, last = performance.now(); i < 100000 && resolution > 0.0005; i++) {
    const now = performance.now();
    if (now > last) { resolution = Math.min(resolution, now - last); last = now; }
  }
  await run('echo', WARMUP, DEPTH);
  await run('bridge', WARMUP, DEPTH);
  const results = [];
  for (const depth of [1, DEPTH]) {
    results.push(await run('echo', COUNT, depth));
    results.push(await run('bridge', COUNT, depth));
  }
  await api.emit('bench-report', { resolution_ms: resolution, user_agent: navigator.userAgent, results });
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

struct Report {
    std::mutex lock;
    std::optional<std::string> text;
};

void print_report(nlohmann::json const& report)
{
    std::printf("page timer resolution: %.4f ms\n", report.value("resolution_ms", 0.0));
    std::printf("%-7s %6s %7s %9s %9s %9s %11s %7s\n", "road", "depth", "count", "p50 ms", "p99 ms", "mean ms",
        "per second", "failed");
    nlohmann::json echo_by_depth = nlohmann::json::object();
    for (auto const& r : report["results"]) {
        std::printf("%-7s %6d %7d %9.3f %9.3f %9.3f %11.0f %7d\n", r["road"].get<std::string>().c_str(),
            r["depth"].get<int>(), r["count"].get<int>(), r["p50_ms"].get<double>(), r["p99_ms"].get<double>(),
            r["mean_ms"].get<double>(), r["per_s"].get<double>(), r["failed"].get<int>());
        if (r["failed"].get<int>() > 0)
            std::printf("        last error: %s\n", r["error"].get<std::string>().c_str());
        if (r["road"] == "echo")
            echo_by_depth[std::to_string(r["depth"].get<int>())] = r;
    }
    std::printf("ratio bridge/echo (goal: at most 1.5):\n");
    for (auto const& r : report["results"]) {
        if (r["road"] != "bridge")
            continue;
        auto const& e = echo_by_depth[std::to_string(r["depth"].get<int>())];
        double p50 = r["p50_ms"].get<double>() / e["p50_ms"].get<double>();
        double p99 = r["p99_ms"].get<double>() / e["p99_ms"].get<double>();
        double per_s = e["per_s"].get<double>() / r["per_s"].get<double>();
        std::printf("  depth %d: p50 %.2fx  p99 %.2fx  throughput %.2fx\n", r["depth"].get<int>(), p50, p99, per_s);
    }
}

} // namespace

int main(int argc, char** argv)
{
    auto options = read_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--count N] [--depth D] [--warmup N] [--keep-stderr]\n", argv[0]);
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
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    gtk::mark_main_thread();

    testing::LocalHttpServer server;
    server.page("/bench", bench_page(*options));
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
    start_local_bridge(handle, load_bridge_state(*handle));

    // The raw echo over the same channel.
    std::weak_ptr<ShellHandle> weak = handle;
    handle->listen("bench-echo", [weak](std::string const& payload) {
        if (auto live = weak.lock())
            (void)live->emit("bench-echo-reply", payload);
    });

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto report = std::make_shared<Report>();
    handle->listen("bench-report", [report, loop](std::string const& payload) {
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
        std::fprintf(stderr, "the page sent no report (requests seen: %zu)\n", server.requests().size());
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
