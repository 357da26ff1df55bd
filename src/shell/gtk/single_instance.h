#pragma once

// One running instance per user. The first instance takes an exclusive lock (flock) on a file in
// an owner-only folder ($XDG_RUNTIME_DIR/<bundle id>/, or a per-user folder under /tmp when that
// variable is unset) and listens on a Unix socket beside it. A later launch finds the lock taken,
// connects, sends its working folder and arguments, waits for the running instance to take them
// and ends. Both ends check that the peer runs as the same user. The kernel drops the lock when an
// instance dies, so a crash never blocks the next start; its stale socket is replaced.
// Needs no D-Bus session bus.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tolvek::gtk {

struct HandOver {
    std::vector<std::string> args; // the program path first
    std::string cwd;
};

class SingleInstance {
public:
    // Called once per hand-over, on the guard's own listening thread, after the second launch has
    // been answered. Must not throw (a fault is caught and written to standard error).
    using Callback = std::function<void(HandOver const&)>;

    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Starts handing over-requests to `callback` on a thread of its own. Call once.
    void start(Callback callback);

    std::filesystem::path const& folder() const { return m_folder; }

    struct Running; // state shared with the listening thread

private:
    friend struct SingleInstanceAccess;
    SingleInstance() = default;
    std::filesystem::path m_folder;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    std::shared_ptr<Running> m_running;
};

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR/<bundle id> when that variable
// names an existing folder, else /tmp/<bundle id>-<uid>. Created owner-only when missing; refused
// when it is not a real folder owned by this user (a folder with wider rights is narrowed to 0700).
std::expected<std::filesystem::path, std::string> instance_folder(std::string const& bundle_id);

struct FirstInstance {
    std::unique_ptr<SingleInstance> guard;
};
struct HandedOver { };

// Becomes the running instance, or hands `hand_over` to the one already running. An error text when
// neither works (the folder is unsafe, or the running instance does not answer within `timeout`).
std::expected<std::variant<FirstInstance, HandedOver>, std::string> acquire_single_instance(
    std::string const& bundle_id, HandOver const& hand_over,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

} // namespace tolvek::gtk
