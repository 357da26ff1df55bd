// The request road: the listener of "tolvek-local-request", the request threads and the replies.
//
// Every readable request is answered exactly once on "tolvek-local-response". At most
// MAX_IN_FLIGHT requests are counted in at a time (SharedBridge::in_flight); each admitted request
// runs on a detached thread of its own and stays counted in until its reply has been handed to
// the shell. The listener never runs an operation itself and never throws into the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge_core/bridge_state.h"
#include "bridge_core/op_result.h"
#include "local_bridge/request.h"
#include "shell/shell_handle.h"

namespace tolvek {

inline constexpr std::uint32_t MAX_IN_FLIGHT = 8;
inline constexpr std::string_view REQUEST_THREAD_NAME = "tolvek-local-bridge";

// How the road runs its requests; the defaults are the product's. Only C++ callers can change
// them (the tests do), never a page.
struct IntakeOptions {
    using Dispatch = std::function<OpResult(ShellRef const&, SharedBridge&, Request const&)>;
    // Starts `job` on a new detached thread, or throws (std::system_error) without running it.
    using StartThread = std::function<void(std::function<void()> job)>;

    Dispatch dispatch;          // empty: dispatch_request
    StartThread start_thread;   // empty: a detached std::thread named REQUEST_THREAD_NAME
};

// Logs the listening line and registers the listener for the life of the app. Call once.
void start_local_bridge(ShellRef const& shell, SharedBridgeRef bridge);
void start_local_bridge(ShellRef const& shell, SharedBridgeRef bridge, IntakeOptions options);

// The listener body: reads one payload, admits or refuses it, and hands it to its thread with a copy
// of its args text, of which the operation builds what it reads (see Args). A payload that
// read_payload refuses (not JSON, too long) is dropped unlogged and unanswered.
void on_local_request(ShellRef const& shell, SharedBridgeRef const& bridge, IntakeOptions const& options,
    std::string_view payload);

// For a payload that found no room to wait for a delivery thread (the shell's overflow handler;
// runs at once on the shell's own thread, possibly the main loop): answers it as a request that
// came while the bridge was busy, with its request line and the busy reply, or with the reply a
// request that cannot be read gets. Nothing for a payload that read_payload refuses. Keeps nothing.
void answer_without_room(ShellHandle& shell, std::string_view payload);

// The body of a request thread: runs the operation (an internal fault becomes the error "that
// operation could not be completed"), replies, then counts the request out however the reply
// ended. Never throws.
void run_request(ShellRef const& shell, SharedBridge& bridge, Request const& request,
    IntakeOptions::Dispatch const& dispatch);

// Emits the reply and writes its log line ("replied ... error=" for a delivered error,
// "reply NOT delivered" for a failed emit). Faults of the shell propagate to the caller.
//
// In every log line of the road an id, an op or an error text longer than 200 bytes is cut to its
// first 200 bytes (never inside a character) followed by "... (<full size> bytes)", so that a
// line's cost stays bounded whatever the page sent; replies always carry the full texts.
void send_reply(ShellHandle& shell, std::string const& id, OpResult const& result);

} // namespace tolvek
