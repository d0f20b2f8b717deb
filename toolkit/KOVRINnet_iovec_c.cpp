// The buffer list (KOVRINnet_iovec_c.h): its iovec array, grown by doubling as records are added.
#include "KOVRINnet_iovec_c.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

KOVRINnet_iovec_c::KOVRINnet_iovec_c(int size)
    : num_of_elements(0), nalloc(size), bufList(nullptr) {}

KOVRINnet_iovec_c::~KOVRINnet_iovec_c() { free(bufList); }

bool KOVRINnet_iovec_c::add(void* buff, int length) {
    if (bufList == nullptr) {
        // A capacity of 0 or less could never grow by doubling: start from one record.
        const int capacity = nalloc < 1 ? 1 : nalloc;
        bufList = static_cast<struct iovec*>(
            malloc(sizeof(struct iovec) * static_cast<size_t>(capacity)));
        if (bufList == nullptr) {
            fputs("KOVRINnet_iovec_c :: add() :: malloc - out of memory", stdout);
            return false;
        }
        nalloc = capacity;
    } else if (num_of_elements >= nalloc) {
        // A doubling that would pass the int range is refused like a failed realloc.
        struct iovec* grown = nullptr;
        if (nalloc <= INT_MAX / 2)
            grown = static_cast<struct iovec*>(
                realloc(bufList, sizeof(struct iovec) * static_cast<size_t>(nalloc) * 2));
        if (grown == nullptr) {
            fputs("KOVRINnet_iovec_c :: add() :: realloc - out of memory", stdout);
            return false;
        }
        bufList = grown;
        nalloc *= 2;
    }
    bufList[num_of_elements].iov_base = buff;
    bufList[num_of_elements].iov_len = static_cast<size_t>(static_cast<long>(length));
    ++num_of_elements;
    return true;
}

bool KOVRINnet_iovec_c::removeAt(int index) {
    if (index < 0 || index >= num_of_elements) return false;
    memmove(bufList + index, bufList + index + 1,
            sizeof(struct iovec) * static_cast<size_t>(num_of_elements - index - 1));
    --num_of_elements;
    return true;
}

void KOVRINnet_iovec_c::removeAll() {
    num_of_elements = 0;
    free(bufList);
    bufList = nullptr;
}

int KOVRINnet_iovec_c::size() const { return num_of_elements; }

const struct iovec* KOVRINnet_iovec_c::getBuffer() const { return bufList; }
