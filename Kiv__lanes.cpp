// Per-core lanes of languages that opt in (placeholder until lanes exist).
#include "Kiv__lanes.h"
#include "Kiv__lang_env_ext.h"

bool kiv_lang_state_is_per_process(KivLangEnv *proto) {
    return proto != nullptr && kiv_lang_env_ext(proto)->statePerProcess;
}
bool kiv_is_core_local_request(KivReqst *, KivProcess *) { return false; }
bool kiv_handle_core_local(KivReqst *, SlaveVP *, KivDispatchFn) { return true; }
bool32 kiv_lanes_assign(KivProcess *, AnimSlot *) { return 0; }
bool32 kiv_lanes_steal(AnimSlot *) { return 0; }
bool kiv_lanes_have_work() { return false; }
