#pragma once

// One running instance per app data folder. The first instance takes an exclusive lock (flock) on
// instance.lock in the app data folder, the one that holds the data it guards, whatever the
// session's environment. It listens on a Unix socket in an owner-only folder
// ($XDG_RUNTIME_DIR/<bundle id>/, or one in the user's cache folder when that variable is unset or
// names no folder of this user's), named for its data folder so that instances of other data
// folders sharing that folder keep apart, and records the socket's path beside the lock, in
// instance.address. A later launch finds the lock taken, reads the
// record, connects, sends its working folder and arguments, waits for the running instance to
// take them and ends. The socket is reached through its folder's descriptor, so any length of the
// folder's path fits a socket address. Both ends check that the peer runs as the same user, and a
// later launch only connects in a folder of this user's that is closed to others. The kernel
// drops the lock when an instance dies, so a crash never blocks the next start; its stale socket
// is replaced and its record rewritten. Needs no D-Bus session bus.
//
// The running instance answers hand-overs from the moment it listens, on a thread of its own that
// serves every connection at once: each connection has 5 s to deliver its hand-over, at most 32 are
// served together (a further one replaces the oldest), and a hand-over larger than
// HAND_OVER_MAX_BYTES is refused. Answered hand-overs wait, in order, until start names the
// callback.

#include "support/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tolvek::gtk {

// The largest hand-over message, arguments and working folder with their framing: what the
// system's default limit lets one exec pass.
inline constexpr std::size_t HAND_OVER_MAX_BYTES = 2 * 1024 * 1024;

struct HandOver {
    std::vector<std::string> args; // the program path first
    std::string cwd;
};

class SingleInstance {
public:
    // Called once per hand-over, in the order they were answered, on the guard's own listening
    // thread, after the second launch has been answered. Must not throw (a fault is caught and
    // written to standard error), and should not block: the thread serves the socket as well.
    using Callback = std::function<void(HandOver const&)>;

    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Hands the hand-overs answered so far, and every later one, to `callback`. Any thread; the
    // first call counts.
    void start(Callback callback);

    // Where this instance listens.
    std::filesystem::path const& socket_path() const { return m_socket_path; }

    struct Running; // state shared with the listening thread

private:
    friend struct SingleInstanceAccess;
    SingleInstance() = default;
    UniqueFd m_data_folder;
    UniqueFd m_lock;
    UniqueFd m_socket_folder;
    std::filesystem::path m_socket_path;
    std::shared_ptr<Running> m_running;
};

// The folder the socket is made in: $XDG_RUNTIME_DIR/<bundle id> when that variable names an
// existing folder of this user's (and <bundle id> there is one too, or can be made), else
// <bundle id> in the user's cache folder ($XDG_CACHE_HOME when
// that is an absolute path, else .cache in the home folder; made owner-only with its missing
// parents). Created owner-only when missing; refused when it is not a real folder owned by this
// user (a folder with wider rights is narrowed to 0700).
std::expected<std::filesystem::path, std::string> instance_socket_folder(std::string const& bundle_id);

struct FirstInstance {
    std::unique_ptr<SingleInstance> guard;
};
struct HandedOver { };

// Becomes the running instance (listening at once), or hands `hand_over` to the one already running
// on the same app data folder (the one app_data_dir_of_process finds, made owner-only with its
// missing parents). An error text when neither works (a folder is unsafe, the hand-over is too
// large, or the running instance does not answer within `timeout`).
std::expected<std::variant<FirstInstance, HandedOver>, std::string> acquire_single_instance(
    std::string const& bundle_id, HandOver const& hand_over,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

} // namespace tolvek::gtk
