/*
 * Checks and forwards page requests to the local worker over loopback HTTP, and gives request
 * threads the supervisor's status and restart flag. relay_worker_request runs its checks in a
 * fixed order: route shape, availability, browser readiness, client creation, method, body,
 * running state, then port ownership. Only after all of these does it send. Status is copied under
 * its lock by worker_status_snapshot, and the relay takes two separate copies: one for the browser
 * check and one for the running check.
 */
#include "local_worker/worker_relay.h"

#include "local_worker/chrome_profile.h"
#include "local_worker/port_owner.h"
#include "local_worker/supervisor.h"
#include "platform/http_client.h"
#include "support/json_reply.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tolvek {

namespace {

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' || c == '-';
}

} // namespace

bool is_relay_route(std::string_view path)
{
    std::string_view route = path;
    std::optional<std::string_view> query;
    // Only the first '?' splits route from query. For example "/run/a/frame?max=5?x" gives the
    // query "max=5?x", which then fails the digit check.
    if (auto mark = path.find('?'); mark != std::string_view::npos) {
        route = path.substr(0, mark);
        query = path.substr(mark + 1);
    }
    constexpr std::string_view PREFIX = "/run/";
    if (!route.starts_with(PREFIX))
        return false;
    route.remove_prefix(PREFIX.size());
    auto slash = route.find('/');
    // A missing slash ("/run/abc") or an empty id ("/run//step") is refused. The action is
    // everything after the first slash, so "/run/a/b/step" gives id "a" and action "b/step", which
    // matches no action.
    if (slash == std::string_view::npos || slash == 0)
        return false;
    std::string_view id = route.substr(0, slash);
    std::string_view action = route.substr(slash + 1);
    for (char c : id) {
        if (!is_id_char(c))
            return false;
    }
    // A present but empty query counts as a query: "/run/x/step?" has query "" and is refused.
    if (action == "observe" || action == "input" || action == "step")
        return !query;
    if (action != "frame")
        return false;
    if (!query)
        return true;
    constexpr std::string_view MAX = "max=";
    // "max=" with no digits is refused. Any count of ASCII digits after it is accepted, so
    // "max=007" passes.
    if (!query->starts_with(MAX) || query->size() == MAX.size())
        return false;
    for (char c : query->substr(MAX.size())) {
        if (!is_ascii_digit(c))
            return false;
    }
    return true;
}

std::shared_ptr<ManagedSupervisor> managed_supervisor(ShellHandle& shell)
{
    auto managed = shell.try_state<ManagedSupervisor>();
    if (!managed)
        throw std::logic_error("the local worker was asked for before start-up registered it");
    return managed;
}

WorkerStatus worker_status_snapshot(SupervisorShared& shared)
{
    auto copy = shared.status.with([](WorkerStatus& status) { return status; });
    // An empty result means the status lock is marked failed. The default record then has its
    // phase cleared, so readers see phase "" with running, healthy and browser_ready all false.
    if (!copy) {
        WorkerStatus empty;
        empty.phase.clear();
        return empty;
    }
    return *copy;
}

void request_worker_restart(ShellHandle& shell)
{
    auto managed = managed_supervisor(shell);
    // Without a shared record no supervisor runs, so the request is dropped without a reply of its
    // own.
    if (managed->shared)
        managed->shared->restart.store(true);
}

OpResult relay_worker_request(ShellHandle& shell, std::string const& method, std::string const& path,
    WorkerBody const& body, std::chrono::milliseconds timeout)
{
    if (!is_relay_route(path))
        return std::unexpected(fmt::format("that is not a route the relay may call: {}", path));

    auto managed = managed_supervisor(shell);
    if (!managed->shared)
        return std::unexpected(fmt::format("local_worker_unavailable:{}", managed->unavailable_reason.value_or("unavailable")));
    SupervisorShared& shared = *managed->shared;

    WorkerStatus status = worker_status_snapshot(shared);
    // The browser counts as ready when the supervisor reports it or google_chrome_installed()
    // returns true. Only when both are false is the request held back.
    if (!status.browser_ready && !google_chrome_installed()) {
        // During installation, or when no install error is recorded yet, the page is told to wait.
        // A recorded error outside the installing phase is reported as a failure with its text.
        if (status.phase == worker_phase::INSTALLING_BROWSER || !status.browser_error)
            return std::unexpected(std::string("browser_installing"));
        return std::unexpected(fmt::format("browser_install_failed:{}", *status.browser_error));
    }

    auto client = HttpClient::create(timeout);
    if (!client)
        return std::unexpected(fmt::format("worker client: {}", client.error()));

    if (method != "GET" && method != "POST")
        return std::unexpected(fmt::format("method not allowed: {}", method));

    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> payload;
    if (method == "POST") {
        headers.emplace_back("content-type", "application/json");
        auto written = body ? body() : std::nullopt;
        // A missing writer, a writer that returns none, or the text "null" all give "{}", so every
        // POST carries some body text.
        payload = written && *written != "null" ? std::move(*written) : std::string("{}");
    }
    headers.emplace_back(std::string(WORKER_SECRET_HEADER), shared.secret);

    // The secret goes only to our own worker. While it is down another program, of another user
    // too, may have bound the port; the texts never name the port, which the page does not learn.
    if (!worker_status_snapshot(shared).running)
        return std::unexpected(std::string("worker_unreachable:the worker is not running"));
    // Read once: the port that was checked is the one the request goes to.
    std::uint16_t const port = shared.port.load();
    // Nobody and Other both end the call before the secret header leaves this process. The secret
    // only reaches a port whose every listener is the worker.
    switch (worker_port_holder(shared, port)) {
    case PortHolder::Worker:
        break;
    case PortHolder::Nobody:
        return std::unexpected(std::string("worker_unreachable:the worker is not listening"));
    case PortHolder::Other:
        return std::unexpected(fmt::format("worker_unreachable:{}", PORT_HELD_ERROR));
    }

    std::string const url = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto response = client->send(method, url, headers, payload ? &*payload : nullptr);
    if (!response) {
        // A failure after the response head arrived is tagged worker_reply:, and one before it
        // worker_unreachable:. The page can then tell a worker that began answering from one never
        // reached.
        if (response.error().head_received)
            return std::unexpected(fmt::format("worker_reply:{}", response.error().message));
        return std::unexpected(fmt::format("worker_unreachable:{}", response.error().message));
    }
    nlohmann::json result = nlohmann::json::object();
    result["status"] = response->status;
    // Any HTTP status is returned as a successful relay, and ok is true only for 200 through 299.
    // For example a 404 gives {status: 404, ok: false, text}.
    result["ok"] = response->status >= 200 && response->status <= 299;
    result["text"] = decode_body_text(response->body, response->content_type);
    return result;
}

} // namespace tolvek
