/* A private first-in, first-out queue of untyped pointers.
 *
 * The queue is a ring buffer that doubles when a write or a push meets it
 * full; it also lets an element be put at the front.  It takes no lock: one
 * queue is used by one thread at a time.  The record and its buffer come from
 * Kiv_WL__malloc; the queue never owns, copies or frees what its elements
 * point to.
 *
 * The slots at extractPos and at insertPos never hold an element, so the
 * empty and full tests are pointer comparisons: a queue of N slots holds at
 * most N - 2 elements (1022 in a new queue). */
#ifndef KIVQUEUE_H
#define KIVQUEUE_H

#include "Kiv__export.h"
#include "Kiv__primitive_data_types.h"

KIV_EXTERN_C_BEGIN

typedef struct PrivQueueStruc PrivQueueStruc;

struct PrivQueueStruc {
    void **insertPos;   /* the slot the next write fills */
    void **extractPos;  /* the slot the last read took; the next read takes the one after */
    void **startOfData; /* first slot of the buffer */
    void **endOfData;   /* last slot of the buffer (not one past it) */
};

/* An empty queue of 1024 zeroed slots. */
KIV_API PrivQueueStruc *makePrivQ(void);
/* Appends at the back, growing a full queue first. */
KIV_API void writePrivQ(void *in, PrivQueueStruc *Q);
/* Appends unless the queue is full; returns 0 (and changes nothing) when full. */
KIV_API bool32 writeIfSpacePrivQ(void *in, PrivQueueStruc *Q);
/* Removes and returns the front element; NULL when empty.  A stored NULL
 * cannot be told from an empty queue here: ask isEmptyPrivQ or numInPrivQ. */
KIV_API void *readPrivQ(PrivQueueStruc *Q);
/* The element readPrivQ would return, left in place; NULL when empty. */
KIV_API void *peekPrivQ(PrivQueueStruc *Q);
KIV_API bool32 isEmptyPrivQ(PrivQueueStruc *Q);
KIV_API int32 numInPrivQ(PrivQueueStruc *Q);
/* Puts in at the front, so that the next read returns it; grows a full queue. */
KIV_API void pushPrivQ(void *in, PrivQueueStruc *Q);
/* Removes and returns the back element (the one a read would reach last);
 * NULL when empty. */
KIV_API void *popBackPrivQ(PrivQueueStruc *Q);
/* Frees the buffer and the record; the elements are not touched. */
KIV_API void freePrivQ(PrivQueueStruc *Q);

KIV_EXTERN_C_END

#endif
