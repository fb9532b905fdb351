// Internal: how core controllers serve the services language's sleepers.
// Each process keeps its sleepers under its lock; the earliest due
// time over all processes is kept here, so that a pass with nothing due costs
// one load, and a resting core knows how long it may sleep.
#ifndef KIVSERV_TIMERS_H
#define KIVSERV_TIMERS_H

#include <cstdint>

// CLOCK_MONOTONIC nanoseconds at which some sleeper may be due, or
// UINT64_MAX.  Never later than the earliest sleeper, except while a core
// that has claimed it (set it to UINT64_MAX) wakes the due ones.
extern uint64_t kivServEarliestDue;

uint64_t kiv_serv_now_ns();
// Makes ready every sleeper due by now.  From a core controller between
// passes, holding no lock.
void kiv_serv_wake_due_sleepers(uint64_t now);

inline uint64_t kiv_serv_earliest_due() { return __atomic_load_n(&kivServEarliestDue, __ATOMIC_SEQ_CST); }

inline void kiv_serv_serve_timers() {
    const uint64_t due = kiv_serv_earliest_due();
    if (due == UINT64_MAX) return;
    const uint64_t now = kiv_serv_now_ns();
    if (now >= due) kiv_serv_wake_due_sleepers(now);
}

struct KivProcess;
// Under the process's lock: whether some slave of it sleeps or waits for a
// blocking call, and so will be made ready without any core's help.
bool kiv_serv_slaves_asleep_or_blocked(KivProcess *process);

// Once no core controller runs and no blocking call is left (Kiv__shutdown):
// the helper threads end, and a later start makes new ones.
void kiv_serv_end_blocking_helpers();

#endif
