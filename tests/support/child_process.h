// Runs a function in a forked child and captures what it writes to standard
// output, so that fatal paths (exit status 1, exact bytes) can be checked
// without ending the test program.
#ifndef KIV_TESTS_CHILD_PROCESS_H
#define KIV_TESTS_CHILD_PROCESS_H

#include <functional>
#include <string>

struct ChildResult {
    bool exited = false; // ended through exit(), not a signal or the time limit
    bool timedOut = false; // killed for running past the time limit
    int status = -1;     // the exit status when exited
    int signal = 0;      // the signal that ended it, when one did
    std::string out;     // everything written to standard output
};

// The child's stdout goes into a pipe; its stderr is left alone.  A child that
// runs longer than timeoutSecs is killed and reported as not exited.
ChildResult runInChild(const std::function<void()> &body, int timeoutSecs = 30);

// Runs body in a child, which must exit with status 1 after writing exactly
// message to standard output (a gtest expectation of the caller's test).
void expect_exit_with_message(const std::function<void()> &body, const std::string &message);

#endif
