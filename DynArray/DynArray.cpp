// The dynamic array.  Both allocation families share one growth and one add;
// they differ only in the pair of functions that get and give back blocks.
#include <cstdlib>
#include "DynArray/DynArray__int.h"
#include "Kiv__include/Kiv__memory.h"

namespace {

// Keeps a growable block of pointers whose address lives in the owner's own variable; the info
// record holds that variable's address, the fill count and the slot count. Growth stores a new
// block address in that variable, so a copy of the old address goes stale. An array must stay with
// one family, plain or _Ext, because growth gives the old block back through the release function
// of the family that was called. No locking is done here.
struct Allocator {
    void *(*alloc)(int32 bytes);
    void (*release)(void *block);
};

void *platformAlloc(int32 bytes) { return std::malloc(static_cast<size_t>(bytes)); }

constexpr Allocator kPlain{Kiv_WL__malloc, Kiv_WL__free};
constexpr Allocator kPlatform{platformAlloc, std::free};

// Block sizes are computed in 32 bits, as the allocation interface takes them.
void **allocSlots(const Allocator &a, int32 n) {
    return static_cast<void **>(a.alloc(n * static_cast<int32>(sizeof(void *))));
}

PrivDynArrayInfo *makeOfSize(const Allocator &a, void ***addrOfPtrToArray, int32 sizeOfArray) {
    auto *info = static_cast<PrivDynArrayInfo *>(a.alloc(sizeof(PrivDynArrayInfo)));
    info->addrOfPtrToArray = addrOfPtrToArray;
    info->numInArray = 0;
    info->sizeOfArray = sizeOfArray;
    *addrOfPtrToArray = allocSlots(a, sizeOfArray);
    return info;
}

// Every old slot is copied, used or not: the owner may have filled slots past
// numInArray through its own pointer.
void growTo(const Allocator &a, PrivDynArrayInfo *info, int32 newSize) {
    // A request at or below the current size does nothing, so arrays never shrink.
    if (newSize <= info->sizeOfArray)
        return;
    void **oldBlock = *info->addrOfPtrToArray;
    void **newBlock = allocSlots(a, newSize);
    for (int32 i = 0; i < info->sizeOfArray; i++)
        newBlock[i] = oldBlock[i];
    *info->addrOfPtrToArray = newBlock;
    info->sizeOfArray = newSize;
    a.release(oldBlock);
}

// Doubling alone would leave an array of 0 slots at 0, so it goes to 1.
int32 add(const Allocator &a, void *value, PrivDynArrayInfo *info) {
    // With 4 of 4 slots used, the block grows to 8, the value lands in slot 4 and the count
    // becomes 5.
    if (info->numInArray >= info->sizeOfArray)
        growTo(a, info, info->sizeOfArray > 0 ? 2 * info->sizeOfArray : 1);
    const int32 idx = info->numInArray;
    (*info->addrOfPtrToArray)[idx] = value;
    info->numInArray = idx + 1;
    return idx;
}

} // namespace

// Wraps a block the owner already has: only the record is allocated, and adds start at slot 0. A
// later plain growth releases that block with Kiv_WL__free, so it must suit that call.
extern "C" KIV_API PrivDynArrayInfo *makePrivDynArrayInfoFrom(void ***addrOfPtrToArray,
                                                             int32 sizeOfArray) {
    auto *info = static_cast<PrivDynArrayInfo *>(Kiv_WL__malloc(sizeof(PrivDynArrayInfo)));
    info->addrOfPtrToArray = addrOfPtrToArray;
    info->numInArray = 0;
    info->sizeOfArray = sizeOfArray;
    return info;
}

extern "C" KIV_API PrivDynArrayInfo *makePrivDynArrayOfSize(void ***addrOfPtrToArray,
                                                           int32 sizeOfArray) {
    return makeOfSize(kPlain, addrOfPtrToArray, sizeOfArray);
}

extern "C" KIV_API PrivDynArrayInfo *makePrivDynArrayOfSize_Ext(void ***addrOfPtrToArray,
                                                               int32 sizeOfArray) {
    return makeOfSize(kPlatform, addrOfPtrToArray, sizeOfArray);
}

extern "C" KIV_API int32 addToDynArray(void *value, PrivDynArrayInfo *info) {
    return add(kPlain, value, info);
}

extern "C" KIV_API int32 addToDynArray_Ext(void *value, PrivDynArrayInfo *info) {
    return add(kPlatform, value, info);
}

extern "C" KIV_API void increaseSizeOfDynArrayTo(PrivDynArrayInfo *info, int32 newSize) {
    growTo(kPlain, info, newSize);
}

extern "C" KIV_API void increaseSizeOfDynArrayTo_Ext(PrivDynArrayInfo *info, int32 newSize) {
    growTo(kPlatform, info, newSize);
}

// Moves the count either way: index 9 on 4 slots grows to exactly 10, while -1 empties the array.
// Newly counted slots are not written here.
extern "C" KIV_API void makeHighestDynArrayIndexBe(PrivDynArrayInfo *info, int32 highestIndex) {
    if (highestIndex >= info->sizeOfArray)
        increaseSizeOfDynArrayTo(info, highestIndex + 1);
    info->numInArray = highestIndex + 1;
}

extern "C" KIV_API void makeHighestDynArrayIndexBeAtLeast(PrivDynArrayInfo *info, int32 index) {
    if (info->numInArray <= index)
        makeHighestDynArrayIndexBe(info, index);
}

extern "C" KIV_API void forAllInDynArrayDo(PrivDynArrayInfo *info, DynArrayFnPtr fnPtr) {
    // The block address is read once, so fnPtr must not grow this array.
    void **block = *info->addrOfPtrToArray;
    for (int32 i = 0; i < info->numInArray; i++)
        fnPtr(block[i]);
}

// Elements go first, since the walk needs both block and record. The owner's variable keeps the
// old address.
extern "C" KIV_API void freeDynArrayDeep(PrivDynArrayInfo *info, FreeFnPtr freeFnPtr) {
    forAllInDynArrayDo(info, freeFnPtr);
    Kiv_WL__free(*info->addrOfPtrToArray);
    Kiv_WL__free(info);
}

// Frees the record alone; block and elements stay with the owner.
extern "C" KIV_API void freeDynArrayFlat(PrivDynArrayInfo *info) { Kiv_WL__free(info); }
