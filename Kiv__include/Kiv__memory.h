/* The memory interface shared by the runtime and its containers.
 *
 * Kiv_int__malloc / Kiv_int__free live in the allocator library
 * libkivmalloc.so: thread safe, blocks aligned to 16 bytes, never NULL for the
 * sizes the runtime asks (callers do not test the result).  A block of 32 to
 * 512 bytes shares no cache line with another block.  A block may be
 * given back on any thread; small blocks are kept for reuse by the thread
 * that gives them back.  The Kiv_WL__
 * wrappers are what containers and slaves use; they add no serialisation. */
#ifndef KIV__MEMORY_H
#define KIV__MEMORY_H

#include <stddef.h>
#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

KIV_API void *Kiv_int__malloc(size_t size);
KIV_API void Kiv_int__free(void *ptr);

KIV_API void *Kiv_WL__malloc(int32 sizeRequested);
KIV_API void Kiv_WL__free(void *ptrToFree);
KIV_API void Kiv_int__get_malloc_lock(void);

KIV_EXTERN_C_END

#endif
