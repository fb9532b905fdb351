// Fuzzes the text-keyed hash table against a per-bucket model.
//
// The model (fuzz/hash_model.h) keeps each bucket as a std::list in chain
// order, the entry record each key lives in, the entry count and the calls
// the table owes its free function.  After every operation each chain must
// match its model list exactly (entry, key, content, order), every key must
// be found through a fresh copy of its text, and the free function must have
// been called with exactly the expected contents.  The table grows once it
// holds more entries than buckets.
//
// Keys are 0 to 11 characters over "ab\xe9" (a negative char), so keys that
// agree in their first 8 bytes, short keys and collisions are common.  Caller
// key strings live in blocks of exactly their size, so reading past a
// terminator is caught, and are overwritten as soon as the call returns: the
// table must have kept its own copy.
#include <cstring>
#include <string>
#include "fuzz/hash_model.h"

namespace {

// The bucket rule written out on its own: the first 8 bytes, those from the
// terminator on taken as 0, folded as h * 31 + (signed) c, modulo the size.
unsigned refIndex(const std::string &key, size_t sz) {
    uint32_t h = 0;
    for (size_t i = 0; i < 8; i++) {
        const char c = i < key.size() ? key[i] : '\0';
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h % static_cast<uint32_t>(sz);
}

struct TextKeys {
    using Key = std::string;
    static size_t index(const Key &k, size_t sz) { return refIndex(k, sz); }
    // Grows once there are more entries than buckets.
    static bool overfull(int32 entries, size_t sz) { return entries > static_cast<int32>(sz); }
    static bool sameKey(const HashEntry *e, const Key &k) { return e->key == k; }
    void hashed(const Key &) {}
};

using Model = HashModel<TextKeys>;
using MEntry = Model::Entry;

// A caller's key: a block of exactly the text plus terminator.
struct CallerKey {
    char *buf;
    explicit CallerKey(const std::string &k) : buf(new char[k.size() + 1]) {
        std::memcpy(buf, k.c_str(), k.size() + 1);
    }
    ~CallerKey() {
        std::memset(buf, 'X', std::strlen(buf)); // the table must not notice
        delete[] buf;
    }
};

std::string makeKey(Script &s) {
    static const char alphabet[] = {'a', 'b', '\xe9'};
    std::string k(s.below(12), 'a');
    for (char &c : k)
        c = alphabet[s.below(3)];
    return k;
}

void check(HashTable *t, Model &m) {
    checkAgainst(t, m, [t](const MEntry &me) {
        CallerKey k(me.key);
        FUZZ_CHECK(getEntryFromTable(k.buf, t) == me.entry);
        FUZZ_CHECK(getValueFromTable(k.buf, t) == me.content);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script s(data, size);
    freed.clear();
    const int32 initial = 1 + static_cast<int32>(s.below(8));
    HashTable *t = makeHashTable(initial, recordFree);
    Model m(initial);
    check(t, m);

    while (s.more()) {
        const uint8_t op = s.byte() % 8;
        const std::string key = makeKey(s);
        switch (op) {
        case 0:
        case 7: {
            void *content = op == 7 ? nullptr : token(m.nextToken++);
            HashEntry *before = getEntryFromTable(CallerKey(key).buf, t);
            {
                CallerKey k(key);
                FUZZ_CHECK(addValueIntoTable(k.buf, content, t) == 1);
            }
            // A new key's entry record is only known after the call.
            m.insert(key, content, before ? before : nullptr);
            if (!before)
                m.find(key)->entry = getEntryFromTable(CallerKey(key).buf, t);
            break;
        }
        case 1: {
            HashEntry *e;
            {
                CallerKey k(key);
                e = makeHashEntry(k.buf);
                FUZZ_CHECK(e != nullptr && e->key != k.buf && e->next == nullptr);
            }
            FUZZ_CHECK(e->key == key);
            e->content = token(m.nextToken++);
            m.insert(key, e->content, e);
            FUZZ_CHECK(putEntryIntoTable(e, t) == 1);
            break;
        }
        case 2: {
            const bool present = m.find(key) != nullptr;
            {
                CallerKey k(key);
                FUZZ_CHECK(deleteEntryFromTable(k.buf, t) == (present ? TRUE : FALSE));
            }
            if (present)
                m.remove(key);
            break;
        }
        case 3: {
            CallerKey k(key);
            const MEntry *me = m.find(key);
            FUZZ_CHECK(getEntryFromTable(k.buf, t) == (me ? me->entry : nullptr));
            FUZZ_CHECK(getValueFromTable(k.buf, t) == (me ? me->content : nullptr));
            break;
        }
        case 4:
            // Direct doubling, bounded so that a long script stays small.
            if (m.buckets.size() >= 512)
                break;
            doubleTableSize(t);
            m.grow();
            break;
        case 5: {
            // Insert by replacement: counts nothing, never grows, and frees a
            // replaced entry with its content.
            HashEntry *e = makeHashEntry(CallerKey(key).buf);
            e->content = token(m.nextToken++);
            auto &chain = m.chain(key);
            bool replaced = false;
            for (MEntry &me : chain) {
                if (me.key == key) {
                    if (me.content)
                        m.owedFrees.push_back(me.content);
                    me = MEntry{key, e->content, e};
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                chain.push_front(MEntry{key, e->content, e});
            untested_putEntryIntoTable(e, t);
            break;
        }
        case 6: {
            const int sz = 1 + static_cast<int>(s.below(256));
            FUZZ_CHECK(hashThisKey(CallerKey(key).buf, sz) == refIndex(key, sz));
            break;
        }
        }
        check(t, m);
    }

    freeAndCheck(t, m);
    return 0;
}
