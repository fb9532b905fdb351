// The registry of all slaves and processes, for their release at shutdown.
#include <cstring>
#include "Kiv__registry.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

static KivProcess *allProcesses = nullptr;
static SlaveVP *allSlaves = nullptr;

KivProcess *kiv_make_process_record() {
    const size_t bytes = sizeof(KivProcess) + sizeof(KivProcessExt);
    auto *process = static_cast<KivProcess *>(Kiv_WL__malloc(static_cast<int32>(bytes)));
    std::memset(process, 0, bytes);
    return process;
}

void kiv_register_process(KivProcess *process) {
    kiv_process_ext(process)->next = allProcesses;
    allProcesses = process;
}

void kiv_process_ended(KivProcess *process) { __atomic_store_n(&kiv_process_ext(process)->ended, 1, __ATOMIC_RELEASE); }

void kiv_release_all_processes() {
    while (KivProcess *process = allProcesses) {
        allProcesses = kiv_process_ext(process)->next;
        if (!kiv_process_ext(process)->ended) kiv_release_lang_envs(process);
        pthread_mutex_destroy(&process->doneLock);
        pthread_cond_destroy(&process->doneCond);
        pthread_mutex_destroy(&process->doneAckLock);
        Kiv_WL__free(process);
    }
}

void kiv_register_slave(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    ext->prevSlave = nullptr;
    ext->nextSlave = allSlaves;
    if (allSlaves != nullptr) kiv_slave_ext(allSlaves)->prevSlave = slave;
    allSlaves = slave;
}

void kiv_unregister_slave(SlaveVP *slave) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (ext->prevSlave != nullptr)
        kiv_slave_ext(ext->prevSlave)->nextSlave = ext->nextSlave;
    else
        allSlaves = ext->nextSlave;
    if (ext->nextSlave != nullptr) kiv_slave_ext(ext->nextSlave)->prevSlave = ext->prevSlave;
}

void kiv_free_all_slaves() {
    while (allSlaves != nullptr) Kiv_int__free_slaveVP(allSlaves);
}
