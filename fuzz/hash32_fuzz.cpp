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
#include <list>
#include <optional>
#include <vector>
#include "fuzz/fuzz_support.h"
#include "PrivateHash/PrivateHash__int.h"
#include "Kiv__include/jenkinsHash_lookup3.h"

namespace {

using Key = std::vector<uint32_t>; // word 0 is n

struct MEntry {
    Key key;
    void *content;
    HashEntry *entry;
};

using Buckets = std::vector<std::list<MEntry>>;

struct Model {
    Buckets buckets;
    int32 numEntries = 0;
    std::optional<int32> prevHash; // unknown until the first hash
    std::vector<void *> owedFrees;
    uint32_t nextToken = 1;
};

std::vector<void *> freed;
void recordFree(void *content) { freed.push_back(content); }

int32 fullHash(const Key &k) { return static_cast<int32>(jenkHash32(k.data() + 1, k[0])); }
size_t refIndex(const Key &k, size_t sz) { return static_cast<uint32_t>(fullHash(k)) & (sz - 1); }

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

bool sameKey(const HashEntry *e, const Key &k) {
    const auto *w = reinterpret_cast<const uint32 *>(e->key);
    for (size_t i = 0; i < k.size(); i++)
        if (w[i] != k[i])
            return false;
    return true;
}

MEntry *findModel(Model &m, const Key &key) {
    for (MEntry &e : m.buckets[refIndex(key, m.buckets.size())])
        if (e.key == key)
            return &e;
    return nullptr;
}

void growModel(Model &m);

// Filing an entry hashes its key: prevHash follows.
void linkModel(Model &m, MEntry e) {
    m.prevHash = fullHash(e.key);
    m.buckets[refIndex(e.key, m.buckets.size())].push_front(e);
    m.numEntries++;
    if (m.numEntries > static_cast<int32>(m.buckets.size() / 2))
        growModel(m);
}

void growModel(Model &m) {
    Buckets old = std::move(m.buckets);
    m.buckets = Buckets(2 * old.size());
    m.numEntries = 0;
    for (auto &chain : old)
        for (MEntry &e : chain)
            linkModel(m, e);
}

void insertModel(Model &m, const Key &key, void *content, HashEntry *made) {
    m.prevHash = fullHash(key);
    if (MEntry *e = findModel(m, key)) {
        m.owedFrees.push_back(e->content);
        e->content = content;
        return;
    }
    linkModel(m, MEntry{key, content, made});
}

void check(HashTable *t, Model &m) {
    FUZZ_CHECK(t->tableSz == static_cast<int32>(m.buckets.size()));
    FUZZ_CHECK(t->hashMask == t->tableSz - 1);
    FUZZ_CHECK(t->numEntries == m.numEntries);
    if (m.prevHash)
        FUZZ_CHECK(t->prevHash == *m.prevHash);
    for (size_t i = 0; i < m.buckets.size(); i++) {
        HashEntry *e = t->entries[i];
        for (const MEntry &me : m.buckets[i]) {
            FUZZ_CHECK(e != nullptr);
            FUZZ_CHECK(e == me.entry);
            FUZZ_CHECK(sameKey(e, me.key));
            FUZZ_CHECK(e->content == me.content);
            e = e->next;
        }
        FUZZ_CHECK(e == nullptr);
    }
    for (const auto &chain : m.buckets) {
        for (const MEntry &me : chain) {
            CallerKey k(me.key);
            FUZZ_CHECK(getEntryFromTable32(k.buf, t) == me.entry);
            FUZZ_CHECK(t->prevHash == fullHash(me.key));
            FUZZ_CHECK(getValueFromTable32(k.buf, t) == me.content);
            m.prevHash = fullHash(me.key);
        }
    }
    FUZZ_CHECK(freed == m.owedFrees);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script s(data, size);
    Model m;
    freed.clear();
    const int power = static_cast<int>(s.below(6));
    HashTable *t = makeHashTable32(power, recordFree);
    m.buckets.resize(size_t{1} << power);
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
            const bool isNew = findModel(m, key) == nullptr;
            insertModel(m, key, content, got);
            FUZZ_CHECK(got == findModel(m, key)->entry);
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
            FUZZ_CHECK(sameKey(e, key));
            e->content = token(m.nextToken++);
            insertModel(m, key, e->content, e);
            FUZZ_CHECK(putEntryIntoTable32(e, t) == 1);
            break;
        }
        case 2: {
            const bool present = findModel(m, key) != nullptr;
            {
                CallerKey k(key);
                FUZZ_CHECK(deleteEntryFromTable32(k.buf, t) == (present ? 1 : 0));
            }
            m.prevHash = fullHash(key);
            if (present) {
                auto &chain = m.buckets[refIndex(key, m.buckets.size())];
                chain.remove_if([&](const MEntry &e) { return e.key == key; });
                m.numEntries--;
            }
            break;
        }
        case 3: {
            CallerKey k(key);
            const MEntry *me = findModel(m, key);
            FUZZ_CHECK(getEntryFromTable32(k.buf, t) == (me ? me->entry : nullptr));
            FUZZ_CHECK(getValueFromTable32(k.buf, t) == (me ? me->content : nullptr));
            m.prevHash = fullHash(key);
            break;
        }
        case 4:
            // Direct doubling, bounded so that a long script stays small.
            if (m.buckets.size() >= 512)
                break;
            doubleTableSize32(t);
            growModel(m);
            break;
        case 5:
        case 7: {
            CallerKey k(key);
            FUZZ_CHECK(hashThisKey32(k.buf, t) == static_cast<int32>(refIndex(key, m.buckets.size())));
            m.prevHash = fullHash(key);
            break;
        }
        }
        check(t, m);
    }

    for (const auto &chain : m.buckets)
        for (const MEntry &me : chain)
            if (me.content)
                m.owedFrees.push_back(me.content);
    freeHashTable(t);
    FUZZ_CHECK(freed == m.owedFrees);
    return 0;
}
