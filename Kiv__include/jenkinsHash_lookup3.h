/* Bob Jenkins's lookup3 hash functions (public domain), with the published
 * parameters and the published little-endian results.  None of them reads
 * past the last byte of its key, whatever the key's length or alignment. */
#ifndef JENKINSHASH_LOOKUP3_H
#define JENKINSHASH_LOOKUP3_H

#include <stddef.h>
#include <stdint.h>
#include "Kiv__export.h"

KIV_EXTERN_C_BEGIN

/* Hash of length 32-bit words. */
KIV_API uint32_t hashword(const uint32_t *k, size_t length, uint32_t initval);
/* Two 32-bit hashes of length words: *pc and *pb seed them and receive them;
 * *pc is the better mixed one. */
KIV_API void hashword2(const uint32_t *k, size_t length, uint32_t *pc, uint32_t *pb);
/* Hash of length bytes, read as little-endian words. */
KIV_API uint32_t hashlittle(const void *key, size_t length, uint32_t initval);
/* Two 32-bit hashes of length bytes, as hashword2 does for words. */
KIV_API void hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb);
/* Hash of length bytes, read as big-endian words. */
KIV_API uint32_t hashbig(const void *key, size_t length, uint32_t initval);
/* hashword with the initial value fixed at 0x7291f8a3: the word-keyed hash
 * table's hash.  For length 0 it is 0x513fb792. */
KIV_API uint32_t jenkHash32(const uint32_t *k, size_t length);

KIV_EXTERN_C_END

#endif
