// Internal: the runtime's two kinds of master lock.
//
// - The global lock (TopEnv.masterLock, taken by Kiv_int__get_master_lock)
//   guards what is runtime-wide: the process table, the recycle queue, the
//   registry of slaves, slave numbering, the slots during shutdown.  It is
//   also held around every handler of a language that has not declared its
//   state per process, around functions run in isolation and around
//   undividers, so that those never overlap anywhere in the runtime.
// - One lock per process guards the process's records: its languages, their
//   queues and counts.  Every request of a slave is handled under its
//   process's lock, except the core-local handlers of languages with lanes.
//
// Lock order: a process's lock, then the global lock; a thread holds at
// most one process lock.  A lane's lock (Kiv__lanes.h) is a leaf: nothing
// is taken under it.  All are spin locks.
#ifndef KIV__LOCKS_H
#define KIV__LOCKS_H

#include <sched.h>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__process.h"
#include "Kiv__stats.h"

// Test and test-and-set with a short pause back-off: a waiter reads the
// line (shared) until it sees the lock free, so the holder's critical
// section is not slowed by the waiters' writes, and the lock is retried as
// soon as it is given back.
// The wait is out of line, so that every taker stays small enough to be
// inlined where it is taken.
[[gnu::noinline]] inline void kiv_spin_lock_slowly(int32 &word) {
    for (uint32_t spins = 0;; ++spins) {
        while (kiv_load(word) != 0) {
            __builtin_ia32_pause();
            if (++spins % 4096 == 0) sched_yield();
        }
        if (kiv_try_lock(word)) return;
    }
}
inline void kiv_spin_lock(int32 &word) {
    if (__builtin_expect(!kiv_try_lock(word), 0)) kiv_spin_lock_slowly(word);
}

inline void kiv_spin_unlock(int32 &word) { kiv_unlock(word); }

// ---- the global lock ----------------------------------------------------------

inline void kiv_take_global_lock() {
    KivLockWait wait(_KivTopEnv->masterLock, KIV_STATS_GLOBAL_LOCK);
    kiv_spin_lock(_KivTopEnv->masterLock);
    kiv_observe_global_lock_taken();
    kiv_note_master_lock_taken();
}

// Holds the global lock for a scope, unless this thread holds it already.
class KivGlobalLockScope {
public:
    KivGlobalLockScope() : took_(!kiv_master_lock_held_here()) {
        if (took_) kiv_take_global_lock();
    }
    ~KivGlobalLockScope() {
        if (took_) kiv_observe_global_lock_released();
        if (took_) kiv_release_master_lock();
    }
    KivGlobalLockScope(const KivGlobalLockScope &) = delete;
    KivGlobalLockScope &operator=(const KivGlobalLockScope &) = delete;

private:
    bool took_;
};

// ---- process locks -------------------------------------------------------------

// The process whose lock this thread holds, or null.
extern __thread KivProcess *kivProcessLockHeldHere __attribute__((tls_model("initial-exec")));

inline KivProcess *kiv_process_lock_held_here() { return kivProcessLockHeldHere; }

inline void kiv_take_process_lock(KivProcess *process) {
    KivLockWait wait(kiv_process_ext(process)->lock, KIV_STATS_PROCESS_LOCKS);
    kiv_spin_lock(kiv_process_ext(process)->lock);
    kivProcessLockHeldHere = process;
}

inline void kiv_release_process_lock(KivProcess *process) {
    kivProcessLockHeldHere = nullptr;
    kiv_spin_unlock(kiv_process_ext(process)->lock);
}

// Holds a process's lock for a scope, unless this thread holds it already.
class KivProcessLockScope {
public:
    explicit KivProcessLockScope(KivProcess *process)
        : process_(kiv_process_lock_held_here() == process ? nullptr : process) {
        if (process_ != nullptr) kiv_take_process_lock(process_);
    }
    ~KivProcessLockScope() {
        if (process_ != nullptr) kiv_release_process_lock(process_);
    }
    KivProcessLockScope(const KivProcessLockScope &) = delete;
    KivProcessLockScope &operator=(const KivProcessLockScope &) = delete;

private:
    KivProcess *process_;
};

#endif
