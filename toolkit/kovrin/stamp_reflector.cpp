// The STAMP session-reflector and its session table (see stamp_reflector.h).
#include "kovrin/stamp_reflector.h"

#include <sys/random.h>
#include <sys/timex.h>
#include <time.h>

#include <cmath>
#include <cstring>

namespace kovrin::stamp {

namespace {

constexpr size_t kShards = 64;
// A datagram whose receive and sender timestamps both lie within this of now is a reply.
constexpr int64_t kReflectedWindowNs = 3600 * int64_t{1000000000};

int64_t nowNs(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct timespec toTimespec(int64_t ns) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

uint32_t read32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint64_t read64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Adds to a count that one thread writes and others may read: no read-modify-write needed.
void count(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

}  // namespace

ClockState readClockState() {
    struct timex t;
    memset(&t, 0, sizeof t);
    const int state = ntp_adjtime(&t);
    ClockState clock;
    clock.synchronized = state != -1 && state != TIME_ERROR && (t.status & STA_UNSYNC) == 0;
    const long microseconds = clock.synchronized ? t.esterror : t.maxerror;
    struct timespec resolution {
        0, 1
    };
    clock_getres(CLOCK_REALTIME, &resolution);
    const double floor = static_cast<double>(resolution.tv_sec) + resolution.tv_nsec * 1e-9;
    clock.errorSeconds = microseconds > 0 ? static_cast<double>(microseconds) * 1e-6 : 0;
    if (clock.errorSeconds < floor) clock.errorSeconds = floor;
    clock.taiOffset = state == -1 ? 0 : t.tai;
    return clock;
}

ErrorEstimate errorEstimateOf(const ClockState& clock) {
    return errorEstimateFor(clock.errorSeconds, clock.synchronized, false);
}

// --- Sessions ---

// Each shard is a fixed pool of slots: a hash index over them (chains through the slots, one
// bucket or more a slot), a list of the free ones, and the live ones in the order of their
// last use, so that a new session finds a free slot, or the longest unused one when it is
// idle, or knows at once that there is none.
struct SessionTable::Shard {
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        AddressKey address{};
        uint16_t port = 0;
        uint16_t ssid = 0;
        bool used = false;
        uint32_t next = 0;  // the session's next sequence number
        int64_t lastSeconds = 0;
        uint32_t bucket = 0;     // where the index holds it
        uint32_t chain = kNone;  // the next slot of its bucket, or of the free list
        uint32_t newer = kNone;  // the slots used after it and before it
        uint32_t older = kNone;
    };
    std::mutex lock;
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<uint32_t[]> buckets;
    size_t bucketMask = 0;
    uint32_t free = kNone;
    uint32_t newest = kNone, oldest = kNone;
    uint64_t refused = 0;
    size_t tableCapacity = 0;  // the capacity the table was asked for (the same in every shard)

    void setUp(size_t count) {
        slots = std::make_unique<Slot[]>(count);
        size_t width = 1;
        while (width < count) width <<= 1;
        buckets = std::make_unique<uint32_t[]>(width);
        for (size_t b = 0; b < width; ++b) buckets[b] = kNone;
        bucketMask = width - 1;
        for (size_t i = count; i-- > 0;) {
            slots[i].chain = free;
            free = static_cast<uint32_t>(i);
        }
    }
    void unlinkUse(uint32_t i) {
        Slot& s = slots[i];
        (s.newer != kNone ? slots[s.newer].older : oldest) = s.older;
        (s.older != kNone ? slots[s.older].newer : newest) = s.newer;
    }
    void linkNewest(uint32_t i) {
        Slot& s = slots[i];
        s.newer = kNone;
        s.older = newest;
        (newest != kNone ? slots[newest].newer : oldest) = i;
        newest = i;
    }
    void unlinkBucket(uint32_t i) {
        uint32_t* at = &buckets[slots[i].bucket];
        while (*at != i) at = &slots[*at].chain;
        *at = slots[i].chain;
    }
};

namespace {

// The key of the sessions' hash: random, once per process.
uint64_t sessionSeed() {
    static const uint64_t seed = [] {
        uint64_t value = 0;
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            value = static_cast<uint64_t>(nowNs(CLOCK_MONOTONIC)) ^ 0x9e3779b97f4a7c15ull;
        return value;
    }();
    return seed;
}

// A shard's slots: its share of capacity and eight standard deviations of the spread of a
// hash over the shards (a binomial count), so that capacity sessions always fit.
size_t slotsForShare(size_t capacity) {
    const double share = static_cast<double>(capacity) / static_cast<double>(kShards);
    return static_cast<size_t>(std::ceil(share + 8 * std::sqrt(share) + 8));
}

}  // namespace

SessionTable::SessionTable(size_t capacity, int idleSeconds)
    : shards_(std::make_unique<Shard[]>(kShards)), slotsPerShard_(slotsForShare(capacity)),
      idleSeconds_(idleSeconds) {
    for (size_t i = 0; i < kShards; ++i) {
        shards_[i].setUp(slotsPerShard_);
        shards_[i].tableCapacity = capacity;
    }
}

SessionTable::~SessionTable() = default;

size_t SessionTable::capacity() const { return shards_[0].tableCapacity; }

size_t SessionTable::slots() const { return kShards * slotsPerShard_; }

uint64_t SessionTable::refused() const {
    uint64_t count = 0;
    for (size_t s = 0; s < kShards; ++s) {
        std::lock_guard<std::mutex> hold(shards_[s].lock);
        count += shards_[s].refused;
    }
    return count;
}

uint32_t SessionTable::next(const Endpoint& sender, uint16_t ssid, int64_t nowSeconds) {
    uint32_t sequence = 0;
    return next(sender, ssid, nowSeconds, &sequence) ? sequence : 0;
}

bool SessionTable::next(const Endpoint& sender, uint16_t ssid, int64_t nowSeconds,
                        uint32_t* sequence) {
    const AddressKey address = sender.addressKey();
    const uint16_t port = sender.port();
    const uint64_t hash = mix(address.words[0] ^ sessionSeed() ^
                              mix(address.words[1] ^ (uint64_t{port} << 16 | ssid)));
    Shard& shard = shards_[hash % kShards];
    const auto bucket = static_cast<uint32_t>((hash / kShards) & shard.bucketMask);
    std::lock_guard<std::mutex> hold(shard.lock);
    for (uint32_t i = shard.buckets[bucket]; i != Shard::kNone; i = shard.slots[i].chain) {
        Shard::Slot& slot = shard.slots[i];
        if (slot.address != address || slot.port != port || slot.ssid != ssid) continue;
        if (nowSeconds - slot.lastSeconds >= idleSeconds_) {  // it ended: it starts again
            slot.next = 0;
            started_.fetch_add(1, std::memory_order_relaxed);
        }
        slot.lastSeconds = nowSeconds;
        shard.unlinkUse(i);
        shard.linkNewest(i);
        *sequence = slot.next++;
        return true;
    }
    // A new session: a free slot, else the longest unused one if its session has ended.
    uint32_t i = shard.free;
    if (i != Shard::kNone) {
        shard.free = shard.slots[i].chain;
    } else {
        i = shard.oldest;
        if (i == Shard::kNone || nowSeconds - shard.slots[i].lastSeconds < idleSeconds_) {
            ++shard.refused;
            return false;
        }
        shard.unlinkBucket(i);
        shard.unlinkUse(i);
    }
    Shard::Slot& slot = shard.slots[i];
    slot.address = address;
    slot.port = port;
    slot.ssid = ssid;
    slot.used = true;
    slot.next = 1;
    slot.lastSeconds = nowSeconds;
    slot.bucket = bucket;
    slot.chain = shard.buckets[bucket];
    shard.buckets[bucket] = i;
    shard.linkNewest(i);
    started_.fetch_add(1, std::memory_order_relaxed);
    *sequence = 0;
    return true;
}

size_t SessionTable::active(int64_t nowSeconds) const {
    size_t count = 0;
    for (size_t s = 0; s < kShards; ++s) {
        std::lock_guard<std::mutex> hold(shards_[s].lock);
        for (size_t i = 0; i < slotsPerShard_; ++i) {
            const Shard::Slot& slot = shards_[s].slots[i];
            if (slot.used && nowSeconds - slot.lastSeconds < idleSeconds_) ++count;
        }
    }
    return count;
}

// --- The reflector ---

Reflector::Reflector(const ReflectorOptions& options, ReflectorCounts* counts)
    : options_(options), counts_(counts) {
    if (options_.mode == Mode::authenticated && options_.key != nullptr)
        mac_ = std::make_unique<Mac>(reinterpret_cast<const uint8_t*>(options_.key->data()),
                                     options_.key->size());
    refreshClock();
}

void Reflector::refreshClock() {
    clock_ = readClockState();
    error_ = errorEstimateOf(clock_);
    clockReadAt_ = nowNs(CLOCK_MONOTONIC) / 1000000000;
}

// A reply of another reflector carries, where a sender's packet has zeros, a receive time and
// the copied sender time: both near now (a sender's MBZ bytes, or its random padding, are not).
bool Reflector::looksReflected(const uint8_t* datagram, size_t length, int64_t now) const {
    const bool authenticated = options_.mode == Mode::authenticated;
    const size_t receive = authenticated ? 32 : 16, sent = authenticated ? 64 : 28;
    if (length < sent + 8) return false;
    const bool ptp = (datagram[authenticated ? 24 : 12] & 0x40) != 0;
    int64_t a = 0, b = 0;
    if (!timestampNanoseconds(read64(datagram + receive), ptp, &a) ||
        !timestampNanoseconds(read64(datagram + sent), ptp, &b))
        return false;
    if (ptp) now += int64_t{clock_.taiOffset} * 1000000000;
    return a - now < kReflectedWindowNs && now - a < kReflectedWindowNs &&
           b - now < kReflectedWindowNs && now - b < kReflectedWindowNs;
}

size_t Reflector::answer(const uint8_t* datagram, size_t length, const Endpoint& sender,
                         const Arrival& arrival, uint8_t* reply, size_t capacity, Drop* drop,
                         int* dscp) {
    *drop = Drop::none;
    *dscp = -1;
    const int64_t now = nowNs(CLOCK_REALTIME);
    if (nowNs(CLOCK_MONOTONIC) / 1000000000 != clockReadAt_) refreshClock();
    if (sender.port() == kPort || (options_.ownPort != 0 && sender.port() == options_.ownPort) ||
        looksReflected(datagram, length, now)) {
        *drop = Drop::reflectorPacket;
        count(counts_->reflectorPackets, 1);
        return 0;
    }
    SenderPacket request;
    const Status status = arrival.truncated
                              ? Status::tooShort
                              : decodeSender(datagram, length, options_.mode, mac_.get(), &request);
    if (status == Status::badHmac) {
        *drop = Drop::badHmac;
        count(counts_->badHmac, 1);
        return 0;
    }
    const size_t replySize = status == Status::ok ? replyLength(request, options_.mode) : 0;
    if (status != Status::ok || replySize > capacity) {
        *drop = Drop::malformed;
        count(counts_->malformed, 1);
        return 0;
    }
    ReplyFields fields;
    fields.sequence = request.sequence;
    // A stateful reflector whose table is full answers no new session: a reply numbered by
    // the sender (a stateless one) would read, to a sender that expects this reflector's own
    // numbers, as packets lost or a reflector reset.
    if (options_.sessions != nullptr &&
        !options_.sessions->next(sender, request.ssid, clockReadAt_, &fields.sequence)) {
        *drop = Drop::sessionRefused;
        return 0;
    }
    int64_t received = arrival.timeNs >= 0 ? arrival.timeNs : now;
    if (request.error.ptp) received += int64_t{clock_.taiOffset} * 1000000000;
    fields.received = toTimespec(received);
    fields.error = error_;
    fields.ttl = arrival.ttl >= 0 ? static_cast<uint8_t>(arrival.ttl) : 0;
    fields.tos = arrival.trafficClass;
    fields.canMarkDscp = options_.canMarkDscp;
    fields.syncSource = clock_.synchronized ? kSyncNtp : kSyncLocalFreeRunning;
    // Both times are taken in software: T2 by the kernel (or, without its stamp, the clock
    // when the batch is read), T3 by the clock before the send.
    fields.receiveMethod = kStampSoftware;
    fields.transmitMethod = kStampSoftware;
    ReplyReport report;
    buildReply(request, datagram, fields, options_.mode, reply, &report);
    count(counts_->reflected, 1);
    if (report.unrecognized != 0) count(counts_->tlvUnrecognized, report.unrecognized);
    if (report.malformed != 0) count(counts_->tlvMalformed, 1);
    *dscp = report.dscp;
    return report.length;
}

// --- Own replies ---

namespace {

// Where a packet of mode carries its Timestamp: the same in sender and reflector packets.
size_t timestampOffset(Mode mode) { return mode == Mode::authenticated ? 16 : 4; }

size_t slotOf(uint64_t timestamp) {
    return static_cast<size_t>(mix(timestamp) % RecentTransmits::kSlots);
}

}  // namespace

size_t ownReplyLength(Mode mode) { return timestampOffset(mode) + 10; }

void RecentTransmits::remember(const uint8_t* reply, Mode mode) {
    const size_t at = timestampOffset(mode);
    Start start;
    start.timestamp = read64(reply + at);
    start.sequence = read32(reply);
    start.error = read16(reply + at + 8);
    slots_[slotOf(start.timestamp)] = start;
}

bool RecentTransmits::holds(const uint8_t* packet, Mode mode) const {
    const size_t at = timestampOffset(mode);
    const uint64_t timestamp = read64(packet + at);
    const Start& start = slots_[slotOf(timestamp)];
    return timestamp != 0 && start.timestamp == timestamp && start.sequence == read32(packet) &&
           start.error == read16(packet + at + 8);
}

bool isOwnReply(const uint8_t* datagram, size_t length, Mode mode, const RecentTransmits& recent) {
    return length >= ownReplyLength(mode) && recent.holds(datagram, mode);
}

void Reflector::seal(uint8_t* reply) {
    const bool authenticated = options_.mode == Mode::authenticated;
    const bool ptp = (reply[authenticated ? 24 : 12] & 0x40) != 0;
    int64_t now = nowNs(CLOCK_REALTIME);
    if (ptp) now += int64_t{clock_.taiOffset} * 1000000000;
    sealReply(reply, options_.mode, toTimespec(now), mac_.get());
}

}  // namespace kovrin::stamp
