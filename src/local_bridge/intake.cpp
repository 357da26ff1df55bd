#include "local_bridge/intake.h"

#include <malloc.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "bridge_core/shell_log.h"
#include "bridge_core/thread_name.h"
#include "local_bridge/dispatcher.h"

namespace tolvek {

static_assert(MAX_PAYLOAD_BYTES <= MAX_EVENT_PAYLOAD_BYTES, "the shell delivers every payload the road reads");

namespace {

constexpr std::string_view BUSY_ERROR = "Tolvek is already busy on this computer \xE2\x80\x94 try that again in a moment.";
constexpr std::string_view THREAD_START_ERROR = "Tolvek could not start that job on this computer.";
constexpr std::string_view INTERNAL_FAULT_ERROR = "that operation could not be completed";

void log_request_line(ShellHandle& shell, PayloadReading const& reading)
{
    shell_log(shell, fmt::format("[local-bridge] request id={} op={}", reading.log_id, reading.log_op));
}

// Counts a request out when the request thread is done with it, however it leaves.
class CountOut {
public:
    explicit CountOut(SharedBridge& bridge)
        : m_bridge(bridge)
    {
    }
    ~CountOut() { m_bridge.in_flight.fetch_sub(1); }
    CountOut(CountOut const&) = delete;
    CountOut& operator=(CountOut const&) = delete;

private:
    SharedBridge& m_bridge;
};

// Admission test and count-in as one atomic step, so concurrent listeners never admit one more.
bool try_count_in(SharedBridge& bridge)
{
    auto current = bridge.in_flight.load();
    do {
        if (current >= MAX_IN_FLIGHT)
            return false;
    } while (!bridge.in_flight.compare_exchange_weak(current, current + 1));
    return true;
}

void start_detached_request_thread(std::function<void()> job)
{
    std::thread([job = std::move(job)] {
        set_current_thread_name(REQUEST_THREAD_NAME);
        job();
    }).detach();
}

IntakeOptions with_defaults(IntakeOptions options)
{
    if (!options.dispatch) {
        options.dispatch = [](ShellRef const& shell, SharedBridge& bridge, Request const& request) {
            return dispatch_request(shell, bridge, request);
        };
    }
    if (!options.start_thread)
        options.start_thread = start_detached_request_thread;
    return options;
}

} // namespace

void start_local_bridge(ShellRef const& shell, SharedBridgeRef bridge)
{
    start_local_bridge(shell, std::move(bridge), IntakeOptions {});
}

void start_local_bridge(ShellRef const& shell, SharedBridgeRef bridge, IntakeOptions options)
{
    shell_log(*shell, fmt::format("[local-bridge] listening on {}, replies on {}", LOCAL_REQUEST_EVENT, LOCAL_RESPONSE_EVENT));
    // The listener context: the handle, a share of the bridge, the road's options. The shell owns
    // its listeners, so the context refers to the shell weakly; a strong clone would keep the
    // shell alive through its own listener. Only a live shell delivers events, so the lock
    // succeeds whenever the listener runs.
    std::weak_ptr<ShellHandle> weak_shell = shell;
    shell->listen(
        std::string(LOCAL_REQUEST_EVENT),
        [weak_shell, bridge = std::move(bridge), options = with_defaults(std::move(options))](std::string_view payload) {
            auto live_shell = weak_shell.lock();
            if (!live_shell)
                return;
            try {
                on_local_request(live_shell, bridge, options, payload);
            } catch (...) {
                // A fault on the delivery thread must not reach the shell; the page sees a lost event.
            }
        },
        [weak_shell](std::string_view payload) {
            auto live_shell = weak_shell.lock();
            if (!live_shell)
                return;
            try {
                answer_without_room(*live_shell, payload);
            } catch (...) {
                // As on the listener: a fault here is a lost event.
            }
        });
}

void on_local_request(ShellRef const& shell, SharedBridgeRef const& bridge, IntakeOptions const& options,
    std::string_view payload)
{
    auto reading = read_payload(payload);
    if (!reading)
        return;
    log_request_line(*shell, *reading);

    if (!reading->request) {
        if (!reading->reply_id.empty())
            send_reply(*shell, reading->reply_id, std::unexpected(fmt::format("that request was not understood: {}", reading->request.error())));
        return;
    }
    auto& request = *reading->request;

    // Copied before the count-in so that nothing between count-in and thread start can fail.
    std::string const id = request.id;
    if (!try_count_in(*bridge)) {
        send_reply(*shell, id, std::unexpected(std::string(BUSY_ERROR)));
        return;
    }

    // Only an admitted request keeps its args; the shell lets the payload go once this returns.
    try {
        if (reading->args)
            request.args = payload_args(payload, *reading->args);
    } catch (...) {
        bridge->in_flight.fetch_sub(1);
        send_reply(*shell, id, std::unexpected(std::string(INTERNAL_FAULT_ERROR)));
        return;
    }

    // Its request thread's heap is trimmed once it is done.
    bool const large = payload.size() > LARGE_ARG_BYTES;
    bool started = false;
    try {
        options.start_thread([shell, bridge, request = std::move(request), dispatch = options.dispatch, large]() mutable {
            {
                Request const job = std::move(request);
                run_request(shell, *bridge, job, dispatch);
            }
            // What a large request built is freed by now; the thread's heap gives it back.
            if (large)
                ::malloc_trim(0);
        });
        started = true;
    } catch (...) {
        // Why the thread could not start is not the page's business and is not logged.
    }
    if (!started) {
        bridge->in_flight.fetch_sub(1);
        send_reply(*shell, id, std::unexpected(std::string(THREAD_START_ERROR)));
    }
}

void answer_without_room(ShellHandle& shell, std::string_view payload)
{
    auto reading = read_payload(payload);
    if (!reading)
        return;
    log_request_line(shell, *reading);
    if (!reading->request) {
        if (!reading->reply_id.empty())
            send_reply(shell, reading->reply_id, std::unexpected(fmt::format("that request was not understood: {}", reading->request.error())));
        return;
    }
    send_reply(shell, reading->request->id, std::unexpected(std::string(BUSY_ERROR)));
}

void run_request(ShellRef const& shell, SharedBridge& bridge, Request const& request,
    IntakeOptions::Dispatch const& dispatch)
{
    CountOut count_out(bridge);
    OpResult result = std::unexpected(std::string(INTERNAL_FAULT_ERROR));
    try {
        result = dispatch(shell, bridge, request);
    } catch (...) {
        result = std::unexpected(std::string(INTERNAL_FAULT_ERROR));
    }
    try {
        send_reply(*shell, request.id, result);
    } catch (...) {
        // The reply is lost; the request is still counted out and the thread ends normally.
    }
}

void send_reply(ShellHandle& shell, std::string const& id, OpResult const& result)
{
    auto emitted = shell.emit(std::string(LOCAL_RESPONSE_EVENT), reply_payload(id, result));
    if (!emitted) {
        shell_log(shell, fmt::format("[local-bridge] reply NOT delivered id={} err={}", log_field(id), log_field(emitted.error())));
        return;
    }
    if (!result)
        shell_log(shell, fmt::format("[local-bridge] replied id={} error={}", log_field(id), log_field(result.error())));
}

} // namespace tolvek
