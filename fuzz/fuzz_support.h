// Shared by the container fuzzers: reading an operation script out of the
// fuzz input, and failing loudly when a container and its model disagree.
#ifndef KIV_FUZZ_SUPPORT_H
#define KIV_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// abort() rather than an exception or a return: libFuzzer then keeps the
// input as a crash artifact, and a replay stops at the first difference.
#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "%s:%d: model mismatch: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// The script: bytes taken in order, 0 once the input is used up, so every
// input, however short or truncated, is a valid script.
class Script {
public:
    Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A value in [0, n).
    unsigned below(unsigned n) { return byte() % n; }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; i++)
            w = w << 8 | byte();
        return w;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Distinct, recognisable element values that are never dereferenced.  Token 0
// is NULL, which the containers must store like any other value.
inline void *token(uint32_t n) {
    return n == 0 ? nullptr : reinterpret_cast<void *>(static_cast<uintptr_t>(n) << 4 | 0x8);
}

#endif
