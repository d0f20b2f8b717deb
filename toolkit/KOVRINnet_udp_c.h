// The UDP datagram socket over IPv4.
//
// Result convention of send, receive, readv and writev:
//   - a byte count (0 or more) from send and receive; OK or FAILED from readv and writev;
//   - SOCKET_NOT_OPEN (-1) when no descriptor is open (after printing the not-open line);
//   - TIMED_OUT (-4) when a BLOCKING wait ended without readiness (timeOutStatus becomes 1);
//   - NON_BLOCKING_NOT_READY_TO_WRITE (-5) / NON_BLOCKING_HAS_NO_DATA (-6) when a
//     NON_BLOCKING call finds the socket not ready;
//   - the platform's error number, a positive value, when the readiness wait fails (EINTR
//     for a handled signal, EBADF for a closed descriptor, EINVAL for a negative time-out
//     other than NO_TIME_OUT or for a blocking type other than the three below);
//   - -1 when send's or receive's own transfer call fails.
// A positive error number is not told apart from a byte count by its sign.
//
// Every transfer first waits for readiness: BLOCKING waits at most timeOutPeriod seconds
// (for ever with NO_TIME_OUT, only looks with 0), NON_BLOCKING only looks, NULL_VALUE uses
// the socket's default (BLOCKING, or NON_BLOCKING after makeNonBlocking). Descriptors of
// 1024 and more are waited on with poll() and give the same results. send and receive try
// the transfer before the wait and wait only when it would block, with the same results.
//
// Copies (copy construction, clone) share the descriptor; only close() releases it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "KOVRINnet_iovec_c.h"
#include "KOVRINnet_socketbase_c.h"
#include "KOVRINnet_syscall.h"

class KOVRINnet_udp_c : public KOVRINnet_socketbase_c {
public:
    static const int OK = 1, FAILED = 0, BLOCKING = 1, NON_BLOCKING = 2, NULL_VALUE = 3,
                     NO_TIME_OUT = -1, DEFAULT_TIME_OUT = -1, SOCKET_NOT_OPEN = -1, TIMED_OUT = -4,
                     NON_BLOCKING_NOT_READY_TO_WRITE = -5, NON_BLOCKING_HAS_NO_DATA = -6;

    // Not open: descriptor -1, BLOCKING, no time-out, all three addresses zero.
    KOVRINnet_udp_c();
    KOVRINnet_udp_c(const KOVRINnet_udp_c&) = default;
    KOVRINnet_udp_c& operator=(const KOVRINnet_udp_c&) = default;
    // Does not close the descriptor.
    ~KOVRINnet_udp_c() override;

    // Set and clear the instrumentation flag (stored only; nothing reads it).
    void enableInstrumentation();
    void disableInstrumentation();
    // The limit of a BLOCKING wait in whole seconds; NO_TIME_OUT for none, 0 to only look.
    void setTimeOut(int seconds);
    int getTimeOut();
    // 1 when the latest blocking wait of a transfer timed out, 0 otherwise.
    int getTimeOutStatus() const;

    // Opens a new datagram socket and binds it to port on every local address (0 lets the
    // system choose). Returns OK, or FAILED after printing
    // "KOVRINnet_udp_c::init: cannot open datagram socket." or
    // "KOVRINnet_udp_c::init: Cannot bind local address." (the descriptor then stays open).
    int init(unsigned short port);
    // Aims send and writev at host (name or dotted text) and port. Returns OK, or FAILED
    // with the destination unchanged after hostnameToIP's lines.
    int setSendAddress(const char* host, unsigned short port);
    // Makes the sender of the latest datagram the destination.
    void copyReceiveAddressToSendAddress() { sendAddress = receiveAddress; }
    // A new copy on the heap, sharing the descriptor; the caller deletes it.
    KOVRINnet_udp_c* clone();

    // Sends length bytes of message to the destination as one datagram. See the result
    // convention above; not open prints "KOVRINnet_udp_c::send: This connection is not open."
    int send(const char* message, int length, int blockingType);
    // Receives one datagram into message (capacity length; the rest of a longer one is lost)
    // and records its sender. Not open prints
    // "KOVRINnet_udp_c::receive: This connection is not open."
    int receive(char* message, int length, int blockingType);
    // Copies the next datagram without taking it and records its sender; no readiness wait.
    // Returns the byte count or -1.
    int peek(char* message, int length);
    // Makes the descriptor non-blocking and NON_BLOCKING the default, for good.
    void makeNonBlocking();

    // The sender of the latest datagram: address as stored (network byte order), its text
    // (empty for address 0), port in host byte order.
    unsigned long getReceiveIP();
    void getReceiveIP(char* ip);
    unsigned short getReceivePort();
    // The destination, likewise.
    unsigned long getSendIP();
    void getSendIP(char* ip);
    unsigned short getSendPort();
    // The local port of the descriptor, host byte order; 0 when it cannot be read.
    unsigned short getSelfPort();
    // The descriptor; prints nothing.
    int getSocketId() override;
    // Prints the self, send and receive lines ("KOVRINnet_udp_c: ... IP: %s Port: %u").
    void printInfo();
    // Closes the descriptor; returns the platform's result, 0 or -1. The number is kept.
    int close();

    // Receives one datagram spread over the list's buffers in order (the rest of a longer
    // one is lost) and records its sender; the list itself is left as it is. OK for 1 byte
    // or more, FAILED for an empty datagram, else as the result convention says; not open
    // prints "KOVRINnet_udp_c::readv: This connection is not open.", a failed receive
    // prints "KOVRINnet_udp_c::readv - could not read." and returns its error number.
    int readv(const KOVRINnet_iovec_c& recv_iovec, int blockingType);
    // Sends the list's buffers in order as one datagram to the destination; the list is
    // left as it is. OK when 1 byte or more was sent, FAILED for none; not open prints
    // "KOVRINnet_udp_c::writev. This connection is not open.", a failed send prints
    // "KOVRINnet_udp_c::writev - could not write" and returns its error number.
    int writev(const KOVRINnet_iovec_c& send_iovec, int blockingType);

private:
    enum class Direction { Read, Write };
    // The readiness wait shared by send, receive, readv and writev: 0 when the socket is
    // ready for the transfer, otherwise the call's result code or error number.
    int waitReady(Direction direction, int blockingType, const char* notOpenLine);
    // readv and writev: the wait, then one recvmsg or sendmsg of the list; OK, FAILED or a code.
    int transferList(Direction direction, const KOVRINnet_iovec_c& list, int blockingType);
    // The wait itself, for a blocking type already resolved from NULL_VALUE.
    int waitResolved(Direction direction, int blockingType);
    // send and receive: the transfer is tried at once without waiting and left to the wait
    // only when it would block, with the same results as waitReady followed by the transfer.
    // Inline, so that a datagram that is there costs no call into the library.
    int transfer(Direction direction, void* buffer, int length, int blockingType);
    // The rest of a transfer whose try was not made (tryError 0; blockingType as the caller
    // gave it; prints the not-open line of send or receive) or failed with error number
    // tryError (blockingType resolved, timeOutStatus cleared). One instance per direction.
    template <Direction direction>
    int finishTransfer(void* buffer, int length, int blockingType, int tryError);
    // Whether a transfer of this kind may be tried before the wait (blockingType resolved).
    bool mayTryFirst(Direction direction, int blockingType, int length) const;
    // One sendto (Write) or recvfrom (Read) of length bytes with the given flags: the byte
    // count, or the error number negated; errno is left as it was.
    long move(Direction direction, void* buffer, int length, int flags);

    int enableInstr;
    int sockfd;
    int timeOutStatus;
    int timeOutPeriod;
    struct sockaddr_in selfAddress;
    struct sockaddr_in sendAddress;
    struct sockaddr_in receiveAddress;
    int typeOfBlocking;
    // Per direction (Read, Write): while tries keep finding the socket not ready, how many
    // transfers still go straight to the wait, and the gap that the next miss doubles.
    unsigned short waitSkip[2] = {0, 0};
    unsigned short waitGap[2] = {0, 0};
};

// --- send and receive: the path of a datagram that is there, inline ---------------------------

// The readiness wait costs a system call per transfer, so the transfer is first tried without
// waiting (MSG_DONTWAIT); the wait and the plain transfer follow only when the try would
// block or cannot tell (KOVRINnet_udp_c.cpp says when, and why the results stay the same).
//   - receive: tried for BLOCKING with a valid time limit, and for NON_BLOCKING;
//   - send: tried for BLOCKING without time limit only (a UDP socket takes a datagram while
//     its send buffer is up to full, but the wait reports it writable only up to half full);
//   - neither while the socket is not open, nor for a negative length, nor while a socket
//     whose tries kept finding it not ready goes straight to the wait (waitSkip).
inline bool KOVRINnet_udp_c::mayTryFirst(Direction direction, int blockingType, int length) const {
    if (length < 0) return false;
    if (direction == Direction::Read)
        return blockingType == NON_BLOCKING ||
               (blockingType == BLOCKING && timeOutPeriod >= NO_TIME_OUT);
    return blockingType == BLOCKING && timeOutPeriod == NO_TIME_OUT;
}

// sendto or recvfrom as a system call of its own, or the C library's under the sanitizers
// (KOVRINnet_syscall.h says why).
inline long KOVRINnet_udp_c::move(Direction direction, void* buffer, int length, int flags) {
#if KOVRIN_DIRECT_SYSCALLS
    const long fd = sockfd, place = reinterpret_cast<long>(buffer), size = length;
    if (direction == Direction::Write)
        return kovrin_detail::systemCall(SYS_sendto, fd, place, size, flags,
                                         reinterpret_cast<long>(&sendAddress),
                                         static_cast<long>(sizeof sendAddress));
    socklen_t addressLength = sizeof receiveAddress;
    return kovrin_detail::systemCall(SYS_recvfrom, fd, place, size, flags,
                                     reinterpret_cast<long>(&receiveAddress),
                                     reinterpret_cast<long>(&addressLength));
#else
    const int before = errno;
    socklen_t addressLength = sizeof receiveAddress;
    const long count =
        direction == Direction::Write
            ? ::sendto(sockfd, buffer, static_cast<size_t>(length), flags,
                       reinterpret_cast<const struct sockaddr*>(&sendAddress), sizeof sendAddress)
            : ::recvfrom(sockfd, buffer, static_cast<size_t>(length), flags,
                         reinterpret_cast<struct sockaddr*>(&receiveAddress), &addressLength);
    if (count >= 0) return count;
    const long error = -errno;
    errno = before;
    return error;
#endif
}

inline int KOVRINnet_udp_c::transfer(Direction direction, void* buffer, int length,
                                     int blockingType) {
    const int side = direction == Direction::Read ? 0 : 1;
    if (sockfd >= 0 && waitSkip[side] == 0) {
        const int type = blockingType == NULL_VALUE ? typeOfBlocking : blockingType;
        if (mayTryFirst(direction, type, length)) {
            timeOutStatus = 0;
            errno = 0;  // as the wait leaves it before a transfer that succeeds
            const long count = move(direction, buffer, length, MSG_DONTWAIT);
            if (__builtin_expect(count >= 0, 1)) {
                waitGap[side] = 0;
                return static_cast<int>(count);
            }
            return direction == Direction::Read
                       ? finishTransfer<Direction::Read>(buffer, length, type,
                                                         static_cast<int>(-count))
                       : finishTransfer<Direction::Write>(buffer, length, type,
                                                          static_cast<int>(-count));
        }
    }
    return direction == Direction::Read
               ? finishTransfer<Direction::Read>(buffer, length, blockingType, 0)
               : finishTransfer<Direction::Write>(buffer, length, blockingType, 0);
}

inline int KOVRINnet_udp_c::send(const char* message, int length, int blockingType) {
    return transfer(Direction::Write, const_cast<char*>(message), length, blockingType);
}

inline int KOVRINnet_udp_c::receive(char* message, int length, int blockingType) {
    return transfer(Direction::Read, message, length, blockingType);
}
