// Keys and call forms shared by the hash-function tests.
#ifndef KIV_TESTS_HASH_KEYS_H
#define KIV_TESTS_HASH_KEYS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>
#include "jenkinsHash_lookup3.h"

// Bytes that differ in every position, with the high bit set in some, so that
// a sign or order mistake shows.
inline std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 37 + 0x9b);
    return v;
}

// The two-result hashes as values: {c, b} from the initial pc and pb.
inline std::pair<uint32_t, uint32_t> little2(const void *k, size_t n, uint32_t pc, uint32_t pb) {
    hashlittle2(k, n, &pc, &pb);
    return {pc, pb};
}

inline std::pair<uint32_t, uint32_t> word2(const uint32_t *k, size_t n, uint32_t pc, uint32_t pb) {
    hashword2(k, n, &pc, &pb);
    return {pc, pb};
}

#endif
