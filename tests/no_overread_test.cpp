// No hash reads past the last byte of its key.  Each key is placed so that it
// ends exactly at the end of a readable page followed by an inaccessible one:
// a read past the end kills the test with SIGSEGV.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <vector>
#include "hash_keys.h"
#include "jenkinsHash_lookup3.h"
#include "kivhash.h"
#include "PrivateHash/PrivateHash__int.h"

namespace {

class GuardPage : public ::testing::Test {
  protected:
    size_t pageSz = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint8_t *pages = nullptr;

    void SetUp() override {
        void *p = mmap(nullptr, 2 * pageSz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        pages = static_cast<uint8_t *>(p);
        ASSERT_EQ(mprotect(pages + pageSz, pageSz, PROT_NONE), 0);
    }
    void TearDown() override { munmap(pages, 2 * pageSz); }

    // Copies n bytes so that they end at the guard page; returns their start.
    uint8_t *atEnd(const void *bytes, size_t n) {
        uint8_t *start = pages + pageSz - n;
        if (n > 0)
            std::memcpy(start, bytes, n);
        return start;
    }
};

void keepContent(void *) {}

} // namespace

// Ending at the page end, the lengths 0..40 start at every alignment.
TEST_F(GuardPage, ByteHashesStopAtTheLastByte) {
    for (size_t n = 0; n <= 40; n++) {
        const std::vector<uint8_t> key = pattern(n);
        const uint8_t *k = atEnd(key.data(), n);
        SCOPED_TRACE(n);
        EXPECT_EQ(hashlittle(k, n, 3), hashlittle(key.data(), n, 3));
        EXPECT_EQ(hashbig(k, n, 3), hashbig(key.data(), n, 3));
        EXPECT_EQ(little2(k, n, 1, 2), little2(key.data(), n, 1, 2));
    }
}

TEST_F(GuardPage, WordHashesStopAtTheLastWord) {
    for (size_t n = 0; n <= 10; n++) {
        const std::vector<uint8_t> key = pattern(4 * n);
        auto *k = reinterpret_cast<const uint32_t *>(atEnd(key.data(), 4 * n));
        std::vector<uint32_t> copy(n + 1);
        if (n > 0)
            std::memcpy(copy.data(), key.data(), 4 * n);
        SCOPED_TRACE(n);
        EXPECT_EQ(hashword(k, n, 5), hashword(copy.data(), n, 5));
        EXPECT_EQ(jenkHash32(k, n), jenkHash32(copy.data(), n));
        EXPECT_EQ(word2(k, n, 1, 2), word2(copy.data(), n, 1, 2));
    }
}

TEST_F(GuardPage, WordKeyTableReadsOnlyTheKeysWords) {
    HashTable *t = makeHashTable32(3, keepContent);
    const uint32 key[] = {2, 77, 78};
    auto *k = reinterpret_cast<uint32 *>(atEnd(key, sizeof key));
    EXPECT_EQ(hashThisKey32(k, t), hashThisKey32(const_cast<uint32 *>(key), t));
    addValueIntoTable32(k, t, t);
    EXPECT_EQ(getValueFromTable32(const_cast<uint32 *>(key), t), t);
    freeHashTable(t);
}

// A text key shorter than 7 characters, terminator last before the guard page.
TEST_F(GuardPage, TextHashStopsAtTheTerminator) {
    for (const char *text : {"", "a", "abc", "abcdef"}) {
        char *k = reinterpret_cast<char *>(atEnd(text, std::strlen(text) + 1));
        EXPECT_EQ(hashThisKey(k, 1021), hashThisKey(text, 1021)) << text;
    }
    HashTable *t = makeHashTable(2, keepContent);
    char *k = reinterpret_cast<char *>(atEnd("key", 4));
    addValueIntoTable(k, t, t);
    EXPECT_EQ(getValueFromTable("key", t), t);
    EXPECT_TRUE(deleteEntryFromTable(k, t));
    freeHashTable(t);
}
