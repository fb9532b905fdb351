// Internal: per-core lanes of languages that opt in, and the per-core state
// of the master.
#ifndef KIV__LANES_H
#define KIV__LANES_H

#include "Kiv__structs__int.h"

// What the master keeps per core.  Entries are 128 bytes apart, so no two
// cores' fields share a line whatever the table's alignment.
struct KivCoreState {
    int32 processIdx;       // this core's last pick in its round robin over processes
    int32 refillsInARow;    // from the process just served (AnimationMaster.cpp)
    SlaveVP *shutdownSlave; // placed by the shutdown, taken by the core controller
    int8 pad[112];
};
static_assert(sizeof(KivCoreState) == 128);

inline KivCoreState *kiv_core_state(int32 core) { return &_KivTopEnv->coreStates[core]; }

using KivDispatchFn = void (*)(KivReqst *req, SlaveVP *slave, KivLangEnv *proto);

// Whether the request goes to a core-local handler of a language with
// lanes; read without the process's lock.
bool kiv_is_core_local_request(KivReqst *req, KivProcess *process);
// Handles a core-local request on this core without the process's lock;
// answers false, handling nothing, when the process has ended.
bool kiv_handle_core_local(KivReqst *req, SlaveVP *slave, KivDispatchFn dispatch);
// Fills the slot from this core's lanes of the process.
bool32 kiv_lanes_assign(KivProcess *process, AnimSlot *slot);
// Fills the slot from another core's lane of any process.
bool32 kiv_lanes_steal(AnimSlot *slot);
// Whether any lane of any process holds ready work (for a core about to rest).
bool kiv_lanes_have_work();

// Whether the language has declared its state per process (its handlers may
// then overlap those of other processes' languages); false for null.
bool kiv_lang_state_is_per_process(KivLangEnv *proto);

#endif
