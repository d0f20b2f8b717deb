// readv and writev: one datagram spread over, or gathered from, a buffer list; the readiness
// wait's results; the platform refusing a list that is too long; the list left unchanged.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "CaptureStdout.h"
#include "KOVRINnet_iovec_c.h"
#include "KOVRINnet_udp_c.h"
#include "LoopbackPeer.h"

namespace {

using Udp = KOVRINnet_udp_c;
using Records = std::vector<std::pair<const void*, size_t>>;

Records recordsOf(const KOVRINnet_iovec_c& list) {
    Records records;
    for (int i = 0; i < list.size(); ++i)
        records.emplace_back(list.getBuffer()[i].iov_base, list.getBuffer()[i].iov_len);
    return records;
}

// An open socket on a system-chosen port and a loopback peer. Blocking waits give up after
// 2 seconds, so a lost datagram fails a test instead of hanging it.
class ScatterGather : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socket.init(0), Udp::OK);
        socket.setTimeOut(2);
        port = socket.getSelfPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { socket.close(); }

    // Calls readv and returns its result; *out gets what it printed.
    int readv(const KOVRINnet_iovec_c& list, int blockingType, std::string* out) {
        int result = 0;
        *out = captureStdout([&] { result = socket.readv(list, blockingType); });
        return result;
    }
    int writev(const KOVRINnet_iovec_c& list, int blockingType, std::string* out) {
        int result = 0;
        *out = captureStdout([&] { result = socket.writev(list, blockingType); });
        return result;
    }

    // Puts a datagram of the peer's in the socket's queue.
    void datagramFromPeer(const std::string& bytes) { ASSERT_TRUE(peer.sendTo(port, bytes)); }

    // Points the socket's descriptor number at one end of a local datagram pair whose send
    // buffer is full, so the socket cannot take a datagram now. The socket's own datagram
    // descriptor is closed by the replacement; close() then releases the pair's end.
    void makeUnwritable() {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        int small = 4096;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(pair[0], F_SETFL, O_NONBLOCK);
        char chunk[512] = {};
        int sent = 0;
        while (sent < 100000 && ::send(pair[0], chunk, sizeof chunk, 0) > 0) ++sent;
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(dup2(pair[0], socket.getSocketId()), socket.getSocketId());
        ::close(pair[0]);
        unwritablePeer = pair[1];
    }

    Udp socket;
    LoopbackPeer peer;
    uint16_t port = 0;
    int unwritablePeer = -1;

    ~ScatterGather() override {
        if (unwritablePeer >= 0) ::close(unwritablePeer);
    }
};

TEST_F(ScatterGather, ReadvSpreadsOneDatagramOverTheBuffersInOrder) {
    struct Case {
        std::string datagram;
        std::string first, second;  // what the 4- and 8-byte buffers hold afterwards
    };
    const Case cases[] = {
        {"0123456789", "0123", "456789##"},            // the last 2 bytes untouched
        {"ABCDEFGHIJKLMNOPQRST", "ABCD", "EFGHIJKL"},  // 8 bytes lost
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        char first[4], second[8];
        std::fill(std::begin(first), std::end(first), '#');
        std::fill(std::begin(second), std::end(second), '#');
        KOVRINnet_iovec_c list(2);
        ASSERT_TRUE(list.add(first, sizeof first));
        ASSERT_TRUE(list.add(second, sizeof second));
        const Records before = recordsOf(list);
        const struct iovec* array = list.getBuffer();

        datagramFromPeer(c.datagram);
        std::string out;
        EXPECT_EQ(readv(list, Udp::BLOCKING, &out), Udp::OK);  // OK, not the byte count
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::string(first, sizeof first), c.first);
        EXPECT_EQ(std::string(second, sizeof second), c.second);
        EXPECT_EQ(socket.getReceivePort(), peer.port());
        EXPECT_EQ(socket.getTimeOutStatus(), 0);
        EXPECT_EQ(recordsOf(list), before);
        EXPECT_EQ(list.getBuffer(), array);
        // The cut-off rest is not waiting as another datagram.
        EXPECT_EQ(readv(list, Udp::NON_BLOCKING, &out), Udp::NON_BLOCKING_HAS_NO_DATA);
    }
}

TEST_F(ScatterGather, ReadvOfAnEmptyDatagramFails) {
    char first[4];
    KOVRINnet_iovec_c list(1);
    ASSERT_TRUE(list.add(first, sizeof first));
    datagramFromPeer("");
    std::string out;
    EXPECT_EQ(readv(list, Udp::BLOCKING, &out), Udp::FAILED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(socket.getReceivePort(), peer.port());
}

TEST_F(ScatterGather, ReadvWithAnEmptyListTakesAndLosesTheDatagram) {
    KOVRINnet_iovec_c list(4);  // never had an array: a null vector of 0 records
    datagramFromPeer("lost");
    std::string out;
    EXPECT_EQ(readv(list, Udp::BLOCKING, &out), Udp::FAILED);
    EXPECT_EQ(out, "");
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.getBuffer(), nullptr);
    EXPECT_EQ(readv(list, Udp::NON_BLOCKING, &out), Udp::NON_BLOCKING_HAS_NO_DATA);
}

TEST_F(ScatterGather, WritevGathersTheBuffersIntoOneDatagram) {
    char hello[] = "hello ";
    char world[] = "world";
    KOVRINnet_iovec_c list(1);
    ASSERT_TRUE(list.add(hello, 6));
    ASSERT_TRUE(list.add(world, 5));
    const Records before = recordsOf(list);
    ASSERT_EQ(socket.setSendAddress("127.0.0.1", peer.port()), Udp::OK);

    std::string out;
    EXPECT_EQ(writev(list, Udp::BLOCKING, &out), Udp::OK);  // OK, not 11
    EXPECT_EQ(out, "");
    auto datagram = peer.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->bytes, "hello world");
    EXPECT_EQ(datagram->fromPort, port);
    EXPECT_EQ(recordsOf(list), before);
    EXPECT_EQ(peer.receive(100), std::nullopt);  // one datagram, not one per buffer
}

TEST_F(ScatterGather, WritevOfAnEmptyListSendsAnEmptyDatagramAndFails) {
    KOVRINnet_iovec_c list(2);
    ASSERT_EQ(socket.setSendAddress("127.0.0.1", peer.port()), Udp::OK);
    std::string out;
    EXPECT_EQ(writev(list, Udp::BLOCKING, &out), Udp::FAILED);
    EXPECT_EQ(out, "");
    auto datagram = peer.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(datagram->bytes, "");
}

// No datagram waiting: each blocking type's not-ready result, and timeOutStatus.
TEST_F(ScatterGather, ReadvWhenNoDatagramWaits) {
    char first[4];
    KOVRINnet_iovec_c list(1);
    ASSERT_TRUE(list.add(first, sizeof first));
    std::string out;

    EXPECT_EQ(readv(list, Udp::NON_BLOCKING, &out), Udp::NON_BLOCKING_HAS_NO_DATA);
    EXPECT_EQ(socket.getTimeOutStatus(), 0);

    socket.setTimeOut(0);
    EXPECT_EQ(readv(list, Udp::BLOCKING, &out), Udp::TIMED_OUT);
    EXPECT_EQ(socket.getTimeOutStatus(), 1);

    socket.makeNonBlocking();
    EXPECT_EQ(readv(list, Udp::NULL_VALUE, &out), Udp::NON_BLOCKING_HAS_NO_DATA);
    EXPECT_EQ(socket.getTimeOutStatus(), 0);
    EXPECT_EQ(out, "");

    // The next readv that finds a datagram clears a time-out's mark.
    socket.setTimeOut(0);
    EXPECT_EQ(readv(list, Udp::BLOCKING, &out), Udp::TIMED_OUT);
    datagramFromPeer("data");
    EXPECT_EQ(readv(list, Udp::NULL_VALUE, &out), Udp::OK);
    EXPECT_EQ(socket.getTimeOutStatus(), 0);
}

TEST_F(ScatterGather, WritevWhenTheSocketCannotTakeADatagram) {
    char bytes[4] = {};
    KOVRINnet_iovec_c list(1);
    ASSERT_TRUE(list.add(bytes, sizeof bytes));
    makeUnwritable();
    std::string out;

    EXPECT_EQ(writev(list, Udp::NON_BLOCKING, &out), Udp::NON_BLOCKING_NOT_READY_TO_WRITE);
    EXPECT_EQ(socket.getTimeOutStatus(), 0);

    socket.setTimeOut(0);
    EXPECT_EQ(writev(list, Udp::BLOCKING, &out), Udp::TIMED_OUT);
    EXPECT_EQ(socket.getTimeOutStatus(), 1);
    EXPECT_EQ(out, "");
}

TEST(ScatterGatherNotOpen, PrintTheirLinesAndChangeNothing) {
    Udp socket;
    char bytes[4] = {};
    KOVRINnet_iovec_c list(1);
    ASSERT_TRUE(list.add(bytes, sizeof bytes));
    const Records before = recordsOf(list);
    int readResult = 0, writeResult = 0;
    std::string readOut = captureStdout([&] { readResult = socket.readv(list, Udp::BLOCKING); });
    std::string writeOut = captureStdout([&] { writeResult = socket.writev(list, Udp::BLOCKING); });
    EXPECT_EQ(readResult, Udp::SOCKET_NOT_OPEN);
    EXPECT_EQ(writeResult, Udp::SOCKET_NOT_OPEN);
    EXPECT_EQ(readOut, "KOVRINnet_udp_c::readv: This connection is not open.\n");
    EXPECT_EQ(writeOut, "KOVRINnet_udp_c::writev. This connection is not open.\n");
    EXPECT_EQ(socket.getTimeOutStatus(), 0);
    EXPECT_EQ(recordsOf(list), before);
}

// More records than the platform takes in one transfer: the transfer itself fails, prints
// its could-not line and returns the platform's error number; the list stays usable.
TEST_F(ScatterGather, ListLongerThanThePlatformTakesFailsTheTransfer) {
    const long iovMax = sysconf(_SC_IOV_MAX);
    ASSERT_GT(iovMax, 0);
    std::vector<char> bytes(static_cast<size_t>(iovMax) + 1, 'x');
    KOVRINnet_iovec_c list(16);
    for (char& byte : bytes) ASSERT_TRUE(list.add(&byte, 1));
    const Records before = recordsOf(list);
    ASSERT_EQ(socket.setSendAddress("127.0.0.1", peer.port()), Udp::OK);
    std::string out;

    EXPECT_EQ(writev(list, Udp::BLOCKING, &out), EMSGSIZE);
    EXPECT_EQ(out, "KOVRINnet_udp_c::writev - could not write\n");
    EXPECT_EQ(peer.receive(100), std::nullopt);

    datagramFromPeer("waiting");
    EXPECT_EQ(readv(list, Udp::BLOCKING, &out), EMSGSIZE);
    EXPECT_EQ(out, "KOVRINnet_udp_c::readv - could not read.\n");
    EXPECT_EQ(recordsOf(list), before);

    // Cut back to what the platform takes, the same list carries the waiting datagram.
    ASSERT_TRUE(list.removeAt(list.size() - 1));
    EXPECT_EQ(readv(list, Udp::BLOCKING, &out), Udp::OK);
    EXPECT_EQ(std::string(bytes.data(), 7), "waiting");
    EXPECT_EQ(out, "");
}

}  // namespace
