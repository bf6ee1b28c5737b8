#include "base/socket.hpp"

#include <gtest/gtest.h>

namespace zorl::base::socket {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackSocket, ConnectsOnlyWhileSomethingListens) {
    std::uint16_t port = 0;
    {
        const TcpSocket listener;
        ASSERT_TRUE(listen_loopback(listener, 0));
        port = local_port(listener);
        ASSERT_NE(port, 0);
        EXPECT_TRUE(connect_loopback(port, 1s));
        // A second listener cannot take the same port while the first holds it.
        const TcpSocket second;
        EXPECT_FALSE(listen_loopback(second, port));
    }
    // Closed: refused (or not accepted within the limit), and the port can be taken again.
    EXPECT_FALSE(connect_loopback(port, 300ms));
    const TcpSocket again;
    EXPECT_TRUE(listen_loopback(again, port));
}

}  // namespace
}  // namespace zorl::base::socket
