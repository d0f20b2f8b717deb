// The STAMP codec against packets written out byte by byte from the RFCs' layouts (RFC 8762
// §4.2 and §4.3, RFC 8972 §3 and §4, RFC 5357 §4.2.1), and the HMAC against libcrypto's
// one-shot HMAC called here directly; built without libcrypto, that every call of the
// authenticated mode says it is not supported and none lets a packet through.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if KOVRIN_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

#include "kovrin/stamp.h"
#include "kovrin/stamp_mac.h"

using namespace kovrin::stamp;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes big-endian values at an offset of a byte table.
void put(Bytes& b, size_t at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) b[at + static_cast<size_t>(i)] = value & 0xFF;
}

#if KOVRIN_HAVE_OPENSSL
Bytes hmacOf(const std::string& key, const uint8_t* data, size_t length) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, length, out, &outLength);
    return Bytes(out, out + 16);
}
// The cases of the authenticated mode run in a build with libcrypto.
#define NEEDS_LIBCRYPTO() (void)0
#else
Bytes hmacOf(const std::string&, const uint8_t*, size_t) { return Bytes(16, 0); }
#define NEEDS_LIBCRYPTO() \
    GTEST_SKIP() << "needs OpenSSL's libcrypto (Debian: libssl-dev): this build has no HMAC"
#endif

}  // namespace

TEST(StampErrorEstimate, WireFormAndSeconds) {
    struct Case {
        uint16_t wire;
        bool s, z;
        int scale, multiplier;
        double seconds;
    } cases[] = {
        {0x0001, false, false, 0, 1, 1.0 / 4294967296.0},
        {0x8001, true, false, 0, 1, 1.0 / 4294967296.0},
        {0x4000 | 0x2001, false, true, 32, 1, 1.0},
        {0xA0FF, true, false, 32, 255, 255.0},
        {0x1632, false, false, 22, 50, 50.0 / 1024.0},  // 50 * 2^-10 s
        {0x3FFF, false, false, 63, 255, 255.0 * 2147483648.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        const ErrorEstimate e = decodeErrorEstimate(c.wire);
        EXPECT_EQ(e.synchronized, c.s);
        EXPECT_EQ(e.ptp, c.z);
        EXPECT_EQ(e.scale, c.scale);
        EXPECT_EQ(e.multiplier, c.multiplier);
        EXPECT_DOUBLE_EQ(errorSeconds(e), c.seconds);
        EXPECT_EQ(encodeErrorEstimate(e), c.wire);
    }
    EXPECT_LT(errorSeconds(decodeErrorEstimate(0x8000)), 0) << "multiplier 0 is no estimate";
}

TEST(StampErrorEstimate, SmallestEstimateAtLeastTheError) {
    for (double seconds : {1e-9, 1e-6, 0.5e-3, 0.016, 1.0, 3600.0}) {
        SCOPED_TRACE(seconds);
        const ErrorEstimate e = errorEstimateFor(seconds, true, false);
        EXPECT_GE(errorSeconds(e), seconds);
        EXPECT_LT(errorSeconds(e), seconds * 1.01 + 1.0 / 4294967296.0) << "not much larger";
        EXPECT_TRUE(e.synchronized);
    }
    EXPECT_EQ(encodeErrorEstimate(errorEstimateFor(0, false, false)), 0x0001);
    EXPECT_EQ(encodeErrorEstimate(errorEstimateFor(1e30, false, true)), 0x7FFF) << "saturates";
}

TEST(StampTimestamp, NtpAndPtpFormats) {
    // The Unix epoch is NTP second 2208988800 (0x83AA7E80); half a second is fraction 2^31.
    EXPECT_EQ(toNtp({0, 0}), 0x83AA7E8000000000ull);
    EXPECT_EQ(toNtp({0, 500000000}), 0x83AA7E8080000000ull);
    EXPECT_EQ(toNtp({1, 250000000}), 0x83AA7E8140000000ull);
    // 7 February 2036 06:28:16 UTC begins the second NTP era: seconds field 0 again.
    EXPECT_EQ(toNtp({2085978496, 0}), 0x0000000000000000ull);
    int64_t ns = 0;
    ASSERT_TRUE(timestampNanoseconds(0x0000000180000000ull, false, &ns));
    EXPECT_EQ(ns, (2085978496ll + 1) * 1000000000ll + 500000000);
    ASSERT_TRUE(timestampNanoseconds(0x83AA7E8140000000ull, false, &ns));
    EXPECT_EQ(ns, 1250000000);
    // Every nanosecond count survives the binary fraction.
    for (long n : {0l, 1l, 999l, 123456789l, 999999999l}) {
        ASSERT_TRUE(timestampNanoseconds(toNtp({1798000000, n}), false, &ns));
        EXPECT_EQ(ns, 1798000000ll * 1000000000ll + n);
    }
    // PTPv2 truncated: seconds, then nanoseconds, since 1970.
    EXPECT_EQ(toPtp({1798000000, 7}), (1798000000ull << 32) | 7);
    ASSERT_TRUE(timestampNanoseconds((5ull << 32) | 999999999, true, &ns));
    EXPECT_EQ(ns, 5999999999ll);
    EXPECT_FALSE(timestampNanoseconds((5ull << 32) | 1000000000, true, &ns));
}

TEST(StampSender, DecodesBothModesAndTwampLight) {
    // Unauthenticated, 44 bytes: sequence, timestamp, error estimate, SSID, 28 MBZ.
    Bytes p(44, 0);
    put(p, 0, 0x01020304, 4);
    put(p, 4, 0x1122334455667788ull, 8);
    put(p, 12, 0x8123, 2);
    put(p, 14, 0xBEEF, 2);
    SenderPacket s;
    ASSERT_EQ(decodeSender(p.data(), p.size(), Mode::unauthenticated, nullptr, &s), Status::ok);
    EXPECT_EQ(s.sequence, 0x01020304u);
    EXPECT_EQ(s.timestamp, 0x1122334455667788ull);
    EXPECT_TRUE(s.error.synchronized);
    EXPECT_EQ(s.error.scale, 1);
    EXPECT_EQ(s.error.multiplier, 0x23);
    EXPECT_EQ(s.ssid, 0xBEEF);
    EXPECT_EQ(s.baseLength, 44u);
    EXPECT_FALSE(s.light);

    // TWAMP-Light: 14 to 43 bytes, no SSID even where padding stands in its place.
    for (size_t length : {14u, 15u, 41u, 43u}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(decodeSender(p.data(), length, Mode::unauthenticated, nullptr, &s), Status::ok);
        EXPECT_TRUE(s.light);
        EXPECT_EQ(s.ssid, 0);
        EXPECT_EQ(s.sequence, 0x01020304u);
        EXPECT_EQ(s.baseLength, length);
    }
    for (size_t length : {0u, 1u, 13u}) {
        EXPECT_EQ(decodeSender(p.data(), length, Mode::unauthenticated, nullptr, &s),
                  Status::tooShort);
    }
}

TEST(StampSender, DecodesAuthenticated) {
    NEEDS_LIBCRYPTO();
    // Authenticated, 112 bytes: sequence, 12 MBZ, timestamp at 16, error at 24, SSID at 26,
    // MBZ to 95, the HMAC of bytes 0..95 at 96.
    SenderPacket s;
    const std::string key = "a shared secret";
    Mac mac(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    Bytes a(112, 0);
    put(a, 0, 7, 4);
    put(a, 16, 0xCAFEBABE00000001ull, 8);
    put(a, 24, 0x0001, 2);
    put(a, 26, 0x0102, 2);
    const Bytes h = hmacOf(key, a.data(), 96);
    memcpy(a.data() + 96, h.data(), 16);
    ASSERT_EQ(decodeSender(a.data(), a.size(), Mode::authenticated, &mac, &s), Status::ok);
    EXPECT_EQ(s.sequence, 7u);
    EXPECT_EQ(s.timestamp, 0xCAFEBABE00000001ull);
    EXPECT_EQ(s.ssid, 0x0102);
    EXPECT_EQ(s.baseLength, 112u);

    Mac wrong(reinterpret_cast<const uint8_t*>("other"), 5);
    EXPECT_EQ(decodeSender(a.data(), a.size(), Mode::authenticated, &wrong, &s), Status::badHmac);
    EXPECT_EQ(decodeSender(a.data(), 111, Mode::authenticated, &mac, &s), Status::tooShort);
    EXPECT_EQ(decodeSender(a.data(), 44, Mode::authenticated, &mac, &s), Status::tooShort);
    EXPECT_EQ(decodeSender(a.data(), a.size(), Mode::authenticated, nullptr, &s), Status::noKey);
    a[5] ^= 1;  // an MBZ byte is covered too
    EXPECT_EQ(decodeSender(a.data(), a.size(), Mode::authenticated, &mac, &s), Status::badHmac);
}

TEST(StampReflector, DecodesStampAndTwampLightReplies) {
    Bytes r(44, 0);
    put(r, 0, 9, 4);                       // sequence
    put(r, 4, 0x83AA7E8200000000ull, 8);   // T3
    put(r, 12, 0x8001, 2);                 // error estimate
    put(r, 14, 0x4242, 2);                 // SSID
    put(r, 16, 0x83AA7E8100000000ull, 8);  // T2
    put(r, 24, 5, 4);                      // sender's sequence
    put(r, 28, 0x83AA7E8000000000ull, 8);  // T1
    put(r, 36, 0x0002, 2);                 // sender's error estimate
    r[40] = 61;                            // sender TTL
    ReflectorPacket p;
    struct Case {
        size_t length, base;
        bool ttl;
    } cases[] = {{44, 44, true}, {60, 44, true},  {43, 41, true},
                 {41, 41, true}, {40, 38, false}, {38, 38, false}};
    r.resize(60, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(decodeReflector(r.data(), c.length, Mode::unauthenticated, nullptr, &p),
                  Status::ok);
        EXPECT_EQ(p.baseLength, c.base);
        EXPECT_EQ(p.hasSenderTtl, c.ttl);
        EXPECT_EQ(p.senderTtl, c.ttl ? 61 : 0);
        EXPECT_EQ(p.sequence, 9u);
        EXPECT_EQ(p.timestamp, 0x83AA7E8200000000ull);
        EXPECT_EQ(p.receiveTimestamp, 0x83AA7E8100000000ull);
        EXPECT_EQ(p.senderSequence, 5u);
        EXPECT_EQ(p.senderTimestamp, 0x83AA7E8000000000ull);
        EXPECT_EQ(p.senderError.multiplier, 2);
        EXPECT_TRUE(p.error.synchronized);
        EXPECT_EQ(p.ssid, 0x4242);
    }
    EXPECT_EQ(decodeReflector(r.data(), 37, Mode::unauthenticated, nullptr, &p), Status::tooShort);
    // A PTP timestamp with a nanoseconds field past a second is refused.
    put(r, 12, 0x4001, 2);
    put(r, 8, 1000000000u, 4);
    EXPECT_EQ(decodeReflector(r.data(), 44, Mode::unauthenticated, nullptr, &p),
              Status::badTimestamp);
}

// A reflector's reply, field by field against the layout, and its TLVs answered as RFC 8972
// asks: known ones with U cleared and filled, unknown ones with U set, a malformed one with M
// set and everything after it untouched.
TEST(StampReply, UnauthenticatedWithTlvs) {
    Bytes q(44, 0);
    put(q, 0, 77, 4);
    put(q, 4, 0x83AA7E8000001000ull, 8);
    put(q, 12, 0x0105, 2);
    put(q, 14, 0x1234, 2);
    const Bytes tlvs = {
        0x80, 1,   0, 3, 0xAA,    0xBB, 0xCC,     // Extra Padding, 3 bytes
        0x80, 3,   0, 4, 0,       0,    0,    0,  // Timestamp Information
        0x80, 4,   0, 4, 46 << 2, 0,    0,    0,  // Class of Service: DSCP1 = 46 (EF)
        0x80, 200, 0, 2, 0x55,    0x66,           // a type this reflector does not know
        0x80, 1,   0, 9, 1,       2,  // Extra Padding claiming 9 bytes, 2 left: malformed
    };
    q.insert(q.end(), tlvs.begin(), tlvs.end());
    SenderPacket s;
    ASSERT_EQ(decodeSender(q.data(), q.size(), Mode::unauthenticated, nullptr, &s), Status::ok);
    ReplyFields f;
    f.sequence = 3;
    f.received = {1, 0};
    f.error = errorEstimateFor(0.001, true, false);
    f.ttl = 63;
    f.tos = 0x29;  // DSCP 10, ECN 01
    f.canMarkDscp = true;
    f.syncSource = kSyncNtp;
    Bytes reply(replyLength(s, Mode::unauthenticated) + 8, 0xEE);
    ASSERT_EQ(replyLength(s, Mode::unauthenticated), q.size()) << "symmetric size";
    ReplyReport report;
    buildReply(s, q.data(), f, Mode::unauthenticated, reply.data(), &report);
    sealReply(reply.data(), Mode::unauthenticated, {2, 500000000}, nullptr);

    Bytes expected(44, 0);
    put(expected, 0, 3, 4);
    put(expected, 4, 0x83AA7E8280000000ull, 8);
    put(expected, 12, encodeErrorEstimate(f.error), 2);
    put(expected, 14, 0x1234, 2);
    put(expected, 16, 0x83AA7E8100000000ull, 8);
    put(expected, 24, 77, 4);
    put(expected, 28, 0x83AA7E8000001000ull, 8);
    put(expected, 36, 0x0105, 2);
    expected[40] = 63;
    const Bytes answered = {
        0x00,
        1,
        0,
        3,
        0xAA,
        0xBB,
        0xCC,
        0x00,
        3,
        0,
        4,
        kSyncNtp,
        kStampSoftware,
        kSyncNtp,
        kStampSoftware,
        0x00,
        4,
        0,
        4,
        46 << 2 | 10 >> 4,
        (10 & 0xF) << 4 | 1 << 2 | 0,
        0,
        0,
        0x80,
        200,
        0,
        2,
        0x55,
        0x66,
        0xC0,
        1,
        0,
        9,
        1,
        2,
    };
    expected.insert(expected.end(), answered.begin(), answered.end());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(q.size())), expected);
    EXPECT_EQ(reply[q.size()], 0xEE) << "nothing written past the reply";
    EXPECT_EQ(report.length, q.size());
    EXPECT_EQ(report.unrecognized, 1u);
    EXPECT_EQ(report.malformed, 1u);
    EXPECT_EQ(report.dscp, 46);

    // Built over the request itself, the reply is the same.
    Bytes inPlace = q;
    ReplyReport again;
    buildReply(s, inPlace.data(), f, Mode::unauthenticated, inPlace.data(), &again);
    sealReply(inPlace.data(), Mode::unauthenticated, {2, 500000000}, nullptr);
    EXPECT_EQ(inPlace, expected);

    // Without a way to mark the reply, RP says DSCP1 was not used.
    f.canMarkDscp = false;
    buildReply(s, q.data(), f, Mode::unauthenticated, reply.data(), &report);
    EXPECT_EQ(reply[44 + 15 + 5] & 3, 1);
    EXPECT_EQ(report.dscp, -1);
}

TEST(StampReply, MalformedTlvHeadersAndPadding) {
    struct Case {
        const char* what;
        Bytes after;   // bytes after the 44-byte base in the request
        Bytes answer;  // and in the reply
        unsigned malformed;
    } cases[] = {
        {"3 bytes: no room for a header", {0x80, 1, 0}, {0x80, 1, 0}, 1},
        {"wrong length for its type", {0x80, 4, 0, 3, 1, 2, 3}, {0xC0, 4, 0, 3, 1, 2, 3}, 1},
        {"zero padding", Bytes(20, 0), Bytes(20, 0), 0},
        {"empty Extra Padding", {0x80, 1, 0, 0}, {0x00, 1, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes q(44, 0);
        q.insert(q.end(), c.after.begin(), c.after.end());
        SenderPacket s;
        ASSERT_EQ(decodeSender(q.data(), q.size(), Mode::unauthenticated, nullptr, &s), Status::ok);
        Bytes reply(q.size());
        ReplyReport report;
        buildReply(s, q.data(), ReplyFields(), Mode::unauthenticated, reply.data(), &report);
        EXPECT_EQ(Bytes(reply.begin() + 44, reply.end()), c.answer);
        EXPECT_EQ(report.malformed, c.malformed);
    }
}

TEST(StampReply, TwampLightRequestGetsTheBase) {
    Bytes q(14, 0);
    put(q, 0, 0xFFFFFFFF, 4);
    put(q, 4, 0x83AA7E8000000001ull, 8);
    put(q, 12, 0x0001, 2);
    SenderPacket s;
    ASSERT_EQ(decodeSender(q.data(), q.size(), Mode::unauthenticated, nullptr, &s), Status::ok);
    ASSERT_EQ(replyLength(s, Mode::unauthenticated), 44u);
    Bytes reply(44, 0xEE);
    ReplyReport report;
    ReplyFields f;
    f.sequence = 0xFFFFFFFF;
    buildReply(s, q.data(), f, Mode::unauthenticated, reply.data(), &report);
    ReflectorPacket p;
    ASSERT_EQ(decodeReflector(reply.data(), 44, Mode::unauthenticated, nullptr, &p), Status::ok);
    EXPECT_EQ(p.senderSequence, 0xFFFFFFFFu);
    EXPECT_EQ(p.senderTimestamp, 0x83AA7E8000000001ull);
    EXPECT_EQ(p.ssid, 0);
    EXPECT_EQ(Bytes(reply.begin() + 41, reply.end()), Bytes(3, 0)) << "MBZ";
}

TEST(StampReply, AuthenticatedLayoutAndHmac) {
    NEEDS_LIBCRYPTO();
    const std::string key = "0123456789abcdef0123456789abcdef";
    Mac mac(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    SenderFields sf;
    sf.sequence = 11;
    sf.ssid = 0x0A0B;
    sf.error = decodeErrorEstimate(0x4001);  // PTP timestamps
    Bytes q(112 + 8, 0xEE);
    ASSERT_TRUE(encodeSender(sf, Mode::authenticated, q.data(), 112));
    Bytes small(111, 0xEE);
    EXPECT_FALSE(encodeSender(sf, Mode::authenticated, small.data(), small.size()));
    EXPECT_FALSE(encodeSender(sf, Mode::unauthenticated, small.data(), 13));
    EXPECT_EQ(small, Bytes(111, 0xEE)) << "nothing written";
    sealSender(q.data(), Mode::authenticated, {1798000000, 123}, &mac);
    EXPECT_EQ(Bytes(q.begin() + 16, q.begin() + 24),
              (Bytes{0x6B, 0x2B, 0x4D, 0x80, 0, 0, 0, 123}));  // 1798000000 s, 123 ns
    EXPECT_EQ(Bytes(q.begin() + 96, q.begin() + 112), hmacOf(key, q.data(), 96));
    EXPECT_EQ(q[112], 0xEE);

    SenderPacket s;
    ASSERT_EQ(decodeSender(q.data(), 112, Mode::authenticated, &mac, &s), Status::ok);
    ReplyFields f;
    f.sequence = 11;
    f.received = {1798000000, 200};
    f.ttl = 1;
    Bytes reply(112, 0xEE);
    ReplyReport report;
    buildReply(s, q.data(), f, Mode::authenticated, reply.data(), &report);
    sealReply(reply.data(), Mode::authenticated, {1798000000, 300}, &mac);
    Bytes expected(96, 0);
    put(expected, 0, 11, 4);
    put(expected, 16, (1798000000ull << 32) | 300, 8);
    put(expected, 24, 0x4001, 2);  // the reflector's estimate, Z as the sender's
    put(expected, 26, 0x0A0B, 2);
    put(expected, 32, (1798000000ull << 32) | 200, 8);
    put(expected, 48, 11, 4);
    put(expected, 64, (1798000000ull << 32) | 123, 8);
    put(expected, 72, 0x4001, 2);
    expected[80] = 1;
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 96), expected);
    EXPECT_EQ(Bytes(reply.begin() + 96, reply.end()), hmacOf(key, reply.data(), 96));
    ReflectorPacket p;
    EXPECT_EQ(decodeReflector(reply.data(), 112, Mode::authenticated, &mac, &p), Status::ok);
    reply[90] ^= 1;
    EXPECT_EQ(decodeReflector(reply.data(), 112, Mode::authenticated, &mac, &p), Status::badHmac);
}

TEST(StampKeyFile, PermissionsAndContents) {
    NEEDS_LIBCRYPTO();
    char folder[] = "/tmp/kovrin-stamp-key-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/key";
    struct Case {
        const char* what;
        std::string contents;
        mode_t mode;
        int result;
        std::string key;
    } cases[] = {
        {"owner only", "secret\n", 0600, 0, "secret"},
        {"read-only, no line feed", "secret", 0400, 0, "secret"},
        {"only one line feed goes", "two\n\n", 0600, 0, "two\n"},
        {"readable by others", "secret\n", 0644, -EACCES, ""},
        {"writable by group", "secret\n", 0620, -EACCES, ""},
        {"empty", "\n", 0600, -EINVAL, ""},
        {"too long", std::string(1025, 'k'), 0600, -EINVAL, ""},
        {"longest", std::string(1024, 'k'), 0600, 0, std::string(1024, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(c.contents.data(), 1, c.contents.size(), f);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string key;
        const char* reason = "";
        EXPECT_EQ(readKeyFile(path.c_str(), &key, &reason), c.result) << reason;
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(std::string(reason).find("secret"), std::string::npos) << "never the key";
        unlink(path.c_str());
    }
    std::string key;
    const char* reason = "";
    EXPECT_EQ(readKeyFile((std::string(folder) + "/missing").c_str(), &key, &reason), -ENOENT);
    EXPECT_EQ(readKeyFile(folder, &key, &reason), -EACCES) << "a folder is no key file";
    rmdir(folder);
}

// A key given through symbolic links, as a secret mounted by an orchestrator is (key ->
// ..data/key, ..data -> a folder of the day): the checks are made on what the links lead to.
TEST(StampKeyFile, FollowsSymbolicLinksAndChecksTheirTarget) {
    NEEDS_LIBCRYPTO();
    char folder[] = "/tmp/kovrin-stamp-link-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = folder;
    const auto write = [](const std::string& path, mode_t mode) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("secret\n", f);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    ASSERT_EQ(mkdir((base + "/day").c_str(), 0700), 0);
    write(base + "/day/key", 0400);
    write(base + "/open", 0644);
    ASSERT_EQ(symlink("day", (base + "/..data").c_str()), 0);
    ASSERT_EQ(symlink("..data/key", (base + "/key").c_str()), 0);
    const struct {
        const char* link;
        const char* to;  // null: the link is already there
        int result;
    } cases[] = {
        {"key", nullptr, 0},           {"to-open", "open", -EACCES},
        {"to-folder", "day", -EACCES}, {"dangling", "missing", -ENOENT},
        {"loop", "loop", -ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = base + "/" + c.link;
        if (c.to != nullptr) {
            ASSERT_EQ(symlink(c.to, link.c_str()), 0);
        }
        std::string key;
        const char* reason = "";
        EXPECT_EQ(readKeyFile(link.c_str(), &key, &reason), c.result) << reason;
        EXPECT_EQ(key, c.result == 0 ? "secret" : "");
        unlink(link.c_str());
    }
    for (const char* name : {"/open", "/..data", "/day/key"}) unlink((base + name).c_str());
    rmdir((base + "/day").c_str());
    rmdir(folder);
}

// Without libcrypto the library keeps the mode's functions, and each says that it is not
// supported: no key is read, no Mac is keyed, and no packet passes for authenticated.
TEST(StampWithoutLibcrypto, EveryCallSaysNotSupported) {
    if (macAvailable() == 0) GTEST_SKIP() << "this build has libcrypto's HMAC";
    EXPECT_EQ(macAvailable(), -ENOTSUP);
    std::string key = "left over";
    const char* reason = "";
    EXPECT_EQ(readKeyFile("/nonexistent/key", &key, &reason), -ENOTSUP) << "before any open";
    EXPECT_TRUE(key.empty());
    EXPECT_NE(std::string(reason).find("libcrypto"), std::string::npos) << reason;

    Mac mac(reinterpret_cast<const uint8_t*>("secret"), 6);
    EXPECT_FALSE(mac.valid());
    Bytes a(112, 0);
    put(a, 0, 7, 4);
    sealSender(a.data(), Mode::authenticated, {1798000000, 123}, &mac);
    EXPECT_EQ(Bytes(a.begin() + 96, a.end()), Bytes(16, 0)) << "no HMAC written";
    EXPECT_FALSE(mac.verify(a.data(), 96, a.data() + 96)) << "zeros are no HMAC";
    SenderPacket s;
    EXPECT_EQ(decodeSender(a.data(), a.size(), Mode::authenticated, &mac, &s), Status::badHmac);
}
