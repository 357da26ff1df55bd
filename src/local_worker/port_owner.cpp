#include "local_worker/port_owner.h"

#include "local_worker/read_file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <dirent.h>
#include <limits>
#include <map>
#include <optional>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvek {

namespace {

// The kernel prints an address as the 32-bit words of its network-order bytes, each in the
// machine's own order, as %08X.
std::string kernel_address_text(std::array<std::uint32_t, 4> const& words, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += fmt::format("{:08X}", words[i]);
    return text;
}

std::vector<std::string> addresses_reaching_loopback()
{
    std::uint32_t const loopback = htonl(INADDR_LOOPBACK);
    std::uint32_t const mapped_prefix = htonl(0x0000ffff);
    return {
        kernel_address_text({ loopback }, 1),
        kernel_address_text({ 0 }, 1),
        kernel_address_text({ 0, 0, 0, 0 }, 4),
        kernel_address_text({ 0, 0, mapped_prefix, loopback }, 4),
        kernel_address_text({ 0, 0, mapped_prefix, 0 }, 4),
    };
}

constexpr std::string_view LISTEN_STATE = "0A";

} // namespace

std::vector<std::uint64_t> loopback_listeners_in(std::string const& table, std::uint16_t port)
{
    static std::vector<std::string> const wanted = addresses_reaching_loopback();
    std::string const port_text = fmt::format(":{:04X}", port);
    std::vector<std::uint64_t> inodes;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line); // the column heads
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != LISTEN_STATE || !local.ends_with(port_text))
            continue;
        std::string address = local.substr(0, local.size() - port_text.size());
        if (std::ranges::find(wanted, address) == wanted.end())
            continue;
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
        if (error == std::errc() && end == inode.data() + inode.size())
            inodes.push_back(number);
    }
    return inodes;
}

std::vector<std::uint64_t> loopback_listeners(std::uint16_t port)
{
    std::vector<std::uint64_t> inodes;
    // The kernel's tables grow with the sockets of the whole namespace, a line for each: they are
    // read whole, however long.
    for (char const* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        if (auto text = read_small_file(table, std::numeric_limits<std::size_t>::max())) {
            auto found = loopback_listeners_in(*text, port);
            inodes.insert(inodes.end(), found.begin(), found.end());
        }
    }
    return inodes;
}

namespace {

struct StatLine {
    pid_t parent { -1 };
    std::uint64_t start_time { 0 };
};

// The parent id (field 4) and start time (field 22) from /proc/<pid>/stat. The command name (field
// 2) may hold blanks and parentheses, so the fields are counted from its last ')'.
std::optional<StatLine> read_stat_line(pid_t pid)
{
    auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
    if (!text)
        return std::nullopt;
    auto const close_paren = text->rfind(')');
    if (close_paren == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text->substr(close_paren + 1));
    std::string state;
    long parent = -1;
    if (!(fields >> state >> parent))
        return std::nullopt;
    std::string skipped;
    for (int field = 5; field < 22; ++field) {
        if (!(fields >> skipped))
            return std::nullopt;
    }
    std::uint64_t start_time = 0;
    if (!(fields >> start_time))
        return std::nullopt;
    return StatLine { static_cast<pid_t>(parent), start_time };
}

// The socket inodes among the process's open descriptors.
std::vector<std::uint64_t> socket_inodes_of(pid_t pid)
{
    std::vector<std::uint64_t> inodes;
    std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(folder.c_str());
    if (!fds)
        return inodes;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        std::string link = folder + "/" + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string_view text(target, static_cast<std::size_t>(n));
        constexpr std::string_view PREFIX = "socket:[";
        if (!text.starts_with(PREFIX) || !text.ends_with(']'))
            continue;
        text = text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1);
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size())
            inodes.push_back(number);
    }
    ::closedir(fds);
    return inodes;
}

} // namespace

std::vector<ProcessStamp> process_tree(pid_t root)
{
    std::vector<ProcessStamp> tree;
    if (root <= 0)
        return tree;
    auto const root_line = read_stat_line(root);
    if (!root_line)
        return tree;
    tree.push_back({ root, root_line->start_time });

    // Every process with its parent, from one pass over /proc.
    std::multimap<pid_t, ProcessStamp> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return tree;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        std::string_view const name = entry->d_name;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == root)
            continue;
        if (auto line = read_stat_line(pid))
            children.emplace(line->parent, ProcessStamp { pid, line->start_time });
    }
    ::closedir(proc);

    // Breadth first; a child cannot have started before its parent, which keeps an id that was
    // reused by an older-looking entry out.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        auto const parent = tree[next];
        auto [first, last] = children.equal_range(parent.pid);
        for (auto it = first; it != last; ++it) {
            if (it->second.start_time >= parent.start_time
                && std::ranges::find(tree, it->second.pid, &ProcessStamp::pid) == tree.end())
                tree.push_back(it->second);
        }
    }
    return tree;
}

bool is_same_process(ProcessStamp const& stamp)
{
    auto line = read_stat_line(stamp.pid);
    return line && line->start_time == stamp.start_time;
}

bool process_tree_holds_sockets(pid_t pid, std::vector<std::uint64_t> const& inodes)
{
    if (pid <= 0 || inodes.empty())
        return false;
    std::vector<std::uint64_t> missing = inodes;
    for (auto const& process : process_tree(pid)) {
        auto held = socket_inodes_of(process.pid);
        // The descriptors were read by id: they count only if the id still names the process
        // that was seen in the tree.
        if (held.empty() || !is_same_process(process))
            continue;
        std::erase_if(missing, [&](std::uint64_t inode) { return std::ranges::find(held, inode) != held.end(); });
        if (missing.empty())
            return true;
    }
    return false;
}

PortHolder worker_port_holder(SupervisorShared& shared, std::uint16_t port)
{
    auto held = shared.child.lock();
    auto listeners = loopback_listeners(port);
    if (listeners.empty())
        return PortHolder::Nobody;
    if (held.failed() || !*held || (*held)->reaped())
        return PortHolder::Other;
    return process_tree_holds_sockets((*held)->pid(), listeners) ? PortHolder::Worker : PortHolder::Other;
}

namespace {

// Binds a trial listener on 127.0.0.1:port (0: any) and closes it; the port it got.
std::optional<std::uint16_t> trial_bind(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // The worker's own listener (Node) sets SO_REUSEADDR, so a port whose old connections
    // linger in TIME_WAIT is one it can still take; the trial must judge it the same way.
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::uint16_t> result;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        sockaddr_in bound {};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 && bound.sin_port != 0)
            result = ntohs(bound.sin_port);
    }
    ::close(fd);
    return result;
}

} // namespace

bool worker_port_free(std::uint16_t port)
{
    return port != 0 && trial_bind(port).has_value();
}

std::uint16_t pick_worker_port(std::uint16_t preferred)
{
    if (auto bound = trial_bind(preferred))
        return *bound;
    if (auto assigned = trial_bind(0))
        return *assigned;
    return preferred;
}

} // namespace tolvek
