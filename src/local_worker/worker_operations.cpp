/*
 * Turns page arguments and supervisor state into the JSON replies of the three local-worker
 * operations. worker_request checks its arguments and hands the call to relay_worker_request,
 * giving it a body writer that runs only when needed. local_worker_endpoint reports a status
 * snapshot, or why no worker exists. local_worker_restart only raises the restart flag.
 */
#include "local_worker/worker_operations.h"

#include "bridge_core/args.h"
#include "local_worker/worker_relay.h"
#include "support/text.h"

namespace tolvek {

namespace {

nlohmann::json text_or_null(std::optional<std::string> const& text)
{
    // An absent text becomes JSON null rather than a missing key, so lastError and browserError
    // are present in every available reply.
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

} // namespace

OpResult worker_request(ShellRef const& shell, SharedBridge&, Args const& args)
{
    auto method = required_str_arg(args, "method");
    if (!method)
        return std::unexpected(method.error());
    auto path = required_str_arg(args, "path");
    if (!path)
        return std::unexpected(path.error());
    auto const verb = trim_white_space(*method);
    // Only a POST reads the body, and only once the relay sends it: a request refused first never
    // writes it. The text is let go before the worker is waited for.
    if (verb != "POST")
        args.let_go();
    // The body writer captures args by reference. It is safe only because the relay calls it on
    // this thread before returning, and it lets go of args once the body text is taken.
    return relay_worker_request(*shell, verb, trim_white_space(*path), [&] {
        auto body = args.compact_json("body");
        args.let_go();
        return body;
    });
}

OpResult local_worker_endpoint(ShellRef const& shell, SharedBridge&, Args const&)
{
    auto managed = managed_supervisor(*shell);
    nlohmann::json reply = nlohmann::json::object();
    if (!managed->shared) {
        reply["available"] = false;
        reply["reason"] = managed->unavailable_reason.value_or("unavailable");
        return reply;
    }
    // A failed status lock gives the default record with its phase cleared, so the reply carries
    // phase "" and false flags rather than an error.
    WorkerStatus status = worker_status_snapshot(*managed->shared);
    reply["available"] = true;
    reply["running"] = status.running;
    reply["healthy"] = status.healthy;
    reply["phase"] = status.phase;
    reply["restarts"] = status.restarts;
    reply["lastError"] = text_or_null(status.last_error);
    reply["browserReady"] = status.browser_ready;
    reply["browserError"] = text_or_null(status.browser_error);
    return reply;
}

OpResult local_worker_restart(ShellRef const& shell, SharedBridge&, Args const&)
{
    request_worker_restart(*shell);
    return nlohmann::json { { "restarting", true } };
}

} // namespace tolvek
