#include "worker_test_support.h"

#include "local_worker/port_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvek::testing {
namespace {

// Lines as the kernel writes them on x86-64 (port 8790 is 2256 in hex).
TEST(PortOwner, ListenersThatTakeLoopbackConnections)
{
    std::string const tail = " 00000000:00000000 00:00000000 00000000     0        0 ";
    std::string const v4 = std::string("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n")
        + "   0: 0100007F:2256 00000000:0000 0A" + tail + "101 1 0000000000000000 100 0 0 10 0\n" // 127.0.0.1, listening
        + "   1: 00000000:2256 00000000:0000 0A" + tail + "102 1 0000000000000000 100 0 0 10 0\n" // 0.0.0.0
        + "   2: 0100007F:2257 00000000:0000 0A" + tail + "103 1 0000000000000000 100 0 0 10 0\n" // another port
        + "   3: 0100007F:2256 0100007F:9C40 01" + tail + "104 1 0000000000000000 100 0 0 10 0\n" // a connection
        + "   4: 0501A8C0:2256 00000000:0000 0A" + tail + "105 1 0000000000000000 100 0 0 10 0\n" // 192.168.1.5
        + "   5: 0100007F:2256 00000000:0000 0A garbage\n";
    EXPECT_EQ(loopback_listeners_in(v4, 8790), (std::vector<std::uint64_t> { 101, 102 }));

    std::string const any6 = "00000000000000000000000000000000";
    std::string const v6 = std::string("  sl  local_address                         remote_address                        st ...\n")
        + "   0: " + any6 + ":2256 " + any6 + ":0000 0A" + tail + "201 1 0000000000000000 100 0 0 10 0\n" // ::
        + "   1: 0000000000000000FFFF00000100007F:2256 " + any6 + ":0000 0A" + tail + "202 1 0 100 0 0 10 0\n" // ::ffff:127.0.0.1
        + "   2: 00000000000000000000000001000000:2256 " + any6 + ":0000 0A" + tail + "203 1 0 100 0 0 10 0\n"; // ::1
    EXPECT_EQ(loopback_listeners_in(v6, 8790), (std::vector<std::uint64_t> { 201, 202 }));
    EXPECT_TRUE(loopback_listeners_in("", 8790).empty());
}

TEST(PortOwner, ALiveListenerIsFoundAndItsProcessHoldsIt)
{
    auto [listener, port] = loopback_socket(false);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(loopback_listeners(port).empty()); // bound, not listening yet
    ASSERT_EQ(::listen(listener, 4), 0);
    auto found = loopback_listeners(port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(process_holds_sockets(::getpid(), found));
    EXPECT_FALSE(process_holds_sockets(::getppid(), found));
    EXPECT_FALSE(process_holds_sockets(::getpid(), {}));
    ::close(listener);
    EXPECT_TRUE(loopback_listeners(port).empty());
}

} // namespace
} // namespace tolvek::testing
