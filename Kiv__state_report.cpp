// The state report: every process in the table with its languages' counts,
// and every slave of it that runs or waits, with the request it last sent.
// Callable from a debugger at any moment, so it takes no lock: it reads the
// records as they stand, which is exact only while no master runs (the
// stall watchdog calls it holding the master lock).
#include <cstdio>
#include "Kiv__state_report.h"
#include "Kiv__locks.h"
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__registry.h"
#include "Kiv__include/kivqueue.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"

static const char *kind_name(VPtype type) {
    switch (type) {
    case SeedSlv: return "seed";
    case GenericSlv: return "generic";
    default: return "task";
    }
}

static void print_request(const KivReqst *req) {
    if (req == nullptr) {
        std::printf("no request\n");
        return;
    }
    const char *name = nullptr;
    switch (req->reqType) {
    case TaskCreate: name = "create task"; break;
    case TaskEnd: name = "end task"; break;
    case SlvCreate: name = "create slave"; break;
    case SlvDissipate: name = "end slave"; break;
    case Language: name = "language request"; break;
    case Service: name = "service request"; break;
    case LangShutdown: name = "language shutdown"; break;
    default: std::printf("request of kind %d", static_cast<int>(req->reqType));
    }
    if (name != nullptr) std::printf("%s", name);
    std::printf(" to language 0x%x\n", static_cast<unsigned>(req->langMagicNumber));
}

// The core whose slot runs the slave, or -1.
static int32 core_running(SlaveVP *slave) {
    TopEnv *env = _KivTopEnv;
    for (int32 c = 0; c < env->num_cores; ++c) {
        AnimSlot *slot = env->allAnimSlots[c];
        if (kiv_load(slot->slaveAssignedToSlot) == slave && kiv_load(slot->workIsDone) == 0) return c;
    }
    return -1;
}

static bool is_recycled(SlaveVP *slave) {
    PrivQueueStruc *q = _KivTopEnv->slaveRecycleQ;
    // The slots after extractPos up to insertPos hold the queue's elements.
    for (void **at = q->extractPos; at != q->insertPos;) {
        at = at == q->endOfData ? q->startOfData : at + 1;
        if (at != q->insertPos && *at == slave) return true;
    }
    return false;
}

static void print_slave(SlaveVP *slave) {
    int32 core = core_running(slave);
    if (core >= 0) {
        std::printf("  slave %d (%s) running on core %d\n", slave->slaveNum, kind_name(slave->typeOfVP), core);
        return;
    }
    // Slot task slaves out of a slot wait for their next task; recycled
    // slaves have ended.
    if (slave->typeOfVP != GenericSlv && slave->typeOfVP != SeedSlv && slave->typeOfVP != FreeTaskSlv) return;
    if (is_recycled(slave)) return;
    std::printf("  slave %d (%s) %s, last request: ", slave->slaveNum, kind_name(slave->typeOfVP),
                kiv_slave_ext(slave)->readyMark ? "ready" : "waiting");
    print_request(slave->request);
}

// Oldest first: the registry runs from the newest slave back.
static void print_slaves_of(KivProcess *process) {
    SlaveVP *oldest = kiv_last_registered_slave();
    while (oldest != nullptr && kiv_slave_ext(oldest)->nextSlave != nullptr) oldest = kiv_slave_ext(oldest)->nextSlave;
    for (SlaveVP *s = oldest; s != nullptr; s = kiv_slave_ext(s)->prevSlave)
        if (s->processSlaveIsIn == process) print_slave(s);
}

static void print_process(int32 index, KivProcess *process) {
    std::printf("process %d: live tasks %d, live slaves %d, languages with ready work %d\n", index,
                process->numLiveTasks, process->numLiveGenericSlvs, process->numEnvsWithWork);
    for (int32 i = 0; i < process->numLangEnvs; ++i) {
        KivLangEnv *lang = process->protoLangEnvsList[i];
        std::printf("  language 0x%x: live work %d, ready work %d\n", static_cast<unsigned>(lang->langMagicNumber),
                    lang->numLiveWork, lang->numReadyWork);
    }
    print_slaves_of(process);
}

// Locking, each process is read under its own lock and the slaves under the
// global lock (in that order, as everywhere); the caller keeps the records
// from being given back meanwhile (Kiv__core_state.h).
void kiv_print_state(bool locking) {
    TopEnv *env = kiv_load(_KivTopEnv, std::memory_order_acquire);
    if (env == nullptr) {
        std::printf("the runtime is not started\n");
    } else {
        const int32 num = kiv_load(env->numProcesses, std::memory_order_acquire);
        std::printf("processes: %d\n", num);
        for (int32 i = 0; i < num; ++i) {
            KivProcess *process = kiv_load(env->processes[i], std::memory_order_acquire);
            if (process == nullptr) continue;
            if (!locking) {
                print_process(i, process);
                continue;
            }
            KivProcessLockScope processLock(process);
            KivGlobalLockScope globalLock;
            print_process(i, process);
        }
    }
    std::fflush(stdout);
}

// From a debugger too: no lock is taken, since one may be held.
extern "C" KIV_API void Kiv__print_state() { kiv_print_state(false); }
