// Internal: the recycling of a slave that ended in a request handled under
// its process's lock.  Its two collections are tested for records left
// first, which reads their kilobyte, cold by the time the slave ends (a
// sleeper's, ten milliseconds on); done under the lock, the test held up
// every other core's requests of the process.  So the master lets the
// recycling wait until it has released the lock, within the same pass: a
// slave with no records left (most) is recycled then without the process's
// lock, one with records under that lock taken again, for their freers.
// Nothing but the runtime touches a slave's collections once its end has
// been handled.
#ifndef KIV__RECYCLING_H
#define KIV__RECYCLING_H

#include "Kiv__structs__int.h"

// Recycles the slave now, or, while the master allows it, once the
// process's lock is released (kiv_recycle_after_lock).
void kiv_recycle_ended_slave(SlaveVP *slave);
// The master, after releasing the process's lock and before its pass ends.
void kiv_recycle_after_lock(KivProcess *process);

#endif
