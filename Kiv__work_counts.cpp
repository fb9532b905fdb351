// Debug builds: the two rules of the work counts, checked on every change.
#include "Kiv__work_counts.h"

#ifndef NDEBUG
static void broken(const char *rule) {
    Kiv_int__error(rule);
}

void kiv_check_work_counts(KivProcess *process) {
    if (process->numLiveTasks < 0 || process->numLiveGenericSlvs < 0)
        broken("work counts: a process counts fewer than no live tasks or slaves\n");
    int32 withWork = 0;
    long liveWork = 0;
    for (int32 i = 0; i < process->numLangEnvs; ++i) {
        KivLangEnv *proto = process->protoLangEnvsList[i];
        if (proto->numReadyWork < 0 || proto->numLiveWork < 0)
            broken("work counts: a language counts fewer than no ready or live units\n");
        withWork += proto->numReadyWork > 0;
        liveWork += proto->numLiveWork;
    }
    // A process is given a core exactly while one of its languages has work.
    if (process->overrideAssigner == nullptr && withWork != process->numEnvsWithWork)
        broken("work counts: numEnvsWithWork differs from the languages with ready work\n");
    // It ends when nothing is live: no language may hold live work beyond it.
    if (liveWork > process->numLiveTasks + process->numLiveGenericSlvs)
        broken("work counts: the languages count more live work than the process\n");
}
#endif
