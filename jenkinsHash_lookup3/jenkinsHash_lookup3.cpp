// lookup3, after Bob Jenkins's public-domain algorithm.
//
// The published byte-key functions read whole aligned words and mask off the
// bytes past the key's end, which can touch the next page.  Here every full
// 12-byte block is read with memcpy (any alignment, never past the block) and
// the last 1 to 12 bytes one at a time, which gives the same values as the
// published code on a little-endian machine without leaving the key.
#include <cstring>
#include "Kiv__include/jenkinsHash_lookup3.h"
#include "jenkinsHash_lookup3/lookup3__int.h"

namespace {

constexpr uint32_t kGolden = 0xdeadbeef;

constexpr uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

struct State {
    uint32_t a, b, c;

    void mix() {
        a -= c; a ^= rot(c, 4);  c += b;
        b -= a; b ^= rot(a, 6);  a += c;
        c -= b; c ^= rot(b, 8);  b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4);  b += a;
    }

    void final() {
        c ^= b; c -= rot(b, 14);
        a ^= c; a -= rot(c, 11);
        b ^= a; b -= rot(a, 25);
        c ^= b; c -= rot(b, 16);
        a ^= c; a -= rot(c, 4);
        b ^= a; b -= rot(a, 14);
        c ^= b; c -= rot(b, 24);
    }
};

State startState(uint32_t lengthTerm, uint32_t initval) {
    const uint32_t v = kGolden + lengthTerm + initval;
    return State{v, v, v};
}

// Shared by hashword and hashword2.  Length 0 skips the final mix, as in the
// published code.
void hashWords(State &s, const uint32_t *k, size_t length) {
    for (; length > 3; length -= 3, k += 3) {
        s.a += k[0];
        s.b += k[1];
        s.c += k[2];
        s.mix();
    }
    switch (length) {
    case 3: s.c += k[2]; [[fallthrough]];
    case 2: s.b += k[1]; [[fallthrough]];
    case 1: s.a += k[0]; s.final(); break;
    default: break;
    }
}

// A word of the n (1 to 4) bytes at p, with zeros for the missing bytes.
template <bool BigEndian>
uint32_t wordOf(const uint8_t *p, size_t n) {
    uint32_t w = 0;
    for (size_t i = 0; i < n; i++)
        w |= static_cast<uint32_t>(p[i]) << (BigEndian ? 24 - 8 * i : 8 * i);
    return w;
}

template <bool BigEndian>
uint32_t fullWordOf(const uint8_t *p) {
    if constexpr (BigEndian) {
        return wordOf<true>(p, 4);
    } else {
        uint32_t w;
        std::memcpy(&w, p, sizeof w); // the machine is little-endian
        return w;
    }
}

// Shared by hashlittle, hashlittle2 and hashbig.  The tail adds the last 1 to
// 12 bytes as zero-padded words; length 0 skips the final mix.
template <bool BigEndian>
void hashBytes(State &s, const void *key, size_t length) {
    auto *k = static_cast<const uint8_t *>(key);
    for (; length > 12; length -= 12, k += 12) {
        s.a += fullWordOf<BigEndian>(k);
        s.b += fullWordOf<BigEndian>(k + 4);
        s.c += fullWordOf<BigEndian>(k + 8);
        s.mix();
    }
    if (length == 0)
        return;
    uint32_t *lanes[3] = {&s.a, &s.b, &s.c};
    for (size_t lane = 0; lane * 4 < length; lane++) {
        const size_t n = length - lane * 4 < 4 ? length - lane * 4 : 4;
        *lanes[lane] += wordOf<BigEndian>(k + lane * 4, n);
    }
    s.final();
}

} // namespace

uint32_t lookup3HashWords(const uint32_t *k, size_t length, uint32_t initval) {
    State s = startState(static_cast<uint32_t>(length) << 2, initval);
    hashWords(s, k, length);
    return s.c;
}

extern "C" KIV_API uint32_t hashword(const uint32_t *k, size_t length, uint32_t initval) {
    return lookup3HashWords(k, length, initval);
}

extern "C" KIV_API void hashword2(const uint32_t *k, size_t length, uint32_t *pc, uint32_t *pb) {
    State s = startState(static_cast<uint32_t>(length) << 2, *pc);
    s.c += *pb;
    hashWords(s, k, length);
    *pc = s.c;
    *pb = s.b;
}

extern "C" KIV_API uint32_t hashlittle(const void *key, size_t length, uint32_t initval) {
    State s = startState(static_cast<uint32_t>(length), initval);
    hashBytes<false>(s, key, length);
    return s.c;
}

extern "C" KIV_API void hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb) {
    State s = startState(static_cast<uint32_t>(length), *pc);
    s.c += *pb;
    hashBytes<false>(s, key, length);
    *pc = s.c;
    *pb = s.b;
}

extern "C" KIV_API uint32_t hashbig(const void *key, size_t length, uint32_t initval) {
    State s = startState(static_cast<uint32_t>(length), initval);
    hashBytes<true>(s, key, length);
    return s.c;
}

extern "C" KIV_API uint32_t jenkHash32(const uint32_t *k, size_t length) {
    return lookup3HashWords(k, length, kJenkHash32Init);
}
