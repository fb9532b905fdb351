// Internal: the life of a process record, from Kiv__create_process until
// Kiv__free_process or the shutdown gives it back.  A side record behind each
// KivProcess links every record not yet given back, so that the shutdown can
// let go the application threads still waiting in them and release them.
#ifndef KIV__PROCESS_H
#define KIV__PROCESS_H

#include <atomic>
#include "Kiv__structs__int.h"

struct KivProcessExt {
    KivProcess *prev; // the list of records not given back: global lock
    KivProcess *next;
    // Set at the end, under the process's lock; read without it by masters
    // that found the process in the table.
    int32 ended;
    // Application threads inside the record's waits: the record is given
    // back only once none is left.
    std::atomic<int32> threadsInWaits;
    // The process's lock, on a line of its own (the record is only 16-byte
    // aligned, hence the pads): the cores that serve the process hand it
    // round, and the fields above are read by every core that scans.
    // Languages of the process with lanes, for the masters that look for
    // core-local requests and for work to steal without the process's lock:
    // entries are published whole, the count after them.
    KivLangEnv *laneLangs[4];
    int32 numLaneLangs;
    KivProcess *nextEndNotice; // in its thread's list of ends to tell (Kiv__lanes.h)
    int8 lockPad1[64];
    int32 lock;
    int8 lockPad2[64];
};

inline KivProcessExt *kiv_process_ext(KivProcess *process) {
    return reinterpret_cast<KivProcessExt *>(process + 1);
}

// A new record, cleared, its completion locks made, entered in the list.
KivProcess *kiv_make_process();
// Takes the record out of the list and gives it back, once no master can
// still be looking at it.  With no core controller running, or after the
// process has ended; no thread may be in its waits.
void kiv_free_process(KivProcess *process);

void kiv_process_ended(KivProcess *process);
// Tells the process's waiters that it has ended (Kiv__SS.cpp); inside a
// master pass of the calling core, which keeps the record alive.
void kiv_notify_process_end(KivProcess *process);
inline bool kiv_process_has_ended(KivProcess *process) {
    return process != nullptr && __atomic_load_n(&kiv_process_ext(process)->ended, __ATOMIC_ACQUIRE) != 0;
}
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
