// The I/O calls on io_uring: each call is one submission whose user data is
// the call (a poll with a time limit is linked to a timeout), and its
// completion makes the slave ready.  Masters reap completions on every pass;
// a resting core watches the ring's eventfd while calls are in flight
// (Kiv__parking.cpp).
//
// One ring for all cores, its submission side under a lock: any core can
// then reap any completion, and a resting core has one eventfd to watch.  A
// ring per core would spare the lock, which is held only while entries are
// prepared (they enter the kernel later, out of it: kiv_io_submit_owed), but
// strand completions on cores that are busy or resting elsewhere.
#include <cerrno>
#include <climits>
#include <liburing.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_io.h"
#include "Kiv__locks.h"
#include "Kiv__parking.h"

// Read while no ring is set up: no flag asks for anything.
static const unsigned kNoFlags = 0;

KivIoRingWatch kivIoRing{0, 0, nullptr, nullptr, -1, &kNoFlags, 0};

namespace {

constexpr unsigned kRingEntries = 256;
constexpr unsigned kReapBatch = kMaxFinishedAtOnce;
constexpr uint64 kMaxCount = 0x7ffff000; // the most one read or write moves, as in Linux

struct Ring {
    io_uring ring;
    int eventFd = -1;         // registered: signalled for every completion
    int32 submitting = 0;     // spin lock: the submission queue and the list of pending calls
    std::mutex reaping;       // one reaper at a time
    KivIoCall *pending = nullptr;
};

Ring &ring = *new Ring; // never destroyed, as the helpers' pool

// Held for a submission or an unlinking, a microsecond or two: a waiter that
// slept on a mutex instead cost its core a futex sleep and wake-up (with
// 1000 connections on 2 cores, the two cores met here for nearly every
// completion batch).
class SubmissionLock {
  public:
    SubmissionLock() { kiv_spin_lock(ring.submitting); }
    ~SubmissionLock() { kiv_spin_unlock(ring.submitting); }
    SubmissionLock(const SubmissionLock &) = delete;
    SubmissionLock &operator=(const SubmissionLock &) = delete;
};

const int kOpsUsed[] = {IORING_OP_READ,    IORING_OP_WRITE,         IORING_OP_RECV,  IORING_OP_SEND,
                        IORING_OP_ACCEPT,  IORING_OP_CONNECT,       IORING_OP_CLOSE, IORING_OP_POLL_ADD,
                        IORING_OP_LINK_TIMEOUT, IORING_OP_ASYNC_CANCEL};

bool kernel_has_ops_used() {
    io_uring_probe *probe = io_uring_get_probe_ring(&ring.ring);
    bool all = probe != nullptr;
    for (int op : kOpsUsed) all = all && io_uring_opcode_supported(probe, op);
    if (probe != nullptr) io_uring_free_probe(probe);
    return all;
}

// Under the submission lock: room for one entry, submitting those queued
// when the queue is full.
io_uring_sqe *next_sqe() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring.ring);
    while (sqe == nullptr) {
        io_uring_submit(&ring.ring);
        sqe = io_uring_get_sqe(&ring.ring);
    }
    return sqe;
}

// Under the submission lock: the entries prepared so far become the
// kernel's to take, as the library's submission does before it enters the
// kernel.  The entry itself is made later, out of every lock
// (kiv_io_submit_owed_now): made here, under the process's lock, it kept
// the other core's master waiting for a system call.
void publish_entries() {
    io_uring_sq &sq = ring.ring.sq;
    if (sq.sqe_head == sq.sqe_tail) return;
    sq.sqe_head = sq.sqe_tail;
    __atomic_store_n(sq.ktail, sq.sqe_tail, __ATOMIC_RELEASE);
}

void prepare(io_uring_sqe *sqe, KivIoCall *c) {
    const unsigned count = static_cast<unsigned>(c->count < kMaxCount ? c->count : kMaxCount);
    switch (c->op) {
    case KivIoOp::Read: io_uring_prep_read(sqe, c->fd, c->buf, count, UINT64_MAX); break;
    case KivIoOp::Write: io_uring_prep_write(sqe, c->fd, c->constBuf, count, UINT64_MAX); break;
    case KivIoOp::Recv:
        io_uring_prep_recv(sqe, c->fd, c->buf, count, c->flags);
        // Tried in the slave a moment ago: the ring waits for data before
        // it tries again.
        if ((c->flags & MSG_WAITALL) == 0) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        break;
    case KivIoOp::Send: io_uring_prep_send(sqe, c->fd, c->constBuf, count, c->flags | MSG_NOSIGNAL); break;
    case KivIoOp::Accept:
        io_uring_prep_accept(sqe, c->fd, static_cast<sockaddr *>(c->buf), reinterpret_cast<socklen_t *>(c->addrLen), 0);
        break;
    case KivIoOp::Connect:
        io_uring_prep_connect(sqe, c->fd, static_cast<const sockaddr *>(c->constBuf), c->constAddrLen);
        break;
    case KivIoOp::Close: io_uring_prep_close(sqe, c->fd); break;
    case KivIoOp::Poll: io_uring_prep_poll_add(sqe, c->fd, static_cast<unsigned>(static_cast<uint16_t>(c->flags))); break;
    }
    io_uring_sqe_set_data(sqe, c);
}

// What the system call would have answered.
int64_t answer_of(const KivIoCall *c, int32 res) {
    if (c->op != KivIoOp::Poll) return res;
    if (res == -ECANCELED && c->timeoutMs > 0) return 0; // the linked timeout fired
    if (res == -EBADF) return POLLNVAL;
    return res;
}

// Under the submission lock; the cancellations' own completions carry no call.
void cancel_pending_of(KivServLangEnv *env) {
    bool any = false;
    for (KivIoCall *c = ring.pending; c != nullptr; c = c->next) {
        if (env != nullptr && c->env != env) continue;
        io_uring_sqe *sqe = next_sqe();
        io_uring_prep_cancel(sqe, c, 0);
        io_uring_sqe_set_data(sqe, nullptr);
        any = true;
    }
    if (any) io_uring_submit(&ring.ring);
}

// Whether the last receive of a socket that went through the ring left it
// empty: the next one then usually waits too (a request answered, the next
// not yet sent) and goes to the ring without a try.  One byte per
// descriptor, modulo the table's size: a wrong guess only costs a try or a
// trip through the ring, which answers the same.
constexpr unsigned kRecvGuesses = 4096;
uint8_t recvLeftEmpty[kRecvGuesses];

uint8_t &recv_left_empty(int32 fd) { return recvLeftEmpty[static_cast<unsigned>(fd) % kRecvGuesses]; }

// Written only when it changes: neighbouring descriptors share a line.
void note_recv_completed(const KivIoCall *c, const io_uring_cqe *cqe) {
    if (c->op != KivIoOp::Recv) return;
    const uint8_t empty = cqe->res > 0 && (cqe->flags & IORING_CQE_F_SOCK_NONEMPTY) == 0;
    uint8_t &guess = recv_left_empty(c->fd);
    if (__atomic_load_n(&guess, __ATOMIC_RELAXED) != empty) __atomic_store_n(&guess, empty, __ATOMIC_RELAXED);
}

// A receive that need not be tried: the socket was left empty, and the user
// asked for a wait (no MSG_DONTWAIT, a blocking descriptor).
bool recv_goes_to_ring(const KivIoCall *c) {
    if ((c->flags & (MSG_WAITALL | MSG_DONTWAIT)) != 0) return false;
    return __atomic_load_n(&recv_left_empty(c->fd), __ATOMIC_RELAXED) != 0 && !kiv_io_fd_is_non_blocking(c->fd);
}

// Reads, writes, receives and sends are tried once in the slave, not
// blocking: data already there (a busy connection) or room to send (nearly
// always) answers with no suspension and no trip through the ring, the one
// system call costing less than the two switches and the completion.  A
// receive that must gather everything (MSG_WAITALL) goes to the ring whole,
// and one whose socket the ring's last receive left empty goes there
// untried (recv_left_empty): the try would only find it empty again.
// The ring waits even where the user made the descriptor non-blocking; the
// system call, which will not block, answers as it would.
bool try_at_once(KivIoCall *c, int64_t *answer) {
    switch (c->op) {
    case KivIoOp::Recv:
        if ((c->flags & MSG_WAITALL) != 0) break;
        if (recv_goes_to_ring(c)) return false;
        [[fallthrough]];
    case KivIoOp::Read:
    case KivIoOp::Write:
    case KivIoOp::Send:
        *answer = kiv_io_try_now(c);
        if (*answer == -EOPNOTSUPP) return false;
        return *answer != -EAGAIN || kiv_io_user_wants_no_wait(c);
    case KivIoOp::Poll:
    case KivIoOp::Close: return false;
    default: break;
    }
    if (!kiv_io_fd_is_non_blocking(c->fd)) return false;
    *answer = kiv_io_run_plain(c);
    return true;
}

// Under the process's lock, in the master.
void start(KivServLangReq *req, SlaveVP *slave, KivServLangEnv *env) {
    auto *c = static_cast<KivIoCall *>(req->blockingArg);
    c->env = env;
    KivServ__begin_blocked_call(slave, env);
    {
        SubmissionLock hold;
        io_uring_sqe *sqe = next_sqe();
        prepare(sqe, c);
        if (c->op == KivIoOp::Poll && c->timeoutMs > 0) {
            c->limit = __kernel_timespec{c->timeoutMs / 1000, (c->timeoutMs % 1000) * 1000000LL};
            io_uring_sqe_set_flags(sqe, IOSQE_IO_LINK);
            io_uring_sqe *timeout = next_sqe();
            io_uring_prep_link_timeout(timeout, &c->limit, 0);
            io_uring_sqe_set_data(timeout, nullptr);
        }
        c->prev = nullptr;
        c->next = ring.pending;
        if (ring.pending != nullptr) ring.pending->prev = c;
        ring.pending = c;
        __atomic_fetch_add(&kivIoRing.inFlight, 1, __ATOMIC_SEQ_CST);
        publish_entries();
    }
    if (kivIoOwed.calls++ == 0) kivIoOwed.since = __rdtsc();
    // Resting cores sleep on the futex unless one watches the ring: one is
    // woken to watch, lest the completion wait for a busy core's next pass.
    if (__atomic_load_n(&kivIoRing.watcherRests, __ATOMIC_SEQ_CST) == 0) kiv_wake_a_core();
}

void cancel_calls_of(KivServLangEnv *env) {
    SubmissionLock hold;
    cancel_pending_of(env);
}

// Holding the reaping lock: the batch's calls leave the pending list and
// their slaves are answered.
void answer_batch(KivIoCall **calls, const int64_t *answers, unsigned num) {
    {
        SubmissionLock hold;
        for (unsigned i = 0; i < num; ++i) {
            KivIoCall *c = calls[i];
            (c->prev != nullptr ? c->prev->next : ring.pending) = c->next;
            if (c->next != nullptr) c->next->prev = c->prev;
        }
    }
    __atomic_fetch_sub(&kivIoRing.inFlight, static_cast<int32>(num), __ATOMIC_SEQ_CST);
    KivServLangReq *reqs[kReapBatch];
    void *results[kReapBatch];
    for (unsigned i = 0; i < num; ++i) {
        reqs[i] = &calls[i]->req;
        results[i] = reinterpret_cast<void *>(static_cast<intptr_t>(answers[i]));
    }
    KivServ__finish_blocked_calls(reqs, results, num);
}

void reap_holding_lock() {
    io_uring_cqe *cqes[kReapBatch];
    KivIoCall *calls[kReapBatch];
    int64_t answers[kReapBatch];
    for (;;) {
        const unsigned seen = io_uring_peek_batch_cqe(&ring.ring, cqes, kReapBatch);
        if (seen == 0) return;
        unsigned num = 0;
        for (unsigned i = 0; i < seen; ++i) {
            auto *c = static_cast<KivIoCall *>(io_uring_cqe_get_data(cqes[i]));
            if (c == nullptr) continue;
            note_recv_completed(c, cqes[i]);
            calls[num] = c;
            answers[num++] = answer_of(c, cqes[i]->res);
        }
        io_uring_cq_advance(&ring.ring, seen);
        answer_batch(calls, answers, num);
    }
}

void end() {
    {
        SubmissionLock hold;
        cancel_pending_of(nullptr);
    }
    // No core runs: this thread reaps until every call is over.
    while (__atomic_load_n(&kivIoRing.inFlight, __ATOMIC_SEQ_CST) != 0) {
        io_uring_cqe *cqe;
        if (io_uring_wait_cqe(&ring.ring, &cqe) != 0) continue;
        std::lock_guard<std::mutex> hold(ring.reaping);
        reap_holding_lock();
    }
    io_uring_queue_exit(&ring.ring);
    close(ring.eventFd);
    close(kivIoRing.wakeFd);
    kivIoRing = KivIoRingWatch{0, 0, nullptr, nullptr, -1, &kNoFlags, 0};
}

} // namespace

const KivIoBackend kivIoUring{&try_at_once, &start, &cancel_calls_of, &end};

bool kiv_io_uring_set_up() {
    // A completion's work waits for the submitting core's next entry into
    // the kernel instead of an interrupt that stops it (a sixth more round
    // trips with 1000 connections), and the ring says when some does
    // (kiv_io_enter_for_completions); kernels before 5.19 know neither flag.
    constexpr unsigned kCooperative = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    int failed = io_uring_queue_init(kRingEntries, &ring.ring, kCooperative);
    if (failed == -EINVAL) failed = io_uring_queue_init(kRingEntries, &ring.ring, 0);
    if (failed < 0) {
        errno = -failed;
        return false;
    }
    if (!kernel_has_ops_used()) {
        io_uring_queue_exit(&ring.ring);
        errno = ENOSYS;
        return false;
    }
    ring.eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    io_uring_register_eventfd(&ring.ring, ring.eventFd);
    kivIoRing.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    kivIoRing.cqTail = ring.ring.cq.ktail;
    kivIoRing.cqHead = ring.ring.cq.khead;
    kivIoRing.sqFlags = ring.ring.sq.kflags;
    kivIoRing.entryWanted = (ring.ring.flags & IORING_SETUP_TASKRUN_FLAG) != 0 ? IORING_SQ_TASKRUN : 0;
    return true;
}

void kiv_io_reap() {
    std::unique_lock<std::mutex> hold(ring.reaping, std::try_to_lock);
    if (hold.owns_lock()) reap_holding_lock();
}

// A completion whose work waits for its submitter's next entry into the
// kernel: with no system call to make, an idle core would not make that
// entry until it rested, two hundred microseconds on, and a lone connection
// waited that long for every receive (4.3 k round trips a second against
// 18-30 k before).  So a core that sees the ring ask enters the kernel, at
// most once in 20 us: the work may be another core's, which only that
// core's own entry runs, and a busy core makes one soon anyway.
constexpr uint64_t kEntryGapTicks = 48000; // 20 us at 2.4 GHz

void kiv_io_enter_for_completions() {
    static __thread uint64_t lastEntry __attribute__((tls_model("initial-exec"))) = 0;
    const uint64_t now = __rdtsc();
    if (now - lastEntry < kEntryGapTicks) return;
    lastEntry = now;
    io_uring_get_events(&ring.ring);
    kiv_io_reap();
}

__thread KivIoOwed kivIoOwed __attribute__((tls_model("initial-exec"))) = {0, 0};

// Whichever core enters first submits every published entry.  It asks for
// as many as the queue holds, not for the count it read: the kernel takes
// at most what is published when it looks, and entries are published
// whole (a wait and its linked limit together), but a count read before
// another core published would stop inside such a pair, and the wait went
// to the kernel without its limit (it never ended).
void kiv_io_submit_owed_now() {
    kivIoOwed.calls = 0;
    const io_uring_sq &sq = ring.ring.sq;
    if (__atomic_load_n(sq.ktail, __ATOMIC_ACQUIRE) != __atomic_load_n(sq.khead, __ATOMIC_ACQUIRE))
        syscall(__NR_io_uring_enter, ring.ring.ring_fd, sq.ring_entries, 0, 0, nullptr, 0);
}

void kiv_io_kick_watcher() {
    const uint64_t one = 1;
    if (write(kivIoRing.wakeFd, &one, sizeof one) < 0) return; // the counter is full: the watcher wakes anyway
}

// A resting core claims the watch, then checks that no wake-up came since it
// read restWord (a waker that found no core on the futex looks for the
// watcher after changing the word) and that no completion waits; then it
// sleeps in ppoll on the ring's eventfd and the wake eventfd.
bool kiv_io_rest_watching(int32 *restWord, int32 seen, const timespec *timeout) {
    int32 none = 0;
    if (!__atomic_compare_exchange_n(&kivIoRing.watcherRests, &none, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    // Drained first, so that only what comes after wakes it: a kick drained
    // here came with a change of restWord, seen below.
    uint64_t count;
    for (int fd : {ring.eventFd, kivIoRing.wakeFd})
        if (read(fd, &count, sizeof count) < 0) count = 0;
    const bool completed =
        __atomic_load_n(kivIoRing.cqTail, __ATOMIC_ACQUIRE) != __atomic_load_n(kivIoRing.cqHead, __ATOMIC_ACQUIRE);
    // Calls that busy cores have yet to submit would wait for them.
    kiv_io_submit_owed_now();
    if (!completed && __atomic_load_n(restWord, __ATOMIC_SEQ_CST) == seen) {
        pollfd fds[2] = {{ring.eventFd, POLLIN, 0}, {kivIoRing.wakeFd, POLLIN, 0}};
        ppoll(fds, 2, timeout, nullptr);
    }
    __atomic_store_n(&kivIoRing.watcherRests, 0, __ATOMIC_SEQ_CST);
    return true;
}
