// Making and giving back process records, and the list of those not given
// back yet.
#include <cstring>
#include <new>
#include <sched.h>
#include "Kiv__process.h"
#include "Kiv__locks.h"
#include "Kiv__lanes.h"
#include "Kiv__core_state.h"

static KivProcess *allProcesses = nullptr;

KivProcess *kiv_make_process() {
    const size_t bytes = sizeof(KivProcess) + sizeof(KivProcessExt);
    auto *process = static_cast<KivProcess *>(Kiv_WL__malloc(static_cast<int32>(bytes)));
    std::memset(process, 0, sizeof(KivProcess));
    pthread_mutex_init(&process->doneLock, nullptr);
    pthread_cond_init(&process->doneCond, nullptr);
    pthread_mutex_init(&process->doneAckLock, nullptr);
    KivGlobalLockScope globalLock;
    KivProcessExt *ext = new (kiv_process_ext(process)) KivProcessExt{};
    ext->next = allProcesses;
    if (ext->next != nullptr) kiv_process_ext(ext->next)->prev = process;
    allProcesses = process;
    return process;
}

void kiv_free_process(KivProcess *process) {
    kiv_wait_until_no_master_sees(process);
    KivGlobalLockScope globalLock;
    KivProcessExt *ext = kiv_process_ext(process);
    if (ext->prev != nullptr)
        kiv_process_ext(ext->prev)->next = ext->next;
    else
        allProcesses = ext->next;
    if (ext->next != nullptr) kiv_process_ext(ext->next)->prev = ext->prev;
    pthread_mutex_destroy(&process->doneLock);
    pthread_cond_destroy(&process->doneCond);
    pthread_mutex_destroy(&process->doneAckLock);
    ext->~KivProcessExt();
    Kiv_WL__free(process);
}

void kiv_process_ended(KivProcess *process) { __atomic_store_n(&kiv_process_ext(process)->ended, 1, __ATOMIC_RELEASE); }

void kiv_wait_until_no_thread_waits_in(KivProcess *process) {
    // The threads are on their way out: the process has ended or they have
    // been woken for the shutdown.
    while (kiv_process_ext(process)->threadsInWaits.load(std::memory_order_acquire) != 0) sched_yield();
}

void kiv_release_threads_waiting_in_processes() {
    for (KivProcess *p = allProcesses; p != nullptr; p = kiv_process_ext(p)->next) {
        // Taking the lock orders the wake-up after any waiter's test of the flag.
        pthread_mutex_lock(&p->doneLock);
        pthread_cond_broadcast(&p->doneCond);
        pthread_mutex_unlock(&p->doneLock);
    }
    for (KivProcess *p = allProcesses; p != nullptr; p = kiv_process_ext(p)->next) kiv_wait_until_no_thread_waits_in(p);
}

void kiv_release_all_processes() {
    while (KivProcess *process = allProcesses) {
        if (!kiv_process_ext(process)->ended) kiv_release_lang_envs(process);
        kiv_free_process(process);
    }
    kiv_run_deferred_teardowns();
}
