// Runs a test's body in a child process under a watchdog, so that a run
// that never ends (a lost wake-up, work that nobody runs, a join that never
// returns) fails with a clear note instead of hanging the suite.
#ifndef KIV_TESTS_WATCHED_RUN_H
#define KIV_TESTS_WATCHED_RUN_H

#include <functional>
#include <string>

// Fails the calling test if body does not end within timeoutSecs, ends other
// than by returning, or reports anything through child_expect.
void run_watched(const std::function<void()> &body, int timeoutSecs);

// In the body: notes what does not hold; each note fails the test.
void child_expect(bool ok, const std::string &what);

#endif
