// Singletons (a body run by exactly one slave, skipped by all others) and
// isolated functions (run inside the master, alone).  The wrappers run in the
// calling slave; the handlers in the master, under the master lock.
//
// A skip is a return-address replacement: the end wrapper saves its own
// return address in the record, and a start wrapper that must skip writes it
// over its own return address as its last act.  So the wrappers below must
// keep a frame pointer (the build's -fno-omit-frame-pointer) and must reach
// the machine-code routines by a real call, never a tail call.
#include <cstddef>
#include <cstdio>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_asm_offsets.h"
#include "Kiv__atomics.h"
#include "Kiv__locks.h"
#include "Kiv__fatal.h"
#include "Kiv__include/kivqueue.h"

static_assert(offsetof(KivServSingleton, endInstrAddr) == SINGLETON_END_INSTR_ADDR);

static KivServSingleton *fn_singleton(KivServLangEnv *env, int32 singletonID) {
    if (singletonID < 0 || singletonID >= KIVSERV_NUM_SINGLETONS)
        Kiv_int__throw_exception("singleton ID outside 0..999", nullptr, nullptr);
    return &KivServ__tables(env)->fnSingletons[singletonID];
}

// Makes the calling wrapper return right after the singleton's end call.  The
// empty asm after the call keeps it from being a tail call, which would run
// after this frame is gone and overwrite the application's return address.
[[gnu::always_inline]] static inline void skip_body(KivServSingleton *singleton) {
    asm_write_ret_from_singleton(singleton);
    asm volatile("" ::: "memory");
}

// Saves the end wrapper's return address (inlined, so that it is the
// wrapper's frame that is read), unless the singleton has already finished:
// then slaves skip with that address without a lock, and a second end
// (reported by the handler) must not change it.
[[gnu::always_inline]] static inline void save_end_point(KivServSingleton *singleton) {
    if (kiv_load(singleton->hasFinished, std::memory_order_acquire) == 0) asm_save_ret_to_singleton(singleton);
}

// ---- Slave side ---------------------------------------------------------

extern "C" KIV_API void KivServ__start_fn_singleton(int32 singletonID, SlaveVP *animSlv) {
    KivServSingleton *singleton = fn_singleton(KivServ__env_of(animSlv), singletonID);
    KivServLangReq req{};
    req.singletonID = singletonID;
    KivServ__send(&req, &KivServ__handleStartFnSingleton, animSlv);
    if (animSlv->dataRetFromReq != nullptr) skip_body(singleton);
}

extern "C" KIV_API void (KivServ__end_fn_singleton)(int32 singletonID, SlaveVP *animSlv) {
    save_end_point(fn_singleton(KivServ__env_of(animSlv), singletonID));
    KivServLangReq req{};
    req.singletonID = singletonID;
    KivServ__send(&req, &KivServ__handleEndFnSingleton, animSlv);
}

extern "C" KIV_API void KivServ__start_data_singleton(KivServSingleton **singletonAddr, SlaveVP *animSlv) {
    // Fast path without the master: the record's address and hasFinished are
    // published with release after endInstrAddr, and finished is final; a
    // stale NULL or 0 only sends the request.
    KivServSingleton *singleton = kiv_load(*singletonAddr, std::memory_order_acquire);
    if (singleton != nullptr && kiv_load(singleton->hasFinished, std::memory_order_acquire) != 0) {
        skip_body(singleton);
        return;
    }
    KivServLangReq req{};
    req.singletonPtrAddr = singletonAddr;
    KivServ__send(&req, &KivServ__handleStartDataSingleton, animSlv);
    if (animSlv->dataRetFromReq != nullptr) skip_body(*singletonAddr);
}

extern "C" KIV_API void (KivServ__end_data_singleton)(KivServSingleton **singletonPtrAddr, SlaveVP *animSlv) {
    if (*singletonPtrAddr == nullptr)
        Kiv_int__throw_exception("data singleton ended but never started", animSlv, nullptr);
    save_end_point(*singletonPtrAddr);
    KivServLangReq req{};
    req.singletonPtrAddr = singletonPtrAddr;
    KivServ__send(&req, &KivServ__handleEndDataSingleton, animSlv);
}

extern "C" KIV_API void KivServ__animate_short_fn_in_isolation(PtrToAtomicFn ptrToFnToExecInMaster, void *data,
                                                               SlaveVP *animSlv) {
    KivServLangReq req{};
    req.fnToExecInMaster = ptrToFnToExecInMaster;
    req.dataForFn = data;
    KivServ__send(&req, &KivServ__handleAtomic, animSlv);
}

// ---- Master side --------------------------------------------------------

// Which bodies a slave is inside, so that ending there can be reported: a
// start that will run the body (the helper's third case) files it in the
// slave's services data, the end takes it out again.
static void note_body_if_run(KivServSingleton *singleton, int32 singletonID, KivServSingleton **variable,
                             SlaveVP *slave) {
    if (singleton->hasFinished != 0 || singleton->hasBeenStarted != 0) return;
    auto *data = static_cast<KivServLangData *>(Kiv_int__give_lang_data_from_slave(slave, KIVSERV_MAGIC_NUMBER));
    auto *body = static_cast<KivServBody *>(Kiv_int__malloc(sizeof(KivServBody)));
    *body = KivServBody{singleton, singletonID, variable, data->bodiesRunning};
    data->bodiesRunning = body;
}

static void drop_body(KivServSingleton *singleton, SlaveVP *slave) {
    KivServLangData *data = KivServ__data_if_any(slave);
    if (data == nullptr) return;
    for (KivServBody **at = &data->bodiesRunning; *at != nullptr; at = &(*at)->next) {
        if ((*at)->singleton != singleton) continue;
        KivServBody *body = *at;
        *at = body->next;
        Kiv_int__free(body);
        return;
    }
}

void KivServ__require_no_running_body(SlaveVP *slave, const KivServLangData *data) {
    if (data->bodiesRunning == nullptr) return;
    KivServBody *body = data->bodiesRunning;
    if (body->variable == nullptr)
        kiv_fatal("slave %d ended inside the body of singleton %d\n", slave->slaveNum, body->singletonID);
    kiv_fatal("slave %d ended inside the body of the data singleton whose variable is at %p\n", slave->slaveNum,
               static_cast<void *>(body->variable));
}

// The answer in dataRetFromReq: NULL runs the body, anything else skips it.
extern "C" KIV_API void KivServ__handleStartSingleton_helper(KivServSingleton *singleton, SlaveVP *reqstingSlv,
                                                             KivServLangEnv *langEnv) {
    if (singleton->hasFinished != 0) {
        reqstingSlv->dataRetFromReq = singleton->endInstrAddr;
        Kiv_PI__make_slave_ready(reqstingSlv, langEnv);
    } else if (singleton->hasBeenStarted != 0) {
        writePrivQ(reqstingSlv, KivServ__wait_queue(langEnv, &singleton->waitQ));
    } else {
        singleton->hasBeenStarted = 1;
        reqstingSlv->dataRetFromReq = nullptr;
        Kiv_PI__make_slave_ready(reqstingSlv, langEnv);
    }
}

extern "C" KIV_API void KivServ__handleEndSingleton_helper(KivServSingleton *singleton, SlaveVP *requestingSlv,
                                                           KivServLangEnv *langEnv) {
    drop_body(singleton, requestingSlv);
    if (singleton->hasFinished != 0) {
        std::fputs("singleton code ran twice", stdout);
        std::fflush(stdout);
    }
    kiv_store(singleton->hasFinished, 1, std::memory_order_release);
    // Everyone who queued while the body ran skips it, in the order they asked.
    if (singleton->waitQ != nullptr) {
        for (int32 n = numInPrivQ(singleton->waitQ); n > 0; --n) {
            auto *waiter = static_cast<SlaveVP *>(readPrivQ(singleton->waitQ));
            waiter->dataRetFromReq = singleton->endInstrAddr;
            Kiv_PI__make_slave_ready(waiter, langEnv);
        }
    }
    Kiv_PI__make_slave_ready(requestingSlv, langEnv);
}

extern "C" KIV_API void KivServ__handleStartFnSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                        KivServLangEnv *langEnv) {
    KivServSingleton *singleton = fn_singleton(langEnv, langReq->singletonID);
    note_body_if_run(singleton, langReq->singletonID, nullptr, requestingSlv);
    KivServ__handleStartSingleton_helper(singleton, requestingSlv, langEnv);
}

extern "C" KIV_API void KivServ__handleEndFnSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                      KivServLangEnv *langEnv) {
    KivServ__handleEndSingleton_helper(fn_singleton(langEnv, langReq->singletonID), requestingSlv, langEnv);
}

static KivServSingleton *make_data_singleton() {
    auto *singleton = static_cast<KivServSingleton *>(Kiv_int__malloc(sizeof(KivServSingleton)));
    *singleton = KivServSingleton{nullptr, 0, 0, nullptr}; // its wait queue comes with the first waiter
    return singleton;
}

extern "C" KIV_API void KivServ__handleStartDataSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                          KivServLangEnv *langEnv) {
    KivServSingleton **where = langReq->singletonPtrAddr;
    if (*where == nullptr) kiv_store(*where, make_data_singleton(), std::memory_order_release);
    note_body_if_run(*where, -1, where, requestingSlv);
    KivServ__handleStartSingleton_helper(*where, requestingSlv, langEnv);
}

extern "C" KIV_API void KivServ__handleEndDataSingleton(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                                        KivServLangEnv *langEnv) {
    KivServ__handleEndSingleton_helper(*langReq->singletonPtrAddr, requestingSlv, langEnv);
}

extern "C" KIV_API void KivServ__handleAtomic(KivServLangReq *langReq, SlaveVP *requestingSlv,
                                              KivServLangEnv *langEnv) {
    {
        // Isolated from every other such function in the runtime.
        KivGlobalLockScope globalLock;
        langReq->fnToExecInMaster(langReq->dataForFn);
    }
    Kiv_PI__make_slave_ready(requestingSlv, langEnv);
}
