/* Chained hash tables that map keys to untyped content pointers.
 *
 * Two flavours share the records and the freeing operations:
 *  - text keys (makeHashTable ...): any number of buckets, the index is a
 *    fold of the key's first 8 bytes modulo the bucket count, and the table
 *    doubles once its entries outnumber its buckets;
 *  - word keys (makeHashTable32 ... *32): a key is an array of uint32 whose
 *    word 0 holds n and words 1..n the data; 2^p buckets, the index is the
 *    lookup3 hash of the data words masked, and the table doubles once it is
 *    more than half full.
 *
 * A table keeps its own copy of every key and never looks inside content: it
 * hands old content back through freeEntryContentFn when a key is added again
 * and when entries are freed with their content.  That function must accept
 * NULL.  All memory comes from Kiv_WL__malloc.  No lock: the caller serialises
 * all use of one table (even lookups write prevHash in a word-keyed table). */
#ifndef KIVHASH_H
#define KIVHASH_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

typedef struct HashTable HashTable;
typedef struct HashEntry HashEntry;
typedef void (*FreeEntryContentFnPtr)(void *);

/* A text key's first 8 bytes, the part the text hash reads. */
typedef union hashkey_t {
    char hashable[8];
    int32 parts[2];
} hashkey_t;

struct HashEntry {
    char *key;        /* the entry's own key copy (text, or n + 1 words) */
    void *content;    /* the owner's */
    HashEntry *next;  /* next in the same bucket */
};

struct HashTable {
    int32 tableSz;    /* number of buckets */
    int32 numEntries;
    HashEntry **entries;
    int32 hashMask;   /* word keys only: tableSz - 1 */
    int32 prevHash;   /* word keys only: full hash of the last key hashed */
    FreeEntryContentFnPtr freeEntryContentFn;
};

/* ---- Text keys ---------------------------------------------------------- */

KIV_API HashTable *makeHashTable(int numHashSlots, FreeEntryContentFnPtr freeFn);
/* Empties every bucket, forgetting (not freeing) the entries. */
KIV_API void nullOutTablesArray(HashTable *table);
/* Bucket index of s among hashSz buckets.  Only the first 8 bytes count; in a
 * key shorter than that, the bytes from its terminator on count as zero, so a
 * text hashes the same wherever it is stored. */
KIV_API unsigned int hashThisKey(const char *s, int hashSz);
/* The entry whose key equals key, or NULL. */
KIV_API HashEntry *getEntryFromTable(const char *key, HashTable *table);
/* That entry's content, or NULL. */
KIV_API void *getValueFromTable(const char *key, HashTable *table);
/* Stores content under a copy of key; an existing entry's old content goes to
 * freeEntryContentFn.  Always 1. */
KIV_API int addValueIntoTable(const char *key, void *content, HashTable *table);
/* Takes over an entry made by the caller with its content set.  If the key is
 * present, the present entry gets the new content (its old content goes to
 * freeEntryContentFn) and the passed entry is freed.  Always 1. */
KIV_API int putEntryIntoTable(HashEntry *entry, HashTable *table);
/* Unlinks and frees the entry (not its content): 1, or 0 when absent. */
KIV_API bool8 deleteEntryFromTable(const char *key, HashTable *table);
/* Doubles the bucket count and re-files every entry. */
KIV_API void doubleTableSize(HashTable *table);

/* ---- Both flavours ------------------------------------------------------ */

/* Gives non-NULL content to the table's freeEntryContentFn, then frees the key
 * copy and the entry. */
KIV_API void freeHashEntryUsing(HashEntry *entry, HashTable *table);
KIV_API void freeHashEntryButNotContent(HashEntry *entry);
/* Frees every entry with its content, the buckets and the table. */
KIV_API void freeHashTable(HashTable *table);

/* ---- Word keys ---------------------------------------------------------- */

/* 2^powerOf2OfSz buckets, p from 0 to 27. */
KIV_API HashTable *makeHashTable32(int powerOf2OfSz, FreeEntryContentFnPtr freeFn);
/* 1024 buckets. */
KIV_API HashTable *makeDefaultSizeHashTable32(FreeEntryContentFnPtr freeFn);
KIV_API HashEntry *getEntryFromTable32(uint32 *key, HashTable *table);
KIV_API void *getValueFromTable32(uint32 *key, HashTable *table);
/* As addValueIntoTable; returns the entry that now holds content. */
KIV_API HashEntry *addValueIntoTable32(uint32 *key, void *content, HashTable *table);
/* As putEntryIntoTable.  Always 1. */
KIV_API int32 putEntryIntoTable32(HashEntry *entry, HashTable *table);
/* As deleteEntryFromTable. */
KIV_API bool32 deleteEntryFromTable32(uint32 *key, HashTable *table);

KIV_EXTERN_C_END

#endif
