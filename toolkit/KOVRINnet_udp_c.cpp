// The UDP socket's own members: opening, the transfers with their readiness wait, peeking,
// the address getters and closing. Its members that resolve names or write address text live
// with the other address functions in KOVRINnet_address.cpp.
#include "KOVRINnet_udp_c.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KOVRINnet_wait.h"

namespace {

void printLine(const char* text) { printf("%s\n", text); }

}  // namespace

// Definitions of the class constants, so that they may also be bound to references.
const int KOVRINnet_udp_c::OK, KOVRINnet_udp_c::FAILED, KOVRINnet_udp_c::BLOCKING,
    KOVRINnet_udp_c::NON_BLOCKING, KOVRINnet_udp_c::NULL_VALUE, KOVRINnet_udp_c::NO_TIME_OUT,
    KOVRINnet_udp_c::DEFAULT_TIME_OUT, KOVRINnet_udp_c::SOCKET_NOT_OPEN, KOVRINnet_udp_c::TIMED_OUT,
    KOVRINnet_udp_c::NON_BLOCKING_NOT_READY_TO_WRITE, KOVRINnet_udp_c::NON_BLOCKING_HAS_NO_DATA;

KOVRINnet_udp_c::KOVRINnet_udp_c()
    : enableInstr(0), sockfd(SOCKET_NOT_OPEN), timeOutStatus(0), timeOutPeriod(DEFAULT_TIME_OUT),
      selfAddress(), sendAddress(), receiveAddress(), typeOfBlocking(BLOCKING) {}

KOVRINnet_udp_c::~KOVRINnet_udp_c() = default;

void KOVRINnet_udp_c::enableInstrumentation() { enableInstr = 1; }
void KOVRINnet_udp_c::disableInstrumentation() { enableInstr = 0; }
void KOVRINnet_udp_c::setTimeOut(int seconds) { timeOutPeriod = seconds; }
int KOVRINnet_udp_c::getTimeOut() { return timeOutPeriod; }
int KOVRINnet_udp_c::getTimeOutStatus() const { return timeOutStatus; }

int KOVRINnet_udp_c::init(unsigned short port) { return init(port, AF_INET); }

int KOVRINnet_udp_c::init(unsigned short port, int family) {
    const bool six = family == AF_INET6;
    sockfd = family == AF_INET || six ? socket(family, SOCK_DGRAM, 0) : -1;
    if (sockfd >= 0 && six) {
        const int off = 0;
        if (setsockopt(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            ::close(sockfd);  // a socket that cannot be dual stack is not the one asked for
            sockfd = -1;
        }
    }
    if (sockfd < 0) {
        printLine("KOVRINnet_udp_c::init: cannot open datagram socket.");
        return FAILED;
    }
    addressSize = six ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    memset(&selfAddress, 0, sizeof selfAddress);
    if (six) {
        selfAddress.v6.sin6_family = AF_INET6;
        selfAddress.v6.sin6_addr = in6addr_any;
        selfAddress.v6.sin6_port = htons(port);
    } else {
        selfAddress.v4.sin_family = AF_INET;
        selfAddress.v4.sin_addr.s_addr = htonl(INADDR_ANY);
        selfAddress.v4.sin_port = htons(port);
    }
    if (bind(sockfd, &selfAddress.any, addressSize) < 0) {
        printLine("KOVRINnet_udp_c::init: Cannot bind local address.");
        return FAILED;
    }
    return OK;
}

int KOVRINnet_udp_c::getFamily() const {
    return addressSize == sizeof(struct sockaddr_in6) ? AF_INET6 : AF_INET;
}

KOVRINnet_udp_c* KOVRINnet_udp_c::clone() { return new KOVRINnet_udp_c(*this); }

int KOVRINnet_udp_c::send(const char* message, int length, int blockingType) {
    return transfer(Direction::Write, const_cast<char*>(message), length, blockingType);
}

int KOVRINnet_udp_c::receive(char* message, int length, int blockingType) {
    return transfer(Direction::Read, message, length, blockingType);
}

bool KOVRINnet_udp_c::begin(const char* notOpenLine, int& blockingType) {
    if (sockfd < 0) {
        printLine(notOpenLine);
        return false;
    }
    if (blockingType == NULL_VALUE) blockingType = typeOfBlocking;
    timeOutStatus = 0;
    waitError = 0;
    return true;
}

int KOVRINnet_udp_c::waitReady(Direction direction, int blockingType) {
    // Any other blocking type has no time limit and no not-ready code: refuse it as an
    // invalid argument without waiting.
    if (blockingType != BLOCKING && blockingType != NON_BLOCKING) return waitError = EINVAL;

    struct timeval limit = {blockingType == BLOCKING ? timeOutPeriod : 0, 0};
    const bool unlimited = blockingType == BLOCKING && timeOutPeriod == NO_TIME_OUT;
    errno = 0;  // what a transfer that goes through leaves
    const int ready = kovrin_detail::waitForDescriptor(sockfd, direction == Direction::Write,
                                                       unlimited ? nullptr : &limit);
    if (ready < 0) return waitError = errno;
    if (ready) return 0;
    if (blockingType == BLOCKING) {
        timeOutStatus = 1;
        return TIMED_OUT;
    }
    return direction == Direction::Write ? NON_BLOCKING_NOT_READY_TO_WRITE
                                         : NON_BLOCKING_HAS_NO_DATA;
}

// The readiness wait costs a system call, so where a ready socket is likely the transfer is
// first tried without waiting (MSG_DONTWAIT), and only a try that would block goes on to the
// wait and the plain transfer. That keeps a server with datagrams queued at 2 system calls per
// echo. A try is made only where its outcome cannot differ from the wait's:
//   - receive: BLOCKING with a valid time limit, or NON_BLOCKING;
//   - send: BLOCKING without limit only; the wait reports a UDP socket writable only while
//     its send buffer is up to half full, yet a send succeeds up to full.
// A try that fails with a bad descriptor or a signal goes on to the wait, which reports it as
// it always does; any other failure is the transfer's own, -1 (send waits first all the same,
// so that a socket that is not writable still gives the wait's code).
// A socket whose tries keep finding it not ready goes straight to the wait for 1, 3, 7, ... up
// to 1023 transfers, so that a server waiting for each datagram makes 3 system calls per echo,
// not 4.
int KOVRINnet_udp_c::transfer(Direction direction, void* buffer, int length, int blockingType) {
    const bool reading = direction == Direction::Read;
    if (!begin(reading ? "KOVRINnet_udp_c::receive: This connection is not open."
                       : "KOVRINnet_udp_c::send: This connection is not open.",
               blockingType))
        return SOCKET_NOT_OPEN;
    const bool mayTry =
        length >= 0 && (reading ? blockingType == NON_BLOCKING ||
                                      (blockingType == BLOCKING && timeOutPeriod >= NO_TIME_OUT)
                                : blockingType == BLOCKING && timeOutPeriod == NO_TIME_OUT);
    const int side = reading ? 0 : 1;
    if (mayTry && tryDue(side)) {
        const ssize_t count = move(direction, buffer, length, MSG_DONTWAIT);
        if (count >= 0) {
            errno = 0;  // as the wait leaves it before a transfer that goes through
            noteTry(side, true);
            return static_cast<int>(count);
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            noteTry(side, false);
        } else if (error != EBADF && error != ENOTSOCK && error != EINTR) {
            if (!reading) {
                const int wait = waitReady(direction, blockingType);
                if (wait != 0) return wait;
            }
            errno = error;
            return -1;
        }
    }
    const int wait = waitReady(direction, blockingType);
    if (wait != 0) return wait;
    if (length < 0) {  // never hand the platform a negative length as a huge size
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(move(direction, buffer, length, 0));
}

bool KOVRINnet_udp_c::tryDue(int side) {
    if (waitSkip[side] == 0) return true;
    --waitSkip[side];
    return false;
}

void KOVRINnet_udp_c::noteTry(int side, bool ready) {
    if (ready) {
        waitGap[side] = 0;
        return;
    }
    const unsigned next = 2u * waitGap[side] + 1u;
    waitGap[side] = static_cast<unsigned short>(next < 1023u ? next : 1023u);
    waitSkip[side] = waitGap[side];
}

ssize_t KOVRINnet_udp_c::move(Direction direction, void* buffer, int length, int flags) {
    if (direction == Direction::Write)
        return sendto(sockfd, buffer, static_cast<size_t>(length), flags, &sendAddress.any,
                      addressSize);
    socklen_t addressLength = addressSize;
    return recvfrom(sockfd, buffer, static_cast<size_t>(length), flags, &receiveAddress.any,
                    &addressLength);
}

int KOVRINnet_udp_c::peek(char* message, int length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    socklen_t addressLength = addressSize;
    return static_cast<int>(recvfrom(sockfd, message, static_cast<size_t>(length), MSG_PEEK,
                                     &receiveAddress.any, &addressLength));
}

void KOVRINnet_udp_c::makeNonBlocking() {
    fcntl(sockfd, F_SETFL, O_NONBLOCK);
    typeOfBlocking = NON_BLOCKING;
}

namespace {

// The IPv4 address of a record (network byte order): its own, or that of an IPv4-mapped IPv6
// address; 0 for any other IPv6 address.
unsigned long ipv4Of(const sockaddr_in& v4, const sockaddr_in6& v6) {
    if (v6.sin6_family != AF_INET6) return v4.sin_addr.s_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return 0;
    uint32_t address;
    memcpy(&address, &v6.sin6_addr.s6_addr[12], sizeof address);
    return address;
}

// The port of a record of either family (both keep it at the same place), host byte order.
unsigned short portOf(const sockaddr_in6& v6) { return ntohs(v6.sin6_port); }

}  // namespace

unsigned long KOVRINnet_udp_c::getReceiveIP() {
    return ipv4Of(receiveAddress.v4, receiveAddress.v6);
}
unsigned short KOVRINnet_udp_c::getReceivePort() { return portOf(receiveAddress.v6); }
unsigned long KOVRINnet_udp_c::getSendIP() { return ipv4Of(sendAddress.v4, sendAddress.v6); }
unsigned short KOVRINnet_udp_c::getSendPort() { return portOf(sendAddress.v6); }

const struct sockaddr* KOVRINnet_udp_c::getReceiveAddress(socklen_t* length) const {
    if (length != nullptr) *length = addressSize;
    return &receiveAddress.any;
}

const struct sockaddr* KOVRINnet_udp_c::getSendAddress(socklen_t* length) const {
    if (length != nullptr) *length = addressSize;
    return &sendAddress.any;
}

unsigned short KOVRINnet_udp_c::getSelfPort() {
    Address local;
    memset(&local, 0, sizeof local);
    socklen_t length = addressSize;  // the record of the socket's family, as bind was given
    getsockname(sockfd, &local.any, &length);
    return portOf(local.v6);
}

int KOVRINnet_udp_c::getSocketId() { return sockfd; }

int KOVRINnet_udp_c::close() { return ::close(sockfd); }

int KOVRINnet_udp_c::readv(const KOVRINnet_iovec_c& recv_iovec, int blockingType) {
    return transferList(Direction::Read, recv_iovec, blockingType);
}

int KOVRINnet_udp_c::writev(const KOVRINnet_iovec_c& send_iovec, int blockingType) {
    return transferList(Direction::Write, send_iovec, blockingType);
}

// readv and writev: the readiness wait, then one recvmsg or sendmsg straight from the list's
// own array, with the receive address (the sender) or the send address (the destination).
int KOVRINnet_udp_c::transferList(Direction direction, const KOVRINnet_iovec_c& list,
                                  int blockingType) {
    const bool reading = direction == Direction::Read;
    if (!begin(reading ? "KOVRINnet_udp_c::readv: This connection is not open."
                       : "KOVRINnet_udp_c::writev. This connection is not open.",
               blockingType))
        return SOCKET_NOT_OPEN;
    const int wait = waitReady(direction, blockingType);
    if (wait != 0) return wait;
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_name = reading ? &receiveAddress : &sendAddress;
    header.msg_namelen = addressSize;
    header.msg_iov = const_cast<struct iovec*>(list.getBuffer());
    header.msg_iovlen = static_cast<size_t>(list.size());
    errno = 0;
    ssize_t count = reading ? recvmsg(sockfd, &header, 0) : sendmsg(sockfd, &header, 0);
    int error = errno;
    if (error != 0) {
        printLine(reading ? "KOVRINnet_udp_c::readv - could not read."
                          : "KOVRINnet_udp_c::writev - could not write");
        return error;
    }
    return count != 0 ? OK : FAILED;
}
