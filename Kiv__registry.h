// Internal: every slave and every process the runtime made since start-up,
// so that shutdown can give all of them back.  The links live in side records
// behind each SlaveVP and KivProcess, leaving the public records as they are.
// Changed only under the master lock or while no core controller runs.
#ifndef KIV__REGISTRY_H
#define KIV__REGISTRY_H

#include "Kiv__structs__int.h"

struct KivProcessExt {
    KivProcess *next;
    bool ended;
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
    return process != nullptr && kiv_process_ext(process)->ended;
}

void kiv_register_slave(SlaveVP *slave);
void kiv_unregister_slave(SlaveVP *slave);
// Frees every slave still registered: per-core, recycled, waiting, shutdown.
void kiv_free_all_slaves();

#endif
