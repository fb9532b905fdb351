// Fatal errors: the runtime's only error model.  Misuse prints its message as
// it stands and ends the program with status 1; exit() flushes stdout.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include "Kiv__structs__int.h"
#include "Kiv__fatal.h"

static std::atomic<bool> fatalEndClaimed{false};

void kiv_claim_fatal_end() {
    if (!fatalEndClaimed.exchange(true, std::memory_order_acq_rel)) return;
    // The first thread is on its way to exit(); this one must neither print
    // nor return into code that the exit is tearing down.
    for (;;) pause();
}

void kiv_fatal(const char *format, ...) {
    kiv_claim_fatal_end();
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::exit(1);
}

extern "C" KIV_API void Kiv_int__throw_exception(const char *msgStr, SlaveVP *, KivExcp *) { kiv_fatal("%s", msgStr); }

extern "C" KIV_API void Kiv_int__error(const char *msgStr) { kiv_fatal("%s", msgStr); }
