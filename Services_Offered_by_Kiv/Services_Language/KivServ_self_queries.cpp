// Queries a slave makes about the machine and itself, without a request:
// work-unit sizing, core counts, primitive timing and IDs.
#include <x86intrin.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

extern "C" KIV_API int32 KivServ__giveMinWorkUnitCycles(float32) { return 20000; }

extern "C" KIV_API int32 KivServ__giveIdealNumWorkUnits() { return 3 * _KivTopEnv->num_cores; }

extern "C" KIV_API int32 KivServ__give_number_of_cores_to_schedule_onto() { return _KivTopEnv->num_cores; }

static KivServLangData *services_data_of(SlaveVP *slave) {
    return static_cast<KivServLangData *>(Kiv_int__give_lang_data_from_slave(slave, KIVSERV_MAGIC_NUMBER));
}

static uint32 tsc_low() { return static_cast<uint32>(__rdtsc()); }

extern "C" KIV_API void KivServ__begin_primitive(SlaveVP *animSlv) {
    // The lookup comes first, so that making the record is not timed.
    KivServLangData *data = services_data_of(animSlv);
    data->primitiveStartTime = static_cast<int32>(tsc_low());
}

extern "C" KIV_API int32 KivServ__end_primitive_and_give_cycles(SlaveVP *animSlv) {
    uint32 end = tsc_low(); // before the lookup, whose cost is not the primitive's
    return KivServ__cycles_between(static_cast<uint32>(services_data_of(animSlv)->primitiveStartTime), end);
}

extern "C" KIV_API int32 *KivServ__give_self_taskID(SlaveVP *animSlv) {
    return Kiv__give_ID_from_lang_meta_task(Kiv_int__give_lang_meta_task_from_slave(animSlv, KIVSERV_MAGIC_NUMBER));
}

extern "C" KIV_API int32 *KivServ__give_slave_ID(SlaveVP *animSlv) {
    return Kiv__give_ID_from_slave(animSlv, KIVSERV_MAGIC_NUMBER);
}
