// What comes with a datagram (metadata.h): the socket options that ask the kernel for it,
// the reading of recvmsg's control data, and the transmit time stamps of the error queue.
#include "kovrin/metadata.h"

#include <linux/errqueue.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "kovrin/socket.h"

namespace kovrin {

namespace {

int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The SO_TIMESTAMPING flags the socket has now, so that receive and transmit requests add
// to each other instead of replacing each other.
int timestampingFlags(const UdpSocket& socket) {
    int flags = 0;
    const int result = socket.getOption(SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
    return result < 0 ? result : flags;
}

int addTimestampingFlags(UdpSocket& socket, int added) {
    const int flags = timestampingFlags(socket);
    if (flags < 0) return flags;
    const int wanted = flags | added;
    return socket.setOption(SOL_SOCKET, SO_TIMESTAMPING, &wanted, sizeof wanted);
}

// An int option at the IPv4 level and, on an IPv6 socket, at the IPv6 level too (the IPv4
// one serves its IPv4-mapped traffic and may be refused on an IPv6-only socket).
int setBothLevels(UdpSocket& socket, int v4Name, int v6Name) {
    const int family = socket.family();
    if (family < 0) return family;
    const int on = 1;
    const int v4 = socket.setOption(IPPROTO_IP, v4Name, &on, sizeof on);
    if (family == AF_INET) return v4;
    return socket.setOption(IPPROTO_IPV6, v6Name, &on, sizeof on);
}

int intData(const struct cmsghdr* entry) {
    int value = 0;
    if (entry->cmsg_len >= CMSG_LEN(sizeof value)) memcpy(&value, CMSG_DATA(entry), sizeof value);
    return value;
}

}  // namespace

void attachControl(struct msghdr* header, ControlBuffer* control) noexcept {
    if (header == nullptr) return;
    header->msg_control = control != nullptr ? control->bytes : nullptr;
    header->msg_controllen = control != nullptr ? sizeof control->bytes : 0;
}

int readReceiveInfo(const struct msghdr* header, ReceiveInfo* info) noexcept {
    if (info == nullptr) return -EINVAL;
    return readReceiveInfo(header, info, nullptr);
}

int readReceiveInfo(const struct msghdr* header, ReceiveInfo* info, LocalAddress* local) noexcept {
    if (header == nullptr) return -EINVAL;
    ReceiveInfo read;
    read.truncated = (header->msg_flags & MSG_TRUNC) != 0;
    read.controlTruncated = (header->msg_flags & MSG_CTRUNC) != 0;
    LocalAddress arrival;
    // An IPv4 datagram on a dual-stack socket brings both messages: the IPv4 one wins, since
    // its ipi_spec_dst is the address to answer from also for a broadcast.
    bool fromIPv4Message = false;
    for (struct cmsghdr* entry = header->msg_control != nullptr ? CMSG_FIRSTHDR(header) : nullptr;
         entry != nullptr; entry = CMSG_NXTHDR(const_cast<struct msghdr*>(header), entry)) {
        if (entry->cmsg_level == SOL_SOCKET) {
            if (entry->cmsg_type == SCM_TIMESTAMPING &&
                entry->cmsg_len >= CMSG_LEN(sizeof(struct scm_timestamping))) {
                struct scm_timestamping stamps;
                memcpy(&stamps, CMSG_DATA(entry), sizeof stamps);
                if (stamps.ts[0].tv_sec != 0 || stamps.ts[0].tv_nsec != 0)
                    read.softwareTimeNs = nanoseconds(stamps.ts[0]);
                if (stamps.ts[2].tv_sec != 0 || stamps.ts[2].tv_nsec != 0)
                    read.hardwareTimeNs = nanoseconds(stamps.ts[2]);
            } else if (entry->cmsg_type == SCM_TIMESTAMPNS && read.softwareTimeNs < 0 &&
                       entry->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
                struct timespec stamp;
                memcpy(&stamp, CMSG_DATA(entry), sizeof stamp);
                read.softwareTimeNs = nanoseconds(stamp);
            } else if (entry->cmsg_type == SO_RXQ_OVFL &&
                       entry->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                memcpy(&read.dropCount, CMSG_DATA(entry), sizeof read.dropCount);
            }
        } else if (entry->cmsg_level == IPPROTO_IP) {
            if (entry->cmsg_type == IP_TTL) {
                read.hopLimit = intData(entry);
            } else if (entry->cmsg_type == IP_TOS && entry->cmsg_len >= CMSG_LEN(1)) {
                read.trafficClass = *CMSG_DATA(entry);  // IP_TOS comes as one byte
            } else if (entry->cmsg_type == IP_PKTINFO &&
                       entry->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
                struct in_pktinfo packet;
                memcpy(&packet, CMSG_DATA(entry), sizeof packet);
                arrival.address = Endpoint::ipv4(packet.ipi_spec_dst.s_addr, 0);
                arrival.interfaceIndex = static_cast<unsigned>(packet.ipi_ifindex);
                fromIPv4Message = true;
            }
        } else if (entry->cmsg_level == IPPROTO_IPV6) {
            if (entry->cmsg_type == IPV6_HOPLIMIT) read.hopLimit = intData(entry);
            if (entry->cmsg_type == IPV6_TCLASS) read.trafficClass = intData(entry);
            if (entry->cmsg_type == IPV6_PKTINFO && !fromIPv4Message &&
                entry->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
                struct in6_pktinfo packet;
                memcpy(&packet, CMSG_DATA(entry), sizeof packet);
                struct sockaddr_in6 six;
                memset(&six, 0, sizeof six);
                six.sin6_family = AF_INET6;
                six.sin6_addr = packet.ipi6_addr;
                Endpoint::fromSockaddr(reinterpret_cast<const struct sockaddr*>(&six), sizeof six,
                                       &arrival.address);
                arrival.address = arrival.address.toV4();
                arrival.interfaceIndex = packet.ipi6_ifindex;
            }
        }
    }
    if (info != nullptr) *info = read;
    if (local != nullptr) *local = arrival;
    return 0;
}

size_t putSourceAddress(struct cmsghdr* entry, const LocalAddress& local,
                        const Endpoint& destination) noexcept {
    const Endpoint& source = local.address;
    if (entry == nullptr || source.family() == AF_UNSPEC || source.isAny()) return 0;
    if (destination.isV4()) {
        if (!source.isV4()) return 0;
        const uint32_t address = ntohl(source.v4Address());
        if (IN_MULTICAST(address) || address == INADDR_BROADCAST) return 0;
        struct in_pktinfo packet;
        memset(&packet, 0, sizeof packet);
        packet.ipi_spec_dst.s_addr = source.v4Address();
        entry->cmsg_level = IPPROTO_IP;
        entry->cmsg_type = IP_PKTINFO;
        entry->cmsg_len = CMSG_LEN(sizeof packet);
        memcpy(CMSG_DATA(entry), &packet, sizeof packet);
        return CMSG_SPACE(sizeof packet);
    }
    if (destination.family() != AF_INET6 || source.isV4()) return 0;
    struct sockaddr_in6 six;
    memcpy(&six, source.sockaddr(), sizeof six);
    if (IN6_IS_ADDR_MULTICAST(&six.sin6_addr)) return 0;
    struct in6_pktinfo packet;
    memset(&packet, 0, sizeof packet);
    packet.ipi6_addr = six.sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr)) packet.ipi6_ifindex = local.interfaceIndex;
    entry->cmsg_level = IPPROTO_IPV6;
    entry->cmsg_type = IPV6_PKTINFO;
    entry->cmsg_len = CMSG_LEN(sizeof packet);
    memcpy(CMSG_DATA(entry), &packet, sizeof packet);
    return CMSG_SPACE(sizeof packet);
}

int UdpSocket::enableReceiveInfo(unsigned kinds) noexcept {
    const unsigned known = kReceiveTimestamp | kReceiveHopLimit | kReceiveTrafficClass |
                           kReceiveDropCount | kReceiveLocalAddress;
    if ((kinds & ~known) != 0) return -EINVAL;
    if (!isOpen()) return -EBADF;
    int result = 0;
    if ((kinds & kReceiveTimestamp) != 0) {
        // SO_TIMESTAMPNS beside SO_TIMESTAMPING: the kernel turns its receive stamping on
        // for the whole machine a little after the first socket asks, and datagrams that came
        // before it would carry no time; with SO_TIMESTAMPNS on they are stamped as they are
        // taken from the queue instead.
        const int on = 1;
        result = setOption(SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (result == 0)
            result = addTimestampingFlags(*this,
                                          SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
    }
    if (result == 0 && (kinds & kReceiveHopLimit) != 0)
        result = setBothLevels(*this, IP_RECVTTL, IPV6_RECVHOPLIMIT);
    if (result == 0 && (kinds & kReceiveTrafficClass) != 0)
        result = setBothLevels(*this, IP_RECVTOS, IPV6_RECVTCLASS);
    if (result == 0 && (kinds & kReceiveDropCount) != 0) {
        const int on = 1;
        result = setOption(SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    }
    if (result == 0 && (kinds & kReceiveLocalAddress) != 0)
        result = setBothLevels(*this, IP_PKTINFO, IPV6_RECVPKTINFO);
    return result;
}

int UdpSocket::enableHardwareTimestamps(const char* interfaceName) noexcept {
    if (interfaceName == nullptr || strlen(interfaceName) >= IFNAMSIZ) return -EINVAL;
    if (!isOpen()) return -EBADF;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    memcpy(request.ifr_name, interfaceName, strlen(interfaceName));
    // What the interface offers, before anything is changed on it.
    struct ethtool_ts_info offered;
    memset(&offered, 0, sizeof offered);
    offered.cmd = ETHTOOL_GET_TS_INFO;
    request.ifr_data = reinterpret_cast<char*>(&offered);
    if (ioctl(fd_, SIOCETHTOOL, &request) != 0) return errno == EOPNOTSUPP ? -EOPNOTSUPP : -errno;
    if ((offered.so_timestamping & SOF_TIMESTAMPING_RX_HARDWARE) == 0 ||
        (offered.rx_filters & (1u << HWTSTAMP_FILTER_ALL)) == 0)
        return -EOPNOTSUPP;
    struct hwtstamp_config config;
    memset(&config, 0, sizeof config);
    config.tx_type = HWTSTAMP_TX_OFF;
    config.rx_filter = HWTSTAMP_FILTER_ALL;
    request.ifr_data = reinterpret_cast<char*>(&config);
    if (ioctl(fd_, SIOCSHWTSTAMP, &request) != 0) return -errno;
    return addTimestampingFlags(*this,
                                SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE |
                                    SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE);
}

namespace {

// One datagram through recvmsg with its control data read through control: the sender into
// *from, what came with it into *info and *local (each may be null).
ssize_t receiveWithControl(int fd, void* buffer, size_t capacity, Endpoint* from,
                           ControlBuffer* control, ReceiveInfo* info, LocalAddress* local,
                           int flags) {
    Endpoint sender;
    struct iovec data = {buffer, capacity};
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_name = sender.storage();
    header.msg_namelen = Endpoint::kStorageSize;
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    attachControl(&header, control);
    const ssize_t received = ::recvmsg(fd, &header, flags);
    if (received < 0) return -errno;
    if (from != nullptr) {
        sender.assign(header.msg_namelen);
        *from = sender;
    }
    if (info != nullptr || local != nullptr) readReceiveInfo(&header, info, local);
    return received;
}

}  // namespace

ssize_t UdpSocket::receiveWithInfo(void* buffer, size_t capacity, Endpoint* from,
                                   ControlBuffer* control, ReceiveInfo* info, int flags) noexcept {
    if (control == nullptr) return -EINVAL;
    return receiveWithControl(fd_, buffer, capacity, from, control, info, nullptr, flags);
}

ssize_t UdpSocket::receiveFromTo(void* buffer, size_t capacity, Endpoint* from, LocalAddress* to,
                                 int flags) noexcept {
    ControlBuffer control;
    return receiveWithControl(fd_, buffer, capacity, from, &control, nullptr, to, flags);
}

ssize_t UdpSocket::sendFromTo(const void* data, size_t length, const LocalAddress& from,
                              const Endpoint& destination, int flags) noexcept {
    alignas(struct cmsghdr) unsigned char control[kSourceAddressSpace];
    memset(control, 0, sizeof control);
    struct iovec buffer = {const_cast<void*>(data), length};
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_name = const_cast<struct sockaddr*>(destination.sockaddr());
    header.msg_namelen = destination.length();
    header.msg_iov = &buffer;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    header.msg_controllen = putSourceAddress(CMSG_FIRSTHDR(&header), from, destination);
    if (header.msg_controllen == 0) header.msg_control = nullptr;
    const ssize_t sent = ::sendmsg(fd_, &header, flags | MSG_NOSIGNAL);
    return sent < 0 ? -errno : sent;
}

int UdpSocket::enableTransmitTimestamps() noexcept {
    if (!isOpen()) return -EBADF;
    return addTimestampingFlags(*this, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                                           SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY);
}

int UdpSocket::readTransmitTimestamp(TransmitTimestamp* out, int timeoutMs) noexcept {
    if (out == nullptr || (timeoutMs < 0 && timeoutMs != kForever)) return -EINVAL;
    if (!isOpen()) return -EBADF;
    // An error-queue entry is reported as POLLERR, which poll gives whatever was asked for.
    // To only look, the non-blocking read below says as much (EAGAIN) in one call.
    if (timeoutMs != 0) {
        struct pollfd entry = {fd_, 0, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0) return -errno;
        if (ready == 0) return -ETIMEDOUT;
    }
    ControlBuffer control;
    char ignored[1];
    struct iovec data = {ignored, sizeof ignored};
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    attachControl(&header, &control);
    if (::recvmsg(fd_, &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return -errno;
    TransmitTimestamp found;
    bool haveKey = false;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct scm_timestamping))) {
            struct scm_timestamping stamps;
            memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
            found.timeNs = nanoseconds(stamps.ts[0]);
        } else if (((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct sock_extended_err))) {
            struct sock_extended_err error;
            memcpy(&error, CMSG_DATA(c), sizeof error);
            if (error.ee_errno == ENOMSG && error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
                found.key = error.ee_data;
                haveKey = true;
            }
        }
    }
    // Anything else on the error queue (an ICMP error with IP_RECVERR on) is not a time stamp.
    if (!haveKey || found.timeNs < 0) return -ENOMSG;
    *out = found;
    return 0;
}

}  // namespace kovrin
