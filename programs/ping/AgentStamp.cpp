// The agent's STAMP targets (AgentTarget.h): a STAMP session-sender (RFC 8762; authenticated
// with a key file, else unauthenticated) per target, on the agent's loop. Requests go on
// kovrin-ping's fixed schedule (PingSchedule); each reply is matched to its request by the sender's
// sequence number and the T1 it copies, and gives the round trip without the reflector's time, the
// reflector's time and the one-way delays (StampPing.h's figures); its summary is kovrin-ping's
// (PingReport) with the STAMP figures after it. T1 is the system clock just before the send, T4 the
// kernel's receive time.
#include <sys/random.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "AgentTarget.h"
#include "KOVRINnet_socketbase_c.h"
#include "PingReport.h"
#include "PingSchedule.h"
#include "PingStatistics.h"
#include "ProgramCommon.h"
#include "StampPing.h"
#include "StampReplies.h"
#include "kovrin/socket.h"
#include "kovrin/stamp.h"
#include "kovrin/stamp_mac.h"
#include "kovrin/stamp_reflector.h"

namespace {

namespace stamp = kovrin::stamp;

int64_t realtimeNs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Room for the largest datagram, shared by every STAMP target (the agent runs one thread).
uint8_t buffer_[65536];

// What became of a request; a ring of them by sequence number, twice the requests that can
// be in flight and at least 64, so that memory stays fixed however long the agent runs.
struct Request : StampRequest {
    uint64_t sentNs = 0;    // the agent's clock
    bool t1Kernel = false;  // t1Ns is the kernel's send stamp (the first send's)
};

class StampTarget : public AgentTarget {
public:
    StampTarget(const TargetEntry& entry, const AgentOptions& options)
        : AgentTarget(entry, options),
          schedule_(
              static_cast<uint64_t>(std::llround(entry.interval * 1e9)),
              PingSchedule::backlogFor(static_cast<uint64_t>(std::llround(entry.interval * 1e9)))),
          timeoutNs_(static_cast<uint64_t>(std::llround(entry.timeout * 1e9))) {}

    bool open(std::string* error) override {
        if (!entry_.keyFile.empty()) {
            // Authenticated mode: the key from its file (which only its owner may read), kept
            // by libcrypto alone once the HMAC is keyed.
            std::string key;
            const char* reason = "";
            const int read = stamp::readKeyFile(entry_.keyFile.c_str(), &key, &reason);
            if (read != 0) {
                *error = entry_.keyFile + ": " + reason + ": " + kovrin::errorText(read);
                return false;
            }
            mac_ = std::make_unique<stamp::Mac>(reinterpret_cast<const uint8_t*>(key.data()),
                                                key.size());
            stamp::eraseKey(&key);
            if (!mac_->valid()) {
                *error = entry_.keyFile + ": the HMAC cannot be keyed";
                return false;
            }
            mode_ = stamp::Mode::authenticated;
        }
        if (entry_.clockGiven && entry_.clock != PingClock::Kernel) {
            *error = "'" + entry_.host +
                     "': --timestamps: a STAMP target takes the kernel's receive stamps (T4)";
            return false;
        }
        kovrin::Endpoint peer;
        if (!connectSocket(&socket_, kovrin::kReceiveTimestamp, &peer, error)) return false;
        // T1 from the kernel's send stamp where it comes (the packet carries the clock's
        // reading before the send, as it must be written before it goes).
        transmitStamps_ = kernelSend_ = socket_.enableTransmitTimestamps() == 0;
        address_ = peer.addressText();
        family_ = peer.family() == AF_INET6 ? "ipv6" : "ipv4";
        while (ssid_ == 0)
            if (getrandom(&ssid_, sizeof ssid_, 0) != static_cast<ssize_t>(sizeof ssid_)) ssid_ = 1;
        const stamp::ClockState clock = stamp::readClockState();
        ownSynchronized_ = clock.synchronized;
        taiOffsetNs_ = int64_t{clock.taiOffset} * 1000000000;
        ownError_ = stamp::errorEstimateOf(clock);
        const uint64_t window =
            1 + static_cast<uint64_t>(std::ceil(entry_.timeout / entry_.interval));
        size_t ring = 64;
        while (ring < 2 * window) ring *= 2;
        ring_.assign(ring, Request());
        packet_.assign(static_cast<size_t>(entry_.size), 0);
        reportOptionsInto(&pingOptions_, window);
        report_ = std::make_unique<PingReport>(pingOptions_, false);
        roundTrips_ = std::make_unique<RoundTripStatistics>();
        return true;
    }

    void start(uint64_t nowNs) override {
        schedule_.start(nowNs);
        startedNs_ = nowNs;
    }

    void service(uint64_t nowNs) override {
        expire(nowNs);
        if (!mayStillSend()) return;
        const uint64_t room = replies_.inFlight() < ring_.size() / 2 ? 16 : 0;
        const uint64_t due = schedule_.due(nowNs, room);
        schedule_.take(due);
        for (uint64_t i = 0; i < due; ++i) sendOne(nowNs);
        takeTransmitStamps(false);
    }

    void receive(uint64_t nowNs) override {
        // The send stamps first: each came before its reply could.
        if (stampsAwaited_ > 0) takeTransmitStamps(false);
        kovrin::ControlBuffer control;
        for (int i = 0; i < 64; ++i) {
            kovrin::ReceiveInfo info;
            const ssize_t n = socket_.receiveWithInfo(buffer_, sizeof buffer_, nullptr, &control,
                                                      &info, MSG_DONTWAIT);
            if (n == -ECONNREFUSED) {
                expireOldest(nowNs, "port_unreachable");
                continue;
            }
            // Woken with no datagram waiting: what woke the loop is on the error queue.
            if ((n == -EAGAIN || n == -EWOULDBLOCK) && i == 0 && transmitStamps_)
                takeTransmitStamps(true);
            if (n < 0) return;
            handle(static_cast<size_t>(n), info);
        }
    }

    uint64_t nextWakeNs() override {
        uint64_t wake = UINT64_MAX;
        // The oldest request in flight moves past every settled one.
        for (; oldest_ != nextSequence_; ++oldest_) {
            const Request& r = slot(oldest_);
            if (r.used && r.sequence == oldest_ && !r.answered && !r.expired) {
                wake = r.sentNs + timeoutNs_;
                break;
            }
        }
        if (mayStillSend() && schedule_.nextNs() < wake) wake = schedule_.nextNs();
        return wake;
    }

    bool finished() const override { return !mayStillSend() && replies_.inFlight() == 0; }
    bool replied() const override { return replies_.received() > 0; }
    int fd() const override { return socket_.fd(); }

    void summary(uint64_t endNs, FILE* out) override {
        if (mayStillSend()) schedule_.finish(endNs);
        PingTotals totals;
        totals.sent = sent_;
        totals.received = replies_.received();
        totals.inFlight = replies_.inFlight();
        totals.lost = lost();
        totals.duplicates = replies_.duplicates();
        totals.outOfOrder = replies_.outOfOrder();
        totals.late = replies_.late();
        totals.portUnreachable = unreachable_;
        totals.sendFailures = sendFailures_;
        totals.unrecognised = unrecognised_;
        totals.slotsMissed = schedule_.missed();
        totals.rateAsked = 1.0 / entry_.interval;
        totals.elapsedMs = static_cast<double>(endNs - startedNs_) / 1e6;
        totals.roundTrips = roundTrips_.get();
        totals.rateAchieved = achievedRate(sent_, firstSendNs_, lastSendNs_);
        // T4 is the kernel's receive time where it came, T1 the system clock's.
        totals.clock = "kernel";
        totals.kernelReceiveTimes = kernelReceiveTimes_;
        totals.kernelSendTimes = kernelSendTimes_;
        toolkitFiguresInto(statistics_, &totals);
        report_->setOutput(out);
        report_->summary(address_.c_str(), totals);
        const DirectionalLoss loss = directionalLoss();
        // The means of the replies; none: null (JSON) or n/a.
        const double n = static_cast<double>(replies_.received());
        const double nan = std::nan("");
        const double reflectorMs = replies_.received() > 0 ? ms(reflectorSumNs_) / n : nan;
        const double outMs = replies_.received() > 0 ? ms(outSumNs_) / n : nan;
        const double backMs = replies_.received() > 0 ? ms(backSumNs_) / n : nan;
        if (options_.json || options_.jsonLines) {
            kovrin_programs::JsonWriter(out)
                .object()
                .string("type", "stamp_summary")
                .string("host", entry_.host)
                .string("address", address_)
                .whole("port", entry_.port)
                .whole("replies", replies_.received())
                .number("reflector_mean_ms", reflectorMs, "%.6f")
                .number("out_mean_ms", outMs, "%.6f")
                .number("back_mean_ms", backMs, "%.6f")
                .boolean("synchronized", replies_.received() > 0 && allSynchronized_)
                .whole("inconsistent", replies_.inconsistent())
                .string("reflector_numbering", reflectorNumberingName(replies_.numbering()))
                .whole("reflector_resets", replies_.resets())
                .whole("lost_out", loss.out)
                .whole("lost_back", loss.back)
                .whole("lost_unattributed", loss.unattributed)
                .endVersionedLine();
            return;
        }
        if (replies_.received() > 0)
            fprintf(out,
                    "stamp reflector time mean %.3f ms, one way out/back mean %.3f/%.3f ms%s\n",
                    reflectorMs, outMs, backMs, allSynchronized_ ? "" : " (unsynchronised clocks)");
        else
            fputs("stamp reflector time mean n/a, one way out/back mean n/a\n", out);
        fprintf(out, "stamp lost out/back/unattributed = %llu/%llu/%llu (reflector %s",
                static_cast<unsigned long long>(loss.out),
                static_cast<unsigned long long>(loss.back),
                static_cast<unsigned long long>(loss.unattributed),
                reflectorNumberingName(replies_.numbering()));
        if (replies_.resets() > 0)
            fprintf(out, ", its count started again %llu times",
                    static_cast<unsigned long long>(replies_.resets()));
        fprintf(out, "), %llu replies with times that cannot be right\n",
                static_cast<unsigned long long>(replies_.inconsistent()));
    }

    void figures(AgentTargetFigures* f) const override {
        labelsInto(f, address_, family_);
        f->sent = sent_;
        f->received = replies_.received();
        f->lost = lost();
        f->duplicates = replies_.duplicates();
        f->late = replies_.late();
        f->outOfOrder = replies_.outOfOrder();
        buckets_.cumulative(f->cumulative);
        f->count = buckets_.count();
        f->sumSeconds = buckets_.sumSeconds();
        f->stamp = true;
        reflector_.cumulative(f->reflectorCumulative);
        f->reflectorCount = reflector_.count();
        f->reflectorSumSeconds = reflector_.sumSeconds();
        f->oneWayCount = replies_.received();
        f->outSumSeconds = static_cast<double>(outSumNs_) / 1e9;
        f->backSumSeconds = static_cast<double>(backSumNs_) / 1e9;
        f->synchronized = replies_.received() > 0 && allSynchronized_;
        const DirectionalLoss loss = directionalLoss();
        f->lostOut = loss.out;
        f->lostBack = loss.back;
        f->lostUnattributed = loss.unattributed;
        f->inconsistent = replies_.inconsistent();
        f->reflectorResets = replies_.resets();
    }

private:
    Request& slot(uint32_t sequence) { return ring_[sequence & (ring_.size() - 1)]; }
    const Request& slot(uint32_t sequence) const { return ring_[sequence & (ring_.size() - 1)]; }
    bool mayStillSend() const {
        return options_.count == 0 || sent_ < static_cast<uint64_t>(options_.count);
    }

    // Requests neither answered (with right times or not) nor in flight.
    uint64_t lost() const { return sent_ - replies_.answered() - replies_.inFlight(); }

    DirectionalLoss directionalLoss() const {
        // The first replies to requests after the one the reflector numbered last are recent
        // enough to be in the ring.
        return replies_.lossByDirection(lost(), ring_);
    }

    // A datagram of request sequence went: its send stamp is awaited.
    void sentWithStamp(uint32_t sequence) {
        if (!transmitStamps_) return;
        sentSequences_[sentCount_++ % sentSequences_.size()] = sequence;
        ++stampsAwaited_;
    }

    // Takes the kernel's send stamps waiting on the socket (those awaited, or with untilEmpty
    // every one there is): the first stamp of a request still awaited becomes its T1 (the
    // first request's copy keeps the first send's).
    void takeTransmitStamps(bool untilEmpty) {
        kovrin::TransmitTimestamp stamp;
        while ((untilEmpty || stampsAwaited_ > 0) &&
               socket_.readTransmitTimestamp(&stamp, 0) == 0) {
            if (stampsAwaited_ > 0) --stampsAwaited_;
            const uint32_t age = static_cast<uint32_t>(sentCount_) - stamp.key;
            if (!kernelSend_ || stamp.timeNs < 0 || age == 0 || age > sentSequences_.size())
                continue;
            const uint32_t sequence = sentSequences_[stamp.key % sentSequences_.size()];
            Request& request = slot(sequence);
            // A stamp before the clock's reading cannot be this send's.
            if (request.sequence != sequence || request.t1Kernel || request.answered ||
                request.expired || stamp.timeNs < request.t1Ns)
                continue;
            request.t1Ns = stamp.timeNs;
            request.t1Kernel = true;
        }
    }

    void sendOne(uint64_t nowNs) {
        const uint32_t sequence = nextSequence_++;
        Request& request =
            startRequest(&slot(sequence), sequence, ownError_, ssid_, mode_, mac_.get(), &packet_);
        request.sentNs = nowNs;
        ++sent_;
        const ssize_t n = socket_.send(packet_.data(), packet_.size(), MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(packet_.size())) {
            replies_.awaiting();
            sentWithStamp(sequence);
            // The first request again, as it is: the reflector's answer tells its kind.
            if (sequence == 0 && socket_.send(packet_.data(), packet_.size(), MSG_DONTWAIT) ==
                                     static_cast<ssize_t>(packet_.size())) {
                replies_.copySent();
                sentWithStamp(sequence);
            }
            if (firstSendNs_ == 0) firstSendNs_ = nowNs;
            lastSendNs_ = nowNs;
            statistics_.incrementDataSent(packet_.size());
            return;
        }
        request.expired = true;
        kernelSend_ = false;
        if (n == -ECONNREFUSED)
            ++unreachable_;
        else
            ++sendFailures_;
        lineFor(n == -ECONNREFUSED ? "port_unreachable" : "send_failure", sequence);
    }

    // The line of a reply whose times cannot be right, in no figure: a first reply (counted
    // apart), or a duplicate or late one (sorted says which).
    void inconsistentLine(const stamp::ReflectorPacket& reply, StampReplyKind sorted,
                          StampTimes times, size_t length) const {
        if (options_.jsonLines) {
            kovrin_programs::JsonWriter json(stdout);
            jsonEventStart(json, stampReplyKindName(sorted), address_, reply.senderSequence);
            json.whole("bytes", length)
                .whole("reflector_seq", reply.sequence)
                .string("reason", stampTimesName(times))
                .endVersionedLine();
        } else if (!options_.json && !options_.quiet) {
            fprintf(stdout,
                    "%s: %zu bytes from %s port %u: seq=%u times cannot be right (%s): in no "
                    "figure%s\n",
                    entry_.host.c_str(), length, address_.c_str(), entry_.port,
                    reply.senderSequence, stampTimesText(times), stampReplyKindMark(sorted));
        }
    }

    // The line of a reset of the reflector's count, at the reply numbered seq.
    void resetLine(uint32_t sequence) const {
        if (options_.jsonLines) {
            kovrin_programs::JsonWriter json(stdout);
            jsonEventStart(json, "reflector_reset", address_, sequence);
            json.whole("reflector_seq", replies_.resetTo())
                .whole("previous_reflector_seq", replies_.resetFrom())
                .endVersionedLine();
        } else if (!options_.json && !options_.quiet) {
            fprintf(stdout,
                    "%s: reflector reset at seq=%u: its count went back from %u to %u (no loss; "
                    "loss by direction counts again from here)\n",
                    entry_.host.c_str(), sequence, replies_.resetFrom(), replies_.resetTo());
        }
    }

    // A loss event's line.
    void lineFor(const char* type, uint32_t sequence) const {
        if (options_.jsonLines) {
            kovrin_programs::JsonWriter json(stdout);
            jsonEventStart(json, type, address_, sequence);
            json.endVersionedLine();
        } else if (!options_.json && !options_.quiet) {
            fprintf(stdout, "%s: %s for seq=%u\n", entry_.host.c_str(),
                    type[0] == 't'   ? "Request timeout"
                    : type[0] == 'p' ? "port unreachable"
                                     : "could not send",
                    sequence);
        }
    }

    void expireOldest(uint64_t nowNs, const char* type) {
        for (; oldest_ != nextSequence_; ++oldest_) {
            Request& r = slot(oldest_);
            if (!r.used || r.sequence != oldest_ || r.answered || r.expired) continue;
            if (type[0] == 't' && nowNs < r.sentNs + timeoutNs_) return;
            r.expired = true;
            replies_.expired();
            if (type[0] == 'p') ++unreachable_;
            lineFor(type, oldest_);
            if (type[0] == 'p') return;  // one report, one request
        }
    }

    void expire(uint64_t nowNs) { expireOldest(nowNs, "timeout"); }

    void handle(size_t length, const kovrin::ReceiveInfo& info) {
        const int64_t t4 = info.softwareTimeNs >= 0 ? info.softwareTimeNs : realtimeNs();
        stamp::ReflectorPacket reply;
        // Ours: a reply to one of this target's requests.
        if (!decodeReply(buffer_, length, info, mode_, mac_.get(), &reply) ||
            !answersRequest(reply, slot(reply.senderSequence), ssid_)) {
            ++unrecognised_;
            return;
        }
        Request& request = slot(reply.senderSequence);
        StampFigures f;
        const StampTimes times =
            replyFigures(reply, request.t1Ns, t4, ownSynchronized_, taiOffsetNs_, &f);
        const uint64_t resets = replies_.resets();
        const StampReplyKind sorted = replies_.sort(reply, times, &request);
        const char* type = stampReplyKindName(sorted);
        if (replies_.resets() != resets) resetLine(reply.senderSequence);
        if (sorted == StampReplyKind::copy) return;  // the summary says what it showed
        // A reply whose times cannot be right shows no figure, first, duplicate or late alike.
        if (times != StampTimes::consistent) {
            inconsistentLine(reply, sorted, times, length);
            return;
        }
        if (sorted == StampReplyKind::reply) {
            const uint64_t rtt = f.roundTripNs > 0 ? static_cast<uint64_t>(f.roundTripNs) : 0;
            roundTrips_->add(rtt);
            buckets_.add(rtt);
            if (info.softwareTimeNs >= 0) ++kernelReceiveTimes_;
            if (request.t1Kernel) ++kernelSendTimes_;
            statistics_.incrementDataRead(length);
            statistics_.setInstantLatency(ms(f.roundTripNs));
            reflector_.add(f.reflectorNs > 0 ? static_cast<uint64_t>(f.reflectorNs) : 0);
            reflectorSumNs_ += f.reflectorNs;
            outSumNs_ += f.outNs;
            backSumNs_ += f.backNs;
            if (!f.synchronized) allSynchronized_ = false;
        }
        if (options_.json && !options_.jsonLines) return;
        if (options_.jsonLines) {
            kovrin_programs::JsonWriter json(stdout);
            jsonEventStart(json, type, address_, reply.senderSequence);
            json.whole("bytes", length)
                .string("from", address_)
                .number("rtt_ms", ms(f.roundTripNs), "%.6f")
                .number("reflector_ms", ms(f.reflectorNs), "%.6f")
                .number("out_ms", ms(f.outNs), "%.6f")
                .number("back_ms", ms(f.backNs), "%.6f")
                .boolean("synchronized", f.synchronized)
                .endVersionedLine();
            return;
        }
        if (options_.quiet) return;
        fprintf(stdout,
                "%s: %zu bytes from %s port %u: seq=%u time=%.3f ms reflector=%.3f ms "
                "out=%.3f ms back=%.3f ms%s%s\n",
                entry_.host.c_str(), length, address_.c_str(), entry_.port, reply.senderSequence,
                ms(f.roundTripNs), ms(f.reflectorNs), ms(f.outNs), ms(f.backNs),
                f.synchronized ? "" : " (unsynchronised)", stampReplyKindMark(sorted));
    }

    kovrin::UdpSocket socket_;
    std::string address_, family_;
    PingSchedule schedule_;
    uint64_t timeoutNs_;
    uint64_t startedNs_ = 0, firstSendNs_ = 0, lastSendNs_ = 0;
    uint64_t kernelReceiveTimes_ = 0, kernelSendTimes_ = 0;
    // The kernel's send stamps: asked for (transmitStamps_), used as T1 (kernelSend_, until a
    // send fails: the stamps' keys are then in doubt); the requests of the latest sends by
    // the kernel's count of sends (the stamps' keys), and the stamps not read yet.
    bool transmitStamps_ = false, kernelSend_ = false;
    std::array<uint32_t, 64> sentSequences_{};
    uint64_t sentCount_ = 0, stampsAwaited_ = 0;
    KOVRINnet_socketbase_c statistics_;  // the toolkit's jitter and bandwidths
    std::vector<Request> ring_;
    std::vector<uint8_t> packet_;
    uint16_t ssid_ = 0;
    stamp::Mode mode_ = stamp::Mode::unauthenticated;
    std::unique_ptr<stamp::Mac> mac_;  // authenticated mode's HMAC
    bool ownSynchronized_ = false;
    int64_t taiOffsetNs_ = 0;  // TAI less UTC, as this host's kernel has it
    stamp::ErrorEstimate ownError_;
    uint32_t nextSequence_ = 0, oldest_ = 0;
    bool allSynchronized_ = true;
    // The replies sorted and counted, the requests in flight, the reply numbered last.
    StampReplies replies_;
    uint64_t sent_ = 0, unreachable_ = 0, sendFailures_ = 0, unrecognised_ = 0;
    int64_t reflectorSumNs_ = 0, outSumNs_ = 0, backSumNs_ = 0;
    RoundTripBuckets buckets_, reflector_;
    PingOptions pingOptions_;
    std::unique_ptr<PingReport> report_;
    std::unique_ptr<RoundTripStatistics> roundTrips_;
};

}  // namespace

std::unique_ptr<AgentTarget> makeStampTarget(const TargetEntry& entry,
                                             const AgentOptions& options) {
    return std::make_unique<StampTarget>(entry, options);
}
