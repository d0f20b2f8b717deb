// kovrin-ping --stamp (see StampPing.h): the session's schedule, sends with their transmit
// time stamps, the replies matched and measured, the lines and the summary.
#include "StampPing.h"

#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "JsonWriter.h"
#include "LossSpread.h"
#include "Marking.h"
#include "PingFigures.h"
#include "PingOutput.h"
#include "PingStatistics.h"
#include "ProgramCommon.h"
#include "StampReplies.h"
#include "kovrin/endpoint.h"
#include "kovrin/metadata.h"
#include "kovrin/socket.h"
#include "kovrin/stamp.h"
#include "kovrin/stamp_mac.h"
#include "kovrin/stamp_reflector.h"

namespace {

using kovrin_programs::JsonWriter;
namespace stamp = kovrin::stamp;

const char programName[] = "kovrin-ping";

int64_t clockNs(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Min, mean and max of figures that may be negative.
struct Spread {
    uint64_t count = 0;
    int64_t min = 0, max = 0;
    double sum = 0;
    void add(int64_t v) {
        if (count == 0 || v < min) min = v;
        if (count == 0 || v > max) max = v;
        sum += static_cast<double>(v);
        ++count;
    }
    double meanMs() const { return count == 0 ? 0 : sum / static_cast<double>(count) / 1e6; }
};

// One request of the run, kept until its slot is reused. T1 is the kernel's transmit time,
// else the clock just before the send.
struct Request : StampRequest {
    int64_t sentMonotonicNs = 0;
    bool kernelSent = false;  // t1Ns is the kernel's transmit time stamp
};

class StampSession {
public:
    explicit StampSession(const PingOptions& options) : options_(options) {}
    int run();

private:
    int setUp();
    void sendOne(int64_t now);
    void readTransmitStamps();
    void receiveAll();
    void handle(const uint8_t* bytes, size_t length, const kovrin::ReceiveInfo& info);
    void expire(int64_t now);
    // The lines of a reply whose times cannot be right (a first reply, or a duplicate or late
    // one: sorted says which), and of a reset of the reflector's count (that reply is the first
    // it numbered again).
    void inconsistentLine(const stamp::ReflectorPacket& reply, StampReplyKind sorted,
                          StampTimes times, int64_t t4, size_t length);
    void reflectorReset(const stamp::ReflectorPacket& reply, int64_t t4);
    // A moment of the monotonic clock as nanoseconds from the run's start.
    uint64_t sinceStart(int64_t ns) const {
        return ns > startMonotonic_ ? static_cast<uint64_t>(ns - startMonotonic_) : 0;
    }
    // The run's summary, as text or JSON, to out.
    void printSummary(FILE* out);
    void jsonSpread(JsonWriter& json, const char* name, const Spread& s);
    // Opens the JSON record of a datagram that answered: its kind, numbers, time and source.
    void jsonReplyStart(JsonWriter& json, const char* type, const stamp::ReflectorPacket& reply,
                        int64_t t4, size_t length);
    Request& slot(uint32_t sequence) { return ring_[sequence % ring_.size()]; }
    bool done() const;
    // Waits up to waitMs for a datagram or a stop.
    void wait(int waitMs);

    const PingOptions& options_;
    stamp::Mode mode_ = stamp::Mode::unauthenticated;
    std::string key_;
    std::unique_ptr<stamp::Mac> mac_;
    kovrin::Endpoint target_;
    std::string address_;
    kovrin::UdpSocket socket_;
    bool transmitStamps_ = false;
    uint16_t ssid_ = 1;
    stamp::ErrorEstimate ownError_;
    bool ownSynchronized_ = false;
    int64_t taiOffsetNs_ = 0;  // TAI less UTC, as this host's kernel has it
    std::vector<Request> ring_;
    std::vector<uint32_t> keyToSequence_;
    std::vector<uint8_t> packet_;
    std::vector<uint8_t> buffer_;

    uint32_t nextSequence_ = 0;
    uint32_t nextKey_ = 0;    // the transmit time stamp key of the next datagram sent
    bool copyKeyed_ = false;  // the first request's copy went out with transmit key copyKey_
    uint32_t copyKey_ = 0;
    uint32_t oldestPending_ = 0;
    uint64_t sent_ = 0, unreachable_ = 0, sendFailures_ = 0, malformed_ = 0;
    uint64_t kernelT1_ = 0;  // first replies whose T1 was the kernel's transmit time stamp
    // The replies sorted and counted, the requests in flight, the reflector's numbering.
    StampReplies replies_;
    LossSpread spread_;  // where in the run its requests were answered and lost
    RoundTripStatistics roundTrips_;
    Spread reflector_, out_, back_;
    bool allSynchronized_ = true;
    int ttlMin_ = -1, ttlMax_ = -1;
    bool ttlAbsent_ = false;
    stamp::ErrorEstimate reflectorError_;
    bool anyReflectorError_ = false;
    int64_t startMonotonic_ = 0, endMonotonic_ = 0;
    bool stopping_ = false;  // the run is over: every request still awaited is lost
};

int StampSession::setUp() {
    if (options_.keyFile != nullptr) {
        const char* reason = "";
        const int result = stamp::readKeyFile(options_.keyFile, &key_, &reason);
        if (result != 0) {
            fprintf(stderr, "%s: %s: %s: %s\n", programName, options_.keyFile, reason,
                    kovrin::errorText(result));
            return PING_EXIT_ERROR;
        }
        mode_ = stamp::Mode::authenticated;
        mac_ = std::make_unique<stamp::Mac>(reinterpret_cast<const uint8_t*>(key_.data()),
                                            key_.size());
        stamp::eraseKey(&key_);
    }
    int result = kovrin::resolve(options_.host, options_.port, options_.family, &target_);
    if (result != 0) {
        fprintf(stderr, "%s: cannot resolve %s: %s\n", programName, options_.host,
                kovrin::errorText(result));
        return PING_EXIT_ERROR;
    }
    address_ = target_.addressText();
    kovrin::SocketOptions open;
    open.family = target_.family();
    open.bind = false;
    result = socket_.open(open);
    if (result == 0) result = socket_.connect(target_);
    if (result == 0) {  // -Q, -t, --df
        const char* option = "";
        const int marked = applyMarking(socket_.fd(), options_.marking, &option);
        if (marked != 0) {
            fprintf(stderr, "%s: cannot set %s on the socket: %s\n", programName, option,
                    kovrin::errorText(marked));
            return PING_EXIT_ERROR;
        }
    }
    if (result == 0 && options_.receiveBuffer > 0)
        result = socket_.setReceiveBufferSize(options_.receiveBuffer);
    if (result == 0 && options_.sendBuffer > 0)
        result = socket_.setSendBufferSize(options_.sendBuffer);
    if (result == 0)
        result = socket_.enableReceiveInfo(kovrin::kReceiveTimestamp | kovrin::kReceiveHopLimit);
    if (result == 0) result = socket_.setNonBlocking(true);
    if (result != 0) {
        fprintf(stderr, "%s: cannot open a socket to %s: %s\n", programName, address_.c_str(),
                kovrin::errorText(result));
        return PING_EXIT_ERROR;
    }
    transmitStamps_ = socket_.enableTransmitTimestamps() == 0;
    while (ssid_ == 0 || getrandom(&ssid_, sizeof ssid_, 0) != sizeof ssid_) ssid_ = 0;
    const stamp::ClockState clock = stamp::readClockState();
    ownSynchronized_ = clock.synchronized;
    taiOffsetNs_ = int64_t{clock.taiOffset} * 1000000000;
    ownError_ = stamp::errorEstimateOf(clock);
    const size_t ring =
        options_.window * 2 > 1024 ? static_cast<size_t>(options_.window) * 2 : 1024;
    ring_.assign(ring, Request());
    keyToSequence_.assign(ring, 0);
    packet_.assign(static_cast<size_t>(options_.size), 0);
    buffer_.assign(65536, 0);
    return 0;
}

void StampSession::sendOne(int64_t now) {
    const uint32_t sequence = nextSequence_++;
    // -s is checked: the packet is at least the mode's base
    Request& request =
        startRequest(&slot(sequence), sequence, ownError_, ssid_, mode_, mac_.get(), &packet_);
    request.sentMonotonicNs = now;
    ++sent_;
    spread_.sent(sinceStart(now));
    const ssize_t n = socket_.send(packet_.data(), packet_.size());
    if (n == -ECONNREFUSED) {  // the report of an earlier request: this one goes again
        ++unreachable_;
        if (socket_.send(packet_.data(), packet_.size()) >= 0) {
            keyToSequence_[nextKey_++ % keyToSequence_.size()] = sequence;
            replies_.awaiting();
            return;
        }
    } else if (n >= 0) {
        keyToSequence_[nextKey_++ % keyToSequence_.size()] = sequence;
        replies_.awaiting();
        // The first request again, as it is: the reflector's answer to it tells its kind
        // (StampReplies); its transmit time stamp is not the request's T1.
        if (sequence == 0 && socket_.send(packet_.data(), packet_.size()) >= 0) {
            copyKeyed_ = true;
            copyKey_ = nextKey_++;
            replies_.copySent();
        }
        return;
    }
    ++sendFailures_;
    request.expired = true;
    spread_.settled(sinceStart(now), false);  // not sent: no loss of the path's
    if (options_.jsonLines) {
        JsonWriter(stdout)
            .object()
            .string("type", "send_failure")
            .whole("seq", sequence)
            .endVersionedLine();
    } else if (!options_.json && !options_.quiet) {
        printf("seq=%u could not be sent\n", sequence);
    }
}

void StampSession::readTransmitStamps() {
    if (!transmitStamps_) return;
    kovrin::TransmitTimestamp stampOut;
    while (socket_.readTransmitTimestamp(&stampOut, 0) == 0) {
        if (copyKeyed_ && stampOut.key == copyKey_) continue;
        const uint32_t sequence = keyToSequence_[stampOut.key % keyToSequence_.size()];
        Request& request = slot(sequence);
        if (request.used && request.sequence == sequence && !request.answered &&
            stampOut.timeNs > 0) {
            request.t1Ns = stampOut.timeNs;
            request.kernelSent = true;
        }
    }
}

void StampSession::receiveAll() {
    kovrin::ControlBuffer control;
    for (;;) {
        kovrin::ReceiveInfo info;
        kovrin::Endpoint from;
        const ssize_t n = socket_.receiveWithInfo(buffer_.data(), buffer_.size(), &from, &control,
                                                  &info, MSG_DONTWAIT);
        if (n == -ECONNREFUSED) {
            ++unreachable_;
            if (options_.jsonLines) {
                JsonWriter(stdout)
                    .object()
                    .string("type", "port_unreachable")
                    .number("unix_time", static_cast<double>(clockNs(CLOCK_REALTIME)) / 1e9, "%.6f")
                    .endVersionedLine();
            } else if (!options_.json) {
                printf("From %s port %u: port unreachable\n", address_.c_str(),
                       static_cast<unsigned>(options_.port));
            }
            continue;
        }
        if (n < 0) return;
        if (!(from == target_)) continue;  // connected: the kernel lets only the target through
        handle(buffer_.data(), static_cast<size_t>(n), info);
    }
}

void StampSession::handle(const uint8_t* bytes, size_t length, const kovrin::ReceiveInfo& info) {
    const int64_t t4 = info.softwareTimeNs >= 0 ? info.softwareTimeNs : clockNs(CLOCK_REALTIME);
    stamp::ReflectorPacket reply;
    // Ours: a reply to one of this run's requests, numbered below the next to go.
    if (!decodeReply(bytes, length, info, mode_, mac_.get(), &reply) ||
        !answersRequest(reply, slot(reply.senderSequence), ssid_) ||
        reply.senderSequence >= nextSequence_) {
        ++malformed_;
        return;
    }
    Request& request = slot(reply.senderSequence);
    StampFigures f;
    const StampTimes times =
        replyFigures(reply, request.t1Ns, t4, ownSynchronized_, taiOffsetNs_, &f);
    const uint64_t resets = replies_.resets();
    const StampReplyKind sorted = replies_.sort(reply, times, &request);
    const char* kind = stampReplyKindName(sorted);
    if (replies_.resets() != resets) reflectorReset(reply, t4);
    if (sorted == StampReplyKind::copy) return;  // the summary says what it showed
    if (sorted == StampReplyKind::inconsistent)
        spread_.settled(sinceStart(request.sentMonotonicNs), false);  // answered, not lost
    // A reply whose times cannot be right shows no figure, first, duplicate or late alike.
    if (times != StampTimes::consistent) {
        inconsistentLine(reply, sorted, times, t4, length);
        return;
    }
    if (sorted == StampReplyKind::reply) {
        spread_.settled(sinceStart(request.sentMonotonicNs), false);
        roundTrips_.add(f.roundTripNs > 0 ? static_cast<uint64_t>(f.roundTripNs) : 0);
        if (request.kernelSent) ++kernelT1_;
        reflector_.add(f.reflectorNs);
        out_.add(f.outNs);
        back_.add(f.backNs);
        if (!f.synchronized) allSynchronized_ = false;
        if (reply.hasSenderTtl) {
            if (ttlMin_ < 0 || reply.senderTtl < ttlMin_) ttlMin_ = reply.senderTtl;
            if (reply.senderTtl > ttlMax_) ttlMax_ = reply.senderTtl;
        } else {
            ttlAbsent_ = true;
        }
        reflectorError_ = reply.error;
        anyReflectorError_ = true;
    }
    if (options_.json && !options_.jsonLines) return;
    if (options_.jsonLines) {
        JsonWriter json(stdout);
        jsonReplyStart(json, kind, reply, t4, length);
        json.number("rtt_ms", ms(f.roundTripNs), "%.6f")
            .number("reflector_ms", ms(f.reflectorNs), "%.6f")
            .number("out_ms", ms(f.outNs), "%.6f")
            .number("back_ms", ms(f.backNs), "%.6f")
            .boolean("synchronized", f.synchronized);
        if (reply.hasSenderTtl) {
            json.whole("sender_ttl", static_cast<unsigned>(reply.senderTtl));
        } else {
            json.null("sender_ttl");
        }
        json.number("reflector_error_s", stamp::errorSeconds(reply.error), "%.9g")
            .boolean("reflector_synchronized", reply.error.synchronized)
            .endVersionedLine();
        return;
    }
    if (options_.quiet) return;
    if (options_.timestamps) printf("[%.6f] ", static_cast<double>(t4) / 1e9);
    printf(
        "%zu bytes from %s port %u: seq=%u time=%.3f ms reflector=%.3f ms out=%.3f ms "
        "back=%.3f ms",
        length, address_.c_str(), static_cast<unsigned>(options_.port), reply.senderSequence,
        ms(f.roundTripNs), ms(f.reflectorNs), ms(f.outNs), ms(f.backNs));
    if (reply.hasSenderTtl) {
        printf(" ttl=%u", static_cast<unsigned>(reply.senderTtl));
    } else {
        fputs(" ttl=absent", stdout);
    }
    if (!f.synchronized) fputs(" (unsynchronised)", stdout);
    fputs(stampReplyKindMark(sorted), stdout);
    fputc('\n', stdout);
}

void StampSession::inconsistentLine(const stamp::ReflectorPacket& reply, StampReplyKind sorted,
                                    StampTimes times, int64_t t4, size_t length) {
    if (options_.json && !options_.jsonLines) return;
    if (options_.jsonLines) {
        JsonWriter json(stdout);
        jsonReplyStart(json, stampReplyKindName(sorted), reply, t4, length);
        json.string("reason", stampTimesName(times)).endVersionedLine();
        return;
    }
    if (options_.quiet) return;
    if (options_.timestamps) printf("[%.6f] ", static_cast<double>(t4) / 1e9);
    printf("%zu bytes from %s port %u: seq=%u times cannot be right (%s): in no figure%s\n", length,
           address_.c_str(), static_cast<unsigned>(options_.port), reply.senderSequence,
           stampTimesText(times), stampReplyKindMark(sorted));
}

void StampSession::reflectorReset(const stamp::ReflectorPacket& reply, int64_t t4) {
    if (options_.json && !options_.jsonLines) return;
    if (options_.jsonLines) {
        JsonWriter(stdout)
            .object()
            .string("type", "reflector_reset")
            .whole("seq", reply.senderSequence)
            .number("unix_time", static_cast<double>(t4) / 1e9, "%.6f")
            .whole("reflector_seq", replies_.resetTo())
            .whole("previous_reflector_seq", replies_.resetFrom())
            .endVersionedLine();
        return;
    }
    if (options_.quiet) return;
    printf(
        "reflector reset at seq=%u: its count went back from %u to %u (no loss; loss by "
        "direction counts again from here)\n",
        reply.senderSequence, replies_.resetFrom(), replies_.resetTo());
}

void StampSession::expire(int64_t now) {
    const int64_t timeout = static_cast<int64_t>(options_.timeout * 1e9);
    while (oldestPending_ < nextSequence_) {
        Request& request = slot(oldestPending_);
        if (request.answered || request.expired) {
            ++oldestPending_;
            continue;
        }
        if (now < request.sentMonotonicNs + timeout && !stopping_ && !pingStopRequested() &&
            !(options_.deadline > 0 &&
              now >= startMonotonic_ + static_cast<int64_t>(options_.deadline * 1e9)))
            return;
        request.expired = true;
        replies_.expired();
        spread_.settled(sinceStart(request.sentMonotonicNs), true);
        if (options_.jsonLines) {
            JsonWriter(stdout)
                .object()
                .string("type", "timeout")
                .whole("seq", request.sequence)
                .endVersionedLine();
        } else if (!options_.json && !options_.quiet) {
            printf("Request timeout for seq=%u\n", request.sequence);
        }
        ++oldestPending_;
    }
}

bool StampSession::done() const {
    if (pingStopRequested()) return true;
    const int64_t now = clockNs(CLOCK_MONOTONIC);
    if (options_.deadline > 0 &&
        now >= startMonotonic_ + static_cast<int64_t>(options_.deadline * 1e9))
        return true;
    if (options_.count > 0 && options_.deadline > 0 && options_.countGiven)
        return replies_.received() >= static_cast<uint64_t>(options_.count);
    return options_.count > 0 && sent_ >= static_cast<uint64_t>(options_.count) &&
           replies_.inFlight() == 0;
}

void StampSession::wait(int waitMs) {
    // The stop pipe wakes the wait, so a stop that came just before it still ends the run.
    struct pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {pingStopDescriptor(), POLLIN, 0}};
    poll(fds, fds[1].fd >= 0 ? 2 : 1, waitMs);
}

int StampSession::run() {
    if (!installPingStop() || !routePingOutput()) {
        fprintf(stderr, "%s: cannot set up the stop signals or the output\n", programName);
        return PING_EXIT_ERROR;
    }
    const int setUpStatus = setUp();
    if (setUpStatus != 0) return setUpStatus;
    if (!options_.json && !options_.jsonLines)
        printf("STAMP %s (%s) port %u: %zu bytes per request, SSID %u, %s\n", options_.host,
               address_.c_str(), static_cast<unsigned>(options_.port), packet_.size(),
               static_cast<unsigned>(ssid_),
               mode_ == stamp::Mode::authenticated ? "authenticated" : "unauthenticated");
    const int64_t interval = static_cast<int64_t>(options_.interval * 1e9);
    const int64_t timeout = static_cast<int64_t>(options_.timeout * 1e9);
    startMonotonic_ = clockNs(CLOCK_MONOTONIC);
    if (options_.deadline > 0)
        setPingOutputDeadline(
            std::chrono::steady_clock::now() +
            std::chrono::nanoseconds(static_cast<int64_t>(options_.deadline * 1e9)));
    int64_t nextSend = startMonotonic_;
    while (!done()) {
        int64_t now = clockNs(CLOCK_MONOTONIC);
        const bool more = options_.count == 0 || sent_ < static_cast<uint64_t>(options_.count);
        if (more && now >= nextSend &&
            replies_.inFlight() < static_cast<uint64_t>(options_.window)) {
            sendOne(now);
            // -i: one interval after the previous request, at once when its reply took longer;
            // --rate: a fixed schedule.
            nextSend = options_.rate > 0 ? nextSend + interval : now + interval;
            readTransmitStamps();
            continue;
        }
        // Wait for a reply, the next send, the oldest request's time-out or the deadline.
        int64_t until = now + 1000000000;
        if (more && replies_.inFlight() < static_cast<uint64_t>(options_.window) &&
            nextSend < until)
            until = nextSend;
        if (oldestPending_ < nextSequence_) {
            const int64_t expiry = slot(oldestPending_).sentMonotonicNs + timeout;
            if (expiry < until) until = expiry;
        }
        if (options_.deadline > 0) {
            const int64_t end = startMonotonic_ + static_cast<int64_t>(options_.deadline * 1e9);
            if (end < until) until = end;
        }
        const int64_t waitMs = until > now ? (until - now + 999999) / 1000000 : 0;
        wait(static_cast<int>(waitMs));
        readTransmitStamps();
        receiveAll();
        expire(clockNs(CLOCK_MONOTONIC));
    }
    endMonotonic_ = clockNs(CLOCK_MONOTONIC);
    // A stop ends every request still awaited: they count as lost.
    stopping_ = true;
    receiveAll();
    expire(endMonotonic_);
    printSummary(stdout);
    fflush(stdout);
    if (ferror(stdout) != 0) {
        // The run's totals are not lost with its output: they go where they can be written.
        fprintf(stderr, "%s: cannot write to standard output\n", programName);
        printSummary(stderr);
        return PING_EXIT_ERROR;
    }
    if (options_.count > 0 && options_.deadline > 0 && options_.countGiven)
        return replies_.received() >= static_cast<uint64_t>(options_.count) ? PING_EXIT_REPLIED
                                                                            : PING_EXIT_NO_REPLY;
    return replies_.received() > 0 ? PING_EXIT_REPLIED : PING_EXIT_NO_REPLY;
}

void StampSession::jsonReplyStart(JsonWriter& json, const char* type,
                                  const stamp::ReflectorPacket& reply, int64_t t4, size_t length) {
    json.object()
        .string("type", type)
        .whole("seq", reply.senderSequence)
        .number("unix_time", static_cast<double>(t4) / 1e9, "%.6f")
        .whole("bytes", length)
        .string("from", address_)
        .whole("port", static_cast<unsigned>(options_.port))
        .whole("reflector_seq", reply.sequence)
        .whole("ssid", static_cast<unsigned>(reply.ssid));
}

void StampSession::jsonSpread(JsonWriter& json, const char* name, const Spread& s) {
    if (s.count == 0) {
        json.null(name);
        return;
    }
    json.object(name)
        .number("min", ms(s.min), "%.6f")
        .number("mean", s.meanMs(), "%.6f")
        .number("max", ms(s.max), "%.6f")
        .close();
}

void StampSession::printSummary(FILE* out) {
    // A request answered with times that cannot be right was not lost.
    const uint64_t lost = sent_ - sendFailures_ > replies_.answered()
                              ? sent_ - sendFailures_ - replies_.answered()
                              : 0;
    const double lossPercent =
        sent_ == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(sent_);
    const double timeMs = ms(endMonotonic_ - startMonotonic_);
    const DirectionalLoss loss = replies_.lossByDirection(lost, ring_);
    const ReflectorNumbering numbering = replies_.numbering();
    const bool json = options_.json || options_.jsonLines;
    if (json) {
        JsonWriter json(out);
        json.object()
            .string("type", "summary")
            .string("mode", "stamp")
            .string("host", options_.host)
            .string("address", address_)
            .whole("port", static_cast<unsigned>(options_.port))
            .whole("size", packet_.size())
            .whole("ssid", static_cast<unsigned>(ssid_))
            .boolean("authenticated", mode_ == stamp::Mode::authenticated)
            .whole("window", options_.window)
            .whole("sent", sent_)
            .whole("received", replies_.received())
            .whole("lost", lost)
            .number("loss_percent", lossPercent, "%.3f")
            .whole("inconsistent", replies_.inconsistent())
            .whole("duplicates", replies_.duplicates())
            .whole("out_of_order", replies_.outOfOrder())
            .whole("late", replies_.late())
            .whole("port_unreachable", unreachable_)
            .whole("send_failures", sendFailures_)
            .whole("malformed", malformed_)
            .number("time_ms", timeMs, "%.3f");
        if (roundTrips_.count() == 0) {
            json.null("rtt_ms");
        } else {
            json.object("rtt_ms")
                .number("min", roundTrips_.minMs(), "%.6f")
                .number("mean", roundTrips_.meanMs(), "%.6f")
                .number("stddev", roundTrips_.stddevMs(), "%.6f")
                .number("max", roundTrips_.maxMs(), "%.6f")
                .number("p50", roundTrips_.percentileMs(50), "%.6f")
                .number("p90", roundTrips_.percentileMs(90), "%.6f")
                .number("p99", roundTrips_.percentileMs(99), "%.6f")
                .number("p99.9", roundTrips_.percentileMs(99.9), "%.6f")
                .close();
        }
        jsonSpread(json, "reflector_ms", reflector_);
        jsonSpread(json, "out_ms", out_);
        jsonSpread(json, "back_ms", back_);
        json.boolean("one_way_synchronized", replies_.received() > 0 && allSynchronized_)
            .boolean("reflector_stateful", loss.known)
            .string("reflector_numbering", reflectorNumberingName(numbering))
            .whole("reflector_resets", replies_.resets());
        if (loss.known) {
            json.whole("loss_out", loss.out).whole("loss_back", loss.back);
        } else {
            json.null("loss_out").null("loss_back");
        }
        json.whole("loss_unattributed", loss.unattributed);
        if (ttlMin_ < 0) {
            json.null("sender_ttl");
        } else {
            json.object("sender_ttl").whole("min", ttlMin_).whole("max", ttlMax_).close();
        }
        json.whole("t1_kernel_stamped", kernelT1_)
            .boolean("sender_ttl_absent", ttlAbsent_)
            .number("sender_error_s", stamp::errorSeconds(ownError_), "%.9g")
            .boolean("sender_synchronized", ownSynchronized_);
        if (anyReflectorError_) {
            json.number("reflector_error_s", stamp::errorSeconds(reflectorError_), "%.9g")
                .boolean("reflector_synchronized", reflectorError_.synchronized);
        } else {
            json.null("reflector_error_s").null("reflector_synchronized");
        }
        json.endVersionedLine();
        return;
    }
    fprintf(out, "--- %s port %u STAMP statistics ---\n", options_.host,
            static_cast<unsigned>(options_.port));
    fprintf(out, "%llu sent, %llu received, %llu lost (%.1f%% loss), time %.0f ms\n",
            static_cast<unsigned long long>(sent_),
            static_cast<unsigned long long>(replies_.received()),
            static_cast<unsigned long long>(lost), lossPercent, timeMs);
    fprintf(out,
            "%llu duplicates, %llu out of order, %llu late, %llu port unreachable, "
            "%llu could not be sent, %llu not this run's replies, %llu inconsistent\n",
            static_cast<unsigned long long>(replies_.duplicates()),
            static_cast<unsigned long long>(replies_.outOfOrder()),
            static_cast<unsigned long long>(replies_.late()),
            static_cast<unsigned long long>(unreachable_),
            static_cast<unsigned long long>(sendFailures_),
            static_cast<unsigned long long>(malformed_),
            static_cast<unsigned long long>(replies_.inconsistent()));
    if (replies_.inconsistent() > 0)
        fprintf(out, "%llu replies with times that cannot be right: answered, but in no figure\n",
                static_cast<unsigned long long>(replies_.inconsistent()));
    if (replies_.resets() > 0)
        fprintf(out, "the reflector's count started again %llu times (not counted as loss)\n",
                static_cast<unsigned long long>(replies_.resets()));
    writeRateLimitText(out, spread_, options_.interval > 0 ? 1 / options_.interval : 0, lost,
                       sent_ - sendFailures_);
    if (replies_.received() == 0) return;
    fprintf(
        out,
        "round trip without the reflector's time min/mean/stddev/max = %.3f/%.3f/%.3f/%.3f ms\n",
        roundTrips_.minMs(), roundTrips_.meanMs(), roundTrips_.stddevMs(), roundTrips_.maxMs());
    fprintf(out, "round trip p50/p90/p99/p99.9 = %.3f/%.3f/%.3f/%.3f ms (within 0.4 %%)\n",
            roundTrips_.percentileMs(50), roundTrips_.percentileMs(90),
            roundTrips_.percentileMs(99), roundTrips_.percentileMs(99.9));
    fprintf(out, "reflector's time min/mean/max = %.3f/%.3f/%.3f ms\n", ms(reflector_.min),
            reflector_.meanMs(), ms(reflector_.max));
    fprintf(out, "one-way out min/mean/max = %.3f/%.3f/%.3f ms, back = %.3f/%.3f/%.3f ms%s\n",
            ms(out_.min), out_.meanMs(), ms(out_.max), ms(back_.min), back_.meanMs(), ms(back_.max),
            allSynchronized_ ? "" : " (unsynchronised: the clocks' offset is in them)");
    if (loss.known) {
        fprintf(out, "lost on the way out %llu, on the way back %llu, %s %llu\n",
                static_cast<unsigned long long>(loss.out),
                static_cast<unsigned long long>(loss.back),
                replies_.resets() > 0 ? "before the reflector's last reset or after the last reply"
                                      : "after the last reply",
                static_cast<unsigned long long>(loss.unattributed));
    } else if (numbering == ReflectorNumbering::stateless) {
        fprintf(out,
                "loss by direction: not known (a stateless reflector: it answered both copies "
                "of the first request with the sender's number)\n");
    } else {
        fprintf(out,
                "loss by direction: not known (the replies did not show whether the reflector "
                "counts: the first request's copy or its reply was lost)\n");
    }
    if (ttlMin_ >= 0) {
        fprintf(out, "sender TTL at the reflector min/max = %d/%d\n", ttlMin_, ttlMax_);
    } else {
        fprintf(out, "sender TTL at the reflector: absent\n");
    }
    fprintf(out,
            "T1 from the kernel's transmit time stamp for %llu of %llu replies (the others: "
            "the clock just before the send)\n",
            static_cast<unsigned long long>(kernelT1_),
            static_cast<unsigned long long>(replies_.received()));
    fprintf(out, "error estimates: this host %.9g s%s, the reflector %.9g s%s\n",
            stamp::errorSeconds(ownError_),
            ownSynchronized_ ? " (synchronised)" : " (unsynchronised)",
            stamp::errorSeconds(reflectorError_),
            reflectorError_.synchronized ? " (synchronised)" : " (unsynchronised)");
}

}  // namespace

bool reflectorTimes(const stamp::ReflectorPacket& reply, int64_t taiOffsetNs, int64_t* t2,
                    int64_t* t3) {
    *t2 = *t3 = 0;
    const bool times = stamp::timestampNanoseconds(reply.receiveTimestamp, reply.error.ptp, t2) &&
                       stamp::timestampNanoseconds(reply.timestamp, reply.error.ptp, t3);
    if (reply.error.ptp) {  // PTP time is TAI: back to this host's UTC clock
        *t2 -= taiOffsetNs;
        *t3 -= taiOffsetNs;
    }
    return times;
}

StampFigures stampFigures(int64_t t1, int64_t t2, int64_t t3, int64_t t4, bool senderSynchronized,
                          bool reflectorSynchronized) {
    StampFigures f;
    f.reflectorNs = t3 - t2;
    f.roundTripNs = (t4 - t1) - f.reflectorNs;
    f.outNs = t2 - t1;
    f.backNs = t4 - t3;
    f.synchronized = senderSynchronized && reflectorSynchronized;
    return f;
}

int runStampPing(const PingOptions& options) {
    StampSession session(options);
    return session.run();
}
