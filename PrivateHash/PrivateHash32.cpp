// The word-keyed hash table.  A key is n followed by n data words; the bucket
// is the lookup3 hash of the data words masked to the power-of-two size, and
// the table doubles once it is more than half full, so chains stay short.
#include <cstdlib>
#include <cstring>
#include "PrivateHash/HashChains.h"
#include "jenkinsHash_lookup3/lookup3__int.h"

namespace {

// hashThisKey32, reached without the exported entry point.
int32 bucketOf(const uint32 *key, HashTable *t) {
    const uint32_t h = lookup3HashWords(key + 1, key[0], kJenkHash32Init);
    t->prevHash = static_cast<int32>(h);
    return static_cast<int32>(h) & t->hashMask;
}

struct WordKeys {
    using Key = uint32 *;
    static int32 index(Key key, HashTable *t) { return bucketOf(key, t); }
    static Key keyOf(const HashEntry *e) { return reinterpret_cast<Key>(e->key); }
    static bool equal(Key a, Key b) {
        return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0] * sizeof(uint32)) == 0;
    }
    static HashEntry *makeEntry(Key key) { return makeHashEntry32(key); }
    static bool overfull(const HashTable *t) { return t->numEntries > t->tableSz / 2; }
    static void setSize(HashTable *t, int32 n) {
        t->tableSz = n;
        t->hashMask = n - 1;
    }
};

using Chains = HashChains<WordKeys>;

} // namespace

extern "C" KIV_API HashTable *makeHashTable32(int powerOf2OfSz, FreeEntryContentFnPtr freeFn) {
    const int32 sz = int32{1} << powerOf2OfSz;
    HashTable *t = makeTableRecord(sz, freeFn);
    t->hashMask = sz - 1;
    t->prevHash = std::rand();
    return t;
}

extern "C" KIV_API HashTable *makeDefaultSizeHashTable32(FreeEntryContentFnPtr freeFn) {
    return makeHashTable32(10, freeFn);
}

extern "C" KIV_API int32 hashThisKey32(uint32 *key, HashTable *table) { return bucketOf(key, table); }

extern "C" KIV_API HashEntry *makeHashEntry32(uint32 *key) {
    return makeEntryWithKeyCopy(key, static_cast<int32>((key[0] + 1) * sizeof(uint32)));
}

extern "C" KIV_API HashEntry *getEntryFromTable32(uint32 *key, HashTable *table) {
    return Chains::find(key, table);
}

extern "C" KIV_API void *getValueFromTable32(uint32 *key, HashTable *table) {
    HashEntry *e = Chains::find(key, table);
    return e ? e->content : nullptr;
}

extern "C" KIV_API HashEntry *addValueIntoTable32(uint32 *key, void *content, HashTable *table) {
    return Chains::add(key, content, table);
}

extern "C" KIV_API int32 putEntryIntoTable32(HashEntry *entry, HashTable *table) {
    Chains::put(entry, table);
    return 1;
}

extern "C" KIV_API bool32 deleteEntryFromTable32(uint32 *key, HashTable *table) {
    return Chains::remove(key, table) ? 1 : 0;
}

extern "C" KIV_API void doubleTableSize32(HashTable *table) { Chains::grow(table); }
