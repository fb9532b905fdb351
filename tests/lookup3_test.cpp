// lookup3 against its published values: a few constants from the published
// test driver, and for every length and alignment a byte-at-a-time reference
// written from the algorithm's definition.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <vector>
#include "hash_keys.h"
#include "jenkinsHash_lookup3.h"

namespace {

const char kFourScore[] = "Four score and seven years ago";

uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// The reference: blocks of 12 bytes while more than 12 remain, then the last
// 1 to 12 bytes zero-padded to a block and the final mix; no final mix at all
// for an empty key.  Words are assembled byte by byte in either order.
struct Ref {
    uint32_t a, b, c;

    Ref(size_t lengthTerm, uint32_t pc, uint32_t pb) {
        a = b = c = 0xdeadbeef + static_cast<uint32_t>(lengthTerm) + pc;
        c += pb;
    }

    static uint32_t word(const uint8_t *p, bool big) {
        return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                   : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }

    void add(const uint8_t *block, bool big) {
        a += word(block, big);
        b += word(block + 4, big);
        c += word(block + 8, big);
    }

    void mix() {
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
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

    void bytes(const uint8_t *k, size_t n, bool big) {
        for (; n > 12; n -= 12, k += 12)
            add(k, big), mix();
        if (n == 0)
            return;
        uint8_t last[12] = {};
        std::memcpy(last, k, n);
        add(last, big);
        final();
    }
};

uint32_t refLittle(const void *k, size_t n, uint32_t init) {
    Ref r(n, init, 0);
    r.bytes(static_cast<const uint8_t *>(k), n, false);
    return r.c;
}

uint32_t refBig(const void *k, size_t n, uint32_t init) {
    Ref r(n, init, 0);
    r.bytes(static_cast<const uint8_t *>(k), n, true);
    return r.c;
}

std::pair<uint32_t, uint32_t> refLittle2(const void *k, size_t n, uint32_t pc, uint32_t pb) {
    Ref r(n, pc, pb);
    r.bytes(static_cast<const uint8_t *>(k), n, false);
    return {r.c, r.b};
}

} // namespace

TEST(Lookup3Published, HashlittleOfTheDriverKeys) {
    EXPECT_EQ(hashlittle("", 0, 0), 0xdeadbeefu);
    EXPECT_EQ(hashlittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
    EXPECT_EQ(hashlittle(kFourScore, 30, 0), 0x17770551u);
    EXPECT_EQ(hashlittle(kFourScore, 30, 1), 0xcd628161u);
}

TEST(Lookup3Published, Hashlittle2PairsOfTheDriverKeys) {
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(little2("", 0, 0, 0), P(0xdeadbeef, 0xdeadbeef));
    EXPECT_EQ(little2("", 0, 0, 0xdeadbeef), P(0xbd5b7dde, 0xdeadbeef));
    EXPECT_EQ(little2("", 0, 0xdeadbeef, 0xdeadbeef), P(0x9c093ccd, 0xbd5b7dde));
    EXPECT_EQ(little2(kFourScore, 30, 0, 0), P(0x17770551, 0xce7226e6));
    EXPECT_EQ(little2(kFourScore, 30, 0, 1), P(0xe3607cae, 0xbd371de4));
    EXPECT_EQ(little2(kFourScore, 30, 1, 0), P(0xcd628161, 0x6cbea4b3));
}

TEST(Lookup3Published, TheReferenceGivesThePublishedValues) {
    EXPECT_EQ(refLittle(kFourScore, 30, 0), 0x17770551u);
    EXPECT_EQ(refLittle2(kFourScore, 30, 0, 1), std::make_pair(0xe3607caeu, 0xbd371de4u));
}

TEST(Lookup3Published, JenkHash32IsHashwordWithItsFixedSeed) {
    const uint32_t none[1] = {0};
    EXPECT_EQ(jenkHash32(none, 0), 0x513fb792u);
    const std::vector<uint8_t> bytes = pattern(4 * 20);
    std::vector<uint32_t> words(20);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    for (size_t n = 0; n <= words.size(); n++)
        EXPECT_EQ(jenkHash32(words.data(), n), hashword(words.data(), n, 0x7291f8a3)) << n;
}

// Every key length from 0 to 40 (more than three blocks) at every alignment
// from 0 to 7, and a few initial values.
class Lookup3Bytes : public ::testing::TestWithParam<int> {};

TEST_P(Lookup3Bytes, EveryLengthMatchesTheReference) {
    const size_t align = static_cast<size_t>(GetParam());
    for (size_t n = 0; n <= 40; n++) {
        alignas(16) uint8_t buf[64];
        const std::vector<uint8_t> key = pattern(n);
        std::memset(buf, 0xee, sizeof buf);
        if (n > 0)
            std::memcpy(buf + align, key.data(), n);
        const uint8_t *k = buf + align;
        for (uint32_t init : {0u, 1u, 0xdeadbeefu}) {
            SCOPED_TRACE(::testing::Message() << "length " << n << " init " << init);
            EXPECT_EQ(hashlittle(k, n, init), refLittle(key.data(), n, init));
            EXPECT_EQ(hashbig(k, n, init), refBig(key.data(), n, init));
            EXPECT_EQ(little2(k, n, init, 0x12345678), refLittle2(key.data(), n, init, 0x12345678));
            EXPECT_EQ(little2(k, n, init, 0).first, hashlittle(k, n, init));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Alignment, Lookup3Bytes, ::testing::Range(0, 8));

// On a little-endian machine n words hash as their 4n bytes do.
TEST(Lookup3Words, EveryWordCountMatchesTheByteReference) {
    const std::vector<uint8_t> bytes = pattern(4 * 13);
    std::vector<uint32_t> words(13);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    for (size_t n = 0; n <= words.size(); n++) {
        for (uint32_t init : {0u, 7u, 0x7291f8a3u}) {
            SCOPED_TRACE(::testing::Message() << "words " << n << " init " << init);
            EXPECT_EQ(hashword(words.data(), n, init), refLittle(bytes.data(), 4 * n, init));
            EXPECT_EQ(word2(words.data(), n, init, 0x9e3779b9),
                      refLittle2(bytes.data(), 4 * n, init, 0x9e3779b9));
        }
    }
}

TEST(Lookup3Words, Hashword2MatchesTheDriverPairsOnWholeWords) {
    // "Four score and seven years ago" without its last two bytes is 7 words.
    std::vector<uint32_t> words(7);
    std::memcpy(words.data(), kFourScore, 28);
    EXPECT_EQ(word2(words.data(), 7, 0, 0), little2(kFourScore, 28, 0, 0));
    EXPECT_EQ(word2(words.data(), 0, 0, 0xdeadbeef), std::make_pair(0xbd5b7ddeu, 0xdeadbeefu));
}
