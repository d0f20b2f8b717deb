/* kovrin-echo's XDP path: what the program in the driver and kovrin-echo share (the counters'
 * places, the keys and values of its maps). C, for both the BPF program and the C++ loader. */
#ifndef KOVRIN_ECHO_XDP_H
#define KOVRIN_ECHO_XDP_H

#include <linux/types.h>

/* The program's counters, one per-CPU array of them: what it received on the reflector's
 * port, what it answered, what it dropped and why, and what it passed to the stack (where
 * the sockets answer it or refuse it as they always do) and why. */
enum kovrin_xdp_counter {
    KOVRIN_XDP_IN4,              /* IPv4 datagrams to the port, at one of the host's addresses */
    KOVRIN_XDP_IN6,              /* the same over IPv6 */
    KOVRIN_XDP_OUT4,             /* replies sent back on the interface (XDP_TX), IPv4 */
    KOVRIN_XDP_OUT6,             /* the same over IPv6 */
    KOVRIN_XDP_GUARD,            /* dropped by the loop guard */
    KOVRIN_XDP_LIMIT,            /* dropped by the per-source limit */
    KOVRIN_XDP_BUDGET,           /* dropped by the overall budget */
    KOVRIN_XDP_REFLECTOR_PACKET, /* STAMP: another reflector's reply (or the start of one of
                                  * this program's own: sequence, T3, Error Estimate), dropped */
    KOVRIN_XDP_PASS_FRAGMENT,    /* passed: a fragment */
    KOVRIN_XDP_PASS_HEADER,      /* passed: IP options, IPv6 extension headers, odd lengths */
    KOVRIN_XDP_PASS_ADDRESS,     /* passed: a source or destination the stack must judge */
    KOVRIN_XDP_PASS_CHECKSUM,    /* passed: a UDP checksum that does not hold (or none, IPv6) */
    KOVRIN_XDP_PASS_STAMP,       /* passed: STAMP the program does not answer (authenticated,
                                  * TWAMP-Light, TLVs, too short) */
    KOVRIN_XDP_PASS_SESSIONS,    /* passed: stateful, and the session table is full */
    KOVRIN_XDP_PASS_SIZE,        /* passed: longer than the program sums */
    KOVRIN_XDP_SESSIONS_STARTED, /* stateful: sessions started */
    KOVRIN_XDP_COUNTERS
};

struct kovrin_xdp_counts {
    __u64 count[KOVRIN_XDP_COUNTERS];
};

/* A stateful reflector's session: the sender's address (IPv4 in its IPv4-mapped form), port
 * (network byte order) and SSID; its next sequence number and the monotonic time of its last
 * request. */
struct kovrin_xdp_session_key {
    __u8 address[16];
    __u16 port;
    __u16 ssid;
    __u32 zero;
};
struct kovrin_xdp_session {
    __u32 next;
    __u32 zero;
    __u64 last_ns;
};

/* A source of the per-source limit (its address cut to the prefix) and one of the host's own
 * addresses (the destinations answered): 16 bytes, IPv4 in its IPv4-mapped form. */
struct kovrin_xdp_address {
    __u8 address[16];
};

/* The program's mode: echo, or unauthenticated STAMP (an authenticated reflector has it
 * pass every request to the sockets). */
enum kovrin_xdp_mode { KOVRIN_XDP_ECHO = 0, KOVRIN_XDP_STAMP = 1, KOVRIN_XDP_PASS_ALL = 2 };

/* The UDP datagrams it sums for the checksum, at most: longer ones go to the stack. */
#define KOVRIN_XDP_MAX_UDP 1480

#endif
