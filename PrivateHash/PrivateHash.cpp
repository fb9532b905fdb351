// The text-keyed hash table.  A key's bucket depends on its first 8 bytes
// only, so hashing costs the same for every key; keys that share those bytes
// share a bucket and are told apart by strcmp.
#include <cstring>
#include "PrivateHash/HashChains.h"

namespace {

// The 8 bytes are folded as h = h * 31 + c with c signed.  A key shorter than
// 7 characters stops at its terminator and the remaining bytes count as zero:
// reading on would see whatever follows the text, and growth re-hashes the
// table's own copies while lookups hash the caller's string.
unsigned int bucketOf(const char *s, int hashSz) {
    hashkey_t k{};
    for (int i = 0; i < 8 && s[i] != '\0'; i++)
        k.hashable[i] = s[i];
    uint32_t h = 0;
    for (char c : k.hashable)
        h = h * 31 + static_cast<uint32_t>(static_cast<signed char>(c));
    return h % static_cast<unsigned int>(hashSz);
}

struct TextKeys {
    using Key = const char *;
    static unsigned int index(Key key, const HashTable *t) { return bucketOf(key, t->tableSz); }
    static Key keyOf(const HashEntry *e) { return e->key; }
    static bool equal(Key a, Key b) { return std::strcmp(a, b) == 0; }
    static HashEntry *makeEntry(Key key) { return makeHashEntry(key); }
    static bool overfull(const HashTable *t) { return t->numEntries > t->tableSz; }
    static void setSize(HashTable *t, int32 n) { t->tableSz = n; }
};

using Chains = HashChains<TextKeys>;

} // namespace

extern "C" KIV_API HashTable *makeHashTable(int numHashSlots, FreeEntryContentFnPtr freeFn) {
    return makeTableRecord(numHashSlots, freeFn);
}

extern "C" KIV_API unsigned int hashThisKey(const char *s, int hashSz) { return bucketOf(s, hashSz); }

extern "C" KIV_API HashEntry *makeHashEntry(const char *key) {
    return makeEntryWithKeyCopy(key, static_cast<int32>(std::strlen(key)) + 1);
}

extern "C" KIV_API HashEntry *getEntryFromTable(const char *key, HashTable *table) {
    return Chains::find(key, table);
}

extern "C" KIV_API void *getValueFromTable(const char *key, HashTable *table) {
    HashEntry *e = Chains::find(key, table);
    return e ? e->content : nullptr;
}

extern "C" KIV_API int addValueIntoTable(const char *key, void *content, HashTable *table) {
    Chains::add(key, content, table);
    return 1;
}

extern "C" KIV_API int putEntryIntoTable(HashEntry *entry, HashTable *table) {
    Chains::put(entry, table);
    return 1;
}

extern "C" KIV_API bool8 deleteEntryFromTable(const char *key, HashTable *table) {
    return Chains::remove(key, table) ? TRUE : FALSE;
}

extern "C" KIV_API void doubleTableSize(HashTable *table) { Chains::grow(table); }

extern "C" KIV_API void untested_putEntryIntoTable(HashEntry *entry, HashTable *table) {
    HashEntry **bucket = Chains::bucketOf(entry->key, table);
    HashEntry **place = Chains::placeIn(bucket, entry->key);
    if (HashEntry *old = *place) {
        entry->next = old->next;
        *place = entry;
        freeHashEntryUsing(old, table);
    } else {
        entry->next = *bucket;
        *bucket = entry;
    }
}
