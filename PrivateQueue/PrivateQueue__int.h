/* Internal to the private queue: not part of the public header. */
#ifndef PRIVATEQUEUE__INT_H
#define PRIVATEQUEUE__INT_H

#include "Kiv__include/kivqueue.h"

KIV_EXTERN_C_BEGIN

/* Doubles the slots of a full queue, keeping the elements and their order.
 * Meant for full queues only: writePrivQ and pushPrivQ call it. */
KIV_API void enlargePrivQ(PrivQueueStruc *Q);

KIV_EXTERN_C_END

#endif
