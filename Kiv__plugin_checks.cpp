// The fatal reports of the plug-in checks (Kiv__plugin_checks.h).  Each
// message names what the language has to fix.
#include "Kiv__plugin_checks.h"
#include "Kiv__fatal.h"

// Reached from kiv_started_lang when the look-up in the slave's process gives null, so callers
// there can use the prolog untested.
void kiv_lang_not_started(int32 magicNum) {
    kiv_fatal("language 0x%x is not started in this process\n", static_cast<unsigned>(magicNum));
}

// what follows "no" in the message, so pass a bare noun phrase: "work assigner" gives "no work
// assigner registered".
void kiv_registration_missing(KivLangEnv *proto, const char *what) {
    kiv_fatal("language 0x%x: no %s registered\n", static_cast<unsigned>(proto->langMagicNumber), what);
}

// kiv_mark_ready calls this before it writes readyLang, which therefore still names the language
// of the first make-ready.
void kiv_made_ready_twice(SlaveVP *slave) { kiv_fatal("slave %d made ready twice\n", slave->slaveNum); }

// One unit with answer 0 ends here, and so do two units with a non-zero answer.
void kiv_assigner_misplaced(int32 magicNum, uint32 units, bool32 answered) {
    kiv_fatal("language 0x%x: its assigner placed %u units and answered %s; it places one and answers non-zero, or "
              "none and answers 0\n",
              static_cast<unsigned>(magicNum), units, answered ? "non-zero" : "0");
}

// Unlike the reports above, this may return: having services data, which the inline caller has
// found non-null, does not yet mean that the slave holds something.
void kiv_require_nothing_held_in(SlaveVP *slave, const KivServLangData *data) {
    KivServ__require_no_open_transaction(slave, data);
    KivServ__require_no_running_body(slave, data);
}
