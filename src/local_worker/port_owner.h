#pragma once

// The worker's port: how it is chosen, and who listens on it. The relay hands the worker secret
// only to a listener that is the worker process of the current launch cycle, and the supervisor
// counts a health answer only from it: while the worker is down, any other local program, another
// user's included, may bind the port and would otherwise receive the secret and have its answers
// taken for the worker's.
//
// The worker process is the supervisor's child together with everything it started: a runtime
// wrapper (a script that runs node as its own child) leaves the listener to a grandchild.
//
// Linux: the listening sockets come from /proc/net/tcp and /proc/net/tcp6 (the calling process's
// network namespace), the descendants from the parent ids in /proc/<pid>/stat, the worker's
// sockets from the links in /proc/<pid>/fd.

#include "local_worker/worker_shared.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvek {

// Socket inodes of the TCP listeners on `port` that take connections to 127.0.0.1: those bound to
// 127.0.0.1 or to the IPv4 or IPv6 wildcard or ::ffff:127.0.0.1. Empty when none, or when the
// tables cannot be read.
std::vector<std::uint64_t> loopback_listeners(std::uint16_t port);

// The parsing behind loopback_listeners, for one table's text in the /proc/net/tcp format.
std::vector<std::uint64_t> loopback_listeners_in(std::string const& table, std::uint16_t port);

// One process as it was seen: its id and its start time (clock ticks after boot), which tells a
// later process that was given the same id apart.
struct ProcessStamp {
    pid_t pid { -1 };
    std::uint64_t start_time { 0 };
    bool operator==(ProcessStamp const&) const = default;
};

// The process and every process below it (its children, their children, and so on), the process
// itself first. Empty when it does not exist (or /proc cannot be read). A process whose parent
// ended before it is re-parented and no longer counts as below.
std::vector<ProcessStamp> process_tree(pid_t root);

// Whether the process seen then is still running (a zombie included) under the same id.
bool is_same_process(ProcessStamp const& stamp);

// Whether every given socket inode is among the open descriptors of the process and its
// descendants (false for an empty list, for a process that has ended, and when the descriptors
// cannot be read). Descriptors read from an id that was meanwhile given to another process do not
// count.
bool process_tree_holds_sockets(pid_t pid, std::vector<std::uint64_t> const& inodes);

// The preferred port when a trial listener on 127.0.0.1 can bind it, else a system-assigned port,
// else the preferred port. Nothing stays bound.
std::uint16_t pick_worker_port(std::uint16_t preferred);

// Whether a trial listener on 127.0.0.1 can bind the port (not 0) now, as the worker's own
// listener would. Nothing stays bound.
bool worker_port_free(std::uint16_t port);

enum class PortHolder {
    Nobody, // nothing listens there
    Worker, // every listener there belongs to the worker process of the current cycle or below it
    Other,  // something else listens there (the worker may listen too)
};

// Who listens on `port` (the worker's port as the caller read it) now. The child lock is held while
// the descriptors of the worker and its descendants are read, so the worker's process id cannot be
// reaped and reused meanwhile; a child lock marked failed means there is no worker.
PortHolder worker_port_holder(SupervisorShared& shared, std::uint16_t port);

} // namespace tolvek
