// The application interface: starting and ending the runtime, making
// processes and waiting for them.
#include <atomic>
#include <sched.h>
#include <ctime>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__locks.h"
#include "Kiv__parking.h"
#include "Kiv__work_counts.h"
#include "Kiv__fatal.h"
#include "Kiv__process.h"
#include "Kiv__state_report.h"
#include "Kiv__trace.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"

TopEnv *_KivTopEnv = nullptr;
pthread_t *coreCtlrThdHandles = nullptr;
ThdParams **coreCtlrThdParams = nullptr;
pthread_mutex_t suspendLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t suspendCond = PTHREAD_COND_INITIALIZER;

// The application calls need a started runtime; misuse ends the program
// with a message that names the call.
static TopEnv *started_env(const char *call) {
    TopEnv *env = kiv_load(_KivTopEnv, std::memory_order_acquire);
    if (env == nullptr) kiv_fatal("%s: the runtime is not started\n", call);
    return env;
}

static void require_not_started(const char *call) {
    if (kiv_load(_KivTopEnv, std::memory_order_acquire) != nullptr)
        kiv_fatal("%s: the runtime is already started\n", call);
}

static TopEnv *env_with_process(const char *call, KivProcess *process) {
    TopEnv *env = started_env(call);
    if (process == nullptr) kiv_fatal("%s: the process is NULL\n", call);
    return env;
}

extern "C" KIV_API void Kiv__start() {
    require_not_started("Kiv__start");
    Kiv_SS__create_topEnv();
    Kiv_SS__create_the_coreCtlr_OS_threads();
    kiv_start_stall_watchdog();
}

// Every processor the process may run on.
static int32 allowed_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    int32 count = CPU_COUNT(&allowed);
    return count > 0 ? count : 1;
}

extern "C" KIV_API void Kiv__start_with_num_cores(int32 numCores) {
    require_not_started("Kiv__start_with_num_cores");
    if (numCores < 0) kiv_fatal("Kiv__start_with_num_cores: the number of cores must be 0 or more\n");
    kiv_create_top_env(numCores == 0 ? allowed_processors() : numCores);
    Kiv_SS__create_the_coreCtlr_OS_threads();
    kiv_start_stall_watchdog();
}

// Enters the process in the table, where every core's master can see it.
static bool enter_in_process_table(KivProcess *process) {
    TopEnv *env = _KivTopEnv;
    KivGlobalLockScope globalLock;
    if (env->numProcesses >= KIV_MAX_PROCESSES)
        kiv_fatal("Kiv__create_process: at most 64 processes can be alive at once\n");
    kiv_store(env->processes[env->numProcesses], process, std::memory_order_release);
    kiv_store(env->numProcesses, env->numProcesses + 1, std::memory_order_release);
    return env->numProcesses == 1;
}

extern "C" KIV_API KivProcess *Kiv__create_process(BirthFnPtr seed_Fn, void *seedData) {
    TopEnv *env = started_env("Kiv__create_process");
    if (seed_Fn == nullptr) kiv_fatal("Kiv__create_process: the seed function is NULL\n");
    // A resting core takes longer to come back (its processor may have to be
    // woken by the host) than the process takes to make: woken first, it is
    // usually back in time to find the seed.  The wake-up below stays: the
    // core woken here may have looked too early, or found other work.
    kiv_wake_a_core();
    KivProcess *process = kiv_make_process();
    kiv_trace_process_starts(process);
    process->langEnvs = reinterpret_cast<KivLangEnv **>(Kiv_int__make_collection_of_size(KIV_COLLECTION_SIZE));
    process->protoLangEnvsList = static_cast<KivLangEnv **>(
        Kiv_WL__malloc(KIV_MAX_LANG_ENVS * static_cast<int32>(sizeof(KivLangEnv *))));
    process->numLangEnvs = 0;

    // Masters may see the process as soon as it is in the table; they find
    // it whole, since its own lock is held until the seed is ready.
    bool first;
    {
        KivProcessLockScope processLock(process);
        first = enter_in_process_table(process);
        // From the recycle queue when a slave is there: every ended seed goes back to it.
        SlaveVP *seedSlv = Kiv_PI__create_slaveVP(seed_Fn, seedData);
        seedSlv->typeOfVP = SeedSlv;
        seedSlv->processSlaveIsIn = process;
        KivServLangEnv *langEnv = KivServ__start(seedSlv);
        // The seed is live work of the services language.
        kiv_work_created(process, Kiv_int__give_proto_lang_env(langEnv), KivWorkKind::Slave);
        Kiv_PI__make_slave_ready(seedSlv, langEnv);
    }
    kiv_wake_a_core();

    if (first) {
        pthread_mutex_lock(&suspendLock);
        bool wake = env->firstProcessReady == 0;
        env->firstProcessReady = 1;
        pthread_mutex_unlock(&suspendLock);
        if (wake) pthread_cond_broadcast(&suspendCond);
    }
    return process;
}

// A small process ends within microseconds once a core runs it, and within
// a few hundred when its core has to be woken first (the host may take
// 100 us to bring a resting processor back): looking for its end that long
// spares the waiter a sleep and the master a wake-up, each as long again.
constexpr int64_t kSpinForEndNs = 500000;

// The waiter gives its processor up between short spins: a core controller
// woken on the same processor (the process's own, often) would otherwise
// wait for the whole spin, and the process with it (one process per core
// on 8 processors: the last seed of a round started 550 us late in most
// rounds).  With nothing else to run there, the yield returns at once.
static void spin_until_ended(TopEnv *env, KivProcess *process) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (uint32_t spins = 0;; ++spins) {
        if (kiv_load(process->executionIsComplete, std::memory_order_acquire) == 1u || kiv_load(env->shutdownInitiated))
            return;
        __builtin_ia32_pause();
        if (spins % 64 != 63) continue;
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec) > kSpinForEndNs) return;
    }
}

// Waits under doneLock until the process has ended or the shutdown lets
// waiters go; says whether it ended.  The caller holds doneAckLock.
static bool wait_for_end(TopEnv *env, KivProcess *process, bool marksWaiting) {
    spin_until_ended(env, process);
    pthread_mutex_lock(&process->doneLock);
    if (marksWaiting) process->hasWaitingToEnd = 1;
    while (process->executionIsComplete != 1 && !kiv_load(env->shutdownInitiated))
        pthread_cond_wait(&process->doneCond, &process->doneLock);
    bool ended = process->executionIsComplete == 1;
    pthread_mutex_unlock(&process->doneLock);
    return ended;
}

extern "C" KIV_API void Kiv__wait_for_process_to_end(KivProcess *process) {
    TopEnv *env = env_with_process("Kiv__wait_for_process_to_end", process);
    kiv_enter_process_waits(process);
    pthread_mutex_lock(&process->doneAckLock);
    wait_for_end(env, process, true);
    pthread_mutex_unlock(&process->doneAckLock);
    kiv_leave_process_waits(process);
}

extern "C" KIV_API void *Kiv__give_results_from_process_when_ready(KivProcess *process) {
    TopEnv *env = env_with_process("Kiv__give_results_from_process_when_ready", process);
    kiv_enter_process_waits(process);
    pthread_mutex_lock(&process->doneAckLock);
    void *result = wait_for_end(env, process, false) ? process->resultToReturn : nullptr;
    pthread_mutex_unlock(&process->doneAckLock);
    kiv_leave_process_waits(process);
    return result;
}

// Application threads inside Kiv__wait_for_all_activity_to_end: the shutdown
// gives the top environment back only once none is left.
static std::atomic<int32> threadsInActivityWait{0};

extern "C" KIV_API void Kiv__wait_for_all_activity_to_end() {
    TopEnv *env = started_env("Kiv__wait_for_all_activity_to_end");
    threadsInActivityWait.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_lock(&env->activityDoneLock);
    while (env->allActivityIsDone == 0 && !kiv_load(env->shutdownInitiated))
        pthread_cond_wait(&env->activityDoneCond, &env->activityDoneLock);
    pthread_mutex_unlock(&env->activityDoneLock);
    threadsInActivityWait.fetch_sub(1, std::memory_order_release);
}

extern "C" KIV_API void Kiv__free_process(KivProcess *process) {
    env_with_process("Kiv__free_process", process);
    pthread_mutex_lock(&process->doneLock);
    bool ended = process->executionIsComplete == 1;
    pthread_mutex_unlock(&process->doneLock);
    if (!ended) kiv_fatal("Kiv__free_process: the process has not ended\n");
    kiv_wait_until_no_thread_waits_in(process);
    kiv_free_process(process);
}

extern "C" KIV_API void Kiv__end_seedVP(SlaveVP *seedSlv) {
    Kiv_WL__send_end_slave_req(nullptr, reinterpret_cast<RequestHandler>(&KivServ__handleDissipateSeed),
                               seedSlv, KIVSERV_MAGIC_NUMBER);
}

extern "C" KIV_API void Kiv__end_process_from_inside(SlaveVP *seedSlv) {
    Kiv_WL__send_lang_request(nullptr,
                              reinterpret_cast<RequestHandler>(&KivServ__handle_end_process_from_inside),
                              seedSlv, KIVSERV_MAGIC_NUMBER);
}

// The previous copy is given back: the runtime owns these texts.
static void replace_text(char **where, const char *info) {
    char *old = *where;
    *where = Kiv_int__strDup(info);
    Kiv_int__free(old);
}

extern "C" KIV_API void Kiv__set_app_info(const char *info) {
    replace_text(&started_env("Kiv__set_app_info")->metaInfo->appInfo, info);
}

extern "C" KIV_API void Kiv__set_input_info(const char *info) {
    replace_text(&started_env("Kiv__set_input_info")->metaInfo->inputInfo, info);
}

// Once no core controller runs, no process can end: every thread still
// waiting is let go, and the records are given back only after each has left.
static void release_waiting_threads(TopEnv *env) {
    pthread_mutex_lock(&env->activityDoneLock);
    kiv_store(env->shutdownInitiated, 1);
    pthread_cond_broadcast(&env->activityDoneCond);
    pthread_mutex_unlock(&env->activityDoneLock);
    kiv_release_threads_waiting_in_processes();
    while (threadsInActivityWait.load(std::memory_order_acquire) != 0) sched_yield();
}

extern "C" KIV_API void Kiv__shutdown() {
    TopEnv *env = started_env("Kiv__shutdown");
    kiv_stop_stall_watchdog();
    Kiv_SS__shutdown_OS_threads();
    Kiv_SS__wait_for_Kiv_to_shutdown();
    // Pending I/O holds its process's record, as a waiting thread does.
    kiv_io_end();
    release_waiting_threads(env);
    kiv_serv_end_blocking_helpers();
    Kiv_SS__print_out_measurements();
    Kiv_SS__cleanup_at_end_of_shutdown();
}
