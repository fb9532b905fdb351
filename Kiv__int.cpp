// Making, recycling and freeing slaves; placing slaves and tasks into slots.
#include <cstdint>
#include <cstring>
#include "Kiv__requests_here.h"
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "PrivateQueue/PrivateQueue__int.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "Kiv__registry.h"
#include "Kiv__locks.h"
#include "Kiv__work_counts.h"
#include "Kiv__stack_guard.h"
#include "Kiv__plugin_checks.h"
#include "Kiv__stats.h"
#include "Services_Offered_by_Kiv/Measurement_and_Stats/probes__int.h"

extern "C" KIV_API SlaveVP *Kiv_int__create_slaveVP_helper(BirthFnPtr fnPtr, void *dataParam) {
    // The side record rides in the same block, behind the public record.
    void *block = Kiv_int__malloc(sizeof(SlaveVP) + sizeof(SlaveVPExt));
    std::memset(block, 0, sizeof(SlaveVP) + sizeof(SlaveVPExt));
    SlaveVP *slave = static_cast<SlaveVP *>(block);
    slave->createPtInSecs = timeOfDayInSecs();
    {
        // The stack pool, the registry and the numbering are runtime-wide.
        KivGlobalLockScope globalLock;
        kiv_take_stack(slave);
        kiv_register_slave(slave);
        slave->slaveNum = _KivTopEnv->numSlavesCreated++;
    }
    kiv_stat_add_any(&KivStats::slavesMadeNew);
    kiv_fiber_stack_made(slave);
    slave->request = nullptr;
    slave->animSlotAssignedTo = nullptr;
    slave->numTimesAssignedToASlot = 0;
    slave->langDatas = reinterpret_cast<KivLangData **>(Kiv_int__make_collection_of_size(KIV_COLLECTION_SIZE));
    slave->metaTasks = reinterpret_cast<KivMetaTask **>(Kiv_int__make_collection_of_size(KIV_COLLECTION_SIZE));
    Kiv_int__reset_slaveVP_to_BirthFn(slave, fnPtr, dataParam);
    slave->typeOfVP = SlotTaskSlv;
    return slave;
}

extern "C" KIV_API SlaveVP *Kiv_int__create_slaveVP(BirthFnPtr fnPtr, void *dataParam,
                                                    KivProcess *process) {
    SlaveVP *slave = Kiv_int__create_slaveVP_helper(fnPtr, dataParam);
    kiv_work_created(process, nullptr, KivWorkKind::Slave);
    return slave;
}

extern "C" KIV_API SlaveVP *Kiv_int__create_slot_slave() {
    SlaveVP *slave = Kiv_int__create_slaveVP_helper(&idle_fn, nullptr);
    slave->typeOfVP = SlotTaskSlv;
    return slave;
}

static KivCollElem **coll_of(void *slaveColl) { return static_cast<KivCollElem **>(slaveColl); }

// Releases the records of a collection of the slave, keeping those a
// language holds on to; when emptying, leaves the collection empty.  An
// empty collection (most slaves end with both empty) is only tested.
static void release_lang_records_in(KivCollElem **coll, void (*release)(void *), bool emptying) {
    if (kiv_collection_is_empty(coll)) return;
    Kiv_int__apply_Fn_to_all_in_collection(release, coll);
    if (emptying) Kiv_int__set_collection_to_empty(coll);
}

static void release_lang_records(SlaveVP *slave, bool emptying) {
    release_lang_records_in(coll_of(slave->langDatas), &freeLangDataAsElem, emptying);
    release_lang_records_in(coll_of(slave->metaTasks), &freeMetaTaskAsElem, emptying);
}

extern "C" KIV_API void Kiv_int__recycle_slaveVP(SlaveVP *slave) {
    kiv_wait_until_slave_left_stack(slave);
    release_lang_records(slave, true);
    kiv_take_process_ended_mark(slave); // a slave made anew carries no mark
    kiv_clear_ready_mark(slave);
    KivGlobalLockScope globalLock;
    kiv_queue_write(slave, _KivTopEnv->slaveRecycleQ);
}

static void free_collection(void *coll) {
    Kiv_int__free(reinterpret_cast<char *>(coll) - sizeof(int32));
}

extern "C" KIV_API void Kiv_int__free_slaveVP(SlaveVP *slave) {
    release_lang_records(slave, false);
    free_collection(slave->langDatas);
    free_collection(slave->metaTasks);
    kiv_fiber_stack_freed(slave);
    {
        KivGlobalLockScope globalLock;
        kiv_unregister_slave(slave);
        kiv_give_back_stack(slave);
    }
    Kiv_int__free(slave);
}

// The record and side record of a slave, to be written.
static void prefetch_record(const void *slave) {
    const char *at = static_cast<const char *>(slave);
    for (size_t line = 0; line < sizeof(SlaveVP) + sizeof(SlaveVPExt); line += 64) __builtin_prefetch(at + line, 1);
}

// The next recycled slave, numbered anew, or null.
//
// Many slaves ended long ago have records and stacks out of every cache, and
// the maker of each writes both, under its process's lock: the next two in
// the queue are fetched meanwhile, the record of the second and the birth
// frame of the first (whose record the last take fetched).
static SlaveVP *take_recycled_slave() {
    SlaveVP *slave;
    int32 num;
    {
        KivGlobalLockScope globalLock;
        PrivQueueStruc *queue = _KivTopEnv->slaveRecycleQ;
        slave = static_cast<SlaveVP *>(kiv_queue_read(queue));
        kiv_stat_add_any(&KivStats::slavesRecycled, slave != nullptr);
        if (slave == nullptr) return nullptr;
        num = _KivTopEnv->numSlavesCreated++;
        if (auto *next = static_cast<SlaveVP *>(kiv_queue_peek(queue, 0))) {
            __builtin_prefetch(static_cast<char *>(next->startOfStack) + kiv_slave_ext(next)->stackBytes - 64, 1);
            if (void *after = kiv_queue_peek(queue, 1)) prefetch_record(after);
        }
    }
    slave->slaveNum = num;
    return slave;
}

extern "C" KIV_API SlaveVP *Kiv_int__get_recycled_slot_slave() {
    SlaveVP *slave = take_recycled_slave();
    if (slave == nullptr) return Kiv_int__create_slot_slave();
    slave->typeOfVP = SlotTaskSlv;
    slave->numTimesAssignedToASlot = 0;
    slave->request = nullptr;
    return slave;
}

extern "C" KIV_API SlaveVP *Kiv_PI__create_slaveVP(BirthFnPtr fnPtr, void *dataParam) {
    SlaveVP *slave = take_recycled_slave();
    if (slave == nullptr) return Kiv_int__create_slaveVP_helper(fnPtr, dataParam);
    // Recycling emptied its collections; the rest is as for a new slave.
    slave->createPtInSecs = timeOfDayInSecs();
    slave->animSlotAssignedTo = nullptr;
    slave->numTimesAssignedToASlot = 0;
    slave->processSlaveIsIn = nullptr;
    slave->ID = nullptr;
    slave->dataRetFromReq = nullptr;
    Kiv_int__reset_slaveVP_to_BirthFn(slave, fnPtr, dataParam);
    slave->typeOfVP = SlotTaskSlv;
    return slave;
}

void kiv_replace_slot_slave(SlaveVP *oldSlotSlv, AnimSlot *slot) {
    SlaveVP *fresh = Kiv_int__get_recycled_slot_slave();
    fresh->animSlotAssignedTo = slot;
    fresh->coreAnimatedBy = slot->coreSlotIsOn;
    _KivTopEnv->slotTaskSlvs[slot->coreSlotIsOn] = fresh;
    oldSlotSlv->typeOfVP = FreeTaskSlv;
    kiv_stat_add(&KivStats::tasksTurnedIntoSlaves);
}

extern "C" KIV_API void Kiv_int__replace_with_new_slot_slv(SlaveVP *oldSlotSlv) {
    kiv_replace_slot_slave(oldSlotSlv, oldSlotSlv->animSlotAssignedTo);
}

// A slave that waited long has its record out of every cache: its lines
// are fetched while the master finishes its pass, for the core controller's
// look at it and the switch.  Its stack's lines are not: their address is in
// the record, and waiting for it here, under the lock, made two cores that
// share a process slower than one.
static void put_slave_into_slot(SlaveVP *slave, AnimSlot *slot) {
    prefetch_record(slave);
    kivHere.placements += 1;
    kiv_clear_ready_mark(slave);
    slave->coreAnimatedBy = slot->coreSlotIsOn;
    // Read by the core controller, and by a master ending another process.
    kiv_store(slot->slaveAssignedToSlot, slave, std::memory_order_release);
    slave->animSlotAssignedTo = slot;
    slot->needsWorkAssigned = 0;
}

extern "C" KIV_API void Kiv_int__put_slave_into_slot(SlaveVP *slave, AnimSlot *slot) { put_slave_into_slot(slave, slot); }

extern "C" KIV_API void Kiv_int__put_task_into_slot(void *langMetaTask, AnimSlot *slot) {
    KivMetaTask *prolog = kiv_prolog_of_meta_task(langMetaTask);
    SlaveVP *s = _KivTopEnv->slotTaskSlvs[slot->coreSlotIsOn];
    Kiv_int__insert_meta_task_into_slave(prolog, s);
    // Read by a master ending a process, which looks at other cores' slots.
    kiv_store(s->processSlaveIsIn, prolog->processTaskIsIn);
    kiv_stat_add(&KivStats::tasksOnSlotSlaves);
    // A task slave going on runs the task from where it stands, in the slot
    // it runs in; laying its stack anew would pull it from under its own
    // frames.
    if (s == kivHere.taskSlaveGoingOn) {
        kivHere.taskTakenUp = prolog;
        kivHere.placements += 1;
        slot->needsWorkAssigned = 0;
        return;
    }
    Kiv_int__reset_slaveVP_to_BirthFn(s, prolog->birthFn, prolog->initData);
    put_slave_into_slot(s, slot);
}

extern "C" KIV_API void idle_fn(void *, SlaveVP *animatingSlv) {
    for (;;) Kiv_WL__suspend_slaveVP_and_send_req(animatingSlv);
}

extern "C" KIV_API char *Kiv_int__strDup(const char *str) {
    if (str == nullptr) return nullptr;
    size_t bytes = std::strlen(str) + 1;
    char *copy = static_cast<char *>(Kiv_int__malloc(bytes));
    std::memcpy(copy, str, bytes);
    return copy;
}
