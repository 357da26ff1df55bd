/*
 * Tests reading kernel TCP tables for listening sockets on a port that take loopback connections,
 * and following parent ids to collect a process tree and check whether it holds given socket
 * inodes.
 */
#include "worker_test_support.h"

#include "local_worker/port_owner.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvek::testing {
namespace {

namespace fs = std::filesystem;

// Lines as the kernel writes them on x86-64 (port 8790 is 2256 in hex).
TEST(PortOwner, ListenersThatTakeLoopbackConnections)
{
    // tail fills the columns up to the uid. The number after it in each row is the inode the
    // parser returns.
    std::string const tail = " 00000000:00000000 00:00000000 00000000     0        0 ";
    std::string const v4 = std::string("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n")
        + "   0: 0100007F:2256 00000000:0000 0A" + tail + "101 1 0000000000000000 100 0 0 10 0\n" // 127.0.0.1, listening
        + "   1: 00000000:2256 00000000:0000 0A" + tail + "102 1 0000000000000000 100 0 0 10 0\n" // 0.0.0.0
        + "   2: 0100007F:2257 00000000:0000 0A" + tail + "103 1 0000000000000000 100 0 0 10 0\n" // another port
        + "   3: 0100007F:2256 0100007F:9C40 01" + tail + "104 1 0000000000000000 100 0 0 10 0\n" // a connection
        + "   4: 0501A8C0:2256 00000000:0000 0A" + tail + "105 1 0000000000000000 100 0 0 10 0\n" // 192.168.1.5
        + "   5: 0100007F:2256 00000000:0000 0A garbage\n";
    // Rows 101 and 102 listen (state 0A) on the port, one on loopback and one on any address. Row
    // 103 uses another port, row 104 is a connection, row 105 is on another address, and the
    // malformed row is skipped.
    EXPECT_EQ(loopback_listeners_in(v4, 8790), (std::vector<std::uint64_t> { 101, 102 }));

    std::string const any6 = "00000000000000000000000000000000";
    std::string const v6 = std::string("  sl  local_address                         remote_address                        st ...\n")
        + "   0: " + any6 + ":2256 " + any6 + ":0000 0A" + tail + "201 1 0000000000000000 100 0 0 10 0\n" // ::
        + "   1: 0000000000000000FFFF00000100007F:2256 " + any6 + ":0000 0A" + tail + "202 1 0 100 0 0 10 0\n" // ::ffff:127.0.0.1
        + "   2: 00000000000000000000000001000000:2256 " + any6 + ":0000 0A" + tail + "203 1 0 100 0 0 10 0\n"; // ::1
    // Only the rows listening on :: and on the mapped IPv4 loopback address are returned.
    EXPECT_EQ(loopback_listeners_in(v6, 8790), (std::vector<std::uint64_t> { 201, 202 }));
    EXPECT_TRUE(loopback_listeners_in("", 8790).empty());
}

TEST(PortOwner, ALiveListenerIsFoundAndItsProcessTreeHoldsIt)
{
    // Bound to a loopback port but not yet listening.
    auto [listener, port] = loopback_socket(false);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(loopback_listeners(port).empty()); // bound, not listening yet
    ASSERT_EQ(::listen(listener, 4), 0);
    auto found = loopback_listeners(port);
    ASSERT_EQ(found.size(), 1u);
    // The inodes that were found belong to this process's sockets.
    EXPECT_TRUE(process_tree_holds_sockets(::getpid(), found));
    // The test runs below its parent, so the parent's tree holds the socket too.
    EXPECT_TRUE(process_tree_holds_sockets(::getppid(), found));
    // An empty list of sockets is never held.
    EXPECT_FALSE(process_tree_holds_sockets(::getpid(), {}));

    // A child of the test is not the test: it holds none of its sockets (they are close-on-exec).
    SpawnRequest request;
    request.program = "/bin/sleep";
    request.args = { "600" };
    request.stdout_spec = StdioSpec::null();
    request.stderr_spec = StdioSpec::null();
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    // Sockets are close-on-exec, so the spawned child holds none of the test's sockets.
    EXPECT_FALSE(process_tree_holds_sockets(child->pid(), found));
    child->kill_and_wait();
    // After kill_and_wait the child is gone, so nothing is found.
    EXPECT_FALSE(process_tree_holds_sockets(child->pid(), found)); // ended
    ::close(listener);
    // Closing the socket removes it from the table.
    EXPECT_TRUE(loopback_listeners(port).empty());
}

// The tree follows parent ids down through every generation and nowhere else.
TEST(PortOwner, ProcessTreeHoldsEveryGenerationBelow)
{
    TempDir dir;
    fs::path const pids = dir / "pids";
    // sh -> sh -> sleep, with the grandchild's and great-grandchild's ids written down.
    SpawnRequest request;
    request.program = "/bin/sh";
    // The inner sh starts sleep in the background, writes its own and sleep's ids, and then waits.
    // The trailing exit keeps the inner sh from being the outer sh's last command, so the outer
    // one stays alive as its own generation.
    request.args = { "-c", "sh -c 'sleep 600 & echo $! > \"$1\".inner; echo $$ > \"$1\"; wait' inner \"$0\"; exit $?",
        pids.string() };
    request.stdout_spec = StdioSpec::null();
    request.stderr_spec = StdioSpec::null();
    auto child = spawn_process(request);
    ASSERT_TRUE(child.has_value());
    // The files may exist before the echo has written into them, so they must also be non-empty.
    bool const started = wait_until([&] {
        return fs::exists(pids) && fs::exists(pids.string() + ".inner") && !read_whole_file(pids).empty()
            && !read_whole_file(pids.string() + ".inner").empty();
    });
    // -1 when the start timed out makes the kill loop skip it, and the ASSERT below fails only
    // after cleanup.
    pid_t const middle = started ? std::stoi(read_whole_file(pids)) : -1;
    pid_t const bottom = started ? std::stoi(read_whole_file(pids.string() + ".inner")) : -1;

    // Trees and checks are taken before anything is killed, and asserted afterwards, so a failure
    // cannot leave sleep running.
    auto const tree = process_tree(child->pid());
    auto const middle_tree = process_tree(middle);
    bool const same = !tree.empty() && is_same_process(tree.front());
    // Shifting start_time by one makes the same pid count as a different process.
    bool const other = !tree.empty() && is_same_process({ tree.front().pid, tree.front().start_time + 1 });
    for (pid_t pid : { bottom, middle })
        if (pid > 0)
            ::kill(pid, SIGKILL);
    child->kill_and_wait();

    ASSERT_TRUE(started);
    std::vector<pid_t> ids;
    for (auto const& process : tree)
        ids.push_back(process.pid);
    // The tree lists the root first, then each generation below it.
    EXPECT_EQ(ids, (std::vector<pid_t> { child->pid(), middle, bottom }));
    EXPECT_TRUE(same);
    EXPECT_FALSE(other);
    std::vector<pid_t> middle_ids;
    for (auto const& process : middle_tree)
        middle_ids.push_back(process.pid);
    // A tree taken from the middle excludes its parent.
    EXPECT_EQ(middle_ids, (std::vector<pid_t> { middle, bottom }));
    // Once the root is reaped, its pid yields an empty tree.
    EXPECT_TRUE(process_tree(child->pid()).empty()); // ended and reaped
}

} // namespace
} // namespace tolvek::testing
