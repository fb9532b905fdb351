// Blocking calls off the cores: the slave's request goes to a pool of helper
// threads and the slave stays suspended until a helper has run the call; the
// core meanwhile runs other work.  Helpers are made when a call finds none
// free, up to kMaxHelpers; beyond that calls wait their turn, first in first
// out.  Each call holds its process's record (as an application thread in
// its waits does), so that the record outlives the call even when the
// process ends meanwhile.
#include <condition_variable>
#include <utility>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"
#include "Kiv__fatal.h"
#include "Kiv__locks.h"
#include "Kiv__parking.h"

namespace {

constexpr size_t kMaxHelpers = 64;

// A leaf lock: nothing is taken under it.
struct HelperPool {
    std::mutex lock;
    std::condition_variable callWaiting;
    KivServLangReq *first = nullptr; // calls not taken yet, linked through nextBlocking
    KivServLangReq *last = nullptr;
    size_t numWaiting = 0;
    size_t numIdle = 0;
    bool ending = false;
    std::vector<std::thread> helpers;
};

// Never destroyed: a program that exits without shutting the runtime down
// must not have its helpers' threads destroyed while they are joinable.
HelperPool &pool = *new HelperPool;

} // namespace

// The slave's process may have ended during the call: its languages are
// gone, and the slave is recycled instead of resumed.
// Under the slave's process's lock.
static void answer_call(KivServLangReq *call, void *result, KivProcess *process) {
    SlaveVP *slave = call->callingSlv;
    if (kiv_process_has_ended(process)) {
        Kiv_int__recycle_slaveVP(slave);
        return;
    }
    KivServ__env_of(slave)->numBlockedCalls -= 1;
    call->blockingResult = result;
    Kiv_PI__resume_slave_in_KivServ(slave);
}

void KivServ__finish_blocked_call(KivServLangReq *call, void *result) {
    KivServ__finish_blocked_calls(&call, &result, 1);
}

// The calls of one process are answered under one acquisition of its lock,
// and the whole batch wakes one core: a busy ring's completions come by the
// dozen, and a lock and a wake-up each had the reaping core spin on the
// lock that the other cores' passes were taking.
void KivServ__finish_blocked_calls(KivServLangReq **calls, void **results, unsigned num) {
    for (unsigned i = 1; i < num; ++i) // a few dozen at most: by insertion
        for (unsigned j = i; j > 0 && calls[j - 1]->callingSlv->processSlaveIsIn > calls[j]->callingSlv->processSlaveIsIn; --j) {
            std::swap(calls[j - 1], calls[j]);
            std::swap(results[j - 1], results[j]);
        }
    KivProcess *processes[kMaxFinishedAtOnce];
    for (unsigned i = 0; i < num; ++i) processes[i] = calls[i]->callingSlv->processSlaveIsIn;
    for (unsigned first = 0; first < num;) {
        KivProcess *process = processes[first];
        unsigned end = first;
        {
            KivProcessLockScope processLock(process);
            for (; end < num && processes[end] == process; ++end) answer_call(calls[end], results[end], process);
        }
        first = end;
    }
    if (num != 0) kiv_wake_a_core();
    // Each call held its process's record; the slaves must not be read now.
    for (unsigned i = 0; i < num; ++i) kiv_leave_process_waits(processes[i]);
}

void KivServ__begin_blocked_call(SlaveVP *slave, KivServLangEnv *env) {
    kiv_enter_process_waits(slave->processSlaveIsIn);
    env->numBlockedCalls += 1;
}

namespace {

void serve_calls() {
    pthread_setname_np(pthread_self(), "kiv-helper");
    std::unique_lock<std::mutex> hold(pool.lock);
    for (;;) {
        while (pool.first == nullptr && !pool.ending) {
            pool.numIdle += 1;
            pool.callWaiting.wait(hold);
            pool.numIdle -= 1;
        }
        if (pool.first == nullptr) return;
        KivServLangReq *call = pool.first;
        pool.first = call->nextBlocking;
        if (pool.first == nullptr) pool.last = nullptr;
        pool.numWaiting -= 1;
        hold.unlock();
        KivServ__finish_blocked_call(call, call->blockingFn(call->blockingArg));
        hold.lock();
    }
}

} // namespace

void KivServ__queue_on_helpers(KivServLangReq *req) {
    std::lock_guard<std::mutex> hold(pool.lock);
    req->nextBlocking = nullptr;
    (pool.last != nullptr ? pool.last->nextBlocking : pool.first) = req;
    pool.last = req;
    pool.numWaiting += 1;
    // A helper already woken but not yet running still counts as idle.
    if (pool.numWaiting > pool.numIdle && pool.helpers.size() < kMaxHelpers)
        pool.helpers.emplace_back(&serve_calls);
    else
        pool.callWaiting.notify_one();
}

namespace {

// Under the process's lock, in the master.
void handle_run_blocking(KivServLangReq *req, SlaveVP *slave, KivServLangEnv *env) {
    KivServ__begin_blocked_call(slave, env);
    KivServ__queue_on_helpers(req);
}

} // namespace

extern "C" KIV_API void *KivServ__run_blocking(void *(*fn)(void *), void *arg, SlaveVP *self) {
    // Found here, in the caller, rather than as a fault on a helper thread.
    if (fn == nullptr) kiv_fatal("KivServ__run_blocking: the function is NULL\n");
    KivServLangReq req{};
    req.callingSlv = self;
    req.blockingFn = fn;
    req.blockingArg = arg;
    KivServ__send(&req, &handle_run_blocking, self);
    return req.blockingResult;
}

void kiv_serv_end_blocking_helpers() {
    std::vector<std::thread> helpers;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.ending = true;
        helpers.swap(pool.helpers);
    }
    pool.callWaiting.notify_all();
    for (std::thread &helper : helpers) helper.join();
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.ending = false;
}
