// The two hash-table flavours: growth points, replace-on-add, take-over of
// caller-made entries, deletion inside chains, and ownership of keys and
// content.  Freed content is recorded; ASan's leak check covers the rest.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "kivhash.h"
#include "jenkinsHash_lookup3.h"
#include "PrivateHash/PrivateHash__int.h"

namespace {

// Turns a number into a pointer that only serves as a recognisable content value and must never be
// dereferenced. item(0) is the null pointer, so a lookup that expects it cannot tell a stored
// value from an absent key.
void *item(intptr_t i) { return reinterpret_cast<void *>(i); }

// Shared by both fixtures, whose SetUp clears it. TearDown frees the table through recordFree and
// so appends to the list again after a test's last check, which is why the clearing belongs in
// SetUp.
std::vector<void *> freedContent;
void recordFree(void *content) { freedContent.push_back(content); }

int chainLength(const HashTable *t, unsigned bucket) {
    int n = 0;
    for (HashEntry *e = t->entries[bucket]; e; e = e->next)
        n++;
    return n;
}

// TearDown frees whatever t holds, so a test that frees the table itself must make another one
// before it ends.
struct TextTable : ::testing::Test {
    HashTable *t = nullptr;
    void make(int slots) { t = makeHashTable(slots, recordFree); }
    void SetUp() override {
        freedContent.clear();
        make(4);
    }
    void TearDown() override { freeHashTable(t); }
    // ASSERT_EQ can stand here because the helper returns void. A failure leaves only this helper,
    // and the calling test goes on.
    void add(const std::string &key, intptr_t v) {
        ASSERT_EQ(addValueIntoTable(key.c_str(), item(v), t), 1);
    }
    void *get(const std::string &key) { return getValueFromTable(key.c_str(), t); }
    bool del(const std::string &key) { return deleteEntryFromTable(key.c_str(), t); }
};

// Nine-character keys equal in their first 8 bytes share one bucket.
const std::string kSameBucket[] = {"probe_ab1", "probe_ab2", "probe_ab3"};

} // namespace

// h = h * 31 + c over 8 signed bytes, modulo the size.
TEST(TextHash, FoldsTheFirstEightSignedBytes) {
    // The expected value is folded here in wrapping 32-bit arithmetic, without the table's code. A
    // size of 1 << 30 keeps the low 30 bits of it visible, so nearly the whole hash is compared.
    uint32_t h = 0;
    for (char c : std::string("abcdefgh"))
        h = h * 31 + static_cast<uint32_t>(c);
    EXPECT_EQ(hashThisKey("abcdefgh", 1 << 30), h % (1u << 30));
    // The three extra characters must change nothing, so h, folded over "abcdefgh" alone, still
    // gives the answer.
    EXPECT_EQ(hashThisKey("abcdefghXYZ", 1000), h % 1000);

    // Each byte is -1 as a signed char, so every step subtracts 1. Unsigned bytes would add 255
    // instead and give another hash.
    char high[] = "\xff\xff\xff\xff\xff\xff\xff\xff";
    uint32_t hh = 0;
    for (int i = 0; i < 8; i++)
        hh = hh * 31 - 1;
    EXPECT_EQ(hashThisKey(high, 1 << 30), hh % (1u << 30));
}

// A short key counts as its bytes followed by zero bytes, whatever memory
// follows its terminator.
TEST(TextHash, ShortKeysIgnoreWhatFollowsTheirTerminator) {
    // Lengths 0 to 7 all end inside the eight hashed bytes. For "a" the expected hash is 97
    // multiplied by 31 seven times, once for each zero byte that follows.
    for (const char *text : {"", "a", "ab", "abcdef", "abcdefg"}) {
        const size_t n = std::strlen(text);
        char clean[16] = {}, dirty[16];
        std::memset(dirty, 'Z', sizeof dirty);
        std::memcpy(clean, text, n);
        // Copies the terminator too, so the bytes after it stay 'Z'. A hash that read on past the
        // terminator would pick them up and differ from the zero-padded copy.
        std::memcpy(dirty, text, n + 1);
        uint32_t h = 0;
        for (int i = 0; i < 8; i++)
            h = h * 31 + static_cast<uint32_t>(clean[i]);
        EXPECT_EQ(hashThisKey(dirty, 1 << 30), h % (1u << 30)) << text;
        EXPECT_EQ(hashThisKey(dirty, 7), hashThisKey(clean, 7)) << text;
    }
}

// The text table doubles when its entries would outnumber its buckets: the fifth entry takes 4
// buckets to 8, the ninth takes 8 to 16. The last key is longer than the eight bytes that are
// hashed.
TEST_F(TextTable, GrowsAtTheFifthEntryAndEveryKeyIsStillFound) {
    const std::vector<std::string> keys{"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "g", "h", "iiiiiiiii"};
    for (int i = 0; i < 4; i++)
        add(keys[i], i + 1);
    EXPECT_EQ(t->tableSz, 4);
    add(keys[4], 5);
    EXPECT_EQ(t->tableSz, 8);
    EXPECT_EQ(t->numEntries, 5);
    for (int i = 5; i < 9; i++)
        add(keys[i], i + 1);
    EXPECT_EQ(t->tableSz, 16);
    EXPECT_EQ(t->numEntries, 9);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(get(keys[i]), item(i + 1)) << keys[i];
    // Growth moves entries to other buckets without handing any content to the free function.
    EXPECT_TRUE(freedContent.empty());
}

TEST_F(TextTable, BucketCountNeedNotBeAPowerOfTwo) {
    // SetUp has already made a table of 4 buckets, which would leak if t were simply overwritten.
    freeHashTable(t);
    make(3);
    for (intptr_t i = 0; i < 7; i++)
        add("key" + std::to_string(i), i);
    // Three buckets double at the fourth entry to 6 and at the seventh to 12.
    EXPECT_EQ(t->tableSz, 12);
    for (intptr_t i = 0; i < 7; i++)
        EXPECT_EQ(get("key" + std::to_string(i)), item(i));
}

TEST_F(TextTable, AddingAPresentKeyReplacesAndDisposesOfTheOldContent) {
    add("alpha", 1);
    add("alpha", 2);
    EXPECT_EQ(t->numEntries, 1);
    EXPECT_EQ(get("alpha"), item(2));
    EXPECT_EQ(freedContent, std::vector<void *>{item(1)});

    ASSERT_EQ(addValueIntoTable("beta", nullptr, t), 1);
    add("beta", 3);
    EXPECT_EQ(freedContent, (std::vector<void *>{item(1), nullptr})); // NULL goes too
}

TEST_F(TextTable, ReplacingInTheMiddleOfAChainKeepsTheChain) {
    for (int i = 0; i < 3; i++)
        add(kSameBucket[i], i + 1);
    // The bucket depends on the current size. Three entries do not make 4 buckets grow, so b stays
    // valid for the whole test.
    const unsigned b = hashThisKey(kSameBucket[0].c_str(), t->tableSz);
    ASSERT_EQ(chainLength(t, b), 3);
    add(kSameBucket[1], 20); // new entries go to the head, so this one is in the middle
    EXPECT_EQ(chainLength(t, b), 3);
    EXPECT_EQ(get(kSameBucket[0]), item(1));
    EXPECT_EQ(get(kSameBucket[1]), item(20));
    EXPECT_EQ(get(kSameBucket[2]), item(3));
}

// When the key is present, the table moves the new content into its own entry, passes the old
// content to the free function and frees the passed entry. The caller must not touch fresh after
// the call.
TEST_F(TextTable, PutKeepsThePresentEntryAndFreesThePassedOne) {
    add("gamma", 1);
    HashEntry *present = getEntryFromTable("gamma", t);
    HashEntry *fresh = makeHashEntry("gamma");
    fresh->content = item(2);
    EXPECT_EQ(putEntryIntoTable(fresh, t), 1);
    EXPECT_EQ(getEntryFromTable("gamma", t), present);
    EXPECT_EQ(present->content, item(2));
    EXPECT_EQ(t->numEntries, 1);
    EXPECT_EQ(freedContent, std::vector<void *>{item(1)});
}

TEST_F(TextTable, PutOfANewKeyCountsAndGrows) {
    for (intptr_t i = 0; i < 5; i++) {
        HashEntry *e = makeHashEntry(("k" + std::to_string(i)).c_str());
        EXPECT_EQ(e->next, nullptr);
        e->content = item(i);
        // The table owns the entry from here on, so the test never frees it.
        putEntryIntoTable(e, t);
    }
    EXPECT_EQ(t->numEntries, 5);
    EXPECT_EQ(t->tableSz, 8);
    EXPECT_EQ(get("k4"), item(4));
}

// Deleting removes the entry but leaves its content to the caller, unlike replacing or freeing the
// table. The chain runs from the newest key to the oldest, so the three deletes meet its middle,
// its head and a lone entry.
TEST_F(TextTable, DeleteUnlinksWithoutDisposingOfContent) {
    EXPECT_FALSE(del("absent"));
    for (int i = 0; i < 3; i++)
        add(kSameBucket[i], i + 1);
    EXPECT_TRUE(del(kSameBucket[1])); // the middle of its chain
    EXPECT_EQ(t->numEntries, 2);
    EXPECT_EQ(get(kSameBucket[1]), nullptr);
    EXPECT_EQ(get(kSameBucket[0]), item(1));
    EXPECT_EQ(get(kSameBucket[2]), item(3));
    EXPECT_FALSE(del(kSameBucket[1]));
    EXPECT_TRUE(del(kSameBucket[2])); // the head
    EXPECT_TRUE(del(kSameBucket[0])); // the last one
    EXPECT_EQ(t->numEntries, 0);
    EXPECT_TRUE(freedContent.empty());
}

TEST_F(TextTable, KeepsItsOwnCopyOfEachKey) {
    char key[] = "mutable";
    addValueIntoTable(key, item(1), t);
    // Both words have seven letters, so the new text fits the array exactly.
    std::strcpy(key, "changed");
    EXPECT_EQ(get("mutable"), item(1));
    EXPECT_EQ(get("changed"), nullptr);
    // With "mutable" these make nine entries, so the table grows twice, to 8 and then 16 buckets.
    // Hashing the caller's changed buffer during either step would lose the first key.
    for (intptr_t i = 0; i < 8; i++) // growth re-hashes the table's copies
        add("more" + std::to_string(i), i);
    EXPECT_EQ(get("mutable"), item(1));
}

// Disposal skips null content when an entry or the whole table is freed, whereas replacing content
// passes on even a null.
TEST_F(TextTable, FreeingDisposesOfNonNullContentOnly) {
    add("x", 1);
    addValueIntoTable("y", nullptr, t);
    HashEntry *loose = makeHashEntry("loose");
    loose->content = nullptr;
    freeHashEntryUsing(loose, t);
    EXPECT_TRUE(freedContent.empty());

    freeHashTable(t);
    EXPECT_EQ(freedContent, std::vector<void *>{item(1)});
    make(4); // for TearDown
}

// Unlike putEntryIntoTable, this call keeps the passed entry and frees the present one with its
// content. The new entry takes over the old one's place in the chain, so its neighbours stay
// reachable and the count stays 3.
TEST_F(TextTable, ReplacingPutSwapsTheEntryInPlaceAndCountsNothing) {
    for (int i = 0; i < 3; i++)
        add(kSameBucket[i], i + 1);
    HashEntry *e = makeHashEntry(kSameBucket[1].c_str());
    e->content = item(9);
    untested_putEntryIntoTable(e, t);
    EXPECT_EQ(getEntryFromTable(kSameBucket[1].c_str(), t), e);
    EXPECT_EQ(get(kSameBucket[0]), item(1));
    EXPECT_EQ(get(kSameBucket[2]), item(3));
    EXPECT_EQ(freedContent, std::vector<void *>{item(2)});
    EXPECT_EQ(t->numEntries, 3);
}

// ---- Word keys ----------------------------------------------------------

namespace {

// SetUp makes no table here, so each test makes its own with the size it needs.
struct WordTable : ::testing::Test {
    HashTable *t = nullptr;
    // The argument is an exponent: make(10) gives 1024 buckets and make(0) gives one.
    void make(int p) { t = makeHashTable32(p, recordFree); }
    void SetUp() override { freedContent.clear(); }
    void TearDown() override { freeHashTable(t); }
    void *get(std::vector<uint32> key) { return getValueFromTable32(key.data(), t); }
    HashEntry *add(std::vector<uint32> key, intptr_t v) { return addValueIntoTable32(key.data(), item(v), t); }
};

// A word key starts with the number of data words that follow it. wordKey(5) is {2, 5,
// 0xFFFFFFFA}, three words in memory of which two are data.
std::vector<uint32> wordKey(uint32 i) { return {2, i, ~i}; }

} // namespace

TEST_F(WordTable, MadeWithPowerOfTwoBucketsAndMask) {
    make(10);
    EXPECT_EQ(t->tableSz, 1024);
    EXPECT_EQ(t->hashMask, 1023);
    EXPECT_EQ(t->numEntries, 0);
    freeHashTable(t);
    t = makeDefaultSizeHashTable32(recordFree);
    EXPECT_EQ(t->tableSz, 1024);
}

// Word tables grow once entries pass half the buckets, earlier than text tables do. 512 keys still
// fit 1024 buckets, and key 513 doubles them.
TEST_F(WordTable, DefaultTableGrowsAtThe513thKey) {
    t = makeDefaultSizeHashTable32(recordFree);
    for (uint32 i = 0; i < 512; i++)
        add(wordKey(i), i);
    EXPECT_EQ(t->tableSz, 1024);
    add(wordKey(512), 512);
    EXPECT_EQ(t->tableSz, 2048);
    EXPECT_EQ(t->hashMask, 2047);
    EXPECT_EQ(t->numEntries, 513);
    for (uint32 i = 0; i <= 512; i++)
        ASSERT_EQ(get(wordKey(i)), item(i)) << i;
}

TEST_F(WordTable, TwoBucketsGrowAtTheSecondKey) {
    make(1);
    EXPECT_EQ(t->hashMask, 1);
    add({1, 10}, 1);
    EXPECT_EQ(t->tableSz, 2);
    add({1, 11}, 2);
    EXPECT_EQ(t->tableSz, 4);
    EXPECT_EQ(t->hashMask, 3);
    EXPECT_EQ(get({1, 10}), item(1));
    EXPECT_EQ(get({1, 11}), item(2));
}

// Half of one bucket rounds down to 0, so the first key is already too many.
TEST_F(WordTable, OneBucketGrowsAtTheFirstKey) {
    make(0);
    EXPECT_EQ(t->hashMask, 0);
    add({1, 3}, 1);
    EXPECT_EQ(t->tableSz, 2);
    EXPECT_EQ(get({1, 3}), item(1));
}

TEST_F(WordTable, AKeyWithoutDataWordsHashesToTheStartState) {
    make(10);
    std::vector<uint32> empty{0};
    // The mask keeps the low ten bits, 0x392, which is bucket 914.
    EXPECT_EQ(hashThisKey32(empty.data(), t), static_cast<int32>(0x513fb792u & 1023));
    EXPECT_EQ(static_cast<uint32>(t->prevHash), 0x513fb792u);
    add(empty, 5);
    EXPECT_EQ(get(empty), item(5));
}

// prevHash is state in the table that any hash overwrites, so it describes only the latest key.
// The comparison skips the key's first word because the count is passed separately.
TEST_F(WordTable, EveryHashLeavesTheUnmaskedValueInPrevHash) {
    make(4);
    std::vector<uint32> key{3, 1, 2, 3};
    add(key, 1);
    EXPECT_EQ(static_cast<uint32>(t->prevHash), jenkHash32(key.data() + 1, 3));
    std::vector<uint32> other{1, 99};
    get(other); // a lookup writes it too
    EXPECT_EQ(static_cast<uint32>(t->prevHash), jenkHash32(other.data() + 1, 1));
}

// The count is part of the key: {3, 5, 7, 0} differs from {2, 5, 7} although the extra word is
// zero, and the prefix {1, 5} is not found.
TEST_F(WordTable, KeysDifferInCountOrInAnyWord) {
    make(3);
    add({2, 5, 7}, 1);
    add({3, 5, 7, 0}, 2);
    add({2, 5, 8}, 3);
    EXPECT_EQ(t->numEntries, 3);
    EXPECT_EQ(get({2, 5, 7}), item(1));
    EXPECT_EQ(get({3, 5, 7, 0}), item(2));
    EXPECT_EQ(get({2, 5, 8}), item(3));
    EXPECT_EQ(get({1, 5}), nullptr);
}

TEST_F(WordTable, AddingAPresentKeyReturnsTheSameEntryWithNewContent) {
    make(4);
    HashEntry *first = add({1, 42}, 1);
    HashEntry *again = add({1, 42}, 2);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->content, item(2));
    EXPECT_EQ(t->numEntries, 1);
    EXPECT_EQ(freedContent, std::vector<void *>{item(1)});
}

TEST_F(WordTable, PutTakesOverOrMergesCallerMadeEntries) {
    make(1);
    std::vector<uint32> k1{1, 1}, k2{1, 2};
    HashEntry *e1 = makeHashEntry32(k1.data());
    e1->content = item(1);
    EXPECT_EQ(putEntryIntoTable32(e1, t), 1);
    HashEntry *e2 = makeHashEntry32(k2.data());
    e2->content = item(2);
    putEntryIntoTable32(e2, t);
    EXPECT_EQ(t->tableSz, 4); // two entries over-fill two buckets
    HashEntry *dup = makeHashEntry32(k1.data());
    dup->content = item(3);
    putEntryIntoTable32(dup, t);
    // The same pointer comes back after the growth above, so growing relinks entries rather than
    // copying them. The duplicate gave up its content and was freed by the table.
    EXPECT_EQ(getEntryFromTable32(k1.data(), t), e1);
    EXPECT_EQ(e1->content, item(3));
    EXPECT_EQ(t->numEntries, 2);
    EXPECT_EQ(freedContent, std::vector<void *>{item(1)});
}

// Three keys that share one bucket of 16, so the deletes hit a chain's
// middle, head and tail.
TEST_F(WordTable, DeleteUnlinksAnywhereInAChain) {
    make(4);
    std::vector<std::vector<uint32>> keys;
    // Searches for keys whose low four hash bits are 0, the same choice the table makes with its
    // mask of 15. Three entries stay below the growth limit of 8, so they remain together in
    // bucket 0.
    for (uint32 i = 0; keys.size() < 3; i++)
        if ((jenkHash32(wordKey(i).data() + 1, 2) & 15) == 0)
            keys.push_back(wordKey(i));
    for (intptr_t i = 0; i < 3; i++)
        add(keys[i], i + 1);
    ASSERT_EQ(t->tableSz, 16);
    ASSERT_EQ(chainLength(t, 0), 3);

    EXPECT_EQ(deleteEntryFromTable32(keys[1].data(), t), 1u);
    EXPECT_EQ(deleteEntryFromTable32(keys[1].data(), t), 0u);
    EXPECT_EQ(t->numEntries, 2);
    EXPECT_EQ(get(keys[0]), item(1));
    EXPECT_EQ(get(keys[2]), item(3));
    EXPECT_EQ(deleteEntryFromTable32(keys[2].data(), t), 1u);
    EXPECT_EQ(deleteEntryFromTable32(keys[0].data(), t), 1u);
    EXPECT_EQ(t->entries[0], nullptr);
    EXPECT_TRUE(freedContent.empty());
}

TEST_F(WordTable, KeepsItsOwnCopyOfEachKey) {
    make(2);
    std::vector<uint32> key{2, 8, 9};
    addValueIntoTable32(key.data(), item(1), t);
    key[2] = 10;
    EXPECT_EQ(get({2, 8, 9}), item(1));
    EXPECT_EQ(get({2, 8, 10}), nullptr);
}

// Two entries are just half of 4 buckets, so nothing has grown before the explicit call. Doubling
// must renew the mask along with the size, or lookups would search the wrong buckets.
TEST_F(WordTable, ExplicitDoublingRefilesUnderTheNewMask) {
    make(2);
    add({1, 1}, 1);
    add({1, 2}, 2);
    doubleTableSize32(t);
    EXPECT_EQ(t->tableSz, 8);
    EXPECT_EQ(t->hashMask, 7);
    EXPECT_EQ(t->numEntries, 2);
    EXPECT_EQ(get({1, 1}), item(1));
    EXPECT_EQ(get({1, 2}), item(2));
}
