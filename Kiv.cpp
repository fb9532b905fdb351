// The application interface: starting and ending the runtime, making
// processes and waiting for them.
#include <cstring>
#include <sched.h>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__registry.h"
#include "Kiv__locks.h"
#include "Kiv__parking.h"
#include "Kiv__work_counts.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

TopEnv *_KivTopEnv = nullptr;
pthread_t *coreCtlrThdHandles = nullptr;
ThdParams **coreCtlrThdParams = nullptr;
pthread_mutex_t suspendLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t suspendCond = PTHREAD_COND_INITIALIZER;

extern "C" KIV_API void Kiv__start() {
    Kiv_SS__create_topEnv();
    Kiv_SS__create_the_coreCtlr_OS_threads();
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
    if (numCores < 0) Kiv_int__error((char *)"Kiv__start_with_num_cores: the number of cores must be 0 or more\n");
    kiv_create_top_env(numCores == 0 ? allowed_processors() : numCores);
    Kiv_SS__create_the_coreCtlr_OS_threads();
}

// Enters the process in the table, where every core's master can see it.
static bool enter_in_process_table(KivProcess *process) {
    TopEnv *env = _KivTopEnv;
    KivGlobalLockScope globalLock;
    if (env->numProcesses >= KIV_MAX_PROCESSES)
        Kiv_int__error((char *)"at most 64 processes can be alive at once\n");
    kiv_register_process(process);
    kiv_store(env->processes[env->numProcesses], process, std::memory_order_release);
    kiv_store(env->numProcesses, env->numProcesses + 1, std::memory_order_release);
    return env->numProcesses == 1;
}

extern "C" KIV_API KivProcess *Kiv__create_process(BirthFnPtr seed_Fn, void *seedData) {
    TopEnv *env = _KivTopEnv;
    KivProcess *process = kiv_make_process_record();
    pthread_mutex_init(&process->doneLock, nullptr);
    pthread_cond_init(&process->doneCond, nullptr);
    pthread_mutex_init(&process->doneAckLock, nullptr);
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
        SlaveVP *seedSlv = Kiv_int__create_slaveVP_helper(seed_Fn, seedData);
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

extern "C" KIV_API void Kiv__wait_for_process_to_end(KivProcess *process) {
    pthread_mutex_lock(&process->doneAckLock);
    pthread_mutex_lock(&process->doneLock);
    process->hasWaitingToEnd = 1;
    while (process->executionIsComplete != 1) pthread_cond_wait(&process->doneCond, &process->doneLock);
    pthread_mutex_unlock(&process->doneLock);
    pthread_mutex_unlock(&process->doneAckLock);
}

extern "C" KIV_API void *Kiv__give_results_from_process_when_ready(KivProcess *process) {
    pthread_mutex_lock(&process->doneAckLock);
    pthread_mutex_lock(&process->doneLock);
    while (process->executionIsComplete != 1) pthread_cond_wait(&process->doneCond, &process->doneLock);
    pthread_mutex_unlock(&process->doneLock);
    void *result = process->resultToReturn;
    pthread_mutex_unlock(&process->doneAckLock);
    return result;
}

extern "C" KIV_API void Kiv__wait_for_all_activity_to_end() {
    TopEnv *env = _KivTopEnv;
    pthread_mutex_lock(&env->activityDoneLock);
    while (env->allActivityIsDone == 0) pthread_cond_wait(&env->activityDoneCond, &env->activityDoneLock);
    pthread_mutex_unlock(&env->activityDoneLock);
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
static void replace_text(char **where, char *info) {
    char *old = *where;
    *where = Kiv_int__strDup(info);
    Kiv_int__free(old);
}

extern "C" KIV_API void Kiv__set_app_info(char *info) { replace_text(&_KivTopEnv->metaInfo->appInfo, info); }

extern "C" KIV_API void Kiv__set_input_info(char *info) { replace_text(&_KivTopEnv->metaInfo->inputInfo, info); }

extern "C" KIV_API void Kiv__shutdown() {
    Kiv_SS__shutdown_OS_threads();
    Kiv_SS__wait_for_Kiv_to_shutdown();
    Kiv_SS__print_out_measurements();
    Kiv_SS__cleanup_at_end_of_shutdown();
}
