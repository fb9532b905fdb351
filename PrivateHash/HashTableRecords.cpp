// What both hash-table flavours share outside the chains: making the table
// record and entries, emptying buckets, and freeing.
#include <cstring>
#include "PrivateHash/PrivateHash__int.h"
#include "Kiv__include/Kiv__memory.h"

// Leaves hashMask and prevHash unset; makeHashTable32 fills them in afterwards.
HashTable *makeTableRecord(int32 tableSz, FreeEntryContentFnPtr freeFn) {
    auto *t = static_cast<HashTable *>(Kiv_WL__malloc(sizeof(HashTable)));
    t->tableSz = tableSz;
    t->numEntries = 0;
    t->freeEntryContentFn = freeFn;
    t->entries = static_cast<HashEntry **>(
        Kiv_WL__malloc(tableSz * static_cast<int32>(sizeof(HashEntry *))));
    // Comes last because it reads both tableSz and entries.
    nullOutTablesArray(t);
    return t;
}

// keyBytes covers the whole key: 4 for the text "abc" with its terminator, 12 for a count word and
// two data words. The caller must set content before freeHashEntryUsing reads it.
HashEntry *makeEntryWithKeyCopy(const void *key, int32 keyBytes) {
    auto *e = static_cast<HashEntry *>(Kiv_WL__malloc(sizeof(HashEntry)));
    if (!e)
        return nullptr;
    auto *copy = static_cast<char *>(Kiv_WL__malloc(keyBytes));
    if (!copy) {
        Kiv_WL__free(e);
        return nullptr;
    }
    std::memcpy(copy, key, static_cast<size_t>(keyBytes));
    e->key = copy;
    e->next = nullptr;
    return e;
}

// Drops links without freeing entries; grow runs it on the new array while still holding the old
// chains.
extern "C" KIV_API void nullOutTablesArray(HashTable *table) {
    for (int32 i = 0; i < table->tableSz; i++)
        table->entries[i] = nullptr;
}

// put relies on the content surviving, having handed it to the entry already present.
extern "C" KIV_API void freeHashEntryButNotContent(HashEntry *entry) {
    Kiv_WL__free(entry->key);
    Kiv_WL__free(entry);
}

extern "C" KIV_API void freeHashEntryUsing(HashEntry *entry, HashTable *table) {
    if (entry->content)
        table->freeEntryContentFn(entry->content);
    freeHashEntryButNotContent(entry);
}

extern "C" KIV_API void freeHashTable(HashTable *table) {
    for (int32 i = 0; i < table->tableSz; i++) {
        for (HashEntry *e = table->entries[i], *next; e; e = next) {
            // Saved first, since the entry holding the link is freed next.
            next = e->next;
            freeHashEntryUsing(e, table);
        }
    }
    Kiv_WL__free(table->entries);
    Kiv_WL__free(table);
}
