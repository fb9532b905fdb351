// Internal: the life of a process record, from Kiv__create_process until
// Kiv__free_process or the shutdown gives it back.  A side record behind each
// KivProcess links every record not yet given back, so that the shutdown can
// let go the application threads still waiting in them and release them.
#ifndef KIV__PROCESS_H
#define KIV__PROCESS_H

#include <atomic>
#include "Kiv__structs__int.h"

struct KivProcessExt {
    KivProcess *prev; // the list of records not given back: master lock
    KivProcess *next;
    bool ended;       // set at the end, under the master lock
    // Application threads inside the record's waits: the record is given
    // back only once none is left.
    std::atomic<int32> threadsInWaits;
};

inline KivProcessExt *kiv_process_ext(KivProcess *process) {
    return reinterpret_cast<KivProcessExt *>(process + 1);
}

// A new record, cleared, its completion locks made, entered in the list.
// Under the master lock.
KivProcess *kiv_make_process();
// Takes the record out of the list and gives it back.  Under the master lock
// or with no core controller running; no thread may be in its waits.
void kiv_free_process(KivProcess *process);

void kiv_process_ended(KivProcess *process);
// Shuts down and releases every language environment of the process
// (Kiv__SS.cpp).
void kiv_release_lang_envs(KivProcess *process);

// An application thread's stay in the waits of a record.
inline void kiv_enter_process_waits(KivProcess *process) {
    kiv_process_ext(process)->threadsInWaits.fetch_add(1, std::memory_order_relaxed);
}
inline void kiv_leave_process_waits(KivProcess *process) {
    kiv_process_ext(process)->threadsInWaits.fetch_sub(1, std::memory_order_release);
}
// Returns once every thread has left the record's waits.
void kiv_wait_until_no_thread_waits_in(KivProcess *process);

// At shutdown, once no core controller runs (TopEnv.shutdownInitiated set):
// wakes every thread waiting in a record and returns once all have left.
void kiv_release_threads_waiting_in_processes();
// Shuts down the languages of processes that never ended, then gives back
// every record.
void kiv_release_all_processes();

#endif
