// What the kernel tells about a datagram beside its bytes: on receipt its time stamp, TTL or
// hop limit, traffic class, the socket's drop count and the local address it was sent to
// (recvmsg control data), and after a send its transmit time stamp (read from the socket's
// error queue); and the control data that sends a reply from the address a request came to.
// kovrin::UdpSocket turns them on and reads them (socket.h); the types here hold them in the
// caller's storage, so a batch of N datagrams carries N control buffers and nothing is allocated
// per datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "kovrin/endpoint.h"
#include "kovrin_export.h"

namespace kovrin {

// What UdpSocket::enableReceiveInfo asks the kernel for, or-ed.
enum ReceiveInfoKind : unsigned {
    // The kernel's software receive time (SO_TIMESTAMPING; SO_TIMESTAMPNS too, which stamps
    // a datagram that came before the kernel's stamping was on as it is read).
    kReceiveTimestamp = 1u,
    kReceiveHopLimit = 2u,      // TTL / hop limit (IP_RECVTTL, and IPV6_RECVHOPLIMIT on IPv6)
    kReceiveTrafficClass = 4u,  // TOS / traffic class (IP_RECVTOS, IPV6_RECVTCLASS)
    kReceiveDropCount = 8u,     // datagrams the socket dropped so far (SO_RXQ_OVFL)
    // The local address each datagram was sent to and the interface it came in on
    // (IP_PKTINFO, IPV6_RECVPKTINFO), read as a LocalAddress.
    kReceiveLocalAddress = 16u,
};

// What one received datagram came with. A field the kernel did not give is -1.
struct ReceiveInfo {
    // The kernel's receive time, CLOCK_REALTIME nanoseconds: software, and hardware (the
    // interface's raw clock) where UdpSocket::enableHardwareTimestamps turned it on.
    int64_t softwareTimeNs = -1;
    int64_t hardwareTimeNs = -1;
    int hopLimit = -1;      // TTL or hop limit, 0 to 255
    int trafficClass = -1;  // TOS byte or traffic class, 0 to 255 (DSCP and ECN)
    // With kReceiveDropCount: the datagrams the socket dropped for want of room since it
    // opened (wraps at 2^32); 0 until it drops one (the kernel sends no count before).
    uint32_t dropCount = 0;
    bool truncated = false;         // the datagram was cut to the buffer (MSG_TRUNC)
    bool controlTruncated = false;  // control data did not fit (MSG_CTRUNC): fields may be missing
};

// Where one received datagram came in (kReceiveLocalAddress), and so where a reply to it goes
// from. A socket bound to every local address otherwise sends from the address that the
// route back picks, which is another one when the request went to a secondary address of
// the host: a peer whose socket is connected to the address it asked drops such a reply.
struct LocalAddress {
    // The local address (port 0): the datagram's destination; for an IPv4 one sent to a
    // broadcast or multicast address, the address of the receiving interface that the
    // kernel answers from (ipi_spec_dst). IPv4 comes plain, also on a dual-stack socket
    // (it equals its IPv4-mapped form). No address (AF_UNSPEC): the kernel gave none.
    Endpoint address;
    unsigned interfaceIndex = 0;  // the interface it came in on; 0: not known
};

// Room for the control data of one datagram, aligned for cmsghdr.
struct ControlBuffer {
    static constexpr size_t kSize = 256;
    alignas(struct cmsghdr) unsigned char bytes[kSize];
};

// Points header's control data at control (msg_control, msg_controllen), as every recvmsg or
// recvmmsg needs again before the call (the kernel shortens msg_controllen to what it wrote).
KOVRIN_EXPORT void attachControl(struct msghdr* header, ControlBuffer* control) noexcept;

// Reads the control data of a received header (and its msg_flags) into *info; fields without
// data are reset to their defaults. 0, or -EINVAL for a null argument.
KOVRIN_EXPORT int readReceiveInfo(const struct msghdr* header, ReceiveInfo* info) noexcept;
// The same in one pass over the control data, with the local address into *local as well
// (no address when none came); info or local may be null. 0, or -EINVAL for a null header.
KOVRIN_EXPORT int readReceiveInfo(const struct msghdr* header, ReceiveInfo* info,
                                  LocalAddress* local) noexcept;

// Room for the control message that putSourceAddress writes, of either family.
constexpr size_t kSourceAddressSpace = CMSG_SPACE(sizeof(struct in6_pktinfo));

// Writes at entry (a control message of a header with kSourceAddressSpace bytes of room from
// it) what makes a send to destination leave from local.address: IP_PKTINFO (ipi_spec_dst)
// for an IPv4 destination, IPv4-mapped ones of a dual-stack socket too, IPV6_PKTINFO for an
// IPv6 one. The interface is fixed only for an IPv6 link-local address, which means nothing
// without it; any other reply goes the way the routes give, as it did without the message
// (a host whose route back leaves by another interface than the request came in on still
// answers). The bytes used (CMSG_SPACE of the message), or 0 with nothing written when local
// holds no address of destination's family that can be a source (none, unspecified,
// multicast or broadcast): the send then goes from the address the route picks.
KOVRIN_EXPORT size_t putSourceAddress(struct cmsghdr* entry, const LocalAddress& local,
                                      const Endpoint& destination) noexcept;

// One transmit time stamp from the error queue: the send it belongs to (the count of sends
// since UdpSocket::enableTransmitTimestamps, from 0, as SOF_TIMESTAMPING_OPT_ID numbers them)
// and when the kernel handed it to the device, CLOCK_REALTIME nanoseconds.
struct TransmitTimestamp {
    uint32_t key = 0;
    int64_t timeNs = -1;
};

}  // namespace kovrin
