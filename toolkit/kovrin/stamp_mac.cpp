// The key file and the HMAC of STAMP's authenticated mode (see stamp_mac.h). Built without
// libcrypto (KOVRIN_HAVE_OPENSSL 0), the same functions are there and say that the mode is
// not supported.
#include "stamp_mac.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#if KOVRIN_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace kovrin::stamp {

namespace {

// Overwrites length bytes at data in a way the compiler may not leave out.
void cleanse(void* data, size_t length) {
#if KOVRIN_HAVE_OPENSSL
    OPENSSL_cleanse(data, length);
#else
    explicit_bzero(data, length);
#endif
}

}  // namespace

int macAvailable() { return KOVRIN_HAVE_OPENSSL ? 0 : -ENOTSUP; }

#if KOVRIN_HAVE_OPENSSL

Mac::Mac(const uint8_t* key, size_t length) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (context == nullptr || length == 0 || EVP_MAC_init(context, key, length, params) != 1) {
        EVP_MAC_CTX_free(context);
        EVP_MAC_free(mac);
        return;
    }
    mac_ = mac;
    context_ = context;
}

Mac::~Mac() {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(context_));
    EVP_MAC_free(static_cast<EVP_MAC*>(mac_));
}

void Mac::compute(const uint8_t* data, size_t length, uint8_t* out) {
    unsigned char full[EVP_MAX_MD_SIZE];
    size_t fullLength = 0;
    auto* context = static_cast<EVP_MAC_CTX*>(context_);
    // A null key keeps the one given at construction: no new key schedule, no allocation.
    if (context == nullptr || EVP_MAC_init(context, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(context, data, length) != 1 ||
        EVP_MAC_final(context, full, &fullLength, sizeof full) != 1 || fullLength < 16) {
        memset(out, 0, 16);
        return;
    }
    memcpy(out, full, 16);
    OPENSSL_cleanse(full, sizeof full);
}

bool Mac::verify(const uint8_t* data, size_t length, const uint8_t* hmac) {
    if (context_ == nullptr) return false;
    uint8_t expected[16];
    compute(data, length, expected);
    return CRYPTO_memcmp(expected, hmac, sizeof expected) == 0;
}

#else  // no libcrypto: never keyed, so no packet verifies

Mac::Mac(const uint8_t*, size_t) {}

Mac::~Mac() = default;

void Mac::compute(const uint8_t*, size_t, uint8_t* out) { memset(out, 0, 16); }

bool Mac::verify(const uint8_t*, size_t, const uint8_t*) { return false; }

#endif

int readKeyFile(const char* path, std::string* key, const char** reason) {
    key->clear();
    if (const int available = macAvailable(); available != 0) {
        *reason = "this build of libkovrin has no HMAC (it was built without OpenSSL's libcrypto)";
        return available;
    }
    // A symbolic link is followed (secrets are often mounted as links) and what it leads to
    // is checked, through the descriptor: the file that is read is the file that is checked.
    // Without O_NONBLOCK a FIFO would keep the open waiting for a writer.
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        *reason = "cannot open the key file";
        return -errno;
    }
    struct stat status;
    int result = 0;
    if (fstat(descriptor, &status) != 0) {
        *reason = "cannot read the key file";
        result = -errno;
    } else if (!S_ISREG(status.st_mode)) {
        *reason = "the key file is not a regular file";
        result = -EACCES;
    } else if (status.st_uid != geteuid() && status.st_uid != 0) {
        *reason = "the key file is not owned by this user";
        result = -EACCES;
    } else if ((status.st_mode & 077) != 0) {
        *reason = "the key file may be read or written by group or others (chmod 600 it)";
        result = -EACCES;
    }
    if (result != 0) {
        ::close(descriptor);
        return result;
    }
    char buffer[kMaxKeyLength + 2];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(descriptor, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = -errno;
            *reason = "cannot read the key file";
            break;
        }
        if (n == 0 || (have += static_cast<size_t>(n)) == sizeof buffer) break;
    }
    ::close(descriptor);
    if (result == 0) {
        size_t length = have;
        if (length > 0 && buffer[length - 1] == '\n') --length;
        if (have == sizeof buffer || length > kMaxKeyLength) {
            *reason = "the key is longer than 1024 bytes";
            result = -EINVAL;
        } else if (length == 0) {
            *reason = "the key file is empty";
            result = -EINVAL;
        } else {
            key->assign(buffer, length);
        }
    }
    cleanse(buffer, sizeof buffer);
    return result;
}

void eraseKey(std::string* key) {
    if (!key->empty()) cleanse(key->data(), key->size());
    key->clear();
}

}  // namespace kovrin::stamp
