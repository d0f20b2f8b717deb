// kovrin-ping's agent (Agent.h): the command line, the targets, the event loop, the output
// and the metrics.
#include "Agent.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <utility>

#include "AgentMetrics.h"
#include "AgentResolver.h"
#include "AgentTarget.h"
#include "KOVRINnet_socketbase_c.h"
#include "KernelClock.h"
#include "Marking.h"
#include "MetricsListen.h"
#include "PingCommandLine.h"
#include "PingMessage.h"
#include "PingOutput.h"
#include "PingReport.h"
#include "PingSession.h"
#include "ProgramCommon.h"
#include "TargetExpand.h"
#include "TargetFiles.h"
#include "WireTraffic.h"
#include "kovrin/endpoint.h"
#include "kovrin/metadata.h"
#include "kovrin/socket.h"

namespace {

const char programName[] = "kovrin-ping";
// The epoll keys of the stop pipe and of the look-ups that are back (the signalfd's is
// UINT64_MAX, the timer's 0, a target's its index + 1).
const uint64_t STOP_KEY = UINT64_MAX - 1;
const uint64_t RESOLVED_KEY = UINT64_MAX - 2;
const uint64_t WATCH_KEY = UINT64_MAX - 3;  // the targets files' directory changed

// "host:port" and "[v6]:port" split (findHostPort); plain IPv6 text and names stay whole.
void splitHostPort(const std::string& text, unsigned short defaultPort, std::string* host,
                   unsigned short* port, bool* ok) {
    *port = defaultPort;
    const HostPortText found = findHostPort(text.c_str());
    *ok = found.result == HostPortText::ok;
    if (!*ok) {
        *host = text;
        return;
    }
    const bool bracketed = text[0] == '[';
    *host = bracketed ? text.substr(1, found.hostLength - 2) : text.substr(0, found.hostLength);
    if (found.port == nullptr) return;
    long long value = 0;
    if (!kovrin_programs::parseWhole(found.port, 1, 65535, &value)) {
        *ok = false;
        return;
    }
    *port = static_cast<unsigned short>(value);
}

uint64_t randomToken() {
    uint64_t token = 0;
    if (getrandom(&token, sizeof token, 0) == static_cast<ssize_t>(sizeof token)) return token;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ULL) ^
           static_cast<uint64_t>(getpid());
}

uint64_t toNs(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e9)); }

// Room for the largest datagram, and a request of the largest size: shared by every target
// (one thread), each request's text written over its start before it goes.
char requestBuffer[PING_MAX_SIZE];

// Where an echo target's replies are read, a batch at a time (one thread: shared by every
// target): the first KEEP bytes of each (the session reads no further; MSG_TRUNC gives the
// whole length) and its control data (the kernel's receive stamp).
struct ReceiveBatch {
    static constexpr unsigned COUNT = 8;
    static constexpr size_t KEEP = 2048;
    static constexpr int ROUNDS = 8;  // 64 datagrams at most a wake, then the other targets
    std::array<mmsghdr, COUNT> messages{};
    std::array<iovec, COUNT> buffers{};
    std::array<kovrin::ControlBuffer, COUNT> controls{};
    std::array<std::array<char, KEEP>, COUNT> data{};

    // Points every message at its buffer and its room for control data, as each receive
    // needs again (the kernel shortens the lengths to what it wrote).
    void prepare() {
        for (unsigned i = 0; i < COUNT; ++i) {
            buffers[i] = {data[i].data(), KEEP};
            messages[i].msg_hdr.msg_iov = &buffers[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_len = 0;
            kovrin::attachControl(&messages[i].msg_hdr, &controls[i]);
        }
    }
};

ReceiveBatch& receiveBatch() {
    static ReceiveBatch batch;
    return batch;
}

// A session in pages of its own. Its figures are fixed-size histograms that start at zero, and
// a target's round trips touch a few of their pages, so the pages still all zero once it is
// built are handed back to the system (MADV_DONTNEED), which maps a zero-filled page again at
// the first write: a target costs the pages its figures use, not the whole session.
struct SessionPages {
    size_t bytes = 0;
    void operator()(PingSession* session) const {
        session->~PingSession();
        munmap(session, bytes);
    }
};
using SessionPointer = std::unique_ptr<PingSession, SessionPages>;

SessionPointer makeSession(const PingSessionConfig& config, PingEventSink& sink) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (sizeof(PingSession) + page - 1) / page * page;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    auto* session = new (memory) PingSession(config, sink);
    auto* base = static_cast<unsigned char*>(memory);
    for (size_t at = 0; at < bytes; at += page) {
        const auto* words = reinterpret_cast<const uint64_t*>(base + at);
        bool zero = true;
        for (size_t i = 0; i < page / sizeof(uint64_t) && zero; ++i) zero = words[i] == 0;
        if (zero) madvise(base + at, page, MADV_DONTNEED);
    }
    return SessionPointer(session, SessionPages{bytes});
}

// One target: its socket, its session, its statistics and what it prints.
class Target : public AgentTarget, public PingEventSink {
public:
    // clockStart: the moment the agent's clock counts from (CLOCK_MONOTONIC).
    Target(TargetEntry entry, const AgentOptions& options, const struct timespec& clockStart)
        : AgentTarget(std::move(entry), options), clockStart_(clockStart) {}

    // Resolves and connects, and turns the kernel's time stamps on; false with *error set.
    bool open(std::string* error) override {
        kovrin::Endpoint peer;
        if (!connectSocket(&socket_, 0, &peer, error)) return false;
        if (!takeKernelStamps(error)) return false;
        address_ = peer.addressText();
        familyName_ = peer.family() == AF_INET6 ? "ipv6" : "ipv4";
        PingSessionConfig config;
        config.token = randomToken();
        config.timeoutNs = toNs(entry_.timeout);
        config.gapNs = toNs(entry_.interval);
        config.window = 1 + static_cast<uint64_t>(std::ceil(entry_.timeout / entry_.interval));
        config.count = static_cast<uint64_t>(options_.count);
        config.from = address_.c_str();
        config.port = entry_.port;
        // Twice the window is all a target needs (a reply to an older request is late); 64 at
        // least keeps a target's rings at 2.5 KiB, not a run's 40 KiB.
        config.leastKept = 64;
        session_ = makeSession(config, *this);
        reportOptionsInto(&pingOptions_, config.window);
        report_ = std::make_unique<PingReport>(pingOptions_, false);
        return true;
    }

    void start(uint64_t nowNs) override {
        session_->start(nowNs);
        started_ = nowNs;
    }

    // Expires what timed out and sends what is due.
    void service(uint64_t nowNs) override {
        session_->expire(nowNs);
        for (uint64_t n = session_->sendable(nowNs, 16); n > 0; --n) {
            const uint64_t seq = session_->stampNext(requestBuffer, nowNs);
            const ssize_t sent =
                socket_.send(requestBuffer, static_cast<size_t>(entry_.size), MSG_DONTWAIT);
            if (sent == entry_.size) {
                statistics_.incrementDataSent(static_cast<uint64_t>(entry_.size));
                if (transmitStamps_) {
                    sentSeqs_[sentCount_++ % sentSeqs_.size()] = seq;
                    ++stampsAwaited_;
                }
            } else {
                if (sent == -EMSGSIZE && entry_.marking.dontFragment)
                    printTooLarge(stderr, socket_.fd(), entry_.size);
                session_->sendFailed(seq, sent == -ECONNREFUSED);
                // Whether the kernel counted it among the stamped sends is in doubt: the stamps'
                // keys no longer say which request each is, and the user clock takes the send
                // times from here on (the stamps are still read, and left unused).
                kernelSend_ = false;
            }
        }
        // On loopback and most devices the stamp is there once the send returns; one that is
        // not wakes the loop when it comes.
        takeTransmitStamps(false);
    }

    // Reads every datagram waiting on the socket (the send stamps first: each came before
    // its reply could).
    void receive(uint64_t nowNs) override {
        if (stampsAwaited_ > 0) takeTransmitStamps(false);
        ReceiveBatch& batch = receiveBatch();
        for (int round = 0; round < ReceiveBatch::ROUNDS; ++round) {
            batch.prepare();
            // One call takes what is waiting, up to a batch: fewer means the socket is empty
            // now, with no further call to find that out.
            const int n = socket_.receiveBatch(batch.messages.data(), ReceiveBatch::COUNT,
                                               MSG_TRUNC | MSG_DONTWAIT);
            if (n == -ECONNREFUSED) {
                session_->portUnreachable();
                continue;
            }
            if (n == -EAGAIN || n == -EWOULDBLOCK) {
                // Woken with no datagram waiting: what woke the loop is on the error queue.
                if (round == 0 && transmitStamps_) takeTransmitStamps(true);
                return;
            }
            if (n <= 0) return;
            ClockPair pair{0, 0};
            bool paired = false;
            for (int i = 0; i < n; ++i) {
                const mmsghdr& message = batch.messages[static_cast<size_t>(i)];
                const int length = static_cast<int>(message.msg_len);
                const int stored = std::min(length, static_cast<int>(ReceiveBatch::KEEP));
                const char* data = batch.data[static_cast<size_t>(i)].data();
                kovrin::ReceiveInfo info;
                if (kernelReceive_) kovrin::readReceiveInfo(&message.msg_hdr, &info);
                if (kernelReceive_ && info.softwareTimeNs >= 0) {
                    if (!paired) pair = readClockPair([this] { return clockNs(); });
                    paired = true;
                    session_->received(data, static_cast<size_t>(stored), length,
                                       runClockOf(info.softwareTimeNs, pair), true);
                } else {
                    session_->received(data, static_cast<size_t>(stored), length, nowNs);
                }
            }
            if (n < static_cast<int>(ReceiveBatch::COUNT)) return;
        }
    }

    void event(const PingEvent& e) override {
        if (e.kind == PingEventKind::Reply) {
            statistics_.incrementDataRead(static_cast<uint64_t>(e.bytes));
            statistics_.setInstantLatency(e.rttMs);
            buckets_.add(static_cast<uint64_t>(std::llround(e.rttMs * 1e6)));
        }
        if (options_.quiet && !options_.jsonLines) return;
        if (options_.json && !options_.jsonLines) return;
        const char* kind = "reply";
        switch (e.kind) {
        case PingEventKind::Reply:
            kind = "reply";
            break;
        case PingEventKind::Duplicate:
            kind = "duplicate";
            break;
        case PingEventKind::Late:
            kind = "late";
            break;
        case PingEventKind::Timeout:
            kind = "timeout";
            break;
        case PingEventKind::PortUnreachable:
            kind = "port_unreachable";
            break;
        case PingEventKind::SendFailure:
            kind = "send_failure";
            break;
        case PingEventKind::Corrupted:
            kind = "corrupted";
            break;
        case PingEventKind::Unrecognised:
            kind = "unrecognised";
            break;
        }
        const bool datagram = e.kind == PingEventKind::Reply ||
                              e.kind == PingEventKind::Duplicate || e.kind == PingEventKind::Late;
        if (options_.jsonLines) {
            kovrin_programs::JsonWriter json(stdout);
            jsonEventStart(json, kind, address_, e.seq);
            if (datagram) {
                json.whole("bytes", e.bytes)
                    .string("from", address_)
                    .number("rtt_ms", e.rttMs, "%.6f");
            }
            json.endVersionedLine();
            return;
        }
        if (e.kind == PingEventKind::Unrecognised || e.kind == PingEventKind::Corrupted) return;
        if (datagram)
            fprintf(stdout, "%s: %d bytes from %s port %u: seq=%llu time=%.3f ms%s\n",
                    entry_.host.c_str(), e.bytes, address_.c_str(), entry_.port,
                    static_cast<unsigned long long>(e.seq), e.rttMs,
                    e.kind == PingEventKind::Duplicate ? " (DUP!)"
                    : e.kind == PingEventKind::Late    ? " (late)"
                                                       : "");
        else
            fprintf(stdout, "%s: %s for seq=%llu\n", entry_.host.c_str(),
                    e.kind == PingEventKind::Timeout           ? "Request timeout"
                    : e.kind == PingEventKind::PortUnreachable ? "port unreachable"
                                                               : "could not send",
                    static_cast<unsigned long long>(e.seq));
    }

    // The summary, as a run of kovrin-ping prints it.
    void summary(uint64_t endNs, FILE* out) override {
        session_->finish(endNs);
        PingTotals totals = session_->totals();
        totals.elapsedMs = static_cast<double>(endNs - started_) / 1e6;
        totals.lost = totals.sent - totals.received - session_->inFlight();
        totals.inFlight = session_->inFlight();
        totals.roundTrips = &session_->roundTrips();
        totals.delayVariation = &session_->delayVariation();
        totals.rateAsked = 1.0 / entry_.interval;
        totals.clock = kernelReceive_ ? "kernel" : "user";
        totals.headerBytes = udpIpHeaderBytes(familyName_ == "ipv4");
        totals.rateAchieved =
            achievedRate(totals.sent, session_->firstSendNs(), session_->lastSendNs());
        toolkitFiguresInto(statistics_, &totals);
        report_->setOutput(out);
        report_->summary(address_.c_str(), totals);
    }

    void figures(AgentTargetFigures* f) const override {
        const PingTotals& t = session_->totals();
        labelsInto(f, address_, familyName_);
        f->sent = t.sent;
        f->received = t.received;
        const uint64_t settled = t.received + session_->inFlight();
        f->lost = t.sent > settled ? t.sent - settled : 0;
        f->duplicates = t.duplicates;
        f->late = t.late;
        f->outOfOrder = t.outOfOrder;
        buckets_.cumulative(f->cumulative);
        f->count = buckets_.count();
        f->sumSeconds = buckets_.sumSeconds();
    }

    int fd() const override { return socket_.fd(); }
    uint64_t nextWakeNs() override { return session_->nextWakeNs(); }
    bool finished() const override { return session_->finished(); }
    bool replied() const override { return session_->totals().received > 0; }

private:
    // The agent's clock now (as Agent::nowNs reads it).
    uint64_t clockNs() const {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint64_t>(now.tv_sec - clockStart_.tv_sec) * 1000000000ULL +
               static_cast<uint64_t>(now.tv_nsec) - static_cast<uint64_t>(clockStart_.tv_nsec);
    }

    // Takes the kernel's send and receive stamps unless the user clock was asked (where there
    // are none, the user clock takes them, or, when --timestamps kernel was given, the target
    // cannot be probed). False with *error.
    bool takeKernelStamps(std::string* error) {
        if (entry_.clock == PingClock::Hardware) {
            *error = "'" + entry_.host +
                     "': --timestamps hardware: round trips need the interface's transmit "
                     "stamps, which kovrin-ping does not take; use --timestamps kernel";
            return false;
        }
        if (entry_.clock == PingClock::User) return true;
        kernelReceive_ = socket_.enableReceiveInfo(kovrin::kReceiveTimestamp) == 0;
        kernelSend_ = kernelReceive_ && socket_.enableTransmitTimestamps() == 0;
        transmitStamps_ = kernelSend_;
        if (!kernelSend_) kernelReceive_ = false;
        if (!kernelSend_ && entry_.clockGiven) {
            *error = "'" + entry_.host +
                     "': --timestamps kernel: this system gives no software time stamps";
            return false;
        }
        return true;
    }

    // Takes the kernel's send stamps waiting on the socket (those of the sends so far, or with
    // untilEmpty every one there is): each moves its request's send time to the moment the
    // kernel sent it. Reading no further than the stamps awaited spares a read that would
    // find none.
    void takeTransmitStamps(bool untilEmpty) {
        kovrin::TransmitTimestamp stamp;
        while ((untilEmpty || stampsAwaited_ > 0) &&
               socket_.readTransmitTimestamp(&stamp, 0) == 0) {
            if (stampsAwaited_ > 0) --stampsAwaited_;
            if (!kernelSend_) continue;
            // Keys count the datagrams sent; one older than the kept order, or not yet sent,
            // is nobody's.
            const uint32_t age = static_cast<uint32_t>(sentCount_) - stamp.key;
            if (stamp.timeNs < 0 || age == 0 || age > sentSeqs_.size()) continue;
            const uint64_t seq = sentSeqs_[stamp.key % sentSeqs_.size()];
            const ClockPair pair = readClockPair([this] { return clockNs(); });
            session_->sentAt(seq, runClockOf(stamp.timeNs, pair), pair.runNs);
        }
    }

    const struct timespec& clockStart_;
    kovrin::UdpSocket socket_;
    // The kernel's stamps: taken on receive, asked for on send (transmitStamps_) and used as
    // send times (kernelSend_, until a send fails).
    bool kernelReceive_ = false, kernelSend_ = false, transmitStamps_ = false;
    uint64_t stampsAwaited_ = 0;  // sends whose stamp was not read yet
    // The numbers of the latest requests sent, by the kernel's count of sends (its stamps'
    // keys), so that a send stamp finds its request.
    std::array<uint64_t, 64> sentSeqs_{};
    uint64_t sentCount_ = 0;
    std::string address_, familyName_;
    SessionPointer session_;
    PingOptions pingOptions_;
    std::unique_ptr<PingReport> report_;
    KOVRINnet_socketbase_c statistics_;  // the toolkit's jitter and bandwidths
    RoundTripBuckets buckets_;
    uint64_t started_ = 0;
};

class Agent {
public:
    explicit Agent(const AgentOptions& options) : options_(options) {}
    int run();

private:
    bool setUp();
    std::vector<TargetEntry> commandLineTargets() const;
    // Makes entries the targets: opens those not running yet (one that cannot be resolved or
    // opened is reported with its file and line and becomes a target in error) and ends those
    // no longer listed. A later entry on the address and port of an earlier one is probed
    // once; false, with nothing changed and *refusal naming both lines, when both are lines
    // of the targets file.
    bool apply(const std::vector<TargetEntry>& entries, uint64_t nowNs, std::string* refusal);
    void reload(uint64_t nowNs);
    // A new target of entry's kind, not yet opened.
    std::unique_ptr<AgentTarget> makeTarget(const TargetEntry& entry) const;
    // The target at index is in error and its time to be tried again has come.
    void retry(size_t index);
    // A look-up of a target in error is back: it replaces that target, opened and started, or
    // a target in error again with the new reason.
    void settle(AgentResolver::Done done, uint64_t nowNs);
    // Puts the socket of the target at index in the loop's set (none: a target in error).
    void watch(size_t index);
    void schedule(size_t index);
    void arm();
    uint64_t nowNs() const;
#if KOVRIN_HAVE_METRICS
    kovrin_programs::MetricFamilies collect();
#endif
    // The output's own summary line (lines dropped), when there is something to say.
    void outputSummary(FILE* out) const;

    const AgentOptions& options_;
    std::vector<std::unique_ptr<AgentTarget>> targets_;  // index+1: the epoll key (0: the loop's)
    std::vector<TargetEntry> fileTargets_;
    std::unique_ptr<TargetFiles> files_;  // --targets, or null
    using Wake = std::pair<uint64_t, size_t>;
    std::priority_queue<Wake, std::vector<Wake>, std::greater<>> wakes_;
    int epoll_ = -1, timer_ = -1, signals_ = -1;
    uint64_t armedNs_ = UINT64_MAX;
    struct timespec start_ = {};
    std::mutex mutex_;  // the targets, between the loop and a scrape
#if KOVRIN_HAVE_METRICS
    kovrin_programs::MetricsEndpoint metrics_;
#endif
    AgentResolver resolver_;   // the look-ups of targets in error
    uint64_t generation_ = 0;  // one more for each new list of targets
};

uint64_t Agent::nowNs() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec - start_.tv_sec) * 1000000000ULL +
           static_cast<uint64_t>(now.tv_nsec) - static_cast<uint64_t>(start_.tv_nsec);
}

std::vector<TargetEntry> Agent::commandLineTargets() const { return options_.hosts; }

namespace {

// One target of the list apply() makes: one that runs already (its index) or a new one.
struct Staged {
    size_t kept = SIZE_MAX;
    std::unique_ptr<AgentTarget> fresh;
};

// "<file>:<line>: " for a target of a file, "" for one of the command line.
std::string wherePrefix(const TargetEntry& entry) {
    return entry.file.empty() ? std::string() : entry.where() + ": ";
}

// "'<host>' port P is <address> port P, as '<earlier host>' at line N": a later target on the
// address and port (peer) of an earlier one, and where the earlier one is listed.
std::string sameAddress(const TargetEntry& later, const kovrin::Endpoint& peer,
                        const TargetEntry& earlier) {
    const std::string port = std::to_string(peer.port());
    std::string text = "'" + later.host;
    text += "' port " + port;
    text += " is " + peer.addressText();
    text += " port " + port;
    text += ", as '" + earlier.host;
    if (earlier.file.empty())
        text += "' on the command line";
    else if (earlier.file == later.file)
        text += "' at line " + std::to_string(earlier.line);
    else
        text += "' at " + earlier.where();
    return text;
}

}  // namespace

bool Agent::apply(const std::vector<TargetEntry>& entries, uint64_t now, std::string* refusal) {
    std::vector<Staged> staged;
    std::vector<bool> used(targets_.size(), false);
    auto targetOf = [this](const Staged& s) -> AgentTarget& {
        return s.fresh ? *s.fresh : *targets_[s.kept];
    };
    for (const TargetEntry& entry : entries) {
        bool listed = false;
        for (const Staged& s : staged) listed = listed || targetOf(s).entry().sameTarget(entry);
        if (listed) {
            fprintf(stderr, "%s: %s'%s' port %u is given twice; probing it once\n", programName,
                    wherePrefix(entry).c_str(), entry.host.c_str(),
                    static_cast<unsigned>(entry.port));
            continue;
        }
        Staged next;
        for (size_t i = 0; i < targets_.size() && next.kept == SIZE_MAX; ++i)
            if (!used[i] && !targets_[i]->inError() && targets_[i]->entry() == entry) {
                used[i] = true;
                next.kept = i;
            }
        if (next.kept == SIZE_MAX) {
            next.fresh = makeTarget(entry);
            std::string error;
            if (!next.fresh->resolve(&error)) {
                fprintf(stderr, "%s: %s%s\n", programName, wherePrefix(entry).c_str(),
                        error.c_str());
                next.fresh = makeFailedTarget(entry, options_, error, 1);
            }
        }
        // Two texts for one address and port (a name and its address, IPv4 and its mapped IPv6
        // form) would be one target probed twice, as two series of metrics.
        const kovrin::Endpoint* peer = targetOf(next).peer();
        const Staged* same = nullptr;
        for (const Staged& s : staged)
            if (same == nullptr && peer != nullptr && targetOf(s).peer() != nullptr &&
                *targetOf(s).peer() == *peer)
                same = &s;
        if (same != nullptr) {
            const TargetEntry& earlier = targetOf(*same).entry();
            const std::string text = sameAddress(entry, *peer, earlier);
            // Within the files as a text listed twice: the file is refused; otherwise (the
            // command line's hosts) the target is probed once, as a text given twice is.
            if (!entry.file.empty() && !earlier.file.empty()) {
                *refusal = entry.where() + ": " + text;
                return false;
            }
            fprintf(stderr, "%s: %s%s; probing it once\n", programName, wherePrefix(entry).c_str(),
                    text.c_str());
            if (next.kept != SIZE_MAX) used[next.kept] = false;
            continue;
        }
        staged.push_back(std::move(next));
    }
    for (Staged& s : staged) {
        if (!s.fresh) continue;
        std::string error;
        if (!s.fresh->inError() && !s.fresh->open(&error)) {
            const TargetEntry entry = s.fresh->entry();
            fprintf(stderr, "%s: %s%s\n", programName, wherePrefix(entry).c_str(), error.c_str());
            s.fresh = makeFailedTarget(entry, options_, error, 0);
        }
        s.fresh->start(now);
    }
    // A target no longer listed says how it went, as at the end of the run (one in error is
    // tried again with the new list, and says it again at the end).
    for (size_t i = 0; i < targets_.size(); ++i)
        if (!used[i] && !targets_[i]->inError()) targets_[i]->summary(now, stdout);
    std::vector<std::unique_ptr<AgentTarget>> next;
    next.reserve(staged.size());
    for (Staged& s : staged)
        next.push_back(s.fresh ? std::move(s.fresh) : std::move(targets_[s.kept]));
    targets_ = std::move(next);
    ++generation_;  // a look-up asked for the old list is not for this one
    // The keys of the loop follow the new order: every socket is registered again.
    wakes_ = decltype(wakes_)();
    for (size_t i = 0; i < targets_.size(); ++i) {
        targets_[i]->scheduledNs = UINT64_MAX;
        watch(i);
        schedule(i);
    }
    return true;
}

std::unique_ptr<AgentTarget> Agent::makeTarget(const TargetEntry& entry) const {
    if (entry.stamp) return makeStampTarget(entry, options_);
    return std::make_unique<Target>(entry, options_, start_);
}

void Agent::watch(size_t index) {
    if (targets_[index]->fd() < 0) return;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = index + 1;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, targets_[index]->fd(), &ev) != 0)
        epoll_ctl(epoll_, EPOLL_CTL_ADD, targets_[index]->fd(), &ev);
}

void Agent::retry(size_t index) {
    AgentResolver::Done asked;
    asked.target = makeTarget(targets_[index]->entry());
    asked.index = index;
    asked.generation = generation_;
    resolver_.ask(std::move(asked));
}

void Agent::settle(AgentResolver::Done done, uint64_t now) {
    // A re-read since it was asked made another list: the look-up is for a target gone.
    if (done.generation != generation_ || done.index >= targets_.size() ||
        !targets_[done.index]->inError())
        return;
    const AgentTarget& old = *targets_[done.index];
    const TargetEntry entry = old.entry();
    AgentTargetFigures figures;
    old.figures(&figures);
    std::string error = done.error;
    if (done.resolved) {
        // The address may now be another target's, as apply() would have refused it.
        const kovrin::Endpoint& peer = *done.target->peer();
        for (size_t i = 0; i < targets_.size() && error.empty(); ++i) {
            const kovrin::Endpoint* other = targets_[i]->peer();
            if (i != done.index && other != nullptr && *other == peer)
                error = sameAddress(entry, peer, targets_[i]->entry());
        }
        if (error.empty()) done.target->open(&error);
    }
    if (!error.empty()) {
        // Said once for each new reason, not at every try.
        if (error != old.reason())
            fprintf(stderr, "%s: %s%s\n", programName, wherePrefix(entry).c_str(), error.c_str());
        targets_[done.index] = makeFailedTarget(entry, options_, error,
                                                figures.resolveFailures + (done.resolved ? 0 : 1));
    } else {
        fprintf(stderr, "%s: %s'%s' port %u is probed from now on\n", programName,
                wherePrefix(entry).c_str(), entry.host.c_str(), static_cast<unsigned>(entry.port));
        targets_[done.index] = std::move(done.target);
    }
    targets_[done.index]->start(now);
    targets_[done.index]->scheduledNs = UINT64_MAX;
    watch(done.index);
    schedule(done.index);
}

void Agent::schedule(size_t index) {
    AgentTarget& target = *targets_[index];
    const uint64_t wake = target.nextWakeNs();
    if (wake == target.scheduledNs) return;
    target.scheduledNs = wake;
    if (wake != UINT64_MAX) wakes_.push({wake, index});
}

// The timer goes off at the earliest wake of any target.
void Agent::arm() {
    while (!wakes_.empty() && targets_[wakes_.top().second]->scheduledNs != wakes_.top().first)
        wakes_.pop();  // a wake that was moved since
    const uint64_t next = wakes_.empty() ? UINT64_MAX : wakes_.top().first;
    if (next == armedNs_) return;
    armedNs_ = next;
    struct itimerspec when = {};
    if (next != UINT64_MAX) {
        const uint64_t ns = static_cast<uint64_t>(start_.tv_nsec) + next;
        when.it_value.tv_sec = start_.tv_sec + static_cast<time_t>(ns / 1000000000ULL);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000ULL);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void Agent::reload(uint64_t now) {
    std::vector<TargetEntry> read;
    std::string error;
    if (!files_->read(&read, &error)) {
        fprintf(stderr, "%s: %s; keeping the %zu targets\n", programName, error.c_str(),
                targets_.size());
        return;
    }
    std::vector<TargetEntry> entries = commandLineTargets();
    entries.insert(entries.end(), read.begin(), read.end());
    if (!expandTargets(entries, options_.allAddresses, &entries, &error) ||
        !apply(entries, now, &error)) {
        fprintf(stderr, "%s: %s; keeping the %zu targets\n", programName, error.c_str(),
                targets_.size());
        return;
    }
    fileTargets_ = read;
    fprintf(stderr, "%s: %s re-read: %zu targets\n", programName, options_.targetsFile,
            targets_.size());
}

#if KOVRIN_HAVE_METRICS
kovrin_programs::MetricFamilies Agent::collect() {
    std::vector<AgentTargetFigures> figures;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        figures.resize(targets_.size());
        for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->figures(&figures[i]);
    }
    kovrin_programs::MetricFamilies families = agentMetrics(figures, pingOutputLinesDropped());
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_) files_->metricsInto(&families);
    return families;
}
#endif

bool Agent::setUp() {
    clock_gettime(CLOCK_MONOTONIC, &start_);
    // A socket per target: as many descriptors as the system lets this process have.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // SIGINT and SIGTERM stop the run through the stop handlers, which also cut short a write
    // to a standard output nobody reads; SIGHUP (re-read the targets) comes from a signalfd.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const bool stopReady = installPingStop();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (!stopReady || epoll_ < 0 || timer_ < 0 || signals_ < 0 || !resolver_.start()) {
        fprintf(stderr, "%s: cannot set up the event loop: %s\n", programName, strerror(errno));
        return false;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
    ev.data.u64 = UINT64_MAX;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &ev);
    ev.data.u64 = STOP_KEY;  // readable once a stop came, and from then on
    epoll_ctl(epoll_, EPOLL_CTL_ADD, pingStopDescriptor(), &ev);
    ev.data.u64 = RESOLVED_KEY;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, resolver_.fd(), &ev);
    return true;
}

int Agent::run() {
    if (options_.metricsListen != nullptr &&
        !kovrin_programs::metricsEndpointBuilt(stderr, programName))
        return AGENT_EXIT_ERROR;
    if (!setUp()) return AGENT_EXIT_ERROR;
    std::vector<TargetEntry> entries = commandLineTargets();
    if (options_.targetsFile != nullptr) {
        files_ = std::make_unique<TargetFiles>(options_.targetsFile, options_.defaults);
        std::string error;
        if (!files_->read(&fileTargets_, &error)) {
            fprintf(stderr, "%s: %s\n", programName, error.c_str());
            return AGENT_EXIT_ERROR;
        }
        entries.insert(entries.end(), fileTargets_.begin(), fileTargets_.end());
        // A change to the files is read as a SIGHUP is; without a watch, SIGHUP alone.
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = WATCH_KEY;
        const int watch = files_->watch();
        if (watch < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, watch, &ev) != 0)
            fprintf(stderr, "%s: %s is not watched (%s); SIGHUP re-reads it\n", programName,
                    options_.targetsFile, strerror(errno));
    }
    {
        std::string error;
        if (!expandTargets(entries, options_.allAddresses, &entries, &error)) {
            fprintf(stderr, "%s: %s\n", programName, error.c_str());
            return AGENT_EXIT_ERROR;
        }
    }
    fillRequest(requestBuffer, PING_MAX_SIZE);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string refusal;
        if (!apply(entries, nowNs(), &refusal)) {
            fprintf(stderr, "%s: %s\n", programName, refusal.c_str());
            return AGENT_EXIT_ERROR;
        }
    }
    // Without a target only a run until stopped waits: a re-read file may bring some.
    if (targets_.empty() && (options_.targetsFile == nullptr || options_.count > 0)) {
        fprintf(stderr, "%s: no target to probe\n", programName);
        return AGENT_EXIT_ERROR;
    }
#if KOVRIN_HAVE_METRICS
    if (options_.metricsListen != nullptr) {
        std::string error;
        if (!metrics_.start(options_.metricsListen, [this] { return collect(); }, &error,
                            {{"source", options_.source}})) {
            fprintf(stderr, "%s: %s\n", programName, error.c_str());
            return AGENT_EXIT_ERROR;
        }
        fprintf(stderr, "%s: metrics at http://%s/metrics (port %u)\n", programName,
                options_.metricsListen, static_cast<unsigned>(metrics_.port()));
    }
#endif
    const uint64_t deadlineNs = options_.deadline > 0 ? toNs(options_.deadline) : UINT64_MAX;
    if (options_.deadline > 0) {  // output past the deadline gets the stop's grace, no more
        const uint64_t now = nowNs();
        setPingOutputDeadline(std::chrono::steady_clock::now() +
                              std::chrono::nanoseconds(deadlineNs > now ? deadlineNs - now : 0));
    }
    bool stopped = false;
    struct epoll_event events[64];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint64_t now = nowNs();
            while (!wakes_.empty() && wakes_.top().first <= now) {
                const Wake wake = wakes_.top();
                wakes_.pop();
                AgentTarget& target = *targets_[wake.second];
                if (target.scheduledNs != wake.first) continue;
                target.scheduledNs = UINT64_MAX;
                target.service(now);
                if (target.inError()) retry(wake.second);
                schedule(wake.second);
            }
            bool allDone = options_.count > 0 && !targets_.empty();
            for (size_t i = 0; i < targets_.size() && allDone; ++i)
                allDone = targets_[i]->finished();
            if (allDone || now >= deadlineNs || stopped || ferror(stdout)) break;
            arm();
        }
        fflush(stdout);
        int timeoutMs = -1;
        if (deadlineNs != UINT64_MAX) {
            const uint64_t now = nowNs();
            timeoutMs = now >= deadlineNs ? 0 : static_cast<int>((deadlineNs - now) / 1000000 + 1);
        }
        const int ready = epoll_wait(epoll_, events, 64, timeoutMs);
        if (pingStopRequested()) stopped = true;
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = nowNs();
        for (int i = 0; i < ready; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == 0) {
                uint64_t expirations;
                if (read(timer_, &expirations, sizeof expirations) < 0) {
                    // Nothing to read: the timer was re-armed since it went off.
                }
                armedNs_ = UINT64_MAX;
            } else if (key == UINT64_MAX) {
                struct signalfd_siginfo info;
                while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    if (info.ssi_signo == SIGHUP && options_.targetsFile != nullptr) reload(now);
                }
            } else if (key == WATCH_KEY) {
                if (files_->changed()) reload(now);
            } else if (key == STOP_KEY) {
                stopped = true;
            } else if (key == RESOLVED_KEY) {
                for (AgentResolver::Done& done : resolver_.take()) settle(std::move(done), now);
            } else if (key <= targets_.size()) {
                targets_[key - 1]->receive(now);
                schedule(key - 1);
            }
        }
    }
    // The summaries are made under the lock (a scrape reads the same figures) and written
    // after it, so that a scrape never waits for standard output even now.
    std::string summaries;
    AgentOutcome outcome;
    outcome.stopped = stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t end = nowNs();
        char* text = nullptr;
        size_t length = 0;
        FILE* memory = open_memstream(&text, &length);
        if (memory == nullptr) {
            fprintf(stderr, "%s: cannot make the summaries: %s\n", programName, strerror(errno));
            return AGENT_EXIT_ERROR;
        }
        for (auto& target : targets_) {
            target->summary(end, memory);
            if (target->inError())
                ++outcome.inError;
            else
                ++(target->replied() ? outcome.replied : outcome.silent);
        }
        outputSummary(memory);
        fclose(memory);
        summaries.assign(text, length);
        free(text);
    }
    // The run's lines were dropped when the output could not take them; the summaries wait.
    setPingOutputDropping(false);
    fputs(summaries.c_str(), stdout);
    if (!finishPingOutput()) {
        // The targets' totals are not lost with the output: they go where they can be written.
        fprintf(stderr, "%s: cannot write to standard output\n", programName);
        fputs(summaries.c_str(), stderr);
        outcome.outputFailed = true;
    }
    return agentExitStatus(outcome);
}

void Agent::outputSummary(FILE* out) const {
    const uint64_t dropped = pingOutputLinesDropped();
    if (dropped == 0) return;
    if (options_.json || options_.jsonLines) {
        kovrin_programs::JsonWriter(out)
            .object()
            .string("type", "output_summary")
            .whole("lines_dropped", dropped)
            .endVersionedLine();
    } else {
        fprintf(out, "output: %llu lines dropped (standard output could not take them)\n",
                static_cast<unsigned long long>(dropped));
    }
}

}  // namespace

int agentExitStatus(const AgentOutcome& outcome) {
    if (outcome.outputFailed || outcome.inError > 0) return AGENT_EXIT_ERROR;
    if (outcome.stopped || outcome.silent == 0) return AGENT_EXIT_ALL_REPLIED;
    return AGENT_EXIT_SOME_SILENT;  // some targets never replied, or none did
}

bool isAgentCommandLine(int argc, char** argv) {
    kovrin_ping::CommandLine line;
    kovrin_ping::readCommandLine(argc, argv, &line, {nullptr, nullptr});
    return line.agent;
}

int parseAgentOptions(int argc, char** argv, AgentOptions* options, FILE* err) {
    kovrin_ping::CommandLine line;
    const int status = kovrin_ping::readCommandLine(argc, argv, &line, {stdout, err});
    if (status >= 0) return status;
    return applyAgentOptions(line, argc, argv, options, err);
}

int applyAgentOptions(const kovrin_ping::CommandLine& line, int argc, char** argv,
                      AgentOptions* options, FILE* err) {
    AgentOptions parsed;
    long long value = 0;
    bool only4 = false, only6 = false, portGiven = false, sizeGiven = false;
    std::vector<TargetEntry> ranges;  // --range, given the defaults once they are all read
    auto usage = [err](const char* what, const char* text) {
        return kovrin_programs::usageError(err, programName, what, text);
    };
    const int modeStatus = kovrin_ping::refuseOtherModes(line, kovrin_ping::MODE_AGENT, err);
    if (modeStatus >= 0) return modeStatus;
    for (const kovrin_ping::GivenOption& given : line.options) {
        const char* const optionValue = given.value;
        const int requestStatus =
            readRequestOption(given, &parsed.defaults.marking, &parsed.defaults.clock,
                              &parsed.defaults.clockGiven, err);
        if (requestStatus == 0) continue;
        if (requestStatus > 0) return requestStatus;
        switch (given.key) {
        case '4':
            only4 = true;
            break;
        case '6':
            only6 = true;
            break;
        case 'c':
            if (!kovrin_programs::parseWhole(optionValue, 0, PING_MAX_COUNT, &value))
                return usage("count must be a number from 0 to 1000000000", optionValue);
            parsed.count = value;
            break;
        case 'i':
            if (!kovrin_programs::parseDuration(optionValue, 0.001, PING_MAX_INTERVAL,
                                                &parsed.defaults.interval))
                return usage("interval must be 0.001 to 3600 seconds", optionValue);
            break;
        case 'W':
            if (!kovrin_programs::parseDuration(optionValue, PING_MIN_TIMEOUT, PING_MAX_TIMEOUT,
                                                &parsed.defaults.timeout))
                return usage("time-out must be 0.001 to 3600 seconds", optionValue);
            break;
        case 'w':
            if (!kovrin_programs::parseDuration(optionValue, 0.001, PING_MAX_DEADLINE,
                                                &parsed.deadline))
                return usage("deadline must be above 0 and up to 1000000 seconds", optionValue);
            break;
        case 's':
            if (!kovrin_programs::parseWhole(optionValue, STAMP_MIN_SIZE, PING_MAX_SIZE, &value))
                return usage("size must be 64 to 65507 bytes (44 with --stamp)", optionValue);
            parsed.defaults.size = static_cast<int>(value);
            sizeGiven = true;
            break;
        case 'p':
            if (!kovrin_programs::parseWhole(optionValue, 1, 65535, &value))
                return usage("port must be a number from 1 to 65535", optionValue);
            parsed.defaults.port = static_cast<unsigned short>(value);
            portGiven = true;
            break;
        case 'q':
            parsed.quiet = true;
            break;
        case kovrin_ping::OPT_TARGETS:
            parsed.targetsFile = optionValue;
            break;
        case kovrin_ping::OPT_METRICS_LISTEN: {
            std::string problem;
            if (kovrin_programs::parseMetricsListen(optionValue, &problem).empty())
                return usage(problem.c_str(), optionValue);
            parsed.metricsListen = optionValue;
            break;
        }
        case kovrin_ping::OPT_JSON:
            parsed.json = true;
            break;
        case kovrin_ping::OPT_JSON_LINES:
            parsed.jsonLines = true;
            break;
        case kovrin_ping::OPT_STAMP:
            parsed.defaults.stamp = true;
            break;
        case kovrin_ping::OPT_KEY_FILE:
            parsed.defaults.keyFile = optionValue;
            break;
        case kovrin_ping::OPT_RETRY:
            if (!kovrin_programs::parseDuration(optionValue, 0.1, PING_MAX_INTERVAL, &parsed.retry))
                return usage("retry must be 0.1 to 3600 seconds", optionValue);
            break;
        case kovrin_ping::OPT_RANGE: {
            std::vector<std::string> addresses;
            std::string problem;
            if (!rangeAddresses(optionValue, &addresses, &problem))
                return usage(problem.c_str(), nullptr);
            TargetEntry entry;
            entry.host = optionValue;
            ranges.push_back(entry);
            break;
        }
        case kovrin_ping::OPT_ALL_ADDRESSES:
            parsed.allAddresses = true;
            break;
        case kovrin_ping::OPT_SOURCE: {
            std::string problem;
            if (!kovrin_programs::validSourceName(optionValue, &problem))
                return usage(problem.c_str(), optionValue);
            parsed.source = optionValue;
            break;
        }
        default:
            break;  // a single run's options, refused above
        }
    }
    if (only4 && only6) return usage("-4 and -6 exclude each other", nullptr);
    if (parsed.defaults.stamp && !portGiven) parsed.defaults.port = STAMP_PORT;
    if (!parsed.defaults.stamp && parsed.defaults.size < PING_MIN_SIZE)
        return usage("size must be 64 to 65507 bytes (44 with --stamp)",
                     std::to_string(parsed.defaults.size).c_str());
    if (!parsed.defaults.keyFile.empty() && !parsed.defaults.stamp)
        return usage("--key-file is for STAMP targets (--stamp)", nullptr);
    if (!parsed.defaults.keyFile.empty() && parsed.defaults.size < STAMP_AUTHENTICATED_MIN_SIZE) {
        if (sizeGiven)
            return usage("an authenticated STAMP request is 112 bytes at least",
                         std::to_string(parsed.defaults.size).c_str());
        parsed.defaults.size = STAMP_AUTHENTICATED_MIN_SIZE;
    }
    parsed.defaults.family = only4 ? AF_INET : only6 ? AF_INET6 : 0;
    // "host port" keeps its meaning with one host; otherwise every operand is a host.
    const int operands = argc - line.firstOperand;
    const bool hostAndPort =
        operands == 2 && kovrin_programs::parseWhole(argv[line.firstOperand + 1], 1, 65535, &value);
    for (int i = line.firstOperand; i < (hostAndPort ? line.firstOperand + 1 : argc); ++i) {
        TargetEntry entry = parsed.defaults;
        bool ok = true;
        splitHostPort(argv[i], parsed.defaults.port, &entry.host, &entry.port, &ok);
        if (!ok || entry.host.empty())
            return usage("a host must be host, host:port or [IPv6]:port", argv[i]);
        if (hostAndPort) entry.port = static_cast<unsigned short>(value);
        parsed.hosts.push_back(entry);
    }
    for (const TargetEntry& range : ranges) {
        TargetEntry entry = parsed.defaults;
        entry.host = range.host;
        parsed.hosts.push_back(entry);
    }
    for (const TargetEntry& entry : parsed.hosts) {
        std::vector<std::string> addresses;
        std::string problem;
        if (isTargetRange(entry.host) && !rangeAddresses(entry.host, &addresses, &problem))
            return usage(problem.c_str(), nullptr);
    }
    if (parsed.hosts.empty() && parsed.targetsFile == nullptr)
        return usage("no host and no --targets file", nullptr);
    if (parsed.source.empty()) parsed.source = kovrin_programs::defaultSourceName();
    *options = parsed;
    return -1;
}

int runAgent(const AgentOptions& options) {
    // Line-buffered, so each line reaches a pipe or a log as it is printed; a line that cannot
    // be written at once is dropped, so that probing and scrapes never wait for a reader.
    if (!routeAgentOutput()) {
        fprintf(stderr, "%s: cannot set up the output\n", programName);
        return AGENT_EXIT_ERROR;
    }
    Agent agent(options);
    return agent.run();
}
