#include "KOVRINnet_udp_c.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KOVRINnet_wait.h"

namespace {

void printLine(const char* text) { printf("%s\n", text); }

sockaddr* asSockaddr(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }

}  // namespace

// Definitions of the class constants, so that they may also be bound to references.
const int KOVRINnet_udp_c::OK, KOVRINnet_udp_c::FAILED, KOVRINnet_udp_c::BLOCKING,
    KOVRINnet_udp_c::NON_BLOCKING, KOVRINnet_udp_c::NULL_VALUE, KOVRINnet_udp_c::NO_TIME_OUT,
    KOVRINnet_udp_c::DEFAULT_TIME_OUT, KOVRINnet_udp_c::SOCKET_NOT_OPEN,
    KOVRINnet_udp_c::TIMED_OUT, KOVRINnet_udp_c::NON_BLOCKING_NOT_READY_TO_WRITE,
    KOVRINnet_udp_c::NON_BLOCKING_HAS_NO_DATA;

KOVRINnet_udp_c::KOVRINnet_udp_c()
    : enableInstr(0),
      sockfd(SOCKET_NOT_OPEN),
      timeOutStatus(0),
      timeOutPeriod(DEFAULT_TIME_OUT),
      selfAddress(),
      sendAddress(),
      receiveAddress(),
      typeOfBlocking(BLOCKING) {}

KOVRINnet_udp_c::~KOVRINnet_udp_c() = default;

void KOVRINnet_udp_c::enableInstrumentation() { enableInstr = 1; }
void KOVRINnet_udp_c::disableInstrumentation() { enableInstr = 0; }
void KOVRINnet_udp_c::setTimeOut(int seconds) { timeOutPeriod = seconds; }
int KOVRINnet_udp_c::getTimeOut() { return timeOutPeriod; }
int KOVRINnet_udp_c::getTimeOutStatus() const { return timeOutStatus; }

int KOVRINnet_udp_c::init(unsigned short port) {
    sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd < 0) {
        printLine("KOVRINnet_udp_c::init: cannot open datagram socket.");
        return FAILED;
    }
    memset(&selfAddress, 0, sizeof selfAddress);
    selfAddress.sin_family = AF_INET;
    selfAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    selfAddress.sin_port = htons(port);
    if (bind(sockfd, asSockaddr(&selfAddress), sizeof selfAddress) < 0) {
        printLine("KOVRINnet_udp_c::init: Cannot bind local address.");
        return FAILED;
    }
    return OK;
}

void KOVRINnet_udp_c::copyReceiveAddressToSendAddress() { sendAddress = receiveAddress; }

KOVRINnet_udp_c* KOVRINnet_udp_c::clone() { return new KOVRINnet_udp_c(*this); }

int KOVRINnet_udp_c::waitReady(Direction direction, int blockingType, const char* notOpenLine) {
    if (sockfd < 0) {
        printLine(notOpenLine);
        return SOCKET_NOT_OPEN;
    }
    if (blockingType == NULL_VALUE) blockingType = typeOfBlocking;
    timeOutStatus = 0;
    // Any other blocking type has no time limit and no not-ready code: refuse it as an
    // invalid argument without waiting.
    if (blockingType != BLOCKING && blockingType != NON_BLOCKING) return EINVAL;

    struct timeval limit = {blockingType == BLOCKING ? timeOutPeriod : 0, 0};
    const bool unlimited = blockingType == BLOCKING && timeOutPeriod == NO_TIME_OUT;
    errno = 0;
    int ready = kovrin_detail::waitForDescriptor(sockfd, direction == Direction::Write,
                                                 unlimited ? nullptr : &limit);
    if (errno != 0) return errno;
    if (ready) return 0;
    if (blockingType == BLOCKING) {
        timeOutStatus = 1;
        return TIMED_OUT;
    }
    return direction == Direction::Write ? NON_BLOCKING_NOT_READY_TO_WRITE
                                         : NON_BLOCKING_HAS_NO_DATA;
}

int KOVRINnet_udp_c::send(const char* message, int length, int blockingType) {
    int wait = waitReady(Direction::Write, blockingType,
                         "KOVRINnet_udp_c::send: This connection is not open.");
    if (wait != 0) return wait;
    if (length < 0) {  // never hand the platform a negative length as a huge size
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(sendto(sockfd, message, static_cast<size_t>(length), 0,
                                   asSockaddr(&sendAddress), sizeof sendAddress));
}

int KOVRINnet_udp_c::receive(char* message, int length, int blockingType) {
    int wait = waitReady(Direction::Read, blockingType,
                         "KOVRINnet_udp_c::receive: This connection is not open.");
    if (wait != 0) return wait;
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    socklen_t addressLength = sizeof receiveAddress;
    return static_cast<int>(recvfrom(sockfd, message, static_cast<size_t>(length), 0,
                                     asSockaddr(&receiveAddress), &addressLength));
}

int KOVRINnet_udp_c::peek(char* message, int length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    socklen_t addressLength = sizeof receiveAddress;
    return static_cast<int>(recvfrom(sockfd, message, static_cast<size_t>(length), MSG_PEEK,
                                     asSockaddr(&receiveAddress), &addressLength));
}

void KOVRINnet_udp_c::makeNonBlocking() {
    fcntl(sockfd, F_SETFL, O_NONBLOCK);
    typeOfBlocking = NON_BLOCKING;
}

unsigned long KOVRINnet_udp_c::getReceiveIP() { return receiveAddress.sin_addr.s_addr; }
unsigned short KOVRINnet_udp_c::getReceivePort() { return ntohs(receiveAddress.sin_port); }
unsigned long KOVRINnet_udp_c::getSendIP() { return sendAddress.sin_addr.s_addr; }
unsigned short KOVRINnet_udp_c::getSendPort() { return ntohs(sendAddress.sin_port); }

unsigned short KOVRINnet_udp_c::getSelfPort() {
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    getsockname(sockfd, asSockaddr(&local), &length);
    return ntohs(local.sin_port);
}

int KOVRINnet_udp_c::getSocketId() { return sockfd; }

int KOVRINnet_udp_c::close() { return ::close(sockfd); }

int KOVRINnet_udp_c::readv(const KOVRINnet_iovec_c& recv_iovec, int blockingType) {
    int wait = waitReady(Direction::Read, blockingType,
                         "KOVRINnet_udp_c::readv: This connection is not open.");
    if (wait != 0) return wait;
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_name = &receiveAddress;
    header.msg_namelen = sizeof receiveAddress;
    header.msg_iov = const_cast<struct iovec*>(recv_iovec.getBuffer());
    header.msg_iovlen = static_cast<size_t>(recv_iovec.size());
    errno = 0;
    ssize_t count = recvmsg(sockfd, &header, 0);
    int error = errno;
    if (error != 0) {
        printLine("KOVRINnet_udp_c::readv - could not read.");
        return error;
    }
    return count != 0 ? OK : FAILED;
}

int KOVRINnet_udp_c::writev(const KOVRINnet_iovec_c& send_iovec, int blockingType) {
    int wait = waitReady(Direction::Write, blockingType,
                         "KOVRINnet_udp_c::writev. This connection is not open.");
    if (wait != 0) return wait;
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_name = &sendAddress;
    header.msg_namelen = sizeof sendAddress;
    header.msg_iov = const_cast<struct iovec*>(send_iovec.getBuffer());
    header.msg_iovlen = static_cast<size_t>(send_iovec.size());
    errno = 0;
    ssize_t count = sendmsg(sockfd, &header, 0);
    int error = errno;
    if (error != 0) {
        printLine("KOVRINnet_udp_c::writev - could not write");
        return error;
    }
    return count != 0 ? OK : FAILED;
}
