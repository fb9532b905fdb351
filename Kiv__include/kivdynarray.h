/* A growable array of pointers indexed through its owner's own pointer.
 *
 * The owner keeps an ordinary `void **` variable and indexes it directly; the
 * PrivDynArrayInfo record counts the elements and, when the array must grow,
 * moves them to a larger block and writes the new address straight into the
 * owner's variable (whose address it holds).  After any call that can grow the
 * array the owner's variable is current; an old copy of the address is not.
 *
 * Two families of allocation, never mixed on one array: the plain operations
 * use Kiv_WL__malloc / Kiv_WL__free, the _Ext ones the platform's malloc and
 * free.  An _Ext array is given back by its owner with free(): the block
 * through the owner's pointer, then the record.  Nothing is checked: NULL
 * records, negative indices and failed allocations are the caller's affair. */
#ifndef KIVDYNARRAY_H
#define KIVDYNARRAY_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

typedef struct PrivDynArrayInfo PrivDynArrayInfo;

struct PrivDynArrayInfo {
    void ***addrOfPtrToArray; /* the owner's variable that points to the block */
    int32 numInArray;         /* elements in use: indices 0 .. numInArray - 1 */
    int32 sizeOfArray;        /* pointer slots in the block */
    int32 sizeOfElem;         /* neither set nor read: every element is one pointer */
};

typedef void (*DynArrayFnPtr)(void *);
typedef void (*FreeFnPtr)(void *);

/* Wraps a block the owner already has (from Kiv_WL__malloc, since growth frees
 * it with Kiv_WL__free); allocates the record only. */
KIV_API PrivDynArrayInfo *makePrivDynArrayInfoFrom(void ***addrOfPtrToArray, int32 sizeOfArray);
/* Allocates the record and a block of sizeOfArray slots, and stores the
 * block's address into *addrOfPtrToArray. */
KIV_API PrivDynArrayInfo *makePrivDynArrayOfSize(void ***addrOfPtrToArray, int32 sizeOfArray);
KIV_API PrivDynArrayInfo *makePrivDynArrayOfSize_Ext(void ***addrOfPtrToArray, int32 sizeOfArray);

/* Stores value at the next index, doubling a full block first (an empty block
 * of 0 slots grows to 1); returns the index used. */
KIV_API int32 addToDynArray(void *value, PrivDynArrayInfo *info);
/* Grows the block to newSize slots; never shrinks it. */
KIV_API void increaseSizeOfDynArrayTo(PrivDynArrayInfo *info, int32 newSize);
/* Makes highestIndex the last index in use, raising or lowering the count;
 * grows to exactly highestIndex + 1 slots when needed.  Newly counted slots
 * hold whatever the block held. */
KIV_API void makeHighestDynArrayIndexBe(PrivDynArrayInfo *info, int32 highestIndex);
/* As above, but only ever raises the count. */
KIV_API void makeHighestDynArrayIndexBeAtLeast(PrivDynArrayInfo *info, int32 index);
/* Calls fnPtr on each element in index order; the count is re-read before each
 * call, so fnPtr may lower it. */
KIV_API void forAllInDynArrayDo(PrivDynArrayInfo *info, DynArrayFnPtr fnPtr);
/* Frees every element with freeFnPtr, then the block and the record.  The
 * owner's variable is left pointing at freed memory. */
KIV_API void freeDynArrayDeep(PrivDynArrayInfo *info, FreeFnPtr freeFnPtr);
/* Frees the record only; the block and its elements stay with the owner. */
KIV_API void freeDynArrayFlat(PrivDynArrayInfo *info);

KIV_EXTERN_C_END

#endif
