/* Internal to the private queue: not part of the public header. */
#ifndef PRIVATEQUEUE__INT_H
#define PRIVATEQUEUE__INT_H

#include "Kiv__include/kivqueue.h"

KIV_EXTERN_C_BEGIN

/* Doubles the slots of a full queue, keeping the elements and their order.
 * Meant for full queues only: writePrivQ and pushPrivQ call it. */
KIV_API void enlargePrivQ(PrivQueueStruc *Q);

KIV_EXTERN_C_END

#ifdef __cplusplus
/* writePrivQ and readPrivQ, inline for the runtime's own queues (ready
 * queues of the services language, the recycle queue), used on every
 * request that makes a slave or a task ready.  See PrivateQueue.cpp for the
 * two empty slots at extractPos and insertPos. */
inline void kiv_queue_write(void *in, PrivQueueStruc *Q) {
    void **before = Q->extractPos == Q->startOfData ? Q->endOfData : Q->extractPos - 1;
    if (before == Q->insertPos) enlargePrivQ(Q); /* full */
    *Q->insertPos = in;
    Q->insertPos = Q->insertPos == Q->endOfData ? Q->startOfData : Q->insertPos + 1;
}

inline void *kiv_queue_read(PrivQueueStruc *Q) {
    void **next = Q->extractPos == Q->endOfData ? Q->startOfData : Q->extractPos + 1;
    if (next == Q->insertPos) return nullptr; /* empty */
    Q->extractPos = next;
    return *next;
}

/* The element that the (ahead+1)th read from now would give, or null. */
inline void *kiv_queue_peek(const PrivQueueStruc *Q, int ahead) {
    void **at = Q->extractPos;
    for (int i = 0; i <= ahead; ++i) {
        at = at == Q->endOfData ? Q->startOfData : at + 1;
        if (at == Q->insertPos) return nullptr;
    }
    return *at;
}
#endif

#endif
