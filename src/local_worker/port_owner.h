#pragma once

// Who listens on the worker's port. The relay hands the worker secret only to a listener that is
// the worker process of the current launch cycle, and the supervisor counts a health answer only
// from it: while the worker is down, any other local program, another user's included, may bind
// the port and would otherwise receive the secret and have its answers taken for the worker's.
//
// Linux: the listening sockets come from /proc/net/tcp and /proc/net/tcp6 (the calling process's
// network namespace), the worker's sockets from the links in /proc/<pid>/fd.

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

// Whether every given socket inode is among the open descriptors of the process (false for an
// empty list, and for a process that has ended or whose descriptors cannot be read).
bool process_holds_sockets(pid_t pid, std::vector<std::uint64_t> const& inodes);

enum class PortHolder {
    Nobody, // nothing listens there
    Worker, // every listener there belongs to the worker process of the current cycle
    Other,  // something else listens there (the worker may listen too)
};

// Who listens on the worker's port now. The child lock is held while the worker's descriptors
// are read, so its process id cannot be reaped and reused meanwhile; a child lock marked failed
// means there is no worker.
PortHolder worker_port_holder(SupervisorShared& shared);

} // namespace tolvek
