#include "local_worker/supervisor.h"

#include "local_worker/chrome_profile.h"
#include "local_worker/port_owner.h"
#include "support/os_error.h"
#include "support/private_folder.h"
#include "support/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvek {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SteadyClock final : public SupervisorClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    // std::this_thread::sleep_for resumes after a signal for the rest of the time.
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

constexpr std::string_view HEALTH_REQUEST = "GET /healthz HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
static_assert(HEALTH_REQUEST.size() == 61);

template <class Fn>
void write_status(SupervisorShared& shared, Fn&& fn)
{
    shared.status.with([&](WorkerStatus& status) {
        fn(status);
        return 0;
    });
}

void write_stopped(SupervisorShared& shared)
{
    write_status(shared, [](WorkerStatus& s) { s.phase = worker_phase::STOPPED; });
}

std::string path_text(fs::path const& path)
{
    return to_valid_utf8(path.string());
}

// The Playwright tool next to the worker: node_modules/playwright/cli.js in the folder above the
// entry script's folder.
std::optional<fs::path> playwright_tool(fs::path const& entry_path)
{
    fs::path parent = entry_path.parent_path();
    if (parent.empty() || parent == parent.root_path())
        return std::nullopt;
    return parent.parent_path() / "node_modules" / "playwright" / "cli.js";
}

bool is_regular_following_links(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> install_browser(WorkerLaunch const& launch, fs::path const& browsers, fs::path const& logs)
{
    auto tool = playwright_tool(launch.entry_path);
    if (!tool || !is_regular_following_links(*tool))
        return std::unexpected(std::string("the Playwright CLI is not bundled next to the worker"));

    auto log = open_append_pair(logs / "browser-install.log");
    if (!log)
        return std::unexpected(fmt::format("log: {}", log.error()));

    SpawnRequest request;
    request.program = launch.node_path;
    request.args = { tool->string(), "install", "chromium" };
    Environment env = current_environment();
    env["PLAYWRIGHT_BROWSERS_PATH"] = path_text(browsers);
    request.env = std::move(env);
    request.stdin_spec = StdioSpec::null();
    request.stdout_spec = StdioSpec::from_fd(log->first);
    request.stderr_spec = StdioSpec::from_fd(log->second);
    auto child = spawn_process(request);
    close_fd(log->first);
    close_fd(log->second);
    if (!child)
        return std::unexpected(fmt::format("could not start the browser install: {}", os_error_text(child.error())));

    auto status = child->wait();
    if (!status)
        return std::unexpected(fmt::format("could not start the browser install: {}", os_error_text(status.error())));
    if (!status->success())
        return std::unexpected(fmt::format("the browser install exited with {} (see logs/browser-install.log)", status->describe()));
    if (!chromium_installed(browsers))
        return std::unexpected(std::string("the browser install finished but left no complete chromium build"));
    return {};
}

void browser_stage(WorkerLaunch const& launch, std::uint32_t counter)
{
    SupervisorShared& shared = *launch.shared;
    fs::path browsers = launch.data_dir / "browsers";
    fs::path logs = launch.data_dir / "logs";
    (void)make_owner_only_folder(browsers);
    (void)make_owner_only_folder(logs);

    if (chromium_installed(browsers)) {
        write_status(shared, [](WorkerStatus& s) {
            s.browser_ready = true;
            s.browser_error.reset();
        });
        return;
    }
    write_status(shared, [&](WorkerStatus& s) {
        s.phase = worker_phase::INSTALLING_BROWSER;
        s.browser_ready = false;
        s.browser_error.reset();
        s.restarts = counter;
    });
    auto installed = install_browser(launch, browsers, logs);
    write_status(shared, [&](WorkerStatus& s) {
        s.browser_ready = installed.has_value();
        if (installed)
            s.browser_error.reset();
        else
            s.browser_error = installed.error();
    });
}

void rotate_worker_log(fs::path const& logs)
{
    fs::path log = logs / "worker.log";
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    if (ec || size <= WORKER_LOG_MAX_BYTES)
        return;
    fs::remove(logs / "worker.log.1", ec);
    fs::rename(log, logs / "worker.log.1", ec);
}

// The port was free when it was chosen, but any program, another user's included, may have bound
// it since, and a worker started there could never listen. The page never learns the port, so the
// launch simply moves to another one, chosen as at start-up.
void choose_port_again_if_taken(WorkerLaunch const& launch)
{
    SupervisorShared& shared = *launch.shared;
    if (!worker_port_free(shared.port.load()))
        shared.port.store(pick_worker_port(launch.preferred_port));
}

enum class LaunchOutcome { Started, StopSeen };

// Steps 5 to 9 of a launch cycle: folders, log, process. The process is started and stored under
// the child lock, after a last look at `stop`: the exit callback sets `stop` before it takes that
// lock, so either it finds the new process and kills it, or the process is never started.
std::expected<LaunchOutcome, std::string> launch_worker(WorkerLaunch const& launch)
{
    SupervisorShared& shared = *launch.shared;
    fs::path const folders[] = { launch.data_dir / "profiles", launch.data_dir / "browsers", launch.data_dir / "logs" };
    for (auto const& folder : folders) {
        if (auto made = make_owner_only_folder(folder); !made)
            return std::unexpected(fmt::format("mkdir {}: {}", path_text(folder), made.error()));
    }
    fs::path logs = launch.data_dir / "logs";
    rotate_worker_log(logs);
    auto log = open_append_pair(logs / "worker.log");
    if (!log)
        return std::unexpected(fmt::format("log: {}", log.error()));

    SpawnRequest request;
    request.program = launch.node_path;
    request.args = { launch.entry_path.string() };
    request.env = worker_environment(current_environment(), shared, launch.data_dir);
    request.stdin_spec = StdioSpec::null();
    request.stdout_spec = StdioSpec::from_fd(log->first);
    request.stderr_spec = StdioSpec::from_fd(log->second);
    // The worker's group holds what it starts (node under a runtime wrapper script, helpers it
    // forks), so stopping the group stops all of it; a browser the worker launches in a session of
    // its own is the user's and stays. This thread lives until it has stopped the worker, so the
    // kernel ends the worker only when the shell itself dies, which keeps a worker from holding
    // the port after a shell that was killed outright.
    request.own_process_group = true;
    request.dies_with_spawning_thread = true;

    std::expected<LaunchOutcome, std::string> outcome = LaunchOutcome::Started;
    {
        auto held = shared.child.lock();
        if (shared.stop.load()) {
            outcome = LaunchOutcome::StopSeen;
        } else {
            auto child = spawn_process(request);
            if (!child) {
                outcome = std::unexpected(fmt::format("spawn {}: {}", path_text(launch.node_path), os_error_text(child.error())));
            } else {
                // The previous cycle's process has ended and was reaped; it is simply dropped.
                *held = std::move(*child);
            }
        }
    }
    close_fd(log->first);
    close_fd(log->second);
    return outcome;
}

enum class WatchEnd { Ended, Stopped, Restart, Unhealthy };

struct WatchResult {
    WatchEnd end;
    std::optional<std::chrono::steady_clock::time_point> healthy_since;
};

WatchResult health_watch(SupervisorShared& shared, SupervisorClock& clock, std::chrono::steady_clock::time_point cycle_start)
{
    std::optional<std::chrono::steady_clock::time_point> healthy_since;
    for (;;) {
        if (shared.stop.load()) {
            stop_worker_child(shared);
            return { WatchEnd::Stopped, healthy_since };
        }
        if (shared.restart.exchange(false)) {
            stop_worker_child(shared);
            return { WatchEnd::Restart, healthy_since };
        }
        bool ended = false;
        {
            auto held = shared.child.lock();
            if (*held) {
                // Seeing the end also ends what the worker left in its group: a leftover would
                // run on for good, and might hold the port.
                auto state = (*held)->try_wait();
                ended = state && state->has_value();
            }
        }
        if (ended)
            return { WatchEnd::Ended, healthy_since };

        if (!healthy_since) {
            // Only our own worker is asked: another program may hold the port, and its answer
            // must not pass for the worker's.
            std::uint16_t const port = shared.port.load();
            if (worker_port_holder(shared, port) == PortHolder::Worker && probe_worker_health(port)) {
                healthy_since = clock.now();
                write_status(shared, [](WorkerStatus& s) {
                    s.healthy = true;
                    s.phase = worker_phase::HEALTHY;
                    s.last_error.reset();
                });
            } else if (clock.now() - cycle_start > HEALTH_LIMIT) {
                write_status(shared, [](WorkerStatus& s) {
                    s.phase = worker_phase::UNHEALTHY;
                    s.last_error = "worker never answered /healthz";
                });
                stop_worker_child(shared);
                return { WatchEnd::Unhealthy, healthy_since };
            }
        }
        clock.sleep_for(HEALTH_POLL_INTERVAL);
    }
}

// A restart that ends the wait is served by the launch that follows at once, so the wait takes the
// flag. Left set, it would kill that fresh worker at its first look; and after a failed launch,
// where no watch runs to take it, every later wait would end at once and the supervisor would
// spin through launch attempts (and browser installs) without a pause.
void backoff_wait(SupervisorShared& shared, SupervisorClock& clock, std::uint32_t counter)
{
    clock.backoff_begins();
    auto deadline = clock.now() + backoff_delay(counter);
    while (clock.now() < deadline) {
        if (shared.stop.load() || shared.restart.exchange(false))
            return;
        clock.sleep_for(BACKOFF_POLL_INTERVAL);
    }
}

} // namespace

std::shared_ptr<SupervisorClock> steady_supervisor_clock()
{
    return std::make_shared<SteadyClock>();
}

std::chrono::milliseconds backoff_delay(std::uint32_t counter)
{
    std::uint32_t exponent = std::min<std::uint32_t>(counter, 5);
    return std::min(std::chrono::milliseconds(1000LL << exponent), std::chrono::milliseconds(30'000));
}

bool chromium_installed(fs::path const& browsers_dir)
{
    std::error_code ec;
    fs::directory_iterator it(browsers_dir, ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        std::string name = to_valid_utf8(it->path().filename().string());
        if (name.size() >= 9 && name.starts_with("chromium-") && is_regular_following_links(it->path() / "INSTALLATION_COMPLETE"))
            return true;
    }
    return false;
}

bool is_good_health_answer(std::string const& text)
{
    return text.size() >= 7 && text.starts_with("HTTP/1.") && text.find(" 200 ") != std::string::npos;
}

bool probe_worker_health(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };

    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd waiter { fd, POLLOUT, 0 };
        int rc;
        do {
            rc = ::poll(&waiter, 1, static_cast<int>(PROBE_TIMEOUT.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0)
            return false;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return false;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return false;
    timeval timeout {};
    timeout.tv_sec = 0;
    timeout.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(PROBE_TIMEOUT).count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    std::size_t sent = 0;
    while (sent < HEALTH_REQUEST.size()) {
        ssize_t n = ::send(fd, HEALTH_REQUEST.data() + sent, HEALTH_REQUEST.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    char buffer[256];
    ssize_t got;
    do {
        got = ::recv(fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    std::string text = to_valid_utf8(std::string_view(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
    return is_good_health_answer(text);
}

Environment worker_environment(Environment env, SupervisorShared const& shared, fs::path const& data_dir)
{
    auto profile = chrome_profile_dir(data_dir);
    env["PORT"] = std::to_string(shared.port.load());
    env["HOST"] = "127.0.0.1";
    env["DORVIN_WORKER_SECRET"] = shared.secret;
    env["DORVIN_WORKER_LOCAL"] = "1";
    env["DORVIN_WORKER_PROFILE_DIR"] = profile ? path_text(*profile) : std::string();
    env["DORVIN_PROFILE_DIR"] = path_text(data_dir / "profiles");
    env["DORVIN_SCREENSHOT_BUCKET"] = "";
    env["PLAYWRIGHT_BROWSERS_PATH"] = path_text(data_dir / "browsers");
    env["NODE_ENV"] = "production";
    return env;
}

void stop_worker_child(SupervisorShared& shared)
{
    auto held = shared.child.lock();
    if (held.failed())
        return;
    std::optional<ChildProcess> child = std::move(*held);
    held->reset();
    if (!child)
        return;
    child->kill_and_wait();
}

namespace {

void run_launch_cycles(WorkerLaunch const& launch, SupervisorClock& clock)
{
    SupervisorShared& shared = *launch.shared;
    std::uint32_t counter = 0;

    for (;;) {
        if (shared.stop.load()) {
            write_stopped(shared);
            return;
        }
        browser_stage(launch, counter);
        if (shared.stop.load()) {
            write_stopped(shared);
            return;
        }
        write_status(shared, [&](WorkerStatus& s) {
            s.phase = worker_phase::STARTING;
            s.running = false;
            s.healthy = false;
            s.restarts = counter;
        });

        choose_port_again_if_taken(launch);
        auto launched = launch_worker(launch);
        if (!launched) {
            write_status(shared, [&](WorkerStatus& s) {
                s.phase = worker_phase::SPAWN_FAILED;
                s.last_error = launched.error();
            });
            ++counter;
            backoff_wait(shared, clock, counter);
            continue;
        }
        if (*launched == LaunchOutcome::StopSeen) {
            write_stopped(shared);
            return;
        }
        write_status(shared, [](WorkerStatus& s) {
            s.running = true;
            s.phase = worker_phase::WAITING_FOR_HEALTH;
        });
        auto cycle_start = clock.now();

        WatchResult watched = health_watch(shared, clock, cycle_start);

        // The worker is gone; a listener still on its port is someone else's, and the likely
        // reason the worker ended or never answered.
        bool port_held = watched.end != WatchEnd::Stopped && !loopback_listeners(shared.port.load()).empty();
        write_status(shared, [&](WorkerStatus& s) {
            s.running = false;
            s.healthy = false;
            if (port_held)
                s.last_error = std::string(PORT_HELD_ERROR);
        });
        if (shared.stop.load()) {
            write_stopped(shared);
            return;
        }
        if (watched.healthy_since && clock.now() - *watched.healthy_since > HEALTHY_RUN_RESETS_COUNTER)
            counter = 0;
        else
            ++counter;
        write_status(shared, [&](WorkerStatus& s) {
            s.phase = worker_phase::RESTARTING;
            s.restarts = counter;
        });
        backoff_wait(shared, clock, counter);
    }
}

} // namespace

void supervise_worker(WorkerLaunch launch, std::shared_ptr<SupervisorClock> clock)
{
    SupervisorShared& shared = *launch.shared;
    try {
        run_launch_cycles(launch, *clock);
    } catch (...) {
        // Kill the worker while its record still works: once marked failed, not even the exit
        // callback could stop it.
        try {
            stop_worker_child(shared);
        } catch (...) {
        }
        shared.status.mark_failed();
        shared.child.mark_failed();
    }
}

} // namespace tolvek
