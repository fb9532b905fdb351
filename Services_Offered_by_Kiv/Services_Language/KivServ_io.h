// Internal: the I/O calls of slaves, shared by their front (KivServ_io.cpp)
// and its two backends, io_uring (KivServ_io_uring.cpp) and threads off the
// cores (KivServ_io_threads.cpp), and the hooks through which cores reap the
// ring's completions and rest while it has calls in flight.
#ifndef KIVSERV_IO_H
#define KIVSERV_IO_H

#include <cstdint>
#include <ctime>
#include <linux/time_types.h>
#include <x86intrin.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"

enum class KivIoOp : int32 { Read, Write, Recv, Send, Accept, Connect, Close, Poll };

// One call, in the calling slave's frame until the slave runs again.
struct KivIoCall {
    KivServLangReq req; // blockingArg is the call, blockingResult its answer
    KivIoOp op;
    int32 fd;
    void *buf;
    const void *constBuf;
    uint64 count;
    uint64 done;  // bytes received so far by a recv with MSG_WAITALL
    int32 flags;  // recv and send flags; poll events
    uint32 *addrLen;
    uint32 constAddrLen;
    int32 timeoutMs; // a poll's limit; negative for none
    uint64 dueNs;    // a poll's end, CLOCK_MONOTONIC
    __kernel_timespec limit; // the ring's copy of timeoutMs, read when the call enters the kernel
    KivServLangEnv *env;
    KivIoCall *prev, *next; // among its backend's pending calls
};

// The call as the plain system call, blocking as it may.
int64_t kiv_io_run_plain(KivIoCall *call);
// Whether the user made the descriptor non-blocking.
bool kiv_io_fd_is_non_blocking(int32 fd);
// The call once, not blocking (recv and send with MSG_DONTWAIT, read and
// write with RWF_NOWAIT, a poll with no wait): -EAGAIN while it must wait for
// readiness, -EOPNOTSUPP where read or write has no such form.  A recv with
// MSG_WAITALL keeps what it has in done.
int64_t kiv_io_try_now(KivIoCall *c);
// Whether -EAGAIN is the call's answer: the user asked for no wait.
bool kiv_io_user_wants_no_wait(const KivIoCall *c);

struct KivIoBackend {
    // In the calling slave: true, with the answer, when the call needs no wait.
    bool (*tryAtOnce)(KivIoCall *call, int64_t *answer);
    // In the master, under the process's lock: the call is on its way.
    KivServHandler start;
    // Under the ending process's lock: its pending calls end, their slaves
    // are recycled once each call is over.
    void (*cancelCallsOf)(KivServLangEnv *env);
    // At shutdown, no core running: every call ends and the backend goes.
    void (*end)();
};

extern const KivIoBackend kivIoUring;
extern const KivIoBackend kivIoThreads;
// Sets the ring up; false where the kernel refuses one (errno says why).
bool kiv_io_uring_set_up();

// Hooks: the ending services language (KivServ_SS.cpp) and Kiv__shutdown.
void kiv_io_cancel_calls_of(KivServLangEnv *env);
void kiv_io_end();

// ---- the ring's completions and the cores ---------------------------------

struct KivIoRingWatch {
    int32 inFlight;       // calls submitted, their completions not reaped
    int32 watcherRests;   // a resting core waits on the ring's eventfd
    const unsigned *cqTail;
    const unsigned *cqHead;
    int wakeFd;           // an eventfd that wakes the watching core
    // The submission queue's flags, and the one among them that says a
    // completion's work waits for an entry into the kernel (0: none does).
    const unsigned *sqFlags;
    unsigned entryWanted;
};
extern KivIoRingWatch kivIoRing;

void kiv_io_reap();
void kiv_io_enter_for_completions();
void kiv_io_kick_watcher();
// The calling core rests watching the ring: see Kiv__parking.cpp.
bool kiv_io_rest_watching(int32 *restWord, int32 seen, const timespec *timeout);

// On every pass: one load while nothing is in flight, then one of the
// completion queue's tail, and one of the submission queue's flags.
inline void kiv_io_serve_completions() {
    // Acquire: the ring's fields were set before its first call went in.
    if (__atomic_load_n(&kivIoRing.inFlight, __ATOMIC_ACQUIRE) == 0) return;
    if (__atomic_load_n(kivIoRing.cqTail, __ATOMIC_ACQUIRE) != __atomic_load_n(kivIoRing.cqHead, __ATOMIC_RELAXED))
        kiv_io_reap();
    else if ((__atomic_load_n(kivIoRing.sqFlags, __ATOMIC_RELAXED) & kivIoRing.entryWanted) != 0)
        kiv_io_enter_for_completions();
}

// After each master pass: the calls this core started enter the kernel,
// outside the process's lock, together: at once when the core found no work,
// otherwise once kKivIoSubmitBatch are waiting or the first of them has
// waited kKivIoSubmitWaitTicks (entries made by other cores take them along
// meanwhile).  One entry per call cost a system call per receive; with 1000
// connections on 2 cores, batches of 32 served about a tenth more round
// trips.
constexpr int kKivIoSubmitBatch = 32;
constexpr uint64_t kKivIoSubmitWaitTicks = 48000; // 20 us at 2.4 GHz
struct KivIoOwed {
    int calls;
    uint64_t since; // time stamp of the first
};
extern __thread KivIoOwed kivIoOwed __attribute__((tls_model("initial-exec")));
void kiv_io_submit_owed_now();
inline void kiv_io_submit_owed(bool foundWork) {
    const KivIoOwed &owed = kivIoOwed;
    if (owed.calls == 0) return;
    if (!foundWork || owed.calls >= kKivIoSubmitBatch || __rdtsc() - owed.since >= kKivIoSubmitWaitTicks)
        kiv_io_submit_owed_now();
}

// A resting core instead of a futex wait: true once it has rested.
inline bool kiv_io_rest_instead(int32 *restWord, int32 seen, const timespec *timeout) {
    return __atomic_load_n(&kivIoRing.inFlight, __ATOMIC_SEQ_CST) != 0 &&
           kiv_io_rest_watching(restWord, seen, timeout);
}

// A waker whose futex wake reached fewer cores than it meant to.
inline void kiv_io_wake_watcher() {
    if (__atomic_load_n(&kivIoRing.watcherRests, __ATOMIC_SEQ_CST) != 0) kiv_io_kick_watcher();
}

#endif
