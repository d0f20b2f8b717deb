/* kovrin-echo's XDP path: answers echo and unauthenticated STAMP requests in the driver,
 * before the stack, and passes everything else on (XDP_PASS) to kovrin-echo's sockets.
 *
 * A datagram to the reflector's port, at one of the host's own unicast addresses, with a UDP
 * checksum that holds, is answered on the interface it came in on (XDP_TX): the Ethernet,
 * IP and UDP source and destination swapped, the IP header made as the host's own (its
 * default TTL or hop limit, no options, DF), the STAMP fields written and the UDP checksum
 * computed in full (a local sender's datagram may carry only the partial sum of its pseudo
 * header). Before it answers, it applies what the socket path applies: the loop guard, the
 * per-source limit and the overall budget, each drop counted.
 *
 * It passes on what it cannot answer exactly as the sockets would: fragments, IP options and
 * IPv6 extension headers, sources the stack must judge (loopback, multicast, unspecified,
 * IPv4-mapped), checksums that do not hold, STAMP that is authenticated, TWAMP-Light, carries
 * TLVs or is too short, a new session when the session table is full, and datagrams longer
 * than it sums. Everything not for its port goes on untouched and uncounted.
 *
 * Times: T2 is read first thing, T3 just before the checksum and the transmit, both from the
 * kernel's TAI clock (CLOCK_REALTIME plus the kernel's TAI offset), so that an NTP timestamp is
 * that clock less the offset kovrin-echo keeps in tai_offset_ns, and a PTP one the TAI clock
 * itself: the socket path's times, in its formats. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "kovrin_echo_xdp.h"

char LICENSE[] SEC("license") = "GPL";

#define NS_PER_SECOND 1000000000ULL
#define NTP_UNIX_OFFSET 2208988800ULL
#define STAMP_PORT 862
#define STAMP_BASE 44
/* A request whose receive and sender timestamps both lie within this of now is a reply. */
#define REFLECTED_WINDOW_NS (3600ULL * NS_PER_SECOND)
#define CAS_TRIES 4

/* Set by kovrin-echo before the program is loaded. */
const volatile __u16 port = 0;           /* the reflector's port, network byte order */
const volatile __u8 mode = KOVRIN_XDP_ECHO;
const volatile __u8 stateful = 0;
const volatile __u8 answer4 = 1, answer6 = 1; /* the families the sockets answer */
const volatile __u8 ttl4 = 64, hop_limit6 = 64;
/* The per-source limit: a reply moves a source's time on by limit_interval_ns and is refused
 * when that time would lie more than limit_tolerance_ns ahead of now; 0: no limit. A source
 * is its address under the masks (network byte order words of the IPv4-mapped or IPv6 form). */
const volatile __u64 limit_interval_ns = 0, limit_tolerance_ns = 0;
const volatile __u32 mask4[4] = {}, mask6[4] = {};
/* The overall budget, in the same form: replies (budget_interval_ns a reply) and bytes
 * (budget_bytes a second); 0: none. */
const volatile __u64 budget_interval_ns = 0, budget_tolerance_ns = 0, budget_bytes = 0;
const volatile __u64 session_idle_ns = 300 * NS_PER_SECOND;
/* The sources with a history, as the sockets' budget keeps them: known once seen for
 * known_after_ns without a pause of forget_after_ns; half the budget is kept for them while
 * one of them was answered within forget_after_ns; a budget that refused within calm_after_ns
 * takes no new source. */
const volatile __u64 known_after_ns = 10 * NS_PER_SECOND;
const volatile __u64 forget_after_ns = 120 * NS_PER_SECOND;
const volatile __u64 calm_after_ns = NS_PER_SECOND;

/* Kept up to date by kovrin-echo: the kernel's TAI offset, and the Error Estimate the socket
 * path writes (without its Z bit, which follows the request). */
__s64 tai_offset_ns = 0;
__u16 error_estimate = 0;
/* The budget's state: the times at which its replies and bytes are whole again; when it last
 * refused a reply, and when it last answered a known source. */
__u64 budget_replies_full = 0, budget_bytes_full = 0;
__u64 budget_refused_ns = 0, known_answered_ns = 0;

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct kovrin_xdp_counts);
} counts SEC(".maps");

/* The host's own addresses (of every interface, or the one bound to), kept by kovrin-echo. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, struct kovrin_xdp_address);
    __type(value, __u8);
} locals SEC(".maps");

/* A stateful reflector's sessions: never evicted while used (kovrin-echo deletes idle ones);
 * when it is full a new session goes to the stack. Its size is set before the load. */
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, struct kovrin_xdp_session_key);
    __type(value, struct kovrin_xdp_session);
} sessions SEC(".maps");

/* The per-source limit's sources: their times (a source forgotten has its credit whole). */
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, struct kovrin_xdp_address);
    __type(value, __u64);
} sources SEC(".maps");

/* The starts of recent replies (sequence number, T3, Error Estimate: all a 14-byte
 * TWAMP-Light request holds), each in the slot a hash of its T3 names (a newer one takes the
 * slot), as the sockets keep theirs: a request that starts as one of them is a reply of this
 * program sent back by a reflector that cuts what it gets (it would loop with this one for
 * ever). A sender's request starts so only if its T1 reads a T3 to the nanosecond and it
 * carries the same sequence number and Error Estimate. */
#define SENT_SLOTS 4096
struct sent_start {
    __u64 timestamp; /* as on the wire; 0: an empty slot */
    __u32 sequence;  /* as on the wire */
    __u16 error;     /* as on the wire */
    __u16 zero;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, SENT_SLOTS);
    __type(key, __u32);
    __type(value, struct sent_start);
} sent_starts SEC(".maps");

static __always_inline __u32 sent_slot(__u64 wire) {
    return (__u32)((wire * 0x9E3779B97F4A7C15ULL) >> 52) & (SENT_SLOTS - 1);
}

/* The budget's sources, their address cut as the limit cuts it: since when they have been seen
 * without a pause, and when last. Never evicted: a new source is taken only where there is
 * room, and kovrin-echo deletes forgotten ones. */
struct history {
    __u64 since;
    __u64 last;
};
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, struct kovrin_xdp_address);
    __type(value, struct history);
} histories SEC(".maps");

/* The STAMP packet of unauthenticated mode, as the reflector writes it (RFC 8762 §4.3.1). */
struct stamp_reply {
    __be32 sequence;
    __be32 timestamp_hi, timestamp_lo; /* T3 */
    __be16 error;
    __be16 ssid;
    __be32 receive_hi, receive_lo; /* T2 */
    __be32 sender_sequence;
    __be32 sender_hi, sender_lo; /* T1 */
    __be16 sender_error;
    __be16 mbz1;
    __u8 sender_ttl;
    __u8 mbz2[3];
} __attribute__((packed));

/* What one datagram's headers gave. */
struct datagram {
    struct kovrin_xdp_address source;
    __u32 sum;           /* the pseudo header's sum, in memory order */
    __u16 length;        /* of the UDP datagram, header included */
    __u8 ttl;            /* the request's TTL or hop limit */
    __u8 v6;
};

static __always_inline void count(__u32 counter) {
    __u32 zero = 0;
    struct kovrin_xdp_counts *c = bpf_map_lookup_elem(&counts, &zero);
    if (c && counter < KOVRIN_XDP_COUNTERS) c->count[counter] += 1;
}

static __always_inline int passed(__u32 counter) {
    count(counter);
    return XDP_PASS;
}

static __always_inline __u16 fold(__u32 sum) {
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__u16)sum;
}

/* The one's complement sum of the length bytes at start (in memory order). */
static __always_inline __u32 sum_bytes(void *start, __u32 length, void *end) {
    __u32 sum = 0;
    __u16 *word = start;
    for (int i = 0; i < KOVRIN_XDP_MAX_UDP / 2; ++i) {
        if ((__u32)(2 * i + 2) > length || (void *)(word + 1) > end) break;
        sum += *word;
        ++word;
    }
    if (length & 1) {
        __u8 *last = (__u8 *)word;
        if ((void *)(last + 1) <= end) sum += *last;
    }
    return sum;
}

static __always_inline int is_local(const struct kovrin_xdp_address *address) {
    return bpf_map_lookup_elem(&locals, address) != 0;
}

/* One more reply to the limit kept at *full: interval of credit from now or from where it is,
 * refused when that lies more than tolerance ahead of now. */
static __always_inline int take(__u64 *full, __u64 now, __u64 interval, __u64 tolerance) {
    for (int i = 0; i < CAS_TRIES; ++i) {
        __u64 old = *full;
        __u64 from = old > now ? old : now;
        if (from - now > tolerance) return 0;
        if (__sync_val_compare_and_swap(full, old, from + interval) == old) return 1;
    }
    return 0;
}

/* A source as the limit and the budget's history key it: its address under the prefix. */
static __always_inline void source_key(const struct kovrin_xdp_address *source, int v6,
                                       struct kovrin_xdp_address *key) {
    const __u32 *from = (const __u32 *)source->address;
    __u32 *to = (__u32 *)key->address;
    for (int i = 0; i < 4; ++i) to[i] = from[i] & (v6 ? mask6[i] : mask4[i]);
}

static __always_inline int within_limit(const struct kovrin_xdp_address *key, __u64 now) {
    if (limit_interval_ns == 0) return 1;
    __u64 *full = bpf_map_lookup_elem(&sources, key);
    if (!full) {
        __u64 first = now + limit_interval_ns;
        if (bpf_map_update_elem(&sources, key, &first, BPF_NOEXIST) == 0) return 1;
        full = bpf_map_lookup_elem(&sources, key);
        if (!full) return 0;
    }
    return take(full, now, limit_interval_ns, limit_tolerance_ns);
}

/* Notes a datagram from the source key at now and says whether the source is known: seen for
 * known_after_ns without a pause of forget_after_ns. A new (or forgotten) source is taken only
 * while the budget is calm; one not yet known that comes while it is not starts again, so
 * that no source becomes known during a flood. */
static __always_inline int source_known(const struct kovrin_xdp_address *key, __u64 now) {
    const __u64 refused = budget_refused_ns;
    const int calm = refused == 0 || now - refused >= calm_after_ns;
    struct history *h = bpf_map_lookup_elem(&histories, key);
    if (!h) {
        struct history fresh = {.since = now, .last = now};
        if (calm) bpf_map_update_elem(&histories, key, &fresh, BPF_NOEXIST);
        return 0;
    }
    if (now - h->last >= forget_after_ns) { /* forgotten: it starts again */
        if (calm) h->since = now;
        h->last = now;
        return 0;
    }
    if (!calm && now - h->since < known_after_ns) h->since = now;
    h->last = now;
    return now - h->since >= known_after_ns;
}

/* Whether the budget takes a reply of bytes at now. A reply to a source not known may not
 * spend the half kept for known sources while one of them was answered within
 * forget_after_ns. */
static __always_inline int within_budget(__u32 bytes, __u64 now, int known) {
    const __u64 answered = known_answered_ns;
    const __u64 kept =
        !known && answered != 0 && now - answered < forget_after_ns ? NS_PER_SECOND / 2 : 0;
    int taken = 1;
    if (budget_interval_ns != 0)
        taken = budget_tolerance_ns >= kept &&
                take(&budget_replies_full, now, budget_interval_ns, budget_tolerance_ns - kept);
    if (taken && budget_bytes != 0) {
        __u64 cost = (__u64)bytes * NS_PER_SECOND / budget_bytes;
        taken = NS_PER_SECOND >= cost + kept &&
                take(&budget_bytes_full, now, cost, NS_PER_SECOND - cost - kept);
    }
    if (!taken)
        budget_refused_ns = now;
    else if (known)
        known_answered_ns = now;
    return taken;
}

/* One byte of a prefix: the datagram ended before it (the start of the prefix matched), or
 * its byte differs. */
#define PREFIX_BYTE(i, c)                                                                      \
    do {                                                                                       \
        if (length <= (i)) return 1;                                                           \
        if ((void *)(payload + (i) + 1) > end || payload[i] != (c)) return 0;                  \
    } while (0)

/* The loop guard's match of the servers' replies: a datagram of 8 bytes or more that starts
 * with "SERVER RECEIVED: " or "HOWDY CLIENT# ", or is the start of one. */
static __always_inline int starts_like_echo_reply(const __u8 *payload, __u32 length, void *end) {
    PREFIX_BYTE(0, 'S'); PREFIX_BYTE(1, 'E'); PREFIX_BYTE(2, 'R'); PREFIX_BYTE(3, 'V');
    PREFIX_BYTE(4, 'E'); PREFIX_BYTE(5, 'R'); PREFIX_BYTE(6, ' '); PREFIX_BYTE(7, 'R');
    PREFIX_BYTE(8, 'E'); PREFIX_BYTE(9, 'C'); PREFIX_BYTE(10, 'E'); PREFIX_BYTE(11, 'I');
    PREFIX_BYTE(12, 'V'); PREFIX_BYTE(13, 'E'); PREFIX_BYTE(14, 'D'); PREFIX_BYTE(15, ':');
    PREFIX_BYTE(16, ' ');
    return 1;
}

static __always_inline int starts_like_greeting(const __u8 *payload, __u32 length, void *end) {
    PREFIX_BYTE(0, 'H'); PREFIX_BYTE(1, 'O'); PREFIX_BYTE(2, 'W'); PREFIX_BYTE(3, 'D');
    PREFIX_BYTE(4, 'Y'); PREFIX_BYTE(5, ' '); PREFIX_BYTE(6, 'C'); PREFIX_BYTE(7, 'L');
    PREFIX_BYTE(8, 'I'); PREFIX_BYTE(9, 'E'); PREFIX_BYTE(10, 'N'); PREFIX_BYTE(11, 'T');
    PREFIX_BYTE(12, '#'); PREFIX_BYTE(13, ' ');
    return 1;
}

static __always_inline int is_server_reply(const __u8 *payload, __u32 length, void *end) {
    return length >= 8 && (starts_like_echo_reply(payload, length, end) ||
                           starts_like_greeting(payload, length, end));
}

static __always_inline __u64 read_be64(__be32 hi, __be32 lo) {
    return (__u64)bpf_ntohl(hi) << 32 | bpf_ntohl(lo);
}

/* Nanoseconds since 1970 of a timestamp in the format ptp says; 0 for a PTP one whose
 * nanoseconds are 10^9 or more. NTP seconds below 2^31 are the era after 2036. */
static __always_inline __u64 timestamp_ns(__u64 wire, int ptp) {
    __u64 seconds = wire >> 32, low = wire & 0xffffffff;
    if (ptp) return low >= NS_PER_SECOND ? 0 : seconds * NS_PER_SECOND + low;
    if (seconds < 0x80000000ULL) seconds += 0x100000000ULL;
    return (seconds - NTP_UNIX_OFFSET) * NS_PER_SECOND + ((low * NS_PER_SECOND) >> 32);
}

static __always_inline int near(__u64 a, __u64 now) {
    return a != 0 && (a > now ? a - now : now - a) < REFLECTED_WINDOW_NS;
}

/* The time in a reply's format: NTP (seconds since 1900 and a binary fraction, rounded as
 * the socket path rounds it) of CLOCK_REALTIME, or PTP (seconds and nanoseconds) of TAI. */
static __always_inline __u64 wire_time(__u64 tai, int ptp) {
    __u64 ns = ptp ? tai : tai - tai_offset_ns;
    __u64 seconds = ns / NS_PER_SECOND, part = ns - seconds * NS_PER_SECOND;
    if (ptp) return (seconds & 0xffffffff) << 32 | part;
    __u64 fraction = ((part << 32) + NS_PER_SECOND / 2) / NS_PER_SECOND;
    return ((seconds + NTP_UNIX_OFFSET) & 0xffffffff) << 32 | (fraction & 0xffffffff);
}

/* The reply's sequence number of a stateful reflector: its session's next; -1 when a new
 * session finds the table full. */
static __always_inline long session_next(const struct datagram *d, __be16 source_port,
                                         __be16 ssid, __u64 now) {
    struct kovrin_xdp_session_key key = {};
    __builtin_memcpy(key.address, d->source.address, 16);
    key.port = source_port;
    key.ssid = ssid;
    struct kovrin_xdp_session *s = bpf_map_lookup_elem(&sessions, &key);
    if (s) {
        if (now - s->last_ns >= session_idle_ns) { /* an idle session ends: it starts again */
            s->next = 1;
            s->last_ns = now;
            count(KOVRIN_XDP_SESSIONS_STARTED);
            return 0;
        }
        s->last_ns = now;
        return __sync_fetch_and_add(&s->next, 1);
    }
    struct kovrin_xdp_session fresh = {.next = 1, .last_ns = now};
    if (bpf_map_update_elem(&sessions, &key, &fresh, BPF_NOEXIST) == 0) {
        count(KOVRIN_XDP_SESSIONS_STARTED);
        return 0;
    }
    s = bpf_map_lookup_elem(&sessions, &key); /* another processor started it just now */
    if (!s) return -1;
    s->last_ns = now;
    return __sync_fetch_and_add(&s->next, 1);
}

/* Answers the UDP datagram udp (its headers read into d), or says where it goes. */
static __always_inline int reflect(struct xdp_md *ctx, struct udphdr *udp, struct datagram *d,
                                   __u64 t2) {
    void *end = (void *)(long)ctx->data_end;
    __u8 *payload = (__u8 *)(udp + 1);
    const __u32 length = d->length - sizeof(struct udphdr);
    count(d->v6 ? KOVRIN_XDP_IN6 : KOVRIN_XDP_IN4);
    if (d->length > KOVRIN_XDP_MAX_UDP) return passed(KOVRIN_XDP_PASS_SIZE);
    if ((void *)payload + length > end) return passed(KOVRIN_XDP_PASS_HEADER);
    if (udp->source == 0) return passed(KOVRIN_XDP_PASS_ADDRESS); /* refused by the stack */

    /* The checksum holds, is none (IPv4), or is a local sender's partial sum: the pseudo
     * header's alone, for the device to complete. */
    const __u16 check = udp->check;
    if (check == 0) {
        if (d->v6) return passed(KOVRIN_XDP_PASS_CHECKSUM);
    } else if (fold(d->sum + sum_bytes(udp, d->length, end)) != 0xffff &&
               check != fold(d->sum) && check != (__u16)~fold(d->sum)) {
        return passed(KOVRIN_XDP_PASS_CHECKSUM);
    }

    if (is_server_reply(payload, length, end)) {
        count(KOVRIN_XDP_GUARD);
        return XDP_DROP;
    }
    const __u16 from = bpf_ntohs(udp->source);
    if (mode == KOVRIN_XDP_ECHO) {
        /* Echo services that answer whatever they get, and another reflector on this port:
         * an echo between them would never end. */
        if (from == 7 || from == 13 || from == 17 || from == 19 || from == 37 ||
            udp->source == port) {
            count(KOVRIN_XDP_GUARD);
            return XDP_DROP;
        }
    }

    struct stamp_reply *stamp = (struct stamp_reply *)payload;
    long sequence = -1;
    const __u64 now = bpf_ktime_get_ns();
    if (mode != KOVRIN_XDP_ECHO) {
        if (from == STAMP_PORT || udp->source == port) {
            count(KOVRIN_XDP_REFLECTOR_PACKET);
            return XDP_DROP;
        }
        if (length >= 14 && (void *)(payload + 14) <= end) {
            const __u64 timestamp = read_be64(stamp->timestamp_hi, stamp->timestamp_lo);
            __u32 slot = sent_slot(timestamp);
            struct sent_start *sent = bpf_map_lookup_elem(&sent_starts, &slot);
            if (sent && timestamp != 0 && sent->timestamp == timestamp &&
                sent->sequence == stamp->sequence && sent->error == stamp->error) {
                count(KOVRIN_XDP_REFLECTOR_PACKET);
                return XDP_DROP;
            }
        }
        if (mode == KOVRIN_XDP_PASS_ALL || length < STAMP_BASE || (void *)(stamp + 1) > end)
            return passed(KOVRIN_XDP_PASS_STAMP);
        /* After the base only padding (a zero header) is answered here; TLVs go on. */
        if (length > STAMP_BASE) {
            __u8 *after = payload + STAMP_BASE;
            if ((void *)(after + 2) > end) {
                if ((void *)(after + 1) > end || after[0] != 0)
                    return passed(KOVRIN_XDP_PASS_STAMP);
            } else if (after[0] != 0 || (length - STAMP_BASE >= 2 && after[1] != 0)) {
                return passed(KOVRIN_XDP_PASS_STAMP);
            }
        }
        const int ptp = (bpf_ntohs(stamp->error) & 0x4000) != 0;
        const __u64 clock = ptp ? t2 : t2 - tai_offset_ns;
        if (near(timestamp_ns(read_be64(stamp->receive_hi, stamp->receive_lo), ptp), clock) &&
            near(timestamp_ns(read_be64(stamp->sender_hi, stamp->sender_lo), ptp), clock)) {
            count(KOVRIN_XDP_REFLECTOR_PACKET);
            return XDP_DROP;
        }
    }
    struct kovrin_xdp_address source;
    source_key(&d->source, d->v6, &source);
    const int budgeted = budget_interval_ns != 0 || budget_bytes != 0;
    const int known = budgeted && source_known(&source, now);
    if (!within_limit(&source, now)) {
        count(KOVRIN_XDP_LIMIT);
        return XDP_DROP;
    }
    if (mode != KOVRIN_XDP_ECHO && stateful) {
        sequence = session_next(d, udp->source, stamp->ssid, now);
        if (sequence < 0) return passed(KOVRIN_XDP_PASS_SESSIONS);
    }
    if (budgeted && !within_budget(length, now, known)) {
        count(KOVRIN_XDP_BUDGET);
        return XDP_DROP;
    }

    if (mode != KOVRIN_XDP_ECHO) {
        const __be32 request_sequence = stamp->sequence;
        const __be32 t1_hi = stamp->timestamp_hi, t1_lo = stamp->timestamp_lo;
        const __be16 request_error = stamp->error;
        const int ptp = (bpf_ntohs(request_error) & 0x4000) != 0;
        if (sequence >= 0) stamp->sequence = bpf_htonl((__u32)sequence);
        stamp->error = bpf_htons((error_estimate & ~0x4000) | (ptp ? 0x4000 : 0));
        const __u64 received = wire_time(t2, ptp);
        stamp->receive_hi = bpf_htonl((__u32)(received >> 32));
        stamp->receive_lo = bpf_htonl((__u32)received);
        stamp->sender_sequence = request_sequence;
        stamp->sender_hi = t1_hi;
        stamp->sender_lo = t1_lo;
        stamp->sender_error = request_error;
        stamp->mbz1 = 0;
        stamp->sender_ttl = d->ttl;
        stamp->mbz2[0] = stamp->mbz2[1] = stamp->mbz2[2] = 0;
        const __u64 sent = wire_time(bpf_ktime_get_tai_ns(), ptp); /* T3: just before the send */
        stamp->timestamp_hi = bpf_htonl((__u32)(sent >> 32));
        stamp->timestamp_lo = bpf_htonl((__u32)sent);
        __u32 slot = sent_slot(sent);
        struct sent_start *kept = bpf_map_lookup_elem(&sent_starts, &slot);
        if (kept) {
            kept->timestamp = sent;
            kept->sequence = stamp->sequence;
            kept->error = stamp->error;
        }
    }
    const __be16 source_port = udp->source;
    udp->source = udp->dest;
    udp->dest = source_port;
    udp->check = 0;
    /* The pseudo header sums the same with its addresses swapped. */
    __u16 sum = ~fold(d->sum + sum_bytes(udp, d->length, end));
    udp->check = sum == 0 ? 0xffff : sum;
    count(d->v6 ? KOVRIN_XDP_OUT6 : KOVRIN_XDP_OUT4);
    return XDP_TX;
}

static __always_inline void swap_ethernet(struct ethhdr *eth) {
    __u8 mac[ETH_ALEN];
    __builtin_memcpy(mac, eth->h_source, ETH_ALEN);
    __builtin_memcpy(eth->h_source, eth->h_dest, ETH_ALEN);
    __builtin_memcpy(eth->h_dest, mac, ETH_ALEN);
}

static __always_inline void mapped(struct kovrin_xdp_address *a, __be32 v4) {
    __u32 *w = (__u32 *)a->address;
    w[0] = 0;
    w[1] = 0;
    w[2] = bpf_htonl(0xffff);
    w[3] = v4;
}

static __always_inline int ipv4(struct xdp_md *ctx, struct ethhdr *eth, __u64 t2) {
    void *end = (void *)(long)ctx->data_end;
    struct iphdr *ip = (struct iphdr *)(eth + 1);
    if ((void *)(ip + 1) > end || ip->protocol != IPPROTO_UDP) return XDP_PASS;
    if (ip->frag_off & bpf_htons(0x1fff)) return XDP_PASS; /* a later fragment: no UDP header */
    struct udphdr *udp = (struct udphdr *)((__u8 *)ip + ip->ihl * 4);
    if ((void *)(udp + 1) > end || udp->dest != port) return XDP_PASS;
    if (!answer4) return XDP_PASS;
    if (ip->frag_off & bpf_htons(0x2000)) return passed(KOVRIN_XDP_PASS_FRAGMENT);
    if (ip->ihl != 5 || ip->version != 4) return passed(KOVRIN_XDP_PASS_HEADER);
    const __u16 total = bpf_ntohs(ip->tot_len);
    if (total < sizeof(*ip) + sizeof(*udp) || bpf_ntohs(udp->len) != total - sizeof(*ip) ||
        (void *)ip + total > end)
        return passed(KOVRIN_XDP_PASS_HEADER);
    /* Unicast to one of ours from a source the stack would take: not this network, loopback,
     * multicast, reserved or broadcast, each judged by the stack. */
    const __u32 source = bpf_ntohl(ip->saddr), dest = bpf_ntohl(ip->daddr);
    if ((eth->h_dest[0] & 1) || (source >> 24) == 0 || (source >> 24) == 127 ||
        source >= 0xe0000000 || dest >= 0xe0000000)
        return passed(KOVRIN_XDP_PASS_ADDRESS);
    struct datagram d = {.length = bpf_ntohs(udp->len), .ttl = ip->ttl, .v6 = 0};
    struct kovrin_xdp_address own;
    mapped(&own, ip->daddr);
    if (!is_local(&own)) return passed(KOVRIN_XDP_PASS_ADDRESS);
    mapped(&d.source, ip->saddr);
    d.sum = (ip->saddr & 0xffff) + (ip->saddr >> 16) + (ip->daddr & 0xffff) + (ip->daddr >> 16) +
            bpf_htons(IPPROTO_UDP) + udp->len;
    const int verdict = reflect(ctx, udp, &d, t2);
    if (verdict != XDP_TX) return verdict;
    swap_ethernet(eth);
    const __be32 address = ip->saddr;
    ip->saddr = ip->daddr;
    ip->daddr = address;
    ip->tos = 0;
    ip->id = 0;
    ip->frag_off = bpf_htons(0x4000);
    ip->ttl = ttl4;
    ip->check = 0;
    ip->check = ~fold(sum_bytes(ip, sizeof(*ip), end));
    return XDP_TX;
}

static __always_inline int ipv6(struct xdp_md *ctx, struct ethhdr *eth, __u64 t2) {
    void *end = (void *)(long)ctx->data_end;
    struct ipv6hdr *ip = (struct ipv6hdr *)(eth + 1);
    if ((void *)(ip + 1) > end) return XDP_PASS;
    if (ip->nexthdr != IPPROTO_UDP) return XDP_PASS; /* extension headers: the stack's */
    struct udphdr *udp = (struct udphdr *)(ip + 1);
    if ((void *)(udp + 1) > end || udp->dest != port) return XDP_PASS;
    if (!answer6) return XDP_PASS;
    const __u16 payload = bpf_ntohs(ip->payload_len);
    if (payload < sizeof(*udp) || bpf_ntohs(udp->len) != payload ||
        (void *)(udp) + payload > end)
        return passed(KOVRIN_XDP_PASS_HEADER);
    const __u32 *s = ip->saddr.in6_u.u6_addr32;
    const __u8 *s8 = ip->saddr.in6_u.u6_addr8;
    /* The stack judges multicast, loopback, unspecified and IPv4-mapped sources. */
    const int odd = s8[0] == 0xff || (s[0] == 0 && s[1] == 0 &&
                                      (s[2] == 0 || s[2] == bpf_htonl(0xffff)));
    if ((eth->h_dest[0] & 1) || odd || ip->daddr.in6_u.u6_addr8[0] == 0xff)
        return passed(KOVRIN_XDP_PASS_ADDRESS);
    struct datagram d = {.length = payload, .ttl = ip->hop_limit, .v6 = 1};
    struct kovrin_xdp_address own;
    __builtin_memcpy(own.address, &ip->daddr, 16);
    if (!is_local(&own)) return passed(KOVRIN_XDP_PASS_ADDRESS);
    __builtin_memcpy(d.source.address, &ip->saddr, 16);
    __u32 sum = bpf_htons(IPPROTO_UDP) + udp->len;
    const __u16 *a = (const __u16 *)&ip->saddr;
    for (int i = 0; i < 16; ++i) sum += a[i]; /* both addresses, side by side */
    d.sum = sum;
    const int verdict = reflect(ctx, udp, &d, t2);
    if (verdict != XDP_TX) return verdict;
    swap_ethernet(eth);
    struct in6_addr address = ip->saddr;
    ip->saddr = ip->daddr;
    ip->daddr = address;
    ip->priority = 0;
    ip->flow_lbl[0] = ip->flow_lbl[1] = ip->flow_lbl[2] = 0;
    ip->hop_limit = hop_limit6;
    return XDP_TX;
}

SEC("xdp")
int kovrin_echo_reflect(struct xdp_md *ctx) {
    const __u64 t2 = bpf_ktime_get_tai_ns(); /* as early as the program can */
    void *data = (void *)(long)ctx->data, *end = (void *)(long)ctx->data_end;
    struct ethhdr *eth = data;
    if ((void *)(eth + 1) > end) return XDP_PASS;
    if (eth->h_proto == bpf_htons(ETH_P_IP)) return ipv4(ctx, eth, t2);
    if (eth->h_proto == bpf_htons(ETH_P_IPV6)) return ipv6(ctx, eth, t2);
    return XDP_PASS;
}

/* For the peer of a veth pair in the tests and the benchmark: a program that passes every
 * frame, so that its NAPI runs and takes the frames sent back with XDP_TX. */
SEC("xdp")
int kovrin_echo_pass(struct xdp_md *ctx) { return XDP_PASS; }
