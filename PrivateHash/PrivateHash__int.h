/* Internal to the hash tables: exported operations that are kept out of the
 * public header, and the helpers both flavours share. */
#ifndef PRIVATEHASH__INT_H
#define PRIVATEHASH__INT_H

#include "Kiv__include/kivhash.h"

KIV_EXTERN_C_BEGIN

/* An entry with a copy of the key, next NULL and content unset; NULL when an
 * allocation fails. */
KIV_API HashEntry *makeHashEntry(const char *key);
/* Inserts by replacement: a present entry with the same key is swapped out
 * and freed with its content.  Counts nothing and never grows the table. */
KIV_API void untested_putEntryIntoTable(HashEntry *entry, HashTable *table);

/* Word-key counterparts of makeHashEntry, hashThisKey and doubleTableSize.
 * hashThisKey32 stores the full hash in table->prevHash. */
KIV_API HashEntry *makeHashEntry32(uint32 *key);
KIV_API int32 hashThisKey32(uint32 *key, HashTable *table);
KIV_API void doubleTableSize32(HashTable *table);

KIV_EXTERN_C_END

#ifdef __cplusplus
/* A table record with tableSz empty buckets and no entries. */
HashTable *makeTableRecord(int32 tableSz, FreeEntryContentFnPtr freeFn);
/* An entry holding a copy of the bytes keyBytes long at key. */
HashEntry *makeEntryWithKeyCopy(const void *key, int32 keyBytes);
#endif

#endif
