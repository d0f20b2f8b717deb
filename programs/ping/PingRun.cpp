// One run of kovrin-ping (PingRun.h): the target's address and socket, the loop that sends
// what the session's schedule says, waits up to the next thing to do and hands every datagram
// to the session, and the summary's figures at the end.
#include "PingRun.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOVRINnet_udp_c.h"
#include "KernelClock.h"
#include "Marking.h"
#include "PingIntervals.h"
#include "PingMessage.h"
#include "PingOutput.h"
#include "PingReport.h"
#include "PingSession.h"
#include "kovrin/endpoint.h"
#include "kovrin/metadata.h"
#include "kovrin/result.h"
#include "kovrin/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

const char programName[] = "kovrin-ping";

// Requests one send call takes at most (sendmmsg): a sender that fell behind catches up in
// bursts of this many.
const unsigned SEND_BURST = 64;
// Datagrams one receive call takes at most (recvmmsg), and the calls before the loop looks
// at its schedule again.
const unsigned RECEIVE_BATCH = 32;
const int RECEIVE_ROUNDS = 4;
// What a received datagram keeps of itself: the reply's request text lies in its first bytes
// (after any prefix the server adds); its whole size is still counted.
const size_t RECEIVE_KEEP = 2048;

// The run's token: 64 random bits from the system, so that no other sender can know it.
uint64_t randomToken() {
    uint64_t token = 0;
    if (getrandom(&token, sizeof token, 0) == static_cast<ssize_t>(sizeof token)) return token;
    // No random source (a very early boot): the clock and the process id still differ from
    // run to run, though they can be guessed.
    const auto now = Clock::now().time_since_epoch().count();
    return static_cast<uint64_t>(now) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(getpid());
}

// Nanoseconds, the unit of the run's clock: from its start, as the requests carry them.
uint64_t toNs(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e9)); }

// Prints each event of the session and feeds the toolkit's statistics (its jitter over the
// last 100 round trips and its bandwidths, which count every datagram received). The first
// datagram that is no reply of the run is also named on standard error when no line shows it,
// so that a target that is no echo server is seen at once.
class ReportSink : public PingEventSink {
public:
    // outputLock: held around each write when several threads share the report (or null).
    ReportSink(const PingOptions& options, PingReport& report, KOVRINnet_udp_c& statistics,
               std::mutex* outputLock, std::atomic<bool>* outputFailed)
        : options_(options), report_(report), statistics_(statistics), outputLock_(outputLock),
          outputFailed_(outputFailed) {}

    void event(const PingEvent& e) override {
        switch (e.kind) {
        case PingEventKind::Reply:
            statistics_.setInstantLatency(e.rttMs);
            statistics_.incrementDataRead(static_cast<uint64_t>(e.bytes));
            break;
        case PingEventKind::Unrecognised:
            if (!noted_ && !options_.verbose && !options_.jsonLines) {
                noted_ = true;
                fprintf(stderr,
                        "%s: %d bytes from %s port %u are no reply of this run (not an echo "
                        "server of its requests?); -v shows each such datagram\n",
                        programName, e.bytes, e.from, e.port);
            }
            statistics_.incrementDataRead(static_cast<uint64_t>(e.bytes));
            break;
        case PingEventKind::Duplicate:
        case PingEventKind::Late:
        case PingEventKind::Corrupted:
            statistics_.incrementDataRead(static_cast<uint64_t>(e.bytes));
            break;
        default:
            break;
        }
        if (intervals != nullptr) intervals->event(e);
        std::unique_lock<std::mutex> hold;
        if (outputLock_ != nullptr) hold = std::unique_lock<std::mutex>(*outputLock_);
        report_.event(e);
        if (report_.failed()) outputFailed_->store(true, std::memory_order_relaxed);
    }

    // What --report-every counts, when it is given.
    PingIntervals* intervals = nullptr;

private:
    const PingOptions& options_;
    PingReport& report_;
    KOVRINnet_udp_c& statistics_;
    std::mutex* outputLock_;
    std::atomic<bool>* outputFailed_;
    bool noted_ = false;
};

// What every thread of a run shares: the report, the lock around its writes, whether a write
// failed, and the moment the run began.
struct SharedOutput {
    PingReport* report = nullptr;
    std::mutex* lock = nullptr;  // null with one thread
    std::atomic<bool> failed{false};
    bool progress = false;  // the progress line (one thread, on a terminal)
};

// One thread's share of a run: its socket, its target's session and its loop.
class PingRun {
public:
    // options: this thread's share (its rate, window and count); shared: the run's output.
    PingRun(const PingOptions& options, SharedOutput& shared)
        : options_(options), shared_(shared), report_(*shared.report),
          sink_(options_, report_, statistics_, shared.lock, &shared.failed) {}
    // Opens the socket and sets up the session; false after a message on standard error.
    bool prepare();
    // Runs the loop from started until the run ends, and takes its totals; the first send
    // slot is firstSlotNs after started (threads take their turns in the schedule).
    void loop(std::chrono::steady_clock::time_point started, uint64_t firstSlotNs);
    const std::string& address() const { return address_; }
    const PingTotals& totals() const { return totals_; }
    const PingSession& session() const { return *session_; }
    uint64_t drops() const { return drops_; }

private:
    bool open();
    void sendBurst(uint64_t count);
    void receiveSome();
    // Sets up the clock that --timestamps asks for, the drop count and the buffer sizes.
    bool setUpSocket();
    // Takes the kernel's transmit stamps waiting in the error queue to their requests.
    void takeTransmitStamps();
    // A kernel stamp (CLOCK_REALTIME ns) in the run's clock: now less its age, so that a step
    // of the wall clock between two receives does not enter.
    // Waits until the socket is readable, a stop comes or the run's clock reaches wakeNs.
    // True when the socket is readable.
    bool waitUntil(uint64_t wakeNs);
    uint64_t nowNs() const;
    void fillTotals(uint64_t endNs);
    // Reports the interval that ended by nowNs, if one did (final: the run's last one).
    void reportInterval(uint64_t nowNs, bool final);

    const PingOptions options_;
    SharedOutput& shared_;
    PingReport& report_;
    // Holds no socket: the toolkit's statistics of the run's traffic.
    KOVRINnet_udp_c statistics_;
    ReportSink sink_;
    std::unique_ptr<PingSession> session_;
    kovrin::UdpSocket socket_;
    std::string address_;  // the destination's address text, with any %scope
    // Whether a request refused as larger than the path (under --df) was explained.
    bool tooLargeTold_ = false;
    int headerBytes_ = udpIpHeaderBytes(true);  // the path's UDP and IP headers
    std::unique_ptr<PingIntervals> intervals_;  // with --report-every
    // The kernel's stamps in use: receive times, and send times (until a send fails: its
    // stamp key would then be in doubt, and the user clock takes the send times again).
    bool kernelReceive_ = false;
    bool kernelSend_ = false;
    bool transmitStamps_ = false;  // asked for: the error queue is read out either way
    // The requests by the order they went out, which the transmit stamps' keys count.
    std::vector<uint64_t> sentSeqs_;
    uint32_t sentCount_ = 0;
    uint32_t lastDropCount_ = 0;
    uint64_t drops_ = 0;
    std::vector<kovrin::ControlBuffer> controls_;  // one a received datagram
    Clock::time_point started_;
    std::vector<char> requests_;  // SEND_BURST requests of options_.size bytes
    std::vector<struct mmsghdr> sendMessages_;
    std::vector<struct iovec> sendBuffers_;
    std::vector<char> replies_;  // RECEIVE_BATCH datagrams of RECEIVE_KEEP bytes
    std::vector<struct mmsghdr> receiveMessages_;
    std::vector<struct iovec> receiveBuffers_;
    PingTotals totals_;
};

uint64_t PingRun::nowNs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_).count());
}

// The family comes from -4 or -6; without either, IPv6 text ("::1", "[::1]") goes over IPv6
// and everything else over IPv4, but for a name that has an IPv6 address and no IPv4 one.
// A name is looked up once; a failure is one line with the resolver's reason.
bool PingRun::open() {
    const char* host = options_.host;
    const bool ipv6Text = strchr(host, ':') != nullptr;
    int family = options_.family;
    if (family == AF_INET && ipv6Text) {
        fprintf(stderr, "%s: -4 with the IPv6 address '%s'\n", programName, host);
        return false;
    }
    kovrin::Endpoint destination;
    if (family == AF_INET6 && kovrin::Endpoint::parse(host, options_.port, &destination) == 0 &&
        destination.family() == AF_INET) {
        fprintf(stderr, "%s: cannot resolve host '%s' for IPv6: %s\n", programName, host,
                kovrin::errorText(kovrin::resolverError(EAI_ADDRFAMILY)));
        return false;
    }
    if (family == 0) family = ipv6Text ? AF_INET6 : AF_INET;
    int result = kovrin::resolve(host, options_.port, family, &destination);
    if (result != 0 && options_.family == 0 && family == AF_INET &&
        kovrin::resolve(host, options_.port, AF_INET6, &destination) == 0) {
        family = AF_INET6;
        result = 0;
    }
    if (result != 0) {
        fprintf(stderr, "%s: cannot resolve host '%s'%s: %s\n", programName, host,
                family == AF_INET6 ? " for IPv6" : "", kovrin::errorText(result));
        return false;
    }
    address_ = destination.addressText();
    headerBytes_ = udpIpHeaderBytes(destination.family() == AF_INET || destination.isV4Mapped());
    kovrin::SocketOptions socketOptions;
    socketOptions.family = destination.family();
    socketOptions.bind = false;  // the connect below binds it
    result = socket_.open(socketOptions);
    if (result != 0) {
        fprintf(stderr, "%s: cannot open an %s socket: %s\n", programName,
                destination.family() == AF_INET6 ? "IPv6" : "IPv4", kovrin::errorText(result));
        return false;
    }
    // Connected to the destination, the socket hears of a port where nothing listens (the
    // system's port-unreachable report) as a failed transfer, and the system passes on only
    // datagrams from there; the replies are still checked by the session.
    result = socket_.connect(destination);
    if (result != 0) {
        fprintf(stderr, "%s: cannot reach %s port %u: %s\n", programName, address_.c_str(),
                static_cast<unsigned>(options_.port), kovrin::errorText(result));
        return false;
    }
    const char* option = "";
    result = applyMarking(socket_.fd(), options_.marking, &option);
    if (result != 0) {
        fprintf(stderr, "%s: cannot set %s on the socket: %s\n", programName, option,
                kovrin::errorText(result));
        return false;
    }
    return setUpSocket();
}

namespace {

// The name of the interface that holds local (an address of this host), or "" for none.
std::string interfaceHolding(const kovrin::Endpoint& local) {
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string name;
    for (const struct ifaddrs* i = all; i != nullptr && name.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const socklen_t length = i->ifa_addr->sa_family == AF_INET6
                                     ? static_cast<socklen_t>(sizeof(struct sockaddr_in6))
                                     : static_cast<socklen_t>(sizeof(struct sockaddr_in));
        kovrin::Endpoint address;
        if (kovrin::Endpoint::fromSockaddr(i->ifa_addr, length, &address) != 0) continue;
        address.setPort(local.port());
        if (address == local) name = i->ifa_name;
    }
    freeifaddrs(all);
    return name;
}

}  // namespace

bool PingRun::setUpSocket() {
    if (options_.receiveBuffer > 0 || options_.sendBuffer > 0) {
        const bool receive = options_.receiveBuffer > 0;
        int result = receive ? socket_.setReceiveBufferSize(options_.receiveBuffer) : 0;
        if (result == 0 && options_.sendBuffer > 0)
            result = socket_.setSendBufferSize(options_.sendBuffer);
        if (result != 0) {
            fprintf(stderr, "%s: cannot size the socket's buffers: %s\n", programName,
                    kovrin::errorText(result));
            return false;
        }
        // The system caps a size at net.core.rmem_max / wmem_max and reports twice the size.
        const int got = receive ? socket_.receiveBufferSize() : 0;
        if (receive && got >= 0 && got / 2 < options_.receiveBuffer)
            fprintf(stderr,
                    "%s: the receive buffer is %d bytes, not %d: net.core.rmem_max caps it\n",
                    programName, got / 2, options_.receiveBuffer);
        const int sendGot = options_.sendBuffer > 0 ? socket_.sendBufferSize() : 0;
        if (options_.sendBuffer > 0 && sendGot >= 0 && sendGot / 2 < options_.sendBuffer)
            fprintf(stderr, "%s: the send buffer is %d bytes, not %d: net.core.wmem_max caps it\n",
                    programName, sendGot / 2, options_.sendBuffer);
    }
    // This host's own drops are read from every receive, to be told apart from the path's.
    socket_.enableReceiveInfo(kovrin::kReceiveDropCount);
    if (options_.clock == PingClock::User) return true;
    if (options_.clock == PingClock::Hardware) {
        kovrin::Endpoint local;
        socket_.localEndpoint(&local);
        const std::string name = interfaceHolding(local);
        const int result = name.empty() ? -ENODEV : socket_.enableHardwareTimestamps(name.c_str());
        if (result != 0) {
            if (result == -EOPNOTSUPP || name.empty())
                fprintf(stderr,
                        "%s: --timestamps hardware: %s%s offers no hardware time stamps (%s)\n",
                        programName, name.empty() ? "the interface of " : "interface ",
                        name.empty() ? local.addressText().c_str() : name.c_str(),
                        kovrin::errorText(result));
            else
                fprintf(stderr,
                        "%s: --timestamps hardware: cannot turn on the hardware time stamps of "
                        "interface %s: %s\n",
                        programName, name.c_str(), kovrin::errorText(result));
            return false;
        }
        // Hardware receive stamps are on the interface's own clock: a round trip needs the
        // send stamped on that clock too, which is not taken here.
        fprintf(stderr,
                "%s: --timestamps hardware: interface %s stamps what it receives, but round trips "
                "need its transmit stamps as well, which kovrin-ping does not take; use "
                "--timestamps kernel\n",
                programName, name.c_str());
        return false;
    }
    kernelReceive_ =
        socket_.enableReceiveInfo(kovrin::kReceiveTimestamp | kovrin::kReceiveDropCount) == 0;
    kernelSend_ = kernelReceive_ && socket_.enableTransmitTimestamps() == 0;
    transmitStamps_ = kernelSend_;
    if (!kernelSend_) {
        kernelReceive_ = false;
        if (options_.clockGiven) {
            fprintf(stderr, "%s: --timestamps kernel: this system gives no software time stamps\n",
                    programName);
            return false;
        }
        fprintf(stderr, "%s: no kernel time stamps here: the user clock takes every figure\n",
                programName);
    }
    return true;
}

void PingRun::takeTransmitStamps() {
    if (!transmitStamps_) return;
    kovrin::TransmitTimestamp stamp;
    while (socket_.readTransmitTimestamp(&stamp, 0) == 0) {
        if (!kernelSend_) continue;
        // Keys count the datagrams sent; one older than the kept order, or not yet sent, is
        // nobody's.
        const uint32_t age = sentCount_ - stamp.key;
        if (stamp.timeNs < 0 || age == 0 || age > sentSeqs_.size()) continue;
        const uint64_t seq = sentSeqs_[stamp.key % sentSeqs_.size()];
        const ClockPair pair = readClockPair([this] { return nowNs(); });
        session_->sentAt(seq, runClockOf(stamp.timeNs, pair), pair.runNs);
    }
}

void PingRun::sendBurst(uint64_t count) {
    const uint64_t now = nowNs();  // the user clock's send time, just before the call
    const size_t size = static_cast<size_t>(options_.size);
    uint64_t seqs[SEND_BURST];
    for (uint64_t i = 0; i < count; ++i) {
        seqs[i] = session_->stampNext(&requests_[i * size], now);
        statistics_.incrementDataSent(size);
    }
    // A blocking send: it waits only while the send buffer is full, and a stop ends that wait.
    uint64_t done = 0;
    while (done < count) {
        const int sent =
            socket_.sendBatch(&sendMessages_[done], static_cast<unsigned>(count - done));
        if (sent > 0) {
            for (int i = 0; i < sent; ++i)
                sentSeqs_[sentCount_++ % sentSeqs_.size()] = seqs[done + static_cast<uint64_t>(i)];
            done += static_cast<uint64_t>(sent);
            continue;
        }
        if (sent == -EINTR && !pingStopRequested()) continue;
        if (sent == -EINTR) {
            // Stopped before these went out: they were never sent.
            session_->withdraw(count - done);
            return;
        }
        // The request at done failed: an earlier request's port-unreachable report given to
        // this transfer (ECONNREFUSED), or a refusal of its own. The rest is tried again.
        if (sent == -EMSGSIZE && options_.marking.dontFragment && !tooLargeTold_) {
            tooLargeTold_ = true;
            printTooLarge(stderr, socket_.fd(), options_.size);
        }
        session_->sendFailed(seqs[done], sent == -ECONNREFUSED);
        kernelSend_ = false;
        ++done;
    }
}

void PingRun::receiveSome() {
    // The send stamps first: each came before its reply could.
    takeTransmitStamps();
    for (int round = 0; round < RECEIVE_ROUNDS; ++round) {
        for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
            receiveMessages_[i].msg_len = 0;
            kovrin::attachControl(&receiveMessages_[i].msg_hdr, &controls_[i]);
        }
        // MSG_TRUNC: each length is the datagram's whole size, beyond what is kept of it.
        const int n =
            socket_.receiveBatch(receiveMessages_.data(), RECEIVE_BATCH, MSG_DONTWAIT | MSG_TRUNC);
        const ClockPair pair =
            kernelReceive_ ? readClockPair([this] { return nowNs(); }) : ClockPair{0, nowNs()};
        const uint64_t now = pair.runNs;
        if (n == -ECONNREFUSED) {
            session_->portUnreachable();
            continue;
        }
        if (n <= 0) return;  // nothing more now (-EAGAIN), or a signal
        for (int i = 0; i < n; ++i) {
            const int length = static_cast<int>(receiveMessages_[i].msg_len);
            const int stored = std::min(length, static_cast<int>(RECEIVE_KEEP));
            kovrin::ReceiveInfo info;
            kovrin::readReceiveInfo(&receiveMessages_[i].msg_hdr, &info);
            // The count comes only once the socket dropped one: a datagram without it (0)
            // says nothing, and must not read as a count that went back to 0.
            if (info.dropCount != 0 && info.dropCount != lastDropCount_) {
                drops_ += static_cast<uint32_t>(info.dropCount - lastDropCount_);
                lastDropCount_ = info.dropCount;
            }
            const bool kernel = kernelReceive_ && info.softwareTimeNs >= 0;
            session_->received(&replies_[static_cast<size_t>(i) * RECEIVE_KEEP],
                               static_cast<size_t>(stored), length,
                               kernel ? runClockOf(info.softwareTimeNs, pair) : now, kernel);
        }
        if (static_cast<unsigned>(n) < RECEIVE_BATCH) return;
    }
}

bool PingRun::waitUntil(uint64_t wakeNs) {
    const uint64_t now = nowNs();
    struct timespec limit = {0, 0};
    struct timespec* limitOrNone = &limit;
    if (wakeNs == UINT64_MAX)
        limitOrNone = nullptr;
    else if (wakeNs > now)
        limit = {static_cast<time_t>((wakeNs - now) / 1000000000),
                 static_cast<long>((wakeNs - now) % 1000000000)};
    struct pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {pingStopDescriptor(), POLLIN, 0}};
    const int ready = ppoll(fds, fds[1].fd >= 0 ? 2 : 1, limitOrNone, nullptr);
    return ready > 0 && fds[0].revents != 0;
}

void PingRun::reportInterval(uint64_t nowNs, bool final) {
    if (intervals_ == nullptr) return;
    const DelayVariation& dv = session_->delayVariation();
    if (intervals_->close(nowNs, final, session_->totals().sent,
                          dv.replies() >= 2 ? dv.jitterMs() : -1))
        report_.interval(intervals_->figures());
}

void PingRun::fillTotals(uint64_t endNs) {
    session_->finish(endNs);
    totals_ = session_->totals();
    totals_.elapsedMs = static_cast<double>(endNs) / 1e6;
    totals_.roundTrips = &session_->roundTrips();
    totals_.delayVariation = &session_->delayVariation();
    totals_.lossSpread = &session_->lossSpread();
    totals_.headerBytes = headerBytes_;
    if (options_.interval > 0) totals_.rateAsked = 1.0 / options_.interval;
    totals_.rateAchieved =
        achievedRate(totals_.sent, session_->firstSendNs(), session_->lastSendNs());
    totals_.clock = kernelReceive_ ? "kernel" : "user";
    totals_.receiveBufferDrops = drops_;
    toolkitFiguresInto(statistics_, &totals_);
}

bool PingRun::prepare() {
    if (!open()) return false;
    const size_t size = static_cast<size_t>(options_.size);
    requests_.resize(SEND_BURST * size);
    sendMessages_.resize(SEND_BURST);
    sendBuffers_.resize(SEND_BURST);
    for (unsigned i = 0; i < SEND_BURST; ++i) {
        fillRequest(&requests_[i * size], options_.size);
        sendBuffers_[i] = {&requests_[i * size], size};
        memset(&sendMessages_[i], 0, sizeof sendMessages_[i]);
        sendMessages_[i].msg_hdr.msg_iov = &sendBuffers_[i];
        sendMessages_[i].msg_hdr.msg_iovlen = 1;
    }
    replies_.resize(RECEIVE_BATCH * RECEIVE_KEEP);
    receiveMessages_.resize(RECEIVE_BATCH);
    controls_.resize(RECEIVE_BATCH);
    sentSeqs_.assign(2 * static_cast<size_t>(options_.window) + SEND_BURST, 0);
    receiveBuffers_.resize(RECEIVE_BATCH);
    for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
        receiveBuffers_[i] = {&replies_[i * RECEIVE_KEEP], RECEIVE_KEEP};
        memset(&receiveMessages_[i], 0, sizeof receiveMessages_[i]);
        receiveMessages_[i].msg_hdr.msg_iov = &receiveBuffers_[i];
        receiveMessages_[i].msg_hdr.msg_iovlen = 1;
    }

    PingSessionConfig config;
    config.token = randomToken();
    config.timeoutNs = toNs(options_.timeout);
    config.gapNs = toNs(options_.interval);
    config.window = static_cast<uint64_t>(options_.window);
    config.count = static_cast<uint64_t>(options_.count);
    // With a deadline and a count, the run goes on until count replies came back (ping's -w).
    config.countReplies = options_.deadline > 0;
    config.from = address_.c_str();
    config.port = options_.port;
    session_ = std::make_unique<PingSession>(config, sink_);
    if (options_.reportEvery > 0) {
        intervals_ = std::make_unique<PingIntervals>(toNs(options_.reportEvery), options_.size,
                                                     headerBytes_ == udpIpHeaderBytes(true));
        sink_.intervals = intervals_.get();
    }
    return true;
}

void PingRun::loop(Clock::time_point started, uint64_t firstSlotNs) {
    started_ = started;
    const uint64_t deadlineNs = options_.deadline > 0 ? toNs(options_.deadline) : UINT64_MAX;
    session_->start(firstSlotNs);
    uint64_t now = 0;
    while (!pingStopRequested() && !shared_.failed.load(std::memory_order_relaxed)) {
        // One thread alone may look at the stream itself: the header or a progress line that
        // could not be written ends the run at once, -q or not.
        if (shared_.lock == nullptr && report_.failed()) break;
        now = nowNs();
        session_->expire(now);
        reportInterval(now, false);
        if (session_->finished() || now >= deadlineNs) break;
        const uint64_t count = session_->sendable(now, SEND_BURST);
        if (count > 0) {
            sendBurst(count);
            const PingTotals& t = session_->totals();
            if (shared_.progress)
                report_.progress(t.sent, t.received, t.sent - t.received - session_->inFlight(),
                                 session_->lastMs());
            // The last request's failure may have settled the run: nothing left to wait for.
            if (session_->finished()) continue;
        }
        // Sleep until the next thing to do: a reply, the oldest request's time-out, the next
        // send slot, or the end of the run.
        uint64_t wake = std::min(session_->nextWakeNs(), deadlineNs);
        if (intervals_ != nullptr) wake = std::min(wake, intervals_->nextNs());
        if (waitUntil(wake) && !pingStopRequested()) receiveSome();
    }
    const uint64_t endNs = std::min(nowNs(), deadlineNs);
    fillTotals(endNs);
    reportInterval(endNs, true);
    socket_.close();
}

// Thread i's share of options among threads: the rate (or the interval) and the window
// spread, the count divided (the first ones take what is left over).
PingOptions shareOf(const PingOptions& options, int i, int threads) {
    PingOptions share = options;
    if (threads == 1) return share;
    share.interval = options.interval * threads;
    if (options.rate > 0) share.rate = options.rate / threads;
    share.window = std::max(1, (options.window + threads - 1) / threads);
    // A window left to the schedule follows each thread's own interval: ceil(W/i) + 1.
    if (!options.windowGiven && options.rate <= 0 && share.interval > 0) {
        const double needed = std::ceil(options.timeout / share.interval) + 1;
        share.window = needed >= PING_MAX_WINDOW ? PING_MAX_WINDOW : static_cast<int>(needed);
    }
    if (options.count > 0)
        share.count = options.count / threads + (i < options.count % threads ? 1 : 0);
    return share;
}

// Adds a thread's totals to the run's (its counts; its round trips into roundTrips).
void addTotals(PingTotals* all, const PingTotals& t) {
    all->sent += t.sent;
    all->received += t.received;
    all->lost += t.lost;
    all->inFlight += t.inFlight;
    all->duplicates += t.duplicates;
    all->outOfOrder += t.outOfOrder;
    all->late += t.late;
    all->portUnreachable += t.portUnreachable;
    all->sendFailures += t.sendFailures;
    all->corrupted += t.corrupted;
    all->unrecognised += t.unrecognised;
    all->datagramsReceived += t.datagramsReceived;
    all->bytesReceived += t.bytesReceived;
    all->slotsMissed += t.slotsMissed;
    all->rateAsked += t.rateAsked;
    all->rateAchieved += t.rateAchieved;
    all->kernelSendTimes += t.kernelSendTimes;
    all->kernelReceiveTimes += t.kernelReceiveTimes;
    all->receiveBufferDrops += t.receiveBufferDrops;
    all->elapsedMs = std::max(all->elapsedMs, t.elapsedMs);
    all->packetsSent += t.packetsSent;
    all->packetsRead += t.packetsRead;
    all->sendBandwidth += t.sendBandwidth;
    all->receiveBandwidth += t.receiveBandwidth;
    all->headerBytes = t.headerBytes;
}

}  // namespace

int runPing(const PingOptions& options) {
    if (!installPingStop() || !routePingOutput()) {
        fprintf(stderr, "%s: cannot set up the stop signals or the output\n", programName);
        return PING_EXIT_ERROR;
    }
    int threads = options.threads;
    // A count smaller than the threads leaves some without a request: fewer threads then.
    if (options.count > 0 && options.count < threads) threads = static_cast<int>(options.count);
    const bool live = isatty(STDOUT_FILENO) == 1;
    PingReport report(options, live && threads == 1);
    std::mutex lock;
    SharedOutput shared;
    shared.report = &report;
    shared.lock = threads > 1 ? &lock : nullptr;
    shared.progress = threads == 1;
    // The runs hold the round-trip histograms: on the heap, not the stack.
    std::vector<std::unique_ptr<PingRun>> runs;
    for (int i = 0; i < threads; ++i) {
        runs.push_back(std::make_unique<PingRun>(shareOf(options, i, threads), shared));
        if (!runs.back()->prepare()) return PING_EXIT_ERROR;
    }
    const std::string address = runs[0]->address();
    report.header(address.c_str());
    const Clock::time_point started = Clock::now();
    if (options.deadline > 0)
        setPingOutputDeadline(started + std::chrono::nanoseconds(toNs(options.deadline)));
    if (threads == 1) {
        runs[0]->loop(started, 0);
    } else {
        // Thread i's slots are i intervals after thread 0's: together they keep the
        // schedule one thread would keep.
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            PingRun* r = runs[static_cast<size_t>(i)].get();
            const uint64_t first = toNs(options.interval) * static_cast<uint64_t>(i);
            workers.emplace_back([r, started, first] { r->loop(started, first); });
        }
        for (std::thread& w : workers) w.join();
    }

    PingTotals totals = runs[0]->totals();
    uint64_t drops = runs[0]->drops();
    std::unique_ptr<RoundTripStatistics> merged;
    LossSpread spread;
    if (threads > 1) {
        // One summary over all: the counts added, the round trips merged; the delay
        // variation and the toolkit's jitter follow one sequence of replies, which several
        // threads do not make, so they are left out.
        merged = std::make_unique<RoundTripStatistics>();
        PingTotals all = PingTotals();
        for (auto& run : runs) {
            addTotals(&all, run->totals());
            merged->merge(run->session().roundTrips());
            spread.merge(run->session().lossSpread());
        }
        drops = all.receiveBufferDrops;
        all.clock = totals.clock;
        all.headerBytes = totals.headerBytes;  // one path for every thread
        all.roundTrips = merged.get();
        all.delayVariation = nullptr;
        all.lossSpread = &spread;
        all.jitterMs = NAN;
        totals = all;
    }
    report.summary(address.c_str(), totals);

    if (report.failed() || fflush(stdout) != 0) {
        // The run's totals are not lost with its output: they go where they can be written.
        fprintf(stderr, "%s: cannot write to standard output\n", programName);
        report.setOutput(stderr);
        report.summary(address.c_str(), totals);
        return PING_EXIT_ERROR;
    }
    if (drops > 0)
        fprintf(stderr,
                "%s: this host's receive buffer dropped %" PRIu64
                " datagrams: counted lost, though the path delivered them (--recv-buffer "
                "enlarges it)\n",
                programName, drops);
    noteAllUnreachable(stderr, address.c_str(), options.port, false, totals.sent,
                       totals.portUnreachable);
    const uint64_t slots = totals.sent + totals.slotsMissed;
    if (totals.slotsMissed * 100 > slots)
        fprintf(stderr,
                "%s: %" PRIu64 " of %" PRIu64
                " send slots were missed (%.1f %%): the schedule was not kept (the window was "
                "full or the sender too slow)\n",
                programName, totals.slotsMissed, slots,
                100.0 * static_cast<double>(totals.slotsMissed) / static_cast<double>(slots));
    if (options.deadline > 0 && options.count > 0)
        return totals.received >= static_cast<uint64_t>(options.count) ? PING_EXIT_REPLIED
                                                                       : PING_EXIT_NO_REPLY;
    return totals.received > 0 ? PING_EXIT_REPLIED : PING_EXIT_NO_REPLY;
}
