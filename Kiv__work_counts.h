// Internal: the counts that decide who gets a core and when a process ends,
// changed only through the named transitions below.
//
//   numReadyWork      per language: units its queues hold for the master
//   numEnvsWithWork   per process: languages with numReadyWork above 0
//   numLiveWork       per language: its tasks and slaves not yet ended
//   numLiveTasks, numLiveGenericSlvs  per process: the same, by kind
//
// The two rules they exist for: a process gets a core while some language
// has ready work (numEnvsWithWork counts exactly those languages), and it
// ends when nothing in it is live.  Debug builds check both on every
// transition.  Every transition runs under the process's lock; languages
// with lanes count the tasks made in core-local handlers on their lanes
// instead (Kiv__lanes.h), and the rules then include those.
#ifndef KIV__WORK_COUNTS_H
#define KIV__WORK_COUNTS_H

#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"

enum class KivWorkKind { Task, Slave };

#ifdef NDEBUG
inline void kiv_check_work_counts(KivProcess *) {}
#else
void kiv_check_work_counts(KivProcess *process);
#endif

// A task or a slave of the language (or of none: proto null) now exists.
inline void kiv_work_created(KivProcess *process, KivLangEnv *proto, KivWorkKind kind) {
    // Read without the lock by the end of a task counted on a lane.
    if (kind == KivWorkKind::Task)
        kiv_store(process->numLiveTasks, process->numLiveTasks + 1);
    else
        kiv_store(process->numLiveGenericSlvs, process->numLiveGenericSlvs + 1);
    if (proto != nullptr) proto->numLiveWork += 1;
    kiv_check_work_counts(process);
}

// The language's queues hold one more unit for the master.  The count is
// read without the lock by cores looking for a process with work.
inline void kiv_work_made_ready(KivLangEnv *proto) {
    proto->numReadyWork += 1;
    if (proto->numReadyWork == 1) {
        KivProcess *process = proto->processEnvIsIn;
        kiv_store(process->numEnvsWithWork, process->numEnvsWithWork + 1);
    }
    kiv_check_work_counts(proto->processEnvIsIn);
}

// The language's assigner placed one unit into a slot.
inline void kiv_work_assigned(KivLangEnv *proto) {
    proto->numReadyWork -= 1;
    if (proto->numReadyWork == 0) {
        KivProcess *process = proto->processEnvIsIn;
        kiv_store(process->numEnvsWithWork, process->numEnvsWithWork - 1);
    }
    kiv_check_work_counts(proto->processEnvIsIn);
}

// A task or slave ended.  Whether the language's waiters are then due and
// whether the process ends is for the caller to tell, with the tasks its
// languages count on lanes.
inline void kiv_work_ended(KivProcess *process, KivLangEnv *proto, KivWorkKind kind) {
    if (kind == KivWorkKind::Task)
        kiv_store(process->numLiveTasks, process->numLiveTasks - 1);
    else
        kiv_store(process->numLiveGenericSlvs, process->numLiveGenericSlvs - 1);
    proto->numLiveWork -= 1;
    kiv_check_work_counts(process);
}

// The language goes: the ready work it still holds goes with it, so that
// the master does not keep choosing the process for it.
inline void kiv_lang_dropped(KivLangEnv *proto) {
    if (proto->numReadyWork > 0) {
        proto->numReadyWork = 0;
        KivProcess *process = proto->processEnvIsIn;
        kiv_store(process->numEnvsWithWork, process->numEnvsWithWork - 1);
    }
    kiv_check_work_counts(proto->processEnvIsIn);
}

#endif
