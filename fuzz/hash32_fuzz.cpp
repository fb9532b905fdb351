// Fuzzes the word-keyed hash table against a per-bucket model.
//
// As for the text-keyed table: each bucket is a std::list in chain order, and
// after every operation every chain must match its list exactly, every key
// must be found through a fresh copy, the free function must have seen
// exactly the contents owed to it, and tableSz, hashMask and numEntries must
// agree.  Every hash must leave the key's full hash in prevHash.
//
// A key is n (0 to 4) followed by n words over {0, 1, 2, 0xffffffff}, so keys
// that differ only in n (a trailing 0 word), empty keys and shared buckets are
// common.  Tables start at 1 to 32 buckets and grow once more than half full.
// Caller keys live in blocks of exactly n + 1 words and are overwritten as
// soon as the call returns.
#include <optional>
#include <vector>
#include "fuzz/hash_model.h"
#include "Kiv__include/jenkinsHash_lookup3.h"

namespace {

using Key = std::vector<uint32_t>; // word 0 is n

int32 fullHash(const Key &k) { return static_cast<int32>(jenkHash32(k.data() + 1, k[0])); }
size_t refIndex(const Key &k, size_t sz) { return static_cast<uint32_t>(fullHash(k)) & (sz - 1); }

struct WordKeys {
    using Key = ::Key;
    static size_t index(const Key &k, size_t sz) { return refIndex(k, sz); }
    // Grows once more than half full.
    static bool overfull(int32 entries, size_t sz) { return entries > static_cast<int32>(sz / 2); }
    static bool sameKey(const HashEntry *e, const Key &k) {
        const auto *w = reinterpret_cast<const uint32 *>(e->key);
        for (size_t i = 0; i < k.size(); i++)
            if (w[i] != k[i])
                return false;
        return true;
    }
    // The table keeps the full hash of the key it hashed last.
    std::optional<int32> prevHash; // unknown until the first hash
    void hashed(const Key &k) { prevHash = fullHash(k); }
};

using Model = HashModel<WordKeys>;
using MEntry = Model::Entry;

struct CallerKey {
    uint32 *buf;
    size_t words;
    explicit CallerKey(const Key &k) : buf(new uint32[k.size()]), words(k.size()) {
        for (size_t i = 0; i < k.size(); i++)
            buf[i] = k[i];
    }
    ~CallerKey() {
        for (size_t i = 0; i < words; i++)
            buf[i] = 0xdeadbeef; // the table must not notice
        delete[] buf;
    }
};

Key makeKey(Script &s) {
    static const uint32_t alphabet[] = {0, 1, 2, 0xffffffffu};
    Key k(1 + s.below(5));
    k[0] = static_cast<uint32_t>(k.size() - 1);
    for (size_t i = 1; i < k.size(); i++)
        k[i] = alphabet[s.below(4)];
    return k;
}

void check(HashTable *t, Model &m) {
    FUZZ_CHECK(t->hashMask == t->tableSz - 1);
    if (m.prevHash)
        FUZZ_CHECK(t->prevHash == *m.prevHash);
    checkAgainst(t, m, [t, &m](const MEntry &me) {
        CallerKey k(me.key);
        FUZZ_CHECK(getEntryFromTable32(k.buf, t) == me.entry);
        FUZZ_CHECK(t->prevHash == fullHash(me.key));
        FUZZ_CHECK(getValueFromTable32(k.buf, t) == me.content);
        m.hashed(me.key);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script s(data, size);
    freed.clear();
    const int power = static_cast<int>(s.below(6));
    HashTable *t = makeHashTable32(power, recordFree);
    Model m(size_t{1} << power);
    check(t, m);

    while (s.more()) {
        const uint8_t op = s.byte() % 8;
        const Key key = makeKey(s);
        switch (op) {
        case 0:
        case 6: {
            void *content = op == 6 ? nullptr : token(m.nextToken++);
            HashEntry *got;
            {
                CallerKey k(key);
                got = addValueIntoTable32(k.buf, content, t);
            }
            const bool isNew = m.find(key) == nullptr;
            m.insert(key, content, got);
            FUZZ_CHECK(got == m.find(key)->entry);
            FUZZ_CHECK(isNew || got->content == content);
            break;
        }
        case 1: {
            HashEntry *e;
            {
                CallerKey k(key);
                e = makeHashEntry32(k.buf);
                FUZZ_CHECK(e != nullptr && e->key != reinterpret_cast<char *>(k.buf) && e->next == nullptr);
            }
            FUZZ_CHECK(WordKeys::sameKey(e, key));
            e->content = token(m.nextToken++);
            m.insert(key, e->content, e);
            FUZZ_CHECK(putEntryIntoTable32(e, t) == 1);
            break;
        }
        case 2: {
            const bool present = m.find(key) != nullptr;
            {
                CallerKey k(key);
                FUZZ_CHECK(deleteEntryFromTable32(k.buf, t) == (present ? 1 : 0));
            }
            m.hashed(key);
            if (present)
                m.remove(key);
            break;
        }
        case 3: {
            CallerKey k(key);
            const MEntry *me = m.find(key);
            FUZZ_CHECK(getEntryFromTable32(k.buf, t) == (me ? me->entry : nullptr));
            FUZZ_CHECK(getValueFromTable32(k.buf, t) == (me ? me->content : nullptr));
            m.hashed(key);
            break;
        }
        case 4:
            // Direct doubling, bounded so that a long script stays small.
            if (m.buckets.size() >= 512)
                break;
            doubleTableSize32(t);
            m.grow();
            break;
        case 5:
        case 7: {
            CallerKey k(key);
            FUZZ_CHECK(hashThisKey32(k.buf, t) == static_cast<int32>(refIndex(key, m.buckets.size())));
            m.hashed(key);
            break;
        }
        }
        check(t, m);
    }

    freeAndCheck(t, m);
    return 0;
}
