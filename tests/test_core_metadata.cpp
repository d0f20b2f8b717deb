// What the kernel gives with a datagram, through kovrin::UdpSocket on loopback: receive time
// stamps, TTL / hop limit and traffic class (also for an IPv4 sender of a dual-stack socket),
// the drop count, the local address a datagram was sent to and the reply from it, the
// transmit time stamps matched by their key, and the clear refusal of hardware time stamps by
// an interface that has none.
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kovrin/socket.h"

using kovrin::Endpoint;
using kovrin::Readiness;
using kovrin::UdpSocket;

namespace {

int64_t realtimeNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A socket of family (dual stack for AF_INET6) on the loopback address, or the any address
// for the dual-stack server that IPv4 senders reach.
bool openSocket(UdpSocket* socket, int family, bool loopback) {
    kovrin::SocketOptions options;
    options.family = family;
    if (loopback) options.local = Endpoint::loopback(family, 0);
    return socket->open(options) == 0;
}

Endpoint localOf(const UdpSocket& socket) {
    Endpoint e;
    EXPECT_EQ(socket.localEndpoint(&e), 0);
    return e;
}

const unsigned kAll = kovrin::kReceiveTimestamp | kovrin::kReceiveHopLimit |
                      kovrin::kReceiveTrafficClass | kovrin::kReceiveDropCount;

}  // namespace

TEST(CoreMetadata, ReceivedDatagramsCarryTimeHopLimitAndClass) {
    struct Case {
        const char* name;
        int serverFamily, clientFamily;
    } cases[] = {
        {"IPv4", AF_INET, AF_INET},
        {"IPv6", AF_INET6, AF_INET6},
        {"IPv4 sender on a dual-stack socket", AF_INET6, AF_INET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket server, client;
        if (!openSocket(&server, c.serverFamily, c.serverFamily == c.clientFamily) ||
            !openSocket(&client, c.clientFamily, true)) {
            ADD_FAILURE() << "cannot open the sockets";  // IPv6 is on in the test machines
            continue;
        }
        ASSERT_EQ(server.enableReceiveInfo(kAll), 0);
        ASSERT_EQ(client.setHopLimit(9), 0);
        ASSERT_EQ(client.setTrafficClass(0x28), 0);
        const Endpoint to = Endpoint::loopback(c.clientFamily, localOf(server).port());
        const int64_t before = realtimeNs();
        ASSERT_EQ(client.sendTo("abcd", 4, to), 4);
        ASSERT_EQ(server.wait(Readiness::Read, 2000), 0);
        char buffer[2];
        kovrin::ControlBuffer control;
        kovrin::ReceiveInfo info;
        Endpoint from;
        EXPECT_EQ(server.receiveWithInfo(buffer, sizeof buffer, &from, &control, &info), 2);
        EXPECT_EQ(from, localOf(client));
        EXPECT_TRUE(info.truncated);
        EXPECT_FALSE(info.controlTruncated);
        EXPECT_EQ(info.hopLimit, 9);
        EXPECT_EQ(info.trafficClass, 0x28);
        EXPECT_GE(info.softwareTimeNs, before - 1000000);  // the same clock, within a ms
        EXPECT_LE(info.softwareTimeNs, realtimeNs());
        EXPECT_EQ(info.hardwareTimeNs, -1);
        EXPECT_EQ(info.dropCount, 0u);
    }
}

TEST(CoreMetadata, BatchCarriesOneControlBufferPerDatagram) {
    UdpSocket server, client;
    ASSERT_TRUE(openSocket(&server, AF_INET, true));
    ASSERT_TRUE(openSocket(&client, AF_INET, true));
    ASSERT_EQ(server.enableReceiveInfo(kovrin::kReceiveHopLimit | kovrin::kReceiveDropCount), 0);
    // A receive buffer too small for the burst, so that the drop count moves.
    ASSERT_EQ(server.setReceiveBufferSize(1), 0);
    const Endpoint to = localOf(server);
    char payload[1000] = {};
    for (int hop = 1; hop <= 40; ++hop) {
        client.setHopLimit(hop);
        client.sendTo(payload, sizeof payload, to);
    }
    const int kBatch = 8;
    char buffers[kBatch][16];
    struct iovec data[kBatch];
    kovrin::ControlBuffer controls[kBatch];
    struct mmsghdr messages[kBatch];
    memset(messages, 0, sizeof messages);
    for (int i = 0; i < kBatch; ++i) {
        data[i] = {buffers[i], sizeof buffers[i]};
        messages[i].msg_hdr.msg_iov = &data[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        kovrin::attachControl(&messages[i].msg_hdr, &controls[i]);
    }
    ASSERT_EQ(server.wait(Readiness::Read, 2000), 0);
    const int got = server.receiveBatch(messages, kBatch, MSG_DONTWAIT);
    ASSERT_GE(got, 1);
    int lastHop = 0;
    for (int i = 0; i < got; ++i) {
        kovrin::ReceiveInfo info;
        ASSERT_EQ(kovrin::readReceiveInfo(&messages[i].msg_hdr, &info), 0);
        EXPECT_GT(info.hopLimit, lastHop);  // each its own datagram's, in order
        lastHop = info.hopLimit;
    }
    // The count a datagram carries is the socket's at its arrival: one sent after the burst
    // tells of the drops.
    while (server.receiveBatch(messages, 1, MSG_DONTWAIT) > 0) {
        kovrin::attachControl(&messages[0].msg_hdr, &controls[0]);
    }
    ASSERT_EQ(client.sendTo("late", 4, to), 4);
    ASSERT_EQ(server.wait(Readiness::Read, 2000), 0);
    kovrin::ReceiveInfo info;
    ASSERT_EQ(server.receiveWithInfo(buffers[0], sizeof buffers[0], nullptr, &controls[0], &info),
              4);
    EXPECT_GT(info.dropCount, 0u);
    EXPECT_EQ(kovrin::readReceiveInfo(nullptr, nullptr), -EINVAL);
}

// Loopback holds all of 127/8: a request to 127.0.1.1 from 127.0.0.1 is answered, by a socket
// bound to every address, from 127.0.0.1 (the route back's choice), which a client connected
// to 127.0.1.1 drops; from the address it came in at, the client takes it. The local address
// is read beside every other kind of control data, of a plain and an IPv4-mapped sender.
TEST(CoreMetadata, RepliesLeaveFromTheAddressTheRequestCameTo) {
    struct Case {
        const char* name;
        int serverFamily;
    } cases[] = {
        {"IPv4", AF_INET},
        {"IPv4-mapped sender on a dual-stack socket", AF_INET6},
    };
    const unsigned loopbackIndex = if_nametoindex("lo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSocket server, client;
        ASSERT_TRUE(openSocket(&server, c.serverFamily, false));
        ASSERT_EQ(server.enableReceiveInfo(kAll | kovrin::kReceiveLocalAddress), 0);
        Endpoint asked;
        ASSERT_EQ(Endpoint::parse("127.0.1.1", localOf(server).port(), &asked), 0);
        ASSERT_TRUE(openSocket(&client, AF_INET, true));
        ASSERT_EQ(client.connect(asked), 0);
        ASSERT_EQ(client.setHopLimit(9), 0);

        // One request through receiveFromTo, one through a message header with everything.
        ASSERT_EQ(client.send("one", 3), 3);
        ASSERT_EQ(client.send("two", 3), 3);
        char buffer[8];
        Endpoint from;
        kovrin::LocalAddress to;
        ASSERT_EQ(server.wait(Readiness::Read, 2000), 0);
        ASSERT_EQ(server.receiveFromTo(buffer, sizeof buffer, &from, &to), 3);
        EXPECT_EQ(from, localOf(client));
        asked.setPort(0);
        EXPECT_EQ(to.address, asked);
        EXPECT_EQ(to.address.family(), AF_INET);  // plain, also on the dual-stack socket
        EXPECT_EQ(to.interfaceIndex, loopbackIndex);

        kovrin::ControlBuffer control;
        struct iovec data = {buffer, sizeof buffer};
        struct msghdr header;
        memset(&header, 0, sizeof header);
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        kovrin::attachControl(&header, &control);
        const int64_t sent = realtimeNs();
        ASSERT_EQ(server.wait(Readiness::Read, 2000), 0);
        ASSERT_EQ(server.receiveMessage(&header), 3);
        kovrin::ReceiveInfo info;
        kovrin::LocalAddress second;
        ASSERT_EQ(kovrin::readReceiveInfo(&header, &info, &second), 0);
        EXPECT_EQ(second.address, to.address);
        EXPECT_EQ(second.interfaceIndex, loopbackIndex);
        EXPECT_FALSE(info.controlTruncated);
        EXPECT_EQ(info.hopLimit, 9);
        EXPECT_EQ(info.trafficClass, 0);
        EXPECT_GE(info.softwareTimeNs, sent - 1000000000LL);  // the receive time beside it
        EXPECT_LE(info.softwareTimeNs, realtimeNs());

        // The route's reply first, then the one from the address asked: the connected client
        // takes only the second.
        EXPECT_EQ(server.sendTo("routed", 6, from), 6);
        EXPECT_EQ(server.sendFromTo("asked", 5, to, from), 5);
        ASSERT_EQ(client.wait(Readiness::Read, 2000), 0);
        EXPECT_EQ(client.receiveFrom(buffer, sizeof buffer, nullptr), 5);
        EXPECT_EQ(std::string(buffer, 5), "asked");

        // An address that is none of this host's is refused, not sent from another one.
        kovrin::LocalAddress foreign;
        ASSERT_EQ(Endpoint::parse("192.0.2.1", 0, &foreign.address), 0);
        EXPECT_LT(server.sendFromTo("x", 1, foreign, from), 0);
    }
    // Without the kind asked for, no address comes (and a null header is refused).
    UdpSocket plain, client;
    ASSERT_TRUE(openSocket(&plain, AF_INET, true));
    ASSERT_TRUE(openSocket(&client, AF_INET, true));
    ASSERT_EQ(client.sendTo("x", 1, localOf(plain)), 1);
    kovrin::LocalAddress none;
    char byte;
    ASSERT_EQ(plain.wait(Readiness::Read, 2000), 0);
    EXPECT_EQ(plain.receiveFromTo(&byte, 1, nullptr, &none), 1);
    EXPECT_EQ(none.address.family(), AF_UNSPEC);
    EXPECT_EQ(kovrin::readReceiveInfo(nullptr, nullptr, &none), -EINVAL);
}

// The control message of a reply's source: the family the destination takes (IPv4 for an
// IPv4-mapped one), the interface only for a link-local address, and nothing for an address
// that cannot be a source.
TEST(CoreMetadata, SourceAddressControlMessage) {
    struct Case {
        const char *local, *destination;
        bool written;
        int level, type;
        unsigned interfaceIndex;
    } cases[] = {
        {"127.0.1.1", "127.0.0.1", true, IPPROTO_IP, IP_PKTINFO, 0},
        {"127.0.1.1", "::ffff:127.0.0.1", true, IPPROTO_IP, IP_PKTINFO, 0},
        {"2001:db8::2", "2001:db8::1", true, IPPROTO_IPV6, IPV6_PKTINFO, 0},
        {"fe80::2", "fe80::1", true, IPPROTO_IPV6, IPV6_PKTINFO, 7},
        {"127.0.1.1", "2001:db8::1", false, 0, 0, 0},
        {"2001:db8::2", "127.0.0.1", false, 0, 0, 0},
        {"0.0.0.0", "127.0.0.1", false, 0, 0, 0},
        {"::", "2001:db8::1", false, 0, 0, 0},
        {"224.0.0.1", "127.0.0.1", false, 0, 0, 0},
        {"255.255.255.255", "127.0.0.1", false, 0, 0, 0},
        {"ff02::1", "fe80::1", false, 0, 0, 0},
        {nullptr, "127.0.0.1", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.local != nullptr ? c.local : "none") + " to " + c.destination);
        kovrin::LocalAddress local;
        if (c.local != nullptr) {
            ASSERT_EQ(Endpoint::parse(c.local, 0, &local.address), 0);
        }
        local.interfaceIndex = 7;
        Endpoint destination;
        ASSERT_EQ(Endpoint::parse(c.destination, 7, &destination), 0);
        alignas(struct cmsghdr) unsigned char room[kovrin::kSourceAddressSpace];
        memset(room, 0xee, sizeof room);
        auto* entry = reinterpret_cast<struct cmsghdr*>(room);
        const size_t used = kovrin::putSourceAddress(entry, local, destination);
        if (!c.written) {
            EXPECT_EQ(used, 0u);
            continue;
        }
        ASSERT_GT(used, 0u);
        EXPECT_LE(used, sizeof room);
        EXPECT_EQ(entry->cmsg_level, c.level);
        EXPECT_EQ(entry->cmsg_type, c.type);
        // Read back as the kernel gives it on receipt: the same address, the interface asked.
        struct msghdr header;
        memset(&header, 0, sizeof header);
        header.msg_control = room;
        header.msg_controllen = used;
        kovrin::LocalAddress read;
        ASSERT_EQ(kovrin::readReceiveInfo(&header, nullptr, &read), 0);
        EXPECT_EQ(read.address, local.address);
        EXPECT_EQ(read.interfaceIndex, c.interfaceIndex);
    }
}

TEST(CoreMetadata, TransmitTimestampsMatchTheirSends) {
    UdpSocket server, client;
    ASSERT_TRUE(openSocket(&server, AF_INET, true));
    ASSERT_TRUE(openSocket(&client, AF_INET, true));
    kovrin::TransmitTimestamp stamp;
    EXPECT_EQ(client.readTransmitTimestamp(&stamp, 0), -EAGAIN);
    ASSERT_EQ(client.enableTransmitTimestamps(), 0);
    // The receive side's options add to the transmit side's instead of replacing them.
    ASSERT_EQ(client.enableReceiveInfo(kovrin::kReceiveTimestamp), 0);
    const Endpoint to = localOf(server);
    const int64_t before = realtimeNs();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client.sendTo("x", 1, to), 1);
    for (uint32_t key = 0; key < 3; ++key) {
        SCOPED_TRACE(key);
        ASSERT_EQ(client.readTransmitTimestamp(&stamp, 2000), 0);
        EXPECT_EQ(stamp.key, key);
        EXPECT_GE(stamp.timeNs, before - 1000000);
        EXPECT_LE(stamp.timeNs, realtimeNs());
    }
    EXPECT_EQ(client.readTransmitTimestamp(&stamp, 10), -ETIMEDOUT);
    EXPECT_EQ(client.readTransmitTimestamp(nullptr, 0), -EINVAL);
}

TEST(CoreMetadata, RefusalsAreClear) {
    UdpSocket socket;
    ASSERT_TRUE(openSocket(&socket, AF_INET, true));
    EXPECT_EQ(socket.enableHardwareTimestamps("lo"), -EOPNOTSUPP);
    EXPECT_EQ(socket.enableHardwareTimestamps("no-such-if0"), -ENODEV);
    EXPECT_EQ(socket.enableHardwareTimestamps(nullptr), -EINVAL);
    EXPECT_EQ(socket.enableHardwareTimestamps("a-name-longer-than-ifnamsiz"), -EINVAL);
    EXPECT_EQ(socket.enableReceiveInfo(64u), -EINVAL);
    UdpSocket closed;
    EXPECT_EQ(closed.enableReceiveInfo(kovrin::kReceiveTimestamp), -EBADF);
    EXPECT_EQ(closed.enableTransmitTimestamps(), -EBADF);
}
