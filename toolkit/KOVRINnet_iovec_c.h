// A growable list of buffer descriptions, laid out as the platform's iovec array, from which
// one datagram is sent or into which one is received in pieces. The list owns its array,
// never the buffers that the records describe.
#pragma once

#include <sys/uio.h>

#include "kovrin_export.h"

class KOVRIN_EXPORT KOVRINnet_iovec_c {
public:
    // An empty list without an array; the first add obtains room for size records (for one
    // when size is 0 or less).
    explicit KOVRINnet_iovec_c(int size);
    // Releases the array.
    ~KOVRINnet_iovec_c();
    // A list never shares its array: copying and assigning are refused.
    KOVRINnet_iovec_c(const KOVRINnet_iovec_c&) = delete;
    KOVRINnet_iovec_c& operator=(const KOVRINnet_iovec_c&) = delete;

    // Appends the record (buff, length), obtaining or doubling the array when needed.
    // Returns false, after printing "KOVRINnet_iovec_c :: add() :: malloc - out of memory"
    // or "... realloc - out of memory" (no newline), when no room can be had; a capacity
    // that would pass the int range fails like a failed realloc. Nothing changes on failure.
    bool add(void* buff, int length);
    // Removes record index, closing up the gap; false for an index outside 0 .. size()-1.
    bool removeAt(int index);
    // Removes every record and releases the array; the capacity is kept for the next add.
    void removeAll();
    // The number of records.
    int size() const;
    // The array (record 0), or null when the list has no array; valid until the next add,
    // removeAll or the list's end.
    const struct iovec* getBuffer() const;

private:
    int num_of_elements;
    int nalloc;
    struct iovec* bufList;
};
