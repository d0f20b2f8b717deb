// STAMP's authenticated mode: the shared key, read from a file that only its owner may read,
// and the HMAC-SHA-256 (truncated to 16 bytes) of a packet, from OpenSSL's libcrypto,
// compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kovrin_export.h"

namespace kovrin::stamp {

// A key of at most this many bytes.
constexpr size_t kMaxKeyLength = 1024;

// The HMAC of one thread: keyed once, then used packet after packet without allocating.
// Not shared between threads (one Mac each); not copyable.
class KOVRIN_EXPORT Mac {
public:
    // Keys it with length bytes of key (a copy is kept by libcrypto, none here).
    Mac(const uint8_t* key, size_t length);
    // Out of line in every build, so that the library exports it with or without libcrypto.
    ~Mac();  // NOLINT(performance-trivially-destructible)
    Mac(const Mac&) = delete;
    Mac& operator=(const Mac&) = delete;

    // Whether libcrypto took the key; when false, every verify fails.
    bool valid() const { return context_ != nullptr; }
    // The truncated HMAC of length bytes of data into out (16 bytes).
    void compute(const uint8_t* data, size_t length, uint8_t* out);
    // Whether the 16 bytes at hmac are the HMAC of data, compared in constant time.
    bool verify(const uint8_t* data, size_t length, const uint8_t* hmac);

private:
    void* mac_ = nullptr;      // EVP_MAC
    void* context_ = nullptr;  // EVP_MAC_CTX
};

// 0 when this build of the library computes the HMAC (it was built with OpenSSL's libcrypto),
// else -ENOTSUP: a Mac is then never valid and readKeyFile returns -ENOTSUP.
KOVRIN_EXPORT int macAvailable();

// Reads the key in path into key: the file's bytes, without one final line feed (so that
// `echo secret > file` gives "secret"), 1 to kMaxKeyLength of them. Like ssh with its keys,
// refuses a file that is not a regular file, not owned by the user running this (or root),
// or that group or others may read or write; a symbolic link is followed and these checks
// are made on the file it leads to. Returns 0, or a negative error number with
// what went wrong in *reason (static text, never the key): -ENOTSUP, before the file is
// opened, when the library has no HMAC (macAvailable()), -EACCES for the permissions,
// -EINVAL for an empty or too long key, else the error of opening or reading it (its own
// text is errorText(result)).
KOVRIN_EXPORT int readKeyFile(const char* path, std::string* key, const char** reason);

// Overwrites a key's bytes so that they do not linger in freed memory.
KOVRIN_EXPORT void eraseKey(std::string* key);

}  // namespace kovrin::stamp
