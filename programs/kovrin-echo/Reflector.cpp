#include "Reflector.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "EchoReply.h"
#include "kovrin/result.h"

namespace kovrin_echo {

namespace {

// Room for the largest datagram of either family (65,527 bytes over IPv6).
const int ECHO_BUFFER = 65536;

// A segmented send carries at most 64 datagrams (the system's UDP_MAX_SEGMENTS) and fits,
// with its headers, in one datagram of either family.
const int MAX_SEGMENTS = 64;
const size_t MAX_SEGMENTED_BYTES = 65000;
// Room for a message's control data: its segment size, (STAMP mode) its traffic class and
// the local address it goes from.
const size_t CONTROL_SPACE =
    CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int)) + kovrin::kSourceAddressSpace;

// The most waits in a row without a receive tried before them.
const unsigned MAX_TRY_GAP = 1023;

// How long a send waits for room at a time: a stop is seen within it.
const int SEND_WAIT_MS = 100;

// Ports of the classic services that answer whatever they are sent (echo, daytime, quote of
// the day, chargen, time): an echo sent to one of them comes back and is echoed again.
bool isReflectorPort(unsigned short port) {
    return port == 7 || port == 13 || port == 17 || port == 19 || port == 37;
}

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

size_t Reflector::bufferBytes(const Options& options) {
    return static_cast<size_t>(options.batch) *
           (options.mode != Mode::Fennow ? ECHO_BUFFER : ECHO_REPLY_SIZE);
}

Reflector::Reflector(const Options& options, RateLimit* limit, Budget* budget, ThreadCounts* counts,
                     const StampShared* stamp)
    : options_(options), limit_(limit), budget_(budget), counts_(counts), stampShared_(stamp),
      bufferSize_(options.mode != Mode::Fennow ? ECHO_BUFFER : ECHO_REPLY_SIZE) {
    const size_t batch = static_cast<size_t>(options.batch);
    // Not filled: a large allocation is mapped, and its pages take memory only once a
    // datagram lands in them, so an idle thread costs little whatever its batch.
    buffers_.reset(new char[bufferBytes(options)]);
    if (options.mode == Mode::Fennow) replies_ = std::make_unique<char[]>(batch * ECHO_REPLY_SIZE);
    senders_ = std::make_unique<kovrin::Endpoint[]>(batch);
    locals_ = std::make_unique<kovrin::LocalAddress[]>(batch);
    receiveControls_ = std::make_unique<kovrin::ControlBuffer[]>(batch);
    inVectors_ = std::make_unique<struct iovec[]>(batch);
    outVectors_ = std::make_unique<struct iovec[]>(batch);
    in_ = std::make_unique<struct mmsghdr[]>(batch);
    out_ = std::make_unique<struct mmsghdr[]>(batch);
    replyTo_ = std::make_unique<int[]>(batch);
    replyClass_ = std::make_unique<int[]>(batch);
    replyKnown_ = std::make_unique<bool[]>(batch);
    replyGoes_ = std::make_unique<bool[]>(batch);
    outCounts_ = std::make_unique<FamilyCounts*[]>(batch);
    firstReply_ = std::make_unique<int[]>(batch);
    controls_ = std::make_unique<char[]>(batch * CONTROL_SPACE);
    for (size_t i = 0; i < batch; ++i) {
        inVectors_[i].iov_base = &buffers_[i * bufferSize_];
        inVectors_[i].iov_len = bufferSize_;
        in_[i].msg_hdr.msg_name = senders_[i].storage();
        in_[i].msg_hdr.msg_iov = &inVectors_[i];
        in_[i].msg_hdr.msg_iovlen = 1;
    }
}

int Reflector::open(kovrin::SocketOptions socket) {
    socket.reusePort = true;
    socket.bind = true;
    int result = socket_.open(socket);
    if (result == 0 && options_.receiveBuffer > 0)
        result = socket_.setReceiveBufferSize(options_.receiveBuffer);
    if (result == 0 && options_.sendBuffer > 0)
        result = socket_.setSendBufferSize(options_.sendBuffer);
    kovrin::Endpoint self;
    if (result == 0) result = socket_.localEndpoint(&self);
    // STAMP mode also takes each datagram's receive time and TTL from the kernel. A socket
    // bound to every address learns which one each datagram was sent to, and answers from
    // it: the system would send from the address the route back picks.
    const unsigned receiveInfo = (options_.mode == Mode::Stamp ? STAMP_RECEIVE_INFO : 0u) |
                                 (self.isAny() ? kovrin::kReceiveLocalAddress : 0u);
    if (result == 0) result = socket_.enableReceiveInfo(kovrin::kReceiveTrafficClass | receiveInfo);
    if (result != 0) {
        socket_.close();
        return result;
    }
    guard_ = LoopGuard::forSocket(socket_.fd());
    ownPort_ = self.port();
    if (options_.mode == Mode::Stamp && stampShared_ != nullptr)
        stamp_ = std::make_unique<StampThread>(*stampShared_, ownPort_, &counts_->stamp);
    // Segmentation is there when the system takes a segment size of 0 (none) for the socket;
    // a run of two or more then fits in MAX_SEGMENTED_BYTES.
    const int none = 0;
    const bool segments =
        options_.segment && socket_.setOption(SOL_UDP, UDP_SEGMENT, &none, sizeof none) == 0;
    segmentLimit_ = segments ? MAX_SEGMENTED_BYTES / 2 : 0;
    return 0;
}

void Reflector::run(const std::atomic<bool>& stop) {
    stop_ = &stop;
    while (!stopping()) {
        const int received = receive();
        if (received > 0) answer(received);
    }
}

// Under load the next datagrams are there by the time a batch is answered, so the receive
// is tried before the wait; a try that finds nothing costs a system call, so after a miss
// the next tries are left out for a while (1, 3, 7, ... up to 1023 waits). A reflector that
// answers one datagram at a time thus makes three calls an echo: the wait, the receive and
// the send.
int Reflector::receive() {
    const auto batch = static_cast<unsigned>(options_.batch);
    for (unsigned i = 0; i < batch; ++i) {
        struct msghdr& header = in_[i].msg_hdr;
        header.msg_namelen = kovrin::Endpoint::kStorageSize;
        header.msg_flags = 0;
        kovrin::attachControl(&header, &receiveControls_[i]);
    }
    if (triesSkipped_ < tryGap_) {
        ++triesSkipped_;
    } else {
        const int tried = socket_.receiveBatch(in_.get(), batch, MSG_DONTWAIT);
        triesSkipped_ = 0;
        if (tried > 0) {
            tryGap_ = 0;
            return tried;
        }
        tryGap_ = tryGap_ < MAX_TRY_GAP ? 2 * tryGap_ + 1 : MAX_TRY_GAP;
    }
    if (socket_.wait(kovrin::Readiness::Read, kovrin::kForever) != 0) return 0;
    const int received = socket_.receiveBatch(in_.get(), batch, MSG_DONTWAIT);
    return received > 0 ? received : 0;
}

// A shut-down socket reads as always ready with nothing to take, so the wait in progress
// ends and every later one returns at once; the loop then sees stop. Shut for sending too, a
// send fails at once, and one that waits for room sees the stop within SEND_WAIT_MS.
void Reflector::wake() { socket_.shutdown(SHUT_RDWR); }

bool Reflector::refuses(const kovrin::Endpoint& sender, const char* datagram, size_t length) const {
    if (guard_.refuses(sender.sockaddr(), sender.length(), datagram, length)) return true;
    if (options_.mode != Mode::Echo) return false;
    // An echo goes back unchanged, so two echo services can keep one datagram between them
    // for ever: the well-known ones, and another reflector on this same port (the usual way to
    // run a second one). Neither is answered.
    const unsigned short port = sender.port();
    return isReflectorPort(port) || port == ownPort_;
}

void Reflector::answer(int received) {
    const int64_t now = limit_ != nullptr || budget_ != nullptr ? monotonicNs() : 0;
    if (stamp_) stamp_->followKey();  // a key re-read on a hang-up, before the batch
    kovrin::ReceiveInfo info;
    int replies = 0;
    for (int i = 0; i < received; ++i) {
        struct msghdr& header = in_[i].msg_hdr;
        kovrin::Endpoint& sender = senders_[i];
        if (sender.assign(header.msg_namelen) != 0) continue;  // never from a UDP socket
        const bool v4 = sender.isV4();
        FamilyCounts& counts = v4 ? counts_->ipv4 : counts_->ipv6;
        counts.in.add();
        if (kovrin::readReceiveInfo(&header, &info, &locals_[i]) == 0 && info.trafficClass >= 0)
            counts.dscp[info.trafficClass >> 2].add();
        const char* datagram = static_cast<const char*>(inVectors_[i].iov_base);
        const size_t length = in_[i].msg_len;
        // A datagram cut by the buffer is not all there to send back (only echo mode could
        // tell, and its buffer holds the largest); the fennow reply quotes what it read.
        if (options_.mode == Mode::Echo && info.truncated) {
            counts.failed.add();
            continue;
        }
        if (options_.mode == Mode::Fennow && length == 0) {  // as FennowServerTest
            counts.empty.add();
            continue;
        }
        // A forged sender on port 0 cannot be answered: the system refuses a send there.
        if (sender.port() == 0) {
            counts.failed.add();
            continue;
        }
        if (refuses(sender, datagram, length)) {
            counts.guard.add();
            continue;
        }
        if (limit_ != nullptr && !limit_->allow(sender, now)) {
            counts.limit.add();
            continue;
        }
        replyKnown_[replies] = budget_ != nullptr && budget_->known(sender, now);
        replyTo_[replies] = i;
        replyClass_[replies] = -1;
        switch (options_.mode) {
        case Mode::Echo:
            outVectors_[replies].iov_base = const_cast<char*>(datagram);
            outVectors_[replies].iov_len = length;
            break;
        case Mode::Fennow: {
            char* text = &replies_[static_cast<size_t>(replies) * ECHO_REPLY_SIZE];
            buildEchoReply(datagram, static_cast<int>(length), text);
            outVectors_[replies].iov_base = text;
            outVectors_[replies].iov_len = ECHO_REPLY_SIZE;
            break;
        }
        case Mode::Stamp: {
            // The reply is built over the datagram; T3 is stamped in send(), just before it.
            char* bytes = const_cast<char*>(datagram);
            int dscp = -1;
            const size_t reply =
                stamp_ ? stamp_->answer(sender, info, bytes, length, bufferSize_, &dscp) : 0;
            if (reply == 0) continue;  // not a sender's packet: counted, never answered
            if (dscp >= 0) replyClass_[replies] = dscp << 2;
            outVectors_[replies].iov_base = bytes;
            outVectors_[replies].iov_len = reply;
            break;
        }
        }
        outCounts_[replies] = &counts;
        ++replies;
    }
    if (budget_ != nullptr && replies > 0) replies = spendBudget(replies, now);
    replyCount_ = replies;
    send(group(0, 0));
}

// The budget's verdict on each reply: those that may not go are counted and taken out, the
// others keep their order.
int Reflector::spendBudget(int replies, int64_t now) {
    budget_->allow(outVectors_.get(), replyKnown_.get(), replies, now, replyGoes_.get());
    int kept = 0;
    for (int r = 0; r < replies; ++r) {
        if (!replyGoes_[r]) {
            outCounts_[r]->budget.add();
            continue;
        }
        outVectors_[kept] = outVectors_[r];
        replyTo_[kept] = replyTo_[r];
        replyClass_[kept] = replyClass_[r];
        outCounts_[kept] = outCounts_[r];
        ++kept;
    }
    return kept;
}

// Segmentation offload: a run of replies of one size to one destination, from one local
// address, goes down as one datagram of several segments (a UDP_SEGMENT control message),
// which the system routes and passes through its layers once and cuts into the datagrams at
// the end. On loopback and with a network card that offloads checksums that costs less per
// reply than a send apiece.
int Reflector::group(int first, int message) {
    const int replies = replyCount_;
    for (int r = first; r < replies; ++message) {
        const kovrin::Endpoint& to = senders_[replyTo_[r]];
        const kovrin::LocalAddress& from = locals_[replyTo_[r]];
        const size_t size = outVectors_[r].iov_len;
        int run = 1;
        if (size > 0 && size <= segmentLimit_) {
            while (r + run < replies && run < MAX_SEGMENTS &&
                   static_cast<size_t>(run + 1) * size <= MAX_SEGMENTED_BYTES &&
                   outVectors_[r + run].iov_len == size && replyClass_[r + run] == replyClass_[r]) {
                const kovrin::Endpoint& next = senders_[replyTo_[r + run]];
                if (next.length() != to.length() ||
                    memcmp(next.sockaddr(), to.sockaddr(), to.length()) != 0 ||
                    locals_[replyTo_[r + run]].address != from.address)
                    break;
                ++run;
            }
        }
        struct msghdr& out = out_[message].msg_hdr;
        out.msg_name = const_cast<struct sockaddr*>(to.sockaddr());
        out.msg_namelen = to.length();
        out.msg_iov = &outVectors_[r];
        out.msg_iovlen = static_cast<size_t>(run);
        // The control messages one after another, each CMSG_SPACE of its data from the last.
        unsigned char* control = reinterpret_cast<unsigned char*>(
            &controls_[static_cast<size_t>(message) * CONTROL_SPACE]);
        memset(control, 0, CONTROL_SPACE);
        size_t used = 0;
        if (run > 1) {
            auto* entry = reinterpret_cast<struct cmsghdr*>(control + used);
            entry->cmsg_level = SOL_UDP;
            entry->cmsg_type = UDP_SEGMENT;
            entry->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = static_cast<uint16_t>(size);
            memcpy(CMSG_DATA(entry), &segment, sizeof segment);
            used += CMSG_SPACE(sizeof(uint16_t));
        }
        if (replyClass_[r] >= 0) {
            // IPv4 destinations (an IPv4-mapped one on a dual-stack socket too) take the TOS
            // byte, IPv6 ones the traffic class.
            auto* entry = reinterpret_cast<struct cmsghdr*>(control + used);
            entry->cmsg_level = to.isV4() ? IPPROTO_IP : IPPROTO_IPV6;
            entry->cmsg_type = to.isV4() ? IP_TOS : IPV6_TCLASS;
            entry->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(entry), &replyClass_[r], sizeof(int));
            used += CMSG_SPACE(sizeof(int));
        }
        used +=
            kovrin::putSourceAddress(reinterpret_cast<struct cmsghdr*>(control + used), from, to);
        out.msg_control = used > 0 ? control : nullptr;
        out.msg_controllen = used;
        firstReply_[message] = r;
        r += run;
    }
    return message;
}

void Reflector::countFailed(int message) {
    const int first = firstReply_[message];
    for (size_t r = 0; r < out_[message].msg_hdr.msg_iovlen; ++r)
        outCounts_[first + static_cast<int>(r)]->failed.add();
}

// Sends the messages, as many per call as the socket takes. A message that the system
// refuses is counted against its replies and passed over (an address it will not send to, a
// full buffer); a segmented one refused for its size is sent again one reply a message, and
// replies of its size or larger are not segmented again: a path refuses segments larger than
// its MTU allows, and a system that cannot segment at all refuses every size. A send that
// waits for room is given up once stop is set; what was not sent then counts as refused.
void Reflector::send(int messages) {
    const int replies = replyCount_;
    // STAMP's T3: as late as it can be taken, just before the batch goes down.
    if (stamp_)
        for (int r = 0; r < replies; ++r) stamp_->seal(outVectors_[r].iov_base);
    int done = 0;
    while (done < messages) {
        const int sent = socket_.sendBatch(out_.get() + done,
                                           static_cast<unsigned>(messages - done), MSG_DONTWAIT);
        if (sent > 0) {
            for (int m = done; m < done + sent; ++m) {
                const int first = firstReply_[m];
                for (size_t r = 0; r < out_[m].msg_hdr.msg_iovlen; ++r)
                    outCounts_[first + static_cast<int>(r)]->out.add();
            }
            done += sent;
        } else if (sent == -EAGAIN) {
            // No room: the reflector waits for it while it runs, and gives up the messages
            // left once it stops.
            if (!stopping()) {
                socket_.wait(kovrin::Readiness::Write, SEND_WAIT_MS);
                continue;
            }
            for (; done < messages; ++done) countFailed(done);
        } else if (out_[done].msg_hdr.msg_iovlen > 1 && (sent == -EMSGSIZE || sent == -EINVAL)) {
            // Refused for its size: a path that takes smaller segments, or a system that
            // cannot segment at all.
            segmentLimit_ = out_[done].msg_hdr.msg_iov[0].iov_len - 1;
            messages = group(firstReply_[done], done);
        } else {
            countFailed(done++);
        }
    }
}

}  // namespace kovrin_echo
