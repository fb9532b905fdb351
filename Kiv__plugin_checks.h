// Internal: the checks that turn a language's plug-in mistakes into fatal
// messages instead of a crash or a silent hang.  Each is called from one
// line of the master, the handlers or the plug-in operations; the tests that
// pass are inline, the reporting is out of line.
#ifndef KIV__PLUGIN_CHECKS_H
#define KIV__PLUGIN_CHECKS_H

#include "Kiv__structs__int.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "Kiv__lang_env_ext.h"
#include "Kiv__here.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

[[noreturn]] void kiv_lang_not_started(int32 magicNum);
[[noreturn]] void kiv_registration_missing(KivLangEnv *proto, const char *what);
[[noreturn]] void kiv_made_ready_twice(SlaveVP *slave);
[[noreturn]] void kiv_assigner_misplaced(int32 magicNum, uint32 units, bool32 answered);

// After a work or lane assigner's call that began when this thread had made
// `before` placements: it places one unit and answers non-zero, or places
// none and answers 0.  Any other answer would have the core run a slot that
// holds nothing, or lose a unit.
inline void kiv_require_assigner_answer(int32 magicNum, uint32 before, bool32 answered) {
    const uint32 units = kivHere.placements - before;
    if (__builtin_expect(units != (answered ? 1u : 0u), 0)) kiv_assigner_misplaced(magicNum, units, answered);
}

// The prolog of language magicNum in the slave's process; fatal when the
// process holds no such language.
inline KivLangEnv *kiv_started_lang(SlaveVP *slave, int32 magicNum) {
    KivLangEnv *proto = kiv_proto_lang_env_in(slave->processSlaveIsIn, magicNum);
    if (__builtin_expect(proto == nullptr, 0)) kiv_lang_not_started(magicNum);
    return proto;
}

// Before the language's make-ready callback runs: it and the assigner that
// will take the work out again must be registered.
inline void kiv_require_ready_fns(KivLangEnv *proto, bool forTask) {
    bool readyFn = forTask ? proto->makeTaskReadyFn != nullptr : proto->makeSlaveReadyFn != nullptr;
    if (__builtin_expect(!readyFn, 0))
        kiv_registration_missing(proto, forTask ? "make-task-ready function" : "make-slave-ready function");
    // A language with lanes is asked for work through its lane assigner.
    if (__builtin_expect(proto->workAssigner == nullptr, 0) && kiv_lang_env_ext(proto)->lanes == nullptr)
        kiv_registration_missing(proto, "work assigner");
}

inline void kiv_require_shutdown_hdlr(KivLangEnv *proto) {
    if (__builtin_expect(proto->shutdownHdlr == nullptr, 0)) kiv_registration_missing(proto, "shutdown handler");
}

// The ready mark: set when a slave is made ready, cleared when it is placed
// into a slot or recycled.  A second make-ready in between would put the
// slave into two queues, or twice into one, and run it on two cores.
inline void kiv_mark_ready(SlaveVP *slave, int32 magicNum) {
    SlaveVPExt *ext = kiv_slave_ext(slave);
    if (__builtin_expect(ext->readyMark, 0)) kiv_made_ready_twice(slave);
    ext->readyMark = true;
    ext->readyLang = magicNum;
}

inline void kiv_clear_ready_mark(SlaveVP *slave) { kiv_slave_ext(slave)->readyMark = false; }

// Fatal when an ending slave is still inside a transaction or a singleton's
// body, whose waiters would otherwise wait for ever.  What a slave may hold
// lives in its services data, which most slaves, and every task, lack.
void kiv_require_nothing_held_in(SlaveVP *slave, const KivServLangData *data);
inline void kiv_require_nothing_held(SlaveVP *slave) {
    if (const KivServLangData *data = KivServ__data_if_any(slave); __builtin_expect(data != nullptr, 0))
        kiv_require_nothing_held_in(slave, data);
}

#endif
