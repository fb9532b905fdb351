// The services language's work assigner: ready slaves before ready tasks.
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "PrivateQueue/PrivateQueue__int.h"

// Hands the slot at most one item from the queues that KivServ__resume_slave and
// KivServ__make_task_ready fill, returning 0 when both are empty.
extern "C" KIV_API bool32 KivServ__assign_work_to_slot(void *langEnv, AnimSlot *slot) {
    auto *env = static_cast<KivServLangEnv *>(langEnv);
    if (auto *slave = static_cast<SlaveVP *>(kiv_queue_read(env->slaveReadyQ))) {
        slave->coreAnimatedBy = slot->coreSlotIsOn;
        Kiv_int__put_slave_into_slot(slave, slot);
        return 1;
    }
    // Reached only when no slave is ready, so a steady flow of resumed slaves keeps tasks waiting.
    if (void *task = kiv_queue_read(env->taskReadyQ)) {
        Kiv_int__put_task_into_slot(task, slot);
        return 1;
    }
    return 0;
}
