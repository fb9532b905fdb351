// Internal: what a core controller's thread keeps about the request it
// handles on a slave's stack and the lane work that handling holds back.
// One record, so that a function reaches all of it from one address: each
// variable of its own cost a look-up of its offset at every use.
#ifndef KIV__HERE_H
#define KIV__HERE_H

#include "Kiv__structs__int.h"

struct KivHere {
    // The slave whose request this thread handles on its stack, and whether
    // the handler has made it ready again: it then goes on instead of
    // entering a lane (Kiv__requests_here.h).
    SlaveVP *requester = nullptr;
    bool resumed = false;
    // Units held back by this thread; below 0 while nothing is held back
    // (Kiv__lanes.h).
    int numHeldUnits = -1;
    // The language whose core-local request this thread handles, or null.
    KivLangEnv *coreLocalLang = nullptr;
    // The language whose task of a core-local create request is still to be
    // counted, at its put or after the handler (Kiv__lanes.h).
    KivLangEnv *taskToCountAtPut = nullptr;
    // The task slave that is taking up its lane's next task on this thread,
    // or null: a task put into its slot runs on as it stands, its stack not
    // laid anew (Kiv_int__put_task_into_slot).
    SlaveVP *taskSlaveGoingOn = nullptr;
    // The task that such a slave took up last: its meta task is the one
    // filed in the slave for the language, which its end need not look for.
    KivMetaTask *taskTakenUp = nullptr;
    // Units this thread has put into slots: what an assigner placed, against
    // what it answers (Kiv__plugin_checks.h).
    uint32 placements = 0;
};

extern __thread KivHere kivHere __attribute__((tls_model("initial-exec")));

#endif
