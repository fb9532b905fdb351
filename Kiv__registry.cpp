// The registry of all slaves, for their release at shutdown.
#include "Kiv__registry.h"
#include "Kiv__atomics.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

static SlaveVP *allSlaves = nullptr;

void kiv_register_slave(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    ext->prevSlave = nullptr;
    ext->processEndedUnder = false;
    ext->nextSlave = allSlaves;
    if (allSlaves != nullptr) kiv_slave_ext(allSlaves)->prevSlave = slave;
    allSlaves = slave;
}

SlaveVP *kiv_last_registered_slave() { return allSlaves; }

void kiv_unregister_slave(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (ext->prevSlave != nullptr)
        kiv_slave_ext(ext->prevSlave)->nextSlave = ext->nextSlave;
    else
        allSlaves = ext->nextSlave;
    if (ext->nextSlave != nullptr) kiv_slave_ext(ext->nextSlave)->prevSlave = ext->prevSlave;
}

void kiv_free_all_slaves() {
    while (allSlaves != nullptr) Kiv_int__free_slaveVP(allSlaves);
}

// Written by the master that ends the process, read by the one that takes
// the slave up next, on another core.
void kiv_mark_process_ended_under(SlaveVP *slave) { kiv_store(kiv_slave_ext(slave)->processEndedUnder, true); }

bool kiv_take_process_ended_mark(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (!kiv_load(ext->processEndedUnder)) return false;
    kiv_store(ext->processEndedUnder, false);
    return true;
}
