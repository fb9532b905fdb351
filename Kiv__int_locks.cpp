// The runtime's spin locks and the shared random generator of the back-offs.
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "Kiv__locks.h"

extern "C" KIV_API uint32_t randomNumber(uint32 *seed1, uint32 *seed2) {
    // Marsaglia's multiply-with-carry on two 16-bit halves.
    *seed1 = 36969u * (*seed1 & 0xFFFFu) + (*seed1 >> 16);
    *seed2 = 18000u * (*seed2 & 0xFFFFu) + (*seed2 >> 16);
    return (*seed1 << 16) + *seed2;
}

static_assert(offsetof(TopEnv, seed1) % 8 == 0 && offsetof(TopEnv, seed2) == offsetof(TopEnv, seed1) + 4,
              "the shared seed pair is updated as one 64-bit word");

extern "C" KIV_API uint32_t Kiv_int__randomNumber() {
    // Several threads may draw at once: the pair moves as one word, so no
    // caller ever sees it torn.
    using PairWord [[gnu::may_alias]] = uint64_t;
    auto *pair = reinterpret_cast<PairWord *>(&_KivTopEnv->seed1);
    uint64_t old = __atomic_load_n(pair, __ATOMIC_RELAXED);
    for (;;) {
        uint32 s1 = static_cast<uint32>(old), s2 = static_cast<uint32>(old >> 32);
        uint32_t number = randomNumber(&s1, &s2);
        uint64_t next = uint64_t{s1} | (uint64_t{s2} << 32);
        if (__atomic_compare_exchange_n(pair, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return number;
    }
}

// An empty wait the optimiser cannot remove.
void kiv_busy_wait(uint32_t iterations) {
    volatile float64 dummy = 0.0;
    for (uint32_t i = 0; i < iterations; ++i) dummy = (dummy + 32.0) / 2.0 + dummy;
}

extern "C" KIV_API void Kiv_int__backoff_for_TooLongToGetLock(int32 numTriesToGetLock) {
    kiv_busy_wait(Kiv_int__randomNumber() % (static_cast<uint32_t>(numTriesToGetLock) * 100u));
}

// Read by every scope that may take the global lock (Kiv__locks.h).
__thread bool kivMasterLockHeldHere __attribute__((tls_model("initial-exec"))) = false;

__thread KivProcess *kivProcessLockHeldHere __attribute__((tls_model("initial-exec"))) = nullptr;

// Callers outside the runtime give the lock back by storing 0, as its
// interface has it: the runtime's note that this thread holds it is kept
// for its own scopes, which give it back themselves.
extern "C" KIV_API void Kiv_int__get_master_lock() { kiv_spin_lock(_KivTopEnv->masterLock); }

extern "C" KIV_API void Kiv_int__get_wrapper_lock() { kiv_spin_lock(_KivTopEnv->wrapperLock); }
