// Internal: cores that rest.  A core controller that has found no work for a
// while sleeps on a futex; whoever leaves ready work that no running core
// will take wakes one, and shutdown wakes all.
#ifndef KIV__PARKING_H
#define KIV__PARKING_H

#include "Kiv__structs__int.h"

// Wakes one resting core, if any rests.  Call after the work is visible.
void kiv_wake_a_core();
// The same for a caller that has made a full barrier since its work became
// visible (a locked instruction) and has seen a core rest: no second
// barrier.
void kiv_wake_resting_cores(int32 howMany);
// Read after that barrier.
inline bool kiv_some_core_rests() { return __atomic_load_n(&_KivTopEnv->numCoresResting, __ATOMIC_RELAXED) != 0; }
void kiv_wake_all_cores();
// Rests the calling core controller until woken; returns at once when
// hasWork, tested after the core has announced that it rests, answers true.
void kiv_rest_until_woken(bool (*hasWork)(AnimSlot *slot), AnimSlot *slot);

#endif
