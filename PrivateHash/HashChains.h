// Internal to the hash tables: the chain handling that the text-keyed and the
// word-keyed flavours share.  A flavour supplies its key type, its bucket
// index, key equality, how it makes an entry, when the table is over-full and
// how a new size is recorded; everything about chains and growth is here.
#ifndef PRIVATEHASH_HASHCHAINS_H
#define PRIVATEHASH_HASHCHAINS_H

#include "Kiv__include/Kiv__memory.h"
#include "PrivateHash/PrivateHash__int.h"

template <class Keys>
struct HashChains {
    using Key = typename Keys::Key;

    static HashEntry **bucketOf(Key key, HashTable *t) { return &t->entries[Keys::index(key, t)]; }

    // The link that points at the entry whose key equals key, or the NULL
    // that ends the chain.
    static HashEntry **placeIn(HashEntry **bucket, Key key) {
        HashEntry **place = bucket;
        while (*place && !Keys::equal(Keys::keyOf(*place), key))
            place = &(*place)->next;
        return place;
    }

    static HashEntry *find(Key key, HashTable *t) { return *placeIn(bucketOf(key, t), key); }

    static void giveNewContent(HashEntry *e, void *content, HashTable *t) {
        t->freeEntryContentFn(e->content);
        e->content = content;
    }

    static void linkNew(HashEntry *e, HashEntry **bucket, HashTable *t) {
        e->next = *bucket;
        *bucket = e;
        t->numEntries++;
        if (Keys::overfull(t))
            grow(t);
    }

    static HashEntry *add(Key key, void *content, HashTable *t) {
        HashEntry **bucket = bucketOf(key, t);
        if (HashEntry *present = *placeIn(bucket, key)) {
            giveNewContent(present, content, t);
            return present;
        }
        HashEntry *e = Keys::makeEntry(key);
        e->content = content;
        linkNew(e, bucket, t);
        return e;
    }

    static void put(HashEntry *e, HashTable *t) {
        Key key = Keys::keyOf(e);
        HashEntry **bucket = bucketOf(key, t);
        if (HashEntry *present = *placeIn(bucket, key)) {
            giveNewContent(present, e->content, t);
            freeHashEntryButNotContent(e);
            return;
        }
        linkNew(e, bucket, t);
    }

    static bool remove(Key key, HashTable *t) {
        HashEntry **place = placeIn(bucketOf(key, t), key);
        HashEntry *victim = *place;
        if (!victim)
            return false;
        *place = victim->next;
        freeHashEntryButNotContent(victim);
        t->numEntries--;
        return true;
    }

    // Re-filing counts every entry again into a table twice the size, which
    // can never be over-full, so growth does not recurse.
    static void grow(HashTable *t) {
        HashEntry **oldBuckets = t->entries;
        const int32 oldSz = t->tableSz;
        t->entries = static_cast<HashEntry **>(
            Kiv_WL__malloc(2 * oldSz * static_cast<int32>(sizeof(HashEntry *))));
        Keys::setSize(t, 2 * oldSz);
        nullOutTablesArray(t);
        t->numEntries = 0;
        for (int32 i = 0; i < oldSz; i++) {
            for (HashEntry *e = oldBuckets[i], *next; e; e = next) {
                next = e->next;
                e->next = nullptr;
                put(e, t);
            }
        }
        Kiv_WL__free(oldBuckets);
    }
};

#endif
