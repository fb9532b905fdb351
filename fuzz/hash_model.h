// The per-bucket model both hash-table fuzzers hold their table against.
//
// Each bucket is a std::list in chain order: new entries at the head, growth
// re-filing bucket by bucket from each chain's head.  The model also keeps
// the entry record each key lives in, the entry count and the contents the
// table owes its free function.
//
// What differs between the tables comes in as Keys:
//   Key                        the model's key type
//   index(key, size)           the bucket a key belongs in
//   overfull(entries, size)    whether filing an entry makes the table grow
//   sameKey(entry, key)        whether an entry record holds the key
//   hashed(key)                told of every hash the table makes of a key
#ifndef KIV_FUZZ_HASH_MODEL_H
#define KIV_FUZZ_HASH_MODEL_H

#include <list>
#include <utility>
#include <vector>
#include "fuzz/fuzz_support.h"
#include "PrivateHash/PrivateHash__int.h"

// The contents the table has handed its free function, in order.
inline std::vector<void *> freed;
inline void recordFree(void *content) { freed.push_back(content); }

template <class Keys>
struct HashModel : Keys {
    using Key = typename Keys::Key;
    struct Entry {
        Key key;
        void *content;
        HashEntry *entry;
    };
    using Chain = std::list<Entry>;

    std::vector<Chain> buckets;
    int32 numEntries = 0;
    std::vector<void *> owedFrees;
    uint32_t nextToken = 1;

    explicit HashModel(size_t size) : buckets(size) {}

    Chain &chain(const Key &key) { return buckets[Keys::index(key, buckets.size())]; }

    Entry *find(const Key &key) {
        for (Entry &e : chain(key))
            if (e.key == key)
                return &e;
        return nullptr;
    }

    // Filing an entry hashes its key.
    void link(Entry e) {
        this->hashed(e.key);
        chain(e.key).push_front(e);
        numEntries++;
        if (Keys::overfull(numEntries, buckets.size()))
            grow();
    }

    void grow() {
        std::vector<Chain> old = std::move(buckets);
        buckets = std::vector<Chain>(2 * old.size());
        numEntries = 0;
        for (Chain &c : old)
            for (Entry &e : c)
                link(e);
    }

    // An insert of a key that may be present: the present entry keeps its
    // place and takes the content, its old content owed to the free function.
    void insert(const Key &key, void *content, HashEntry *made) {
        this->hashed(key);
        if (Entry *e = find(key)) {
            owedFrees.push_back(e->content);
            e->content = content;
            return;
        }
        link(Entry{key, content, made});
    }

    // A delete of a present key: the content is the owner's, not freed.
    void remove(const Key &key) {
        chain(key).remove_if([&](const Entry &e) { return e.key == key; });
        numEntries--;
    }
};

// The table's size, count and chains against the model's, entry by entry in
// order; then lookUp(entry) for every entry, which looks its key up through a
// fresh copy; then the free function's calls.
template <class Keys, class LookUp>
void checkAgainst(HashTable *t, HashModel<Keys> &m, LookUp lookUp) {
    FUZZ_CHECK(t->tableSz == static_cast<int32>(m.buckets.size()));
    FUZZ_CHECK(t->numEntries == m.numEntries);
    for (size_t i = 0; i < m.buckets.size(); i++) {
        HashEntry *e = t->entries[i];
        for (const auto &me : m.buckets[i]) {
            FUZZ_CHECK(e != nullptr);
            FUZZ_CHECK(e == me.entry);
            FUZZ_CHECK(Keys::sameKey(e, me.key));
            FUZZ_CHECK(e->content == me.content);
            e = e->next;
        }
        FUZZ_CHECK(e == nullptr);
    }
    for (const auto &chain : m.buckets)
        for (const auto &me : chain)
            lookUp(me);
    FUZZ_CHECK(freed == m.owedFrees);
}

// Freeing the table frees every entry with its content, bucket by bucket.
template <class Keys>
void freeAndCheck(HashTable *t, HashModel<Keys> &m) {
    for (const auto &chain : m.buckets)
        for (const auto &me : chain)
            if (me.content)
                m.owedFrees.push_back(me.content);
    freeHashTable(t);
    FUZZ_CHECK(freed == m.owedFrees);
}

#endif
