// Internal: every slave the runtime made since start-up, so that shutdown can
// give all of them back.  The links live in a side record behind each
// SlaveVP, leaving the public record as it is.  Changed only under the master
// lock or while no core controller runs.
#ifndef KIV__REGISTRY_H
#define KIV__REGISTRY_H

#include "Kiv__structs__int.h"

void kiv_register_slave(SlaveVP *slave);
// The slave registered last; each slave's side record links to the one
// registered before it (nextSlave) and after it (prevSlave).
SlaveVP *kiv_last_registered_slave();
void kiv_unregister_slave(SlaveVP *slave);
// Frees every slave still registered: per-core, recycled, waiting, shutdown.
void kiv_free_all_slaves();

// A slave that sat in another core's slot when its process ended is marked,
// under the master lock; the master that next takes it up takes the mark off
// and handles none of its requests, without reading the process's record,
// which the application may have given back meanwhile.
void kiv_mark_process_ended_under(SlaveVP *slave);
bool kiv_take_process_ended_mark(SlaveVP *slave);

#endif
