// The stall watchdog: with KIV_STALL_REPORT=seconds, a thread looks at the
// slots every tenth of that time.  When every core's
// slot has held its idle slave, with no ready work anywhere but live work in
// some process, for that long, nothing will ever run again: it prints the
// state report, once for each such stall.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include "Kiv__state_report.h"
#include "Kiv__structs__int.h"
#include "Kiv__fatal.h"
#include "Kiv__atomics.h"
#include "Kiv__core_state.h"
#include "Kiv__locks.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"

namespace {

struct Watchdog {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t wake; // signalled by the stop
    bool stopping;
    double stallSecs;
};

Watchdog *dog = nullptr;

double now_secs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

timespec at_secs(double secs) {
    timespec t;
    t.tv_sec = static_cast<time_t>(secs);
    t.tv_nsec = static_cast<long>((secs - static_cast<double>(t.tv_sec)) * 1e9);
    return t;
}

// Within the watchdog's pass: each process's counts under its lock.
bool stalled() {
    TopEnv *env = _KivTopEnv;
    // A core is without work when its slot holds its idle slave outside a
    // pass of its master: within one, the slot shows the idle slave while
    // the slave taken up is handed on.
    for (int32 c = 0; c < env->num_cores; ++c) {
        if (kiv_load(kiv_core_state(c)->passes, std::memory_order_acquire) % 2 != 0) return false;
        if (kiv_load(env->allAnimSlots[c]->slaveAssignedToSlot, std::memory_order_acquire)->typeOfVP != IdleVP)
            return false;
    }
    bool liveWork = false;
    const int32 num = kiv_load(env->numProcesses, std::memory_order_acquire);
    for (int32 i = 0; i < num; ++i) {
        KivProcess *process = kiv_load(env->processes[i], std::memory_order_acquire);
        if (process == nullptr) continue;
        KivProcessLockScope processLock(process);
        // A sleeper or a blocking call will make work ready by itself.
        if (process->numEnvsWithWork != 0 || kiv_serv_slaves_asleep_or_blocked(process)) return false;
        liveWork = liveWork || process->numLiveTasks + process->numLiveGenericSlvs > 0;
    }
    return liveWork;
}

void *watch(void *) {
    double stalledSince = -1.0; // below 0: not stalled at the last look
    bool reported = false;
    pthread_mutex_lock(&dog->lock);
    while (!dog->stopping) {
        timespec until = at_secs(now_secs() + dog->stallSecs / 10.0);
        int rc = 0;
        while (!dog->stopping && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&dog->wake, &dog->lock, &until);
        if (dog->stopping) break;
        pthread_mutex_unlock(&dog->lock);
        // A pass of its own, as a master's: no record it reads is given back
        // meanwhile.
        KivCoreState *pass = kiv_watchdog_state();
        kiv_master_pass_begins(pass);
        double now = now_secs();
        if (!stalled()) {
            stalledSince = -1.0;
            reported = false;
        } else if (stalledSince < 0.0) {
            stalledSince = now;
        } else if (!reported && now - stalledSince >= dog->stallSecs) {
            kiv_print_state(true);
            reported = true;
        }
        kiv_master_pass_ends(pass);
        pthread_mutex_lock(&dog->lock);
    }
    pthread_mutex_unlock(&dog->lock);
    return nullptr;
}

} // namespace

void kiv_start_stall_watchdog() {
    const char *setting = std::getenv("KIV_STALL_REPORT");
    if (setting == nullptr) return;
    char *end = nullptr;
    double secs = std::strtod(setting, &end);
    if (end == setting || *end != '\0' || !(secs > 0.0))
        kiv_fatal("KIV_STALL_REPORT must be a number of seconds above 0, not \"%s\"\n", setting);
    dog = static_cast<Watchdog *>(Kiv_int__malloc(sizeof(Watchdog)));
    dog->stopping = false;
    dog->stallSecs = secs;
    pthread_mutex_init(&dog->lock, nullptr);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&dog->wake, &monotonic);
    pthread_condattr_destroy(&monotonic);
    int err = pthread_create(&dog->thread, nullptr, &watch, nullptr);
    if (err != 0) kiv_fatal("ERROR creating thread: %d\n", err);
}

void kiv_stop_stall_watchdog() {
    if (dog == nullptr) return;
    pthread_mutex_lock(&dog->lock);
    dog->stopping = true;
    pthread_cond_signal(&dog->wake);
    pthread_mutex_unlock(&dog->lock);
    pthread_join(dog->thread, nullptr);
    pthread_mutex_destroy(&dog->lock);
    pthread_cond_destroy(&dog->wake);
    Kiv_int__free(dog);
    dog = nullptr;
}
