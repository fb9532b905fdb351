// Start and shutdown of the services language in a process.
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include <cstring>
#include <type_traits>
#include "Kiv__include/kivqueue.h"

extern "C" KIV_API KivServLangEnv *KivServ__start(SlaveVP *seedSlv) {
    auto *env = static_cast<KivServLangEnv *>(
        Kiv_SS__create_lang_env(sizeof(KivServLangEnv), seedSlv, KIVSERV_MAGIC_NUMBER));
    env->slaveReadyQ = makePrivQ();
    env->taskReadyQ = makePrivQ();
    env->piecesWithEndedKernel = nullptr;
    env->sleepersInOrder = nullptr;
    env->firstInOrder = env->numInOrder = env->inOrderCapacity = 0;
    env->sleepers = nullptr;
    env->numInHeap = env->sleepersCapacity = 0;
    env->sleepersSeq = 0;
    env->numBlockedCalls = 0;
    env->numWaitQueues = 0;
    Kiv_SS__register_assigner(&KivServ__assign_work_to_slot, seedSlv, KIVSERV_MAGIC_NUMBER);
    Kiv_SS__register_lang_shutdown_handler(&KivServ__handle_shutdown, seedSlv, KIVSERV_MAGIC_NUMBER);
    Kiv_SS__register_lang_data_creator(&KivServ__create_lang_data_in_slave, seedSlv, KIVSERV_MAGIC_NUMBER);
    Kiv_SS__register_make_slave_ready_fn(&KivServ__resume_slave, seedSlv, KIVSERV_MAGIC_NUMBER);
    Kiv_SS__register_make_task_ready_fn(&KivServ__make_task_ready, seedSlv, KIVSERV_MAGIC_NUMBER);
    Kiv_SS__declare_state_per_process(seedSlv, KIVSERV_MAGIC_NUMBER);
    env->tables = nullptr;
    return env;
}

KivServTables *KivServ__tables(KivServLangEnv *env) {
    KivServTables *tables = __atomic_load_n(&env->tables, __ATOMIC_ACQUIRE);
    if (tables != nullptr) return tables;
    // Every field of both tables starts as zero bytes (null, 0): one fill
    // rather than a loop over 2000 records.
    static_assert(std::is_trivially_copyable_v<KivServTables>);
    auto *made = static_cast<KivServTables *>(Kiv_int__malloc(sizeof(KivServTables)));
    std::memset(static_cast<void *>(made), 0, sizeof(KivServTables));
    if (__atomic_compare_exchange_n(&env->tables, &tables, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return made;
    Kiv_int__free(made); // another slave of the process made them first
    return tables;
}

PrivQueueStruc *KivServ__wait_queue(KivServLangEnv *env, PrivQueueStruc **where) {
    if (*where == nullptr) {
        *where = makePrivQ();
        env->numWaitQueues += 1;
    }
    return *where;
}

// The process is ending, so slaves still queued will never run here: they are
// recycled for later processes rather than lost with their stacks.
static void recycle_slaves_and_free(PrivQueueStruc *queue) {
    if (queue == nullptr) return;
    while (auto *slave = static_cast<SlaveVP *>(readPrivQ(queue))) Kiv_int__recycle_slaveVP(slave);
    freePrivQ(queue);
}

extern "C" KIV_API void KivServ__handle_shutdown(void *langEnv) {
    auto *env = static_cast<KivServLangEnv *>(langEnv);
    recycle_slaves_and_free(env->slaveReadyQ);
    KivServ__release_sleepers(env);
    kiv_io_cancel_calls_of(env);
    // Tasks that never ran: their records are the language's to give back.
    while (void *task = readPrivQ(env->taskReadyQ)) Kiv_int__free_lang_meta_task(task);
    freePrivQ(env->taskReadyQ);
    if (env->piecesWithEndedKernel != nullptr) freeHashTable(env->piecesWithEndedKernel);
    KivServTables *tables = env->tables;
    if (tables == nullptr) return; // most processes use no singleton or transaction
    if (env->numWaitQueues != 0) {
        for (int i = 0; i < KIVSERV_NUM_SINGLETONS; ++i) recycle_slaves_and_free(tables->fnSingletons[i].waitQ);
        for (int i = 0; i < KIVSERV_NUM_TRANSACTIONS; ++i)
            recycle_slaves_and_free(tables->transactionStrucs[i].waitingVPQ);
    }
    Kiv_int__free(tables);
}
