// Internal: the runtime's side record of a language environment, in the same
// block just before the KivLangEnv prolog, so that the prolog and the
// language's part keep the layout plug-ins know.
#ifndef KIV__LANG_ENV_EXT_H
#define KIV__LANG_ENV_EXT_H

#include <cstring>
#include "Kiv__structs__int.h"

struct KivLanes;

enum { KIV_MAX_CORE_LOCAL_HANDLERS = 8 };

struct alignas(16) KivLangEnvExt {
    // Declared by the language: its records belong to one process, so its
    // handlers need only that process's lock.
    bool statePerProcess;
    KivLanes *lanes; // the language's parts per core, or null (Kiv__lanes.h)
    // Handlers that run on the requesting core without the process's lock.
    void *coreLocalHandlers[KIV_MAX_CORE_LOCAL_HANDLERS];
    int32 numCoreLocalHandlers;
    // Set when a slave waits for the language's work to end, so that the
    // end of a task counted on a lane looks for it.
    int32 workWaitersPending;
    KivLangEnv *nextDeferred; // in its thread's list of teardowns to come (Kiv__lanes.h)
};

inline KivLangEnvExt *kiv_lang_env_ext(KivLangEnv *proto) { return reinterpret_cast<KivLangEnvExt *>(proto) - 1; }

// False for null: a request for a language the process lacks is handled as
// conservatively as one of an undeclared language.
inline bool kiv_lang_state_is_per_process(KivLangEnv *proto) {
    return proto != nullptr && kiv_lang_env_ext(proto)->statePerProcess;
}

// A cleared environment block with room for the language's part.
inline KivLangEnv *kiv_make_lang_env_block(int32 langBytes) {
    const size_t bytes = sizeof(KivLangEnvExt) + sizeof(KivLangEnv) + static_cast<size_t>(langBytes);
    auto *ext = static_cast<KivLangEnvExt *>(Kiv_int__malloc(bytes));
    std::memset(static_cast<void *>(ext), 0, sizeof(KivLangEnvExt) + sizeof(KivLangEnv));
    return reinterpret_cast<KivLangEnv *>(ext + 1);
}

inline void kiv_free_lang_env_block(KivLangEnv *proto) { Kiv_int__free(kiv_lang_env_ext(proto)); }

#endif
