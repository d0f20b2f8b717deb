// Sockets whose descriptor is 1024 or more, beyond what an fd_set holds: every transfer and
// the wait over several sockets must give the same results, data and codes as on a low
// descriptor, and never touch memory outside a descriptor set (AddressSanitizer watches).
#include <sys/select.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "HighDescriptor.h"
#include "KOVRINnet_iovec_c.h"
#include "KOVRINnet_udp_c.h"
#include "LoopbackPeer.h"

namespace {

const int highDescriptor = 1500;

class HighDescriptorSocket : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!raiseDescriptorLimit(highDescriptor + 64, &why)) GTEST_SKIP() << why;
        int opened = KOVRINnet_udp_c::FAILED;
        ASSERT_TRUE(withDescriptorsBelowTaken(highDescriptor, [&] { opened = socket.init(0); }));
        ASSERT_EQ(opened, KOVRINnet_udp_c::OK);
        ASSERT_GE(socket.getSocketId(), FD_SETSIZE);
        port = socket.getSelfPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (socket.getSocketId() >= 0) socket.close();
    }

    // Sends text from the peer; from now on a blocking wait of the socket gives up after
    // 2 seconds, so a lost datagram fails the test rather than hanging it.
    void sendFromPeer(const std::string& text) {
        ASSERT_TRUE(peer.sendTo(port, text));
        socket.setTimeOut(2);
    }

    KOVRINnet_udp_c socket;
    LoopbackPeer peer;
    uint16_t port = 0;
};

TEST_F(HighDescriptorSocket, ReceiveAndSendCarryTheData) {
    sendFromPeer("hello");
    char buffer[16] = {};
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::BLOCKING), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(socket.getReceivePort(), peer.port());
    EXPECT_EQ(socket.getTimeOutStatus(), 0);

    socket.copyReceiveAddressToSendAddress();
    EXPECT_EQ(socket.send("reply", 5, KOVRINnet_udp_c::BLOCKING), 5);
    auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, "reply");
    EXPECT_EQ(reply->fromPort, port);
    // The non-blocking and default forms find the socket writable at once, too.
    EXPECT_EQ(socket.send("a", 1, KOVRINnet_udp_c::NON_BLOCKING), 1);
    EXPECT_EQ(socket.send("b", 1, KOVRINnet_udp_c::NULL_VALUE), 1);
    ASSERT_TRUE(peer.receive());
    ASSERT_TRUE(peer.receive());
}

// With nothing waiting: each blocking type gives its not-ready code, and a datagram that
// arrives later is still found.
TEST_F(HighDescriptorSocket, NotReadyCodesWhenNoDatagramWaits) {
    char buffer[16];
    KOVRINnet_iovec_c list(1);
    ASSERT_TRUE(list.add(buffer, sizeof buffer));

    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::NON_BLOCKING),
              KOVRINnet_udp_c::NON_BLOCKING_HAS_NO_DATA);
    EXPECT_EQ(socket.readv(list, KOVRINnet_udp_c::NON_BLOCKING),
              KOVRINnet_udp_c::NON_BLOCKING_HAS_NO_DATA);
    EXPECT_EQ(socket.getTimeOutStatus(), 0);

    socket.setTimeOut(0);
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::BLOCKING),
              KOVRINnet_udp_c::TIMED_OUT);
    EXPECT_EQ(socket.getTimeOutStatus(), 1);
    EXPECT_EQ(socket.readv(list, KOVRINnet_udp_c::BLOCKING), KOVRINnet_udp_c::TIMED_OUT);

    socket.setTimeOut(1);  // a real wait of one second, then the same code
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::BLOCKING),
              KOVRINnet_udp_c::TIMED_OUT);

    socket.makeNonBlocking();
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::NULL_VALUE),
              KOVRINnet_udp_c::NON_BLOCKING_HAS_NO_DATA);

    sendFromPeer("late");
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::BLOCKING), 4);
    EXPECT_EQ(socket.getTimeOutStatus(), 0);
}

TEST_F(HighDescriptorSocket, ReadvSpreadsAndWritevGathers) {
    sendFromPeer("0123456789");
    char first[4], second[8];
    memset(second, '#', sizeof second);
    KOVRINnet_iovec_c in(2);
    ASSERT_TRUE(in.add(first, sizeof first));
    ASSERT_TRUE(in.add(second, sizeof second));
    EXPECT_EQ(socket.readv(in, KOVRINnet_udp_c::BLOCKING), KOVRINnet_udp_c::OK);
    EXPECT_EQ(std::string(first, 4), "0123");
    EXPECT_EQ(std::string(second, 8), "456789##");
    EXPECT_EQ(socket.getReceivePort(), peer.port());

    socket.copyReceiveAddressToSendAddress();
    char hello[] = "hello ", world[] = "world";
    KOVRINnet_iovec_c out(1);
    ASSERT_TRUE(out.add(hello, 6));
    ASSERT_TRUE(out.add(world, 5));
    EXPECT_EQ(socket.writev(out, KOVRINnet_udp_c::BLOCKING), KOVRINnet_udp_c::OK);
    EXPECT_EQ(socket.writev(out, KOVRINnet_udp_c::NON_BLOCKING), KOVRINnet_udp_c::OK);
    for (int i = 0; i < 2; ++i) {
        auto datagram = peer.receive();
        ASSERT_TRUE(datagram);
        EXPECT_EQ(datagram->bytes, "hello world");
    }
}

// The wait over several sockets with one high and one low descriptor in the list, and a
// null entry whose slot must keep what the caller left in it.
TEST_F(HighDescriptorSocket, SelectSockReportsEachEntry) {
    KOVRINnet_udp_c low;
    ASSERT_EQ(low.init(0), KOVRINnet_udp_c::OK);
    ASSERT_LT(low.getSocketId(), FD_SETSIZE);
    KOVRINnet_socketbase_c* list[3] = {&socket, nullptr, &low};
    int status[3] = {7, 7, 7};

    struct timeval poll = {0, 0};
    EXPECT_EQ(KOVRINnet_socketbase_c::selectSock(list, status, 3, &poll), 0);
    EXPECT_EQ(status[0], 7);
    EXPECT_EQ(status[2], 7);

    struct timeval shortWait = {0, 200000};
    EXPECT_EQ(KOVRINnet_socketbase_c::selectSock(list, status, 3, &shortWait), 0);

    ASSERT_TRUE(peer.sendTo(port, "x"));
    struct timeval wait = {2, 0};
    EXPECT_EQ(KOVRINnet_socketbase_c::selectSock(list, status, 3, &wait),
              KOVRINnet_socketbase_c::OK);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 7);
    EXPECT_EQ(status[2], 0);

    char buffer[4];
    ASSERT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::BLOCKING), 1);
    ASSERT_TRUE(peer.sendTo(low.getSelfPort(), "y"));
    wait = {2, 0};
    EXPECT_EQ(KOVRINnet_socketbase_c::selectSock(list, status, 3, &wait),
              KOVRINnet_socketbase_c::OK);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[2], 1);
    low.close();
}

// A high descriptor that is no longer open fails the wait with the platform's error number,
// as a low one does.
TEST_F(HighDescriptorSocket, ClosedHighDescriptorFailsTheWait) {
    ASSERT_EQ(socket.close(), 0);
    char buffer[4];
    EXPECT_EQ(socket.receive(buffer, sizeof buffer, KOVRINnet_udp_c::NON_BLOCKING), EBADF);
    EXPECT_EQ(socket.send("z", 1, KOVRINnet_udp_c::BLOCKING), EBADF);
    KOVRINnet_socketbase_c* list[1] = {&socket};
    int status[1] = {7};
    struct timeval poll = {0, 0};
    EXPECT_EQ(KOVRINnet_socketbase_c::selectSock(list, status, 1, &poll), 0);
    EXPECT_EQ(status[0], 7);
    // The number is kept after close; make TearDown leave it alone.
    socket = KOVRINnet_udp_c();
}

}  // namespace
