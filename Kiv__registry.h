// Internal: every slave and every process the runtime made since start-up,
// so that shutdown can give all of them back.  The links live in side records
// behind each SlaveVP and KivProcess, leaving the public records as they are.
// Changed only under the global lock or while no core controller runs.
#ifndef KIV__REGISTRY_H
#define KIV__REGISTRY_H

#include "Kiv__structs__int.h"

struct KivProcessExt {
    KivProcess *next;
    // Set under the process's lock; read without it by the core-local
    // paths of languages with lanes, which take no process lock.
    int32 ended;
    // The process's lock, on a line of its own (the record is only 16-byte
    // aligned, hence the pads): the cores that serve the process hand it
    // round, and ended is read on every core-local request.
    int8 endedPad[64];
    int32 lock;
    int8 lockPad[64];
};

inline KivProcessExt *kiv_process_ext(KivProcess *process) {
    return reinterpret_cast<KivProcessExt *>(process + 1);
}

// A new process record, cleared, with its side record.
KivProcess *kiv_make_process_record();
void kiv_register_process(KivProcess *process);
void kiv_process_ended(KivProcess *process);
// Shuts down the languages of processes that never ended, then frees every
// process record.
void kiv_release_all_processes();
void kiv_release_lang_envs(KivProcess *process);

inline bool kiv_process_has_ended(KivProcess *process) {
    return process != nullptr && __atomic_load_n(&kiv_process_ext(process)->ended, __ATOMIC_ACQUIRE) != 0;
}

void kiv_register_slave(SlaveVP *slave);
void kiv_unregister_slave(SlaveVP *slave);
// Frees every slave still registered: per-core, recycled, waiting, shutdown.
void kiv_free_all_slaves();

#endif
