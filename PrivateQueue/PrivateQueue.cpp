// The private queue: a ring buffer of pointers with two slots always empty.
//
// extractPos marks the slot the last read took and insertPos the slot the next
// write fills; neither holds an element.  Keeping both empty makes "empty" and
// "full" plain position comparisons, with no element count to maintain.
#include <cstring>
#include "PrivateQueue/PrivateQueue__int.h"
#include "Kiv__include/Kiv__memory.h"

namespace {

constexpr int32 kInitialSlots = 1024;

void **slotAfter(void **s, const PrivQueueStruc *Q) {
    return s == Q->endOfData ? Q->startOfData : s + 1;
}

void **slotBefore(void **s, const PrivQueueStruc *Q) {
    return s == Q->startOfData ? Q->endOfData : s - 1;
}

bool isEmpty(const PrivQueueStruc *Q) { return slotAfter(Q->extractPos, Q) == Q->insertPos; }

bool isFull(const PrivQueueStruc *Q) { return slotBefore(Q->extractPos, Q) == Q->insertPos; }

void append(void *in, PrivQueueStruc *Q) {
    *Q->insertPos = in;
    Q->insertPos = slotAfter(Q->insertPos, Q);
}

int32 numSlots(const PrivQueueStruc *Q) {
    return static_cast<int32>(Q->endOfData - Q->startOfData) + 1;
}

void **allocSlots(int32 n) {
    return static_cast<void **>(Kiv_WL__malloc(n * static_cast<int32>(sizeof(void *))));
}

// The exported operations call the helpers above (and those of
// PrivateQueue__int.h) rather than each other: a call of an exported
// function is never inlined.

} // namespace

extern "C" KIV_API PrivQueueStruc *makePrivQ() {
    // The record has a cache line of its own (Kiv__memory.h): it is written
    // on every operation, often on a core of its own (a lane's queue).
    auto *Q = static_cast<PrivQueueStruc *>(Kiv_WL__malloc(sizeof(PrivQueueStruc)));
    void **buf = allocSlots(kInitialSlots);
    std::memset(buf, 0, kInitialSlots * sizeof(void *));
    Q->startOfData = buf;
    Q->endOfData = buf + kInitialSlots - 1;
    Q->extractPos = buf;
    Q->insertPos = buf + 1;
    return Q;
}

extern "C" KIV_API bool32 isEmptyPrivQ(PrivQueueStruc *Q) { return isEmpty(Q); }

extern "C" KIV_API int32 numInPrivQ(PrivQueueStruc *Q) {
    auto diff = static_cast<int32>(Q->insertPos - Q->extractPos);
    return Q->insertPos >= Q->extractPos ? diff - 1 : numSlots(Q) + diff - 1;
}

extern "C" KIV_API void writePrivQ(void *in, PrivQueueStruc *Q) { kiv_queue_write(in, Q); }

extern "C" KIV_API bool32 writeIfSpacePrivQ(void *in, PrivQueueStruc *Q) {
    if (isFull(Q))
        return 0;
    append(in, Q);
    return 1;
}

extern "C" KIV_API void *readPrivQ(PrivQueueStruc *Q) { return kiv_queue_read(Q); }

extern "C" KIV_API void *peekPrivQ(PrivQueueStruc *Q) {
    return isEmpty(Q) ? nullptr : *slotAfter(Q->extractPos, Q);
}

extern "C" KIV_API void pushPrivQ(void *in, PrivQueueStruc *Q) {
    if (isFull(Q))
        enlargePrivQ(Q);
    *Q->extractPos = in;
    Q->extractPos = slotBefore(Q->extractPos, Q);
}

extern "C" KIV_API void *popBackPrivQ(PrivQueueStruc *Q) {
    if (isEmpty(Q)) return nullptr;
    Q->insertPos = slotBefore(Q->insertPos, Q);
    return *Q->insertPos;
}

// A full queue is either unwrapped (extractPos first, insertPos last) or has
// insertPos directly before extractPos.  In the wrapped case the run from
// extractPos to the old end moves to the end of the new buffer and the run
// before insertPos stays at its start, so the free slots open up between them.
extern "C" KIV_API void enlargePrivQ(PrivQueueStruc *Q) {
    const int32 oldN = numSlots(Q);
    const int32 newN = 2 * oldN;
    void **oldBuf = Q->startOfData;
    void **newBuf = allocSlots(newN);

    if (Q->extractPos == oldBuf && Q->insertPos == Q->endOfData) {
        std::memcpy(newBuf, oldBuf, oldN * sizeof(void *));
        Q->extractPos = newBuf;
        Q->insertPos = newBuf + oldN - 1;
    } else {
        const auto topPartSize = oldN - static_cast<int32>(Q->extractPos - oldBuf);
        const auto bottPartSize = static_cast<int32>(Q->insertPos - oldBuf);
        std::memcpy(newBuf + newN - topPartSize, Q->extractPos, topPartSize * sizeof(void *));
        std::memcpy(newBuf, oldBuf, bottPartSize * sizeof(void *));
        Q->extractPos = newBuf + newN - topPartSize;
        Q->insertPos = newBuf + bottPartSize;
    }
    Q->startOfData = newBuf;
    Q->endOfData = newBuf + newN - 1;
    Kiv_WL__free(oldBuf);
}

extern "C" KIV_API void freePrivQ(PrivQueueStruc *Q) {
    Kiv_WL__free(Q->startOfData);
    Kiv_WL__free(Q);
}
