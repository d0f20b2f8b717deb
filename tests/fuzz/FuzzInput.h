// Reads a fuzzer's input as a stream of plain values; past the end every value reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }

    // The next sizeof(T) bytes as a T (a short tail is zero-filled).
    template <typename T>
    T take() {
        T value;
        memset(&value, 0, sizeof value);
        size_t n = size_ - position_ < sizeof value ? size_ - position_ : sizeof value;
        if (n > 0) memcpy(&value, data_ + position_, n);
        position_ += n;
        return value;
    }

    uint8_t byte() { return take<uint8_t>(); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Stops the run with a message when a property does not hold; libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                      \
        }                                                                                 \
    } while (0)
