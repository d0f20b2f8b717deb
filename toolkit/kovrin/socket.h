// kovrin::UdpSocket: a UDP socket that owns its descriptor, and the readiness wait on a
// descriptor. Move-only: the destructor closes the descriptor; a moved-from or closed socket
// holds none (fd() -1) and its calls give -EBADF. Every call follows kovrin/result.h: 0 or
// more on success, a negative error number on failure; none prints, and no result is told
// through errno. The transfers allocate nothing; a batch works in the caller's storage.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "kovrin/endpoint.h"
#include "kovrin/metadata.h"
#include "kovrin/result.h"
#include "kovrin_export.h"

namespace kovrin {

// What a wait waits for.
enum class Readiness { Read, Write };

// A time limit in milliseconds for wait(): kForever waits without limit, 0 only looks.
constexpr int kForever = -1;

// Waits until fd is readable or writable, at most timeoutMs (kForever: without limit; 0:
// only looks). Descriptors below FD_SETSIZE are waited on with select(), larger ones with
// ppoll(), with the same results: 0 ready, -ETIMEDOUT when the limit passed, -EINTR, -EBADF
// (fd negative or not open), -EINVAL (a negative limit other than kForever).
KOVRIN_EXPORT int waitReady(int fd, Readiness what, int timeoutMs);

// How open() makes a socket.
struct SocketOptions {
    int family = AF_INET;      // AF_INET or AF_INET6
    bool v6Only = false;       // AF_INET6: IPv6 alone (IPV6_V6ONLY); else dual stack
    bool reusePort = false;    // SO_REUSEPORT before the bind: several sockets share a port
    bool nonBlocking = false;  // O_NONBLOCK: every call returns -EAGAIN instead of blocking
    bool bind = true;          // bind to local (an unbound socket is bound by its first send)
    bool closeOnExec = true;   // SOCK_CLOEXEC: a program that this one runs does not inherit it
    // The local address and port to bind; no address (the default) is every local address of
    // the family with port localPort. An IPv4 address given to a dual-stack AF_INET6 socket
    // is bound as its IPv4-mapped form.
    Endpoint local;
    uint16_t localPort = 0;
};

class KOVRIN_EXPORT UdpSocket {
public:
    // No descriptor.
    constexpr UdpSocket() noexcept = default;
    // Takes ownership of fd (a UDP socket descriptor, or -1 for none).
    explicit UdpSocket(int fd) noexcept : fd_(fd) {}
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    // Closes the descriptor it holds.
    ~UdpSocket();

    // Opens a socket as options say, closing any descriptor held before (also when the open
    // fails: the socket then holds none). 0; -EAFNOSUPPORT for another family, -EINVAL for a
    // local address of the wrong family, else the failing call's -errno (-EADDRINUSE...).
    int open(const SocketOptions& options);
    // Closes the descriptor: 0, or -EBADF when none is held (nothing else is closed), or the
    // platform's error of close (the descriptor is released all the same).
    int close() noexcept;
    // Gives up the descriptor without closing it: the number, -1 when none was held.
    int release() noexcept;

    int fd() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    // The family of the socket (getsockname): AF_INET or AF_INET6, or -EBADF.
    int family() const noexcept;

    // Binds the socket to local (a dual-stack socket takes an IPv4 address as its mapped
    // form). 0 or -errno (-EADDRINUSE, -EACCES...).
    int bind(const Endpoint& local) noexcept;
    // Fixes the peer (connect): send and receive then talk to it alone. 0 or -errno.
    int connect(const Endpoint& peer) noexcept;
    // The local address and port into *out (getsockname). 0 or -errno.
    int localEndpoint(Endpoint* out) const noexcept;
    // Blocking mode of the descriptor (O_NONBLOCK). 0 or -errno.
    int setNonBlocking(bool on) noexcept;
    // Stops reading, writing or both (SHUT_RD, SHUT_WR, SHUT_RDWR); a reader in a wait then
    // finds the socket readable with nothing to read. 0 (also for an unconnected socket, which
    // Linux shuts down while it reports ENOTCONN) or -errno.
    int shutdown(int how) noexcept;

    // One datagram of length bytes to destination (sendTo) or the connected peer (send).
    // flags as for sendto (MSG_DONTWAIT: -EAGAIN when the socket cannot take it now). The
    // bytes sent, or -errno (-EMSGSIZE, -ECONNREFUSED after an ICMP port unreachable...).
    ssize_t sendTo(const void* data, size_t length, const Endpoint& destination,
                   int flags = 0) noexcept;
    ssize_t send(const void* data, size_t length, int flags = 0) noexcept;
    // One datagram into buffer (capacity bytes; the rest of a longer one is lost), its sender
    // into *from when from is not null. flags as for recvfrom (MSG_DONTWAIT, MSG_PEEK). The
    // bytes stored (0 for an empty datagram) or -errno.
    ssize_t receiveFrom(void* buffer, size_t capacity, Endpoint* from, int flags = 0) noexcept;
    // The same with the system's own address record: destination of destinationLength bytes
    // (null, 0: the connected peer); the sender into from, *fromLength bytes of room before
    // the call and the sender's length after it (from null: not wanted).
    ssize_t sendTo(const void* data, size_t length, const struct sockaddr* destination,
                   socklen_t destinationLength, int flags) noexcept {
        const ssize_t sent =
            ::sendto(fd_, data, length, flags | MSG_NOSIGNAL, destination, destinationLength);
        return sent < 0 ? -errno : sent;
    }
    ssize_t receiveFrom(void* buffer, size_t capacity, struct sockaddr* from, socklen_t* fromLength,
                        int flags) noexcept {
        const ssize_t received = ::recvfrom(fd_, buffer, capacity, flags, from, fromLength);
        return received < 0 ? -errno : received;
    }
    // One datagram through a whole message header of the caller (sendmsg, recvmsg).
    ssize_t sendMessage(const struct msghdr* message, int flags = 0) noexcept;
    ssize_t receiveMessage(struct msghdr* message, int flags = 0) noexcept;
    // One datagram from or into count buffers (sendmsg, recvmsg); destination or from may be
    // null (connected socket; sender not wanted). The bytes, or -errno.
    ssize_t sendVector(const struct iovec* buffers, size_t count, const Endpoint* destination,
                       int flags = 0) noexcept;
    ssize_t receiveVector(const struct iovec* buffers, size_t count, Endpoint* from,
                          int flags = 0) noexcept;

    // Several datagrams in one call (sendmmsg, recvmmsg) in the caller's messages[0..count-1]:
    // each msg_hdr names its address record and buffers; msg_len gets each one's bytes. Only
    // those count records are read (a count above UIO_MAXIOV moves UIO_MAXIOV at most; one
    // above INT_MAX, a negative number made unsigned, is refused: -EINVAL). The
    // datagrams moved (0 for count 0) or -errno (-EAGAIN for none with MSG_DONTWAIT or on a
    // non-blocking socket; an error after the first datagram ends the batch early instead).
    int sendBatch(struct mmsghdr* messages, unsigned int count, int flags = 0) noexcept;
    int receiveBatch(struct mmsghdr* messages, unsigned int count, int flags = 0) noexcept;
    // Sends length bytes as datagrams of segmentSize bytes each (the last may be shorter) in
    // one call through the kernel's UDP segmentation (UDP_SEGMENT); destination null for a
    // connected socket. The bytes sent, or -errno (-EINVAL for a segment size of 0 or one that
    // the path cannot take, -EIO where the device refuses segmentation).
    ssize_t sendSegmented(const void* data, size_t length, uint16_t segmentSize,
                          const Endpoint* destination, int flags = 0) noexcept;

    // Waits for this socket as waitReady() does.
    int wait(Readiness what, int timeoutMs) const noexcept {
        return waitReady(fd_, what, timeoutMs);
    }

    // Socket buffer sizes (SO_RCVBUF, SO_SNDBUF; the system caps a request at
    // net.core.rmem_max / wmem_max). set: 0 or -errno; get: the size the system reports (twice
    // what was asked, its own bookkeeping included) or -errno.
    int setReceiveBufferSize(int bytes) noexcept;
    int setSendBufferSize(int bytes) noexcept;
    int receiveBufferSize() const noexcept;
    int sendBufferSize() const noexcept;
    // The traffic class of sent datagrams (IP_TOS, and IPV6_TCLASS on an IPv6 socket, so
    // that IPv4-mapped destinations get it too), 0 to 255. 0 or -errno.
    int setTrafficClass(int value) noexcept;
    // The TTL / hop limit of sent unicast datagrams (IP_TTL, IPV6_UNICAST_HOPS), 1 to 255.
    int setHopLimit(int value) noexcept;
    // Whether sent datagrams carry DF and are never fragmented locally
    // (IP_MTU_DISCOVER / IPV6_MTU_DISCOVER: IP_PMTUDISC_DO, or IP_PMTUDISC_DONT when off):
    // a datagram larger than the path gives -EMSGSIZE.
    int setDontFragment(bool on) noexcept;
    // Sets any option (setsockopt / getsockopt). 0 (get: the length written) or -errno.
    int setOption(int level, int name, const void* value, socklen_t length) noexcept;
    int getOption(int level, int name, void* value, socklen_t length) const noexcept;

    // --- What comes with a datagram (metadata.cpp) ---

    // Asks the kernel for what kinds (ReceiveInfoKind, or-ed) to give with each datagram.
    // On an IPv6 socket the IPv4 options are set too, so that IPv4-mapped senders of a
    // dual-stack socket bring theirs. 0 or -errno; -EINVAL for an unknown kind.
    int enableReceiveInfo(unsigned kinds) noexcept;
    // Turns on the hardware receive time stamps of interface (SIOCSHWTSTAMP, every datagram)
    // and asks for them on this socket. 0; -EOPNOTSUPP when the interface offers no
    // hardware receive time stamps (lo, most virtual devices), -EPERM without CAP_NET_ADMIN,
    // -ENODEV for no such interface, -EINVAL for a null or too long name.
    int enableHardwareTimestamps(const char* interfaceName) noexcept;
    // One datagram as receiveFrom takes it, with what came with it in *info (info may be
    // null; control is the room its control data is read through).
    ssize_t receiveWithInfo(void* buffer, size_t capacity, Endpoint* from, ControlBuffer* control,
                            ReceiveInfo* info, int flags = 0) noexcept;
    // One datagram as receiveFrom takes it, with where it came in into *to (kReceiveLocalAddress
    // on, else *to holds no address). The control data is read through room of its own.
    ssize_t receiveFromTo(void* buffer, size_t capacity, Endpoint* from, LocalAddress* to,
                          int flags = 0) noexcept;
    // One datagram to destination from the address a request came in at (from, as
    // receiveFromTo gave it; putSourceAddress tells how), so that a peer connected to that
    // address takes the reply. flags and results as for sendTo; an error (-EINVAL,
    // -ENETUNREACH) when from's address is not one of this host's.
    ssize_t sendFromTo(const void* data, size_t length, const LocalAddress& from,
                       const Endpoint& destination, int flags = 0) noexcept;

    // Asks for a software transmit time stamp of every datagram sent from now on, numbered
    // from 0 (SOF_TIMESTAMPING_TX_SOFTWARE with OPT_ID and OPT_TSONLY). 0 or -errno.
    int enableTransmitTimestamps() noexcept;
    // Takes the oldest transmit time stamp from the error queue into *out, waiting at most
    // timeoutMs for one (kForever, or 0 to only look). 0; -ETIMEDOUT (-EAGAIN with 0) when
    // none came; -errno. A waiting time stamp makes the socket readable: read them out.
    int readTransmitTimestamp(TransmitTimestamp* out, int timeoutMs) noexcept;

private:
    int fd_ = -1;
};

}  // namespace kovrin
