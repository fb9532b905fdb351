/*
 * Runs the body through runInChild and turns the outcome into gtest failures in the parent.
 * child_expect writes its notes to the child's standard output, and a passing run must have
 * written nothing, so a single note is enough to fail the test.
 */
#include "watched_run.h"

#include <cstdio>
#include <gtest/gtest.h>
#include "child_process.h"

void run_watched(const std::function<void()> &body, int timeoutSecs) {
    const ChildResult r = runInChild(body, timeoutSecs);
    if (r.timedOut) {
        ADD_FAILURE() << "the run did not end within " << timeoutSecs
                      << " s: work was lost, or made ready and never run\n"
                      << r.out;
        // A killed child has neither an exit nor a status to check, so the expectations below
        // would only add noise.
        return;
    }
    EXPECT_TRUE(r.exited) << "the run was ended by a signal\n" << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

// A gtest failure recorded in the child would stay in the child's copy of the test state, so the
// note travels as text instead.
void child_expect(bool ok, const std::string &what) {
    if (!ok) std::printf("%s\n", what.c_str());
}
