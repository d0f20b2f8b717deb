// kovrin-echo's XDP path (see XdpPath.h), on libbpf: the program embedded as a skeleton, set
// up through its read-only data before the load, attached with one bpf_link per interface.
#include "XdpPath.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "Budget.h"
#include "SourceHistory.h"
#include "StampMode.h"
#include "kovrin/endpoint.h"
#include "kovrin/result.h"
#include "kovrin/stamp_reflector.h"
#include "kovrin_echo_xdp.skel.h"

namespace kovrin_echo {

namespace {

const uint64_t NS_PER_SECOND = 1000000000ULL;
// How often idle sessions are looked for and ended, in refreshes (about seconds).
const int SWEEP_EVERY = 10;

// libbpf's messages (the verifier's log among them) go to standard error only when asked
// for with KOVRIN_ECHO_XDP_DEBUG; kovrin-echo says in one line of its own what failed.
int libbpfMessage(enum libbpf_print_level level, const char* format, va_list arguments) {
    static const bool wanted = getenv("KOVRIN_ECHO_XDP_DEBUG") != nullptr;
    if (!wanted || level == LIBBPF_DEBUG) return 0;
    return vfprintf(stderr, format, arguments);
}

uint64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * NS_PER_SECOND + static_cast<uint64_t>(now.tv_nsec);
}

// The first number in a file of /proc, or fallback.
int readNumber(const std::string& path, int fallback) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return fallback;
    int value = fallback;
    if (fscanf(file, "%d", &value) != 1) value = fallback;
    fclose(file);
    return value > 0 && value < 256 ? value : fallback;
}

// The masks (network byte order words) that cut an address of 128 bits to its first bits.
void prefixMasks(int bits, uint32_t* words) {
    for (int i = 0; i < 4; ++i) {
        const int in = bits - 32 * i;
        const uint32_t mask = in >= 32 ? 0xffffffffu : in <= 0 ? 0u : ~0u << (32 - in);
        words[i] = htonl(mask);
    }
}

kovrin_xdp_address addressOf(const kovrin::Endpoint& endpoint) {
    kovrin_xdp_address key = {};
    if (endpoint.isV4()) {
        key.address[10] = key.address[11] = 0xff;
        const uint32_t v4 = endpoint.v4Address();  // network byte order
        memcpy(&key.address[12], &v4, sizeof v4);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(endpoint.sockaddr());
        memcpy(key.address, &in6->sin6_addr, sizeof key.address);
    }
    return key;
}

struct AddressOrder {
    bool operator()(const kovrin_xdp_address& a, const kovrin_xdp_address& b) const {
        return memcmp(a.address, b.address, sizeof a.address) < 0;
    }
};

// The reason a load or an attach failed, as one line.
std::string reasonOf(const char* what, int error) {
    return std::string(what) + ": " + kovrin::errorText(error);
}

}  // namespace

struct XdpPath::State {
    kovrin_echo_xdp* skeleton = nullptr;
    std::vector<int> links;       // one bpf_link descriptor per interface
    const char* bound = nullptr;  // the one address answered; null: every local one
    bool generic = false;
    int countsFd = -1, localsFd = -1, sessionsFd = -1, historiesFd = -1;
    int processors = 1;
    uint64_t idleNs = 0;
    uint64_t forgetNs = 0;  // a budget's source unseen this long is forgotten
    int refreshes = 0;

    ~State() {
        for (int fd : links) close(fd);
        if (skeleton != nullptr) kovrin_echo_xdp__destroy(skeleton);
    }
    void setLocals();
    void setClock();
    void endIdleSessions();
    void forgetSources();
};

// The destinations answered: the bound address, or every address of the host's interfaces
// now (loopback ones too, which never arrive on an interface with XDP). Addresses gone since
// the last time are taken out.
void XdpPath::State::setLocals() {
    std::set<kovrin_xdp_address, AddressOrder> now;
    if (bound != nullptr) {
        kovrin::Endpoint endpoint;
        if (kovrin::Endpoint::parse(bound, 0, &endpoint) == 0 && !endpoint.isAny())
            now.insert(addressOf(endpoint));
    }
    if (now.empty()) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
                if (entry->ifa_addr == nullptr) continue;
                const int family = entry->ifa_addr->sa_family;
                if (family != AF_INET && family != AF_INET6) continue;
                const socklen_t length =
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                kovrin::Endpoint local;
                if (kovrin::Endpoint::fromSockaddr(entry->ifa_addr, length, &local) == 0)
                    now.insert(addressOf(local));
            }
            freeifaddrs(list);
        }
    }
    kovrin_xdp_address key, next;
    std::vector<kovrin_xdp_address> gone;
    bool first = true;
    while (bpf_map_get_next_key(localsFd, first ? nullptr : &key, &next) == 0) {
        first = false;
        if (now.count(next) == 0) gone.push_back(next);
        key = next;
    }
    for (const auto& address : gone) bpf_map_delete_elem(localsFd, &address);
    const uint8_t yes = 1;
    for (const auto& address : now) bpf_map_update_elem(localsFd, &address, &yes, BPF_ANY);
}

// The clock as the socket path states it: its TAI offset (T2 and T3 are read from the TAI
// clock) and its Error Estimate, whose Z bit the program takes from each request.
void XdpPath::State::setClock() {
    const kovrin::stamp::ClockState clock = kovrin::stamp::readClockState();
    const uint16_t error =
        kovrin::stamp::encodeErrorEstimate(kovrin::stamp::errorEstimateOf(clock)) & ~0x4000;
    __atomic_store_n(&skeleton->bss->tai_offset_ns,
                     static_cast<int64_t>(clock.taiOffset) * static_cast<int64_t>(NS_PER_SECOND),
                     __ATOMIC_RELAXED);
    __atomic_store_n(&skeleton->bss->error_estimate, error, __ATOMIC_RELAXED);
}

// Deletes the entries of the map fd (keys Key, values Value) whose last use, as lastNs reads it
// from a value, lies maxAgeNs or more before now.
template <typename Key, typename Value, typename LastNs>
void deleteUnused(int fd, uint64_t maxAgeNs, LastNs lastNs) {
    const uint64_t now = monotonicNs();
    Key key, next;
    std::vector<Key> unused;
    bool first = true;
    while (bpf_map_get_next_key(fd, first ? nullptr : &key, &next) == 0) {
        first = false;
        Value value;
        if (bpf_map_lookup_elem(fd, &next, &value) == 0 && now > lastNs(value) &&
            now - lastNs(value) >= maxAgeNs)
            unused.push_back(next);
        key = next;
    }
    for (const auto& entry : unused) bpf_map_delete_elem(fd, &entry);
}

// A session unused for its idle time has ended: its slot is freed for a new one (the program
// also starts an idle session found again from 0, as the socket path does).
void XdpPath::State::endIdleSessions() {
    deleteUnused<kovrin_xdp_session_key, kovrin_xdp_session>(
        sessionsFd, idleNs, [](const kovrin_xdp_session& s) { return s.last_ns; });
}

// The budget's sources unseen for their forgetting time leave its history, so that the table
// (which takes a new source only where there is room, never evicting one) keeps room.
void XdpPath::State::forgetSources() {
    struct Seen {  // the program's struct history
        uint64_t since, last;
    };
    deleteUnused<kovrin_xdp_address, Seen>(historiesFd, forgetNs,
                                           [](const Seen& seen) { return seen.last; });
}

XdpPath::XdpPath() = default;
XdpPath::~XdpPath() = default;

bool XdpPath::built() { return true; }

bool XdpPath::active() const { return state_ != nullptr && !state_->links.empty(); }

int XdpPath::start(const Options& options, unsigned short port, std::string* reason) {
    libbpf_set_print(libbpfMessage);
    auto state = std::make_unique<State>();
    state->bound = options.bindAddress;
    state->generic = options.xdpGeneric;
    state->idleNs = static_cast<uint64_t>(STAMP_SESSION_IDLE_SECONDS) * NS_PER_SECOND;
    state->skeleton = kovrin_echo_xdp__open();
    if (state->skeleton == nullptr) {
        *reason = reasonOf("cannot open the XDP program", -errno);
        return -errno;
    }
    auto* rodata = state->skeleton->rodata;
    rodata->port = htons(port);
    rodata->mode = options.mode == Mode::Echo   ? KOVRIN_XDP_ECHO
                   : options.keyFile == nullptr ? KOVRIN_XDP_STAMP
                                                : KOVRIN_XDP_PASS_ALL;
    rodata->stateful = options.stateful ? 1 : 0;
    // The families the sockets answer: both on a dual-stack socket, one with -4 or -6 or an
    // address of one family.
    bool v4 = options.family != Family::IPv6, v6 = options.family != Family::IPv4;
    if (options.bindAddress != nullptr) {
        kovrin::Endpoint endpoint;
        if (kovrin::Endpoint::parse(options.bindAddress, 0, &endpoint) == 0) {
            v4 = v4 && endpoint.family() == AF_INET;
            v6 = v6 && endpoint.family() == AF_INET6;
        }
    }
    rodata->answer4 = v4 ? 1 : 0;
    rodata->answer6 = v6 ? 1 : 0;
    rodata->ttl4 = static_cast<uint8_t>(readNumber("/proc/sys/net/ipv4/ip_default_ttl", 64));
    rodata->hop_limit6 = static_cast<uint8_t>(
        readNumber(std::string("/proc/sys/net/ipv6/conf/") + options.xdp[0] + "/hop_limit", 64));
    // A source of the limit and of the budget's history: an IPv4 one is its IPv4-mapped
    // form, so its prefix counts from bit 96.
    prefixMasks(96 + options.limitPrefix4, const_cast<uint32_t*>(rodata->mask4));
    prefixMasks(options.limitPrefix6, const_cast<uint32_t*>(rodata->mask6));
    if (options.limit > 0) {
        const uint64_t interval = NS_PER_SECOND / static_cast<uint64_t>(options.limit);
        rodata->limit_interval_ns = interval;
        rodata->limit_tolerance_ns = NS_PER_SECOND - interval;
    }
    if (options.budget > 0) {
        const uint64_t interval = NS_PER_SECOND / static_cast<uint64_t>(options.budget);
        rodata->budget_interval_ns = interval;
        rodata->budget_tolerance_ns = NS_PER_SECOND - interval;
    }
    rodata->budget_bytes = options.budgetBytes > 0 ? static_cast<uint64_t>(options.budgetBytes) : 0;
    rodata->session_idle_ns = state->idleNs;
    // The budget's sources with a history, as the sockets' budget keeps them.
    rodata->known_after_ns = static_cast<uint64_t>(SourceHistory::KNOWN_AFTER_NS);
    rodata->forget_after_ns = static_cast<uint64_t>(SourceHistory::FORGET_AFTER_NS);
    rodata->calm_after_ns = static_cast<uint64_t>(Budget::CALM_AFTER_NS);
    state->forgetNs = static_cast<uint64_t>(SourceHistory::FORGET_AFTER_NS);
    bpf_map__set_max_entries(state->skeleton->maps.sessions, STAMP_SESSIONS);

    int result = kovrin_echo_xdp__load(state->skeleton);
    if (result != 0) {
        *reason = reasonOf("cannot load the XDP program", result);
        if (result == -EPERM || result == -EACCES)
            *reason += " (it needs CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON, or root)";
        else if (result == -EINVAL || result == -E2BIG)  // the verifier's, without CAP_PERFMON
            *reason +=
                " (the kernel refused it: it needs CAP_PERFMON beside CAP_BPF, and a kernel "
                "of 6.1 or later)";
        return result;
    }
    state->countsFd = bpf_map__fd(state->skeleton->maps.counts);
    state->localsFd = bpf_map__fd(state->skeleton->maps.locals);
    state->sessionsFd = bpf_map__fd(state->skeleton->maps.sessions);
    state->historiesFd = bpf_map__fd(state->skeleton->maps.histories);
    state->processors = libbpf_num_possible_cpus();
    if (state->processors < 1) state->processors = 1;
    state->setLocals();
    state->setClock();

    const int program = bpf_program__fd(state->skeleton->progs.kovrin_echo_reflect);
    for (int i = 0; i < options.xdpCount; ++i) {
        const char* name = options.xdp[i];
        const unsigned index = if_nametoindex(name);
        if (index == 0) {
            *reason = std::string("no interface ") + name + ": " + strerror(errno);
            return -ENODEV;
        }
        LIBBPF_OPTS(bpf_link_create_opts, attach);
        attach.flags = options.xdpGeneric ? XDP_FLAGS_SKB_MODE : XDP_FLAGS_DRV_MODE;
        const int link = bpf_link_create(program, static_cast<int>(index), BPF_XDP, &attach);
        if (link < 0) {
            const int error = link;
            *reason = reasonOf((std::string("cannot attach the XDP program to ") + name +
                                (options.xdpGeneric ? " in the generic mode" : " in native mode"))
                                   .c_str(),
                               error);
            if (error == -EOPNOTSUPP && !options.xdpGeneric)
                *reason += " (its driver has no XDP; --xdp-mode skb asks for the generic mode)";
            else if (error == -EBUSY || error == -EEXIST)
                *reason += " (the interface has an XDP program already)";
            else if (error == -EPERM)
                *reason += " (it needs CAP_NET_ADMIN)";
            return error;
        }
        state->links.push_back(link);
    }
    state_ = std::move(state);
    return 0;
}

void XdpPath::refresh() {
    if (!active()) return;
    state_->setClock();
    state_->setLocals();
    if (++state_->refreshes % SWEEP_EVERY == 0) {
        state_->endIdleSessions();
        state_->forgetSources();
    }
}

XdpTotals XdpPath::totals() const {
    XdpTotals totals;
    if (state_ == nullptr) return totals;
    totals.attachMode = state_->generic ? "skb" : "native";
    std::vector<kovrin_xdp_counts> perProcessor(static_cast<size_t>(state_->processors));
    const uint32_t zero = 0;
    if (bpf_map_lookup_elem(state_->countsFd, &zero, perProcessor.data()) != 0) return totals;
    for (const auto& counts : perProcessor)
        for (int c = 0; c < KOVRIN_XDP_COUNTERS; ++c) totals.count[c] += counts.count[c];
    return totals;
}

}  // namespace kovrin_echo
