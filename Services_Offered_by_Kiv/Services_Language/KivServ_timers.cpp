// Sleeping slaves: a sleep is a services request whose handler files the
// slave among its process's sleepers; core controllers make the due
// ones ready between passes (CoreController.cpp), and a resting core sleeps
// no longer than until the earliest (Kiv__parking.cpp).
#include <algorithm>
#include <ctime>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_timers.h"
#include "Kiv__core_state.h"
#include "Kiv__locks.h"
#include "Kiv__parking.h"

uint64_t kivServEarliestDue = UINT64_MAX;

uint64_t kiv_serv_now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Lowers the earliest due time to due, unless it is earlier already;
// answers whether it did.
static bool lower_earliest_due(uint64_t due) {
    uint64_t seen = kiv_serv_earliest_due();
    while (due < seen) {
        if (__atomic_compare_exchange_n(&kivServEarliestDue, &seen, due, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

// ---- the sleepers, under the process's lock ---------------------------------
//
// Slaves that sleep equal spans fall due in the order they are filed: the
// ring takes them in and gives them out at once, where a heap of 10,000
// spent some 300 instructions a wake-up on its sift.  The heap keeps the
// rest; the earliest of the two fronts is the next due.

static bool earlier(const KivServSleeper &a, const KivServSleeper &b) {
    return a.dueNs != b.dueNs ? a.dueNs < b.dueNs : a.seq < b.seq;
}

// Twice the room, the num sleepers from first on (going round) at its start.
static void grow(KivServSleeper **store, int32 *capacity, int32 first, int32 num) {
    const int32 bigger = *capacity == 0 ? 64 : *capacity * 2;
    auto *to = static_cast<KivServSleeper *>(Kiv_int__malloc(sizeof(KivServSleeper) * static_cast<size_t>(bigger)));
    for (int32 i = 0; i < num; ++i) to[i] = (*store)[(first + i) % *capacity];
    Kiv_int__free(*store);
    *store = to;
    *capacity = bigger;
}

static KivServSleeper &last_in_order(KivServLangEnv *env) {
    return env->sleepersInOrder[(env->firstInOrder + env->numInOrder - 1) % env->inOrderCapacity];
}

static void push_in_order(KivServLangEnv *env, KivServSleeper sleeper) {
    if (env->numInOrder == env->inOrderCapacity) {
        grow(&env->sleepersInOrder, &env->inOrderCapacity, env->firstInOrder, env->numInOrder);
        env->firstInOrder = 0;
    }
    env->numInOrder += 1;
    last_in_order(env) = sleeper;
}

static void push_on_heap(KivServLangEnv *env, KivServSleeper sleeper) {
    if (env->numInHeap == env->sleepersCapacity) grow(&env->sleepers, &env->sleepersCapacity, 0, env->numInHeap);
    KivServSleeper *heap = env->sleepers;
    int32 at = env->numInHeap++;
    while (at > 0 && earlier(sleeper, heap[(at - 1) / 2])) {
        heap[at] = heap[(at - 1) / 2];
        at = (at - 1) / 2;
    }
    heap[at] = sleeper;
}

static void push_sleeper(KivServLangEnv *env, KivServSleeper sleeper) {
    // Filed later, so behind the last at an equal time as well.
    if (env->numInOrder == 0 || sleeper.dueNs >= last_in_order(env).dueNs) push_in_order(env, sleeper);
    else push_on_heap(env, sleeper);
}

static SlaveVP *pop_from_heap(KivServLangEnv *env) {
    KivServSleeper *heap = env->sleepers;
    SlaveVP *top = heap[0].slave;
    const KivServSleeper last = heap[--env->numInHeap];
    const int32 num = env->numInHeap;
    int32 at = 0;
    for (;;) {
        int32 child = 2 * at + 1;
        if (child >= num) break;
        if (child + 1 < num && earlier(heap[child + 1], heap[child])) child += 1;
        if (!earlier(heap[child], last)) break;
        heap[at] = heap[child];
        at = child;
    }
    if (num != 0) heap[at] = last;
    return top;
}

// Whether the next due is the ring's front (otherwise the heap's top, if any).
static bool next_is_in_order(const KivServLangEnv *env) {
    if (env->numInOrder == 0) return false;
    return env->numInHeap == 0 || !earlier(env->sleepers[0], env->sleepersInOrder[env->firstInOrder]);
}

static const KivServSleeper *next_sleeper(const KivServLangEnv *env) {
    if (next_is_in_order(env)) return &env->sleepersInOrder[env->firstInOrder];
    return env->numInHeap != 0 ? &env->sleepers[0] : nullptr;
}

// The next due, which there is, taken out.
static SlaveVP *pop_sleeper(KivServLangEnv *env) {
    if (!next_is_in_order(env)) return pop_from_heap(env);
    SlaveVP *slave = env->sleepersInOrder[env->firstInOrder].slave;
    env->firstInOrder = (env->firstInOrder + 1) % env->inOrderCapacity;
    env->numInOrder -= 1;
    return slave;
}

static uint64_t next_due_of(const KivServLangEnv *env) {
    const KivServSleeper *next = next_sleeper(env);
    return next == nullptr ? UINT64_MAX : next->dueNs;
}

void KivServ__release_sleepers(KivServLangEnv *env) {
    while (KivServ__num_sleepers(env) != 0) Kiv_int__recycle_slaveVP(pop_sleeper(env));
    Kiv_int__free(env->sleepersInOrder);
    Kiv_int__free(env->sleepers);
    env->sleepersInOrder = env->sleepers = nullptr;
    env->firstInOrder = env->numInOrder = env->inOrderCapacity = 0;
    env->numInHeap = env->sleepersCapacity = 0;
}

// ---- the request -------------------------------------------------------------

static void handle_sleep(KivServLangReq *req, SlaveVP *slave, KivServLangEnv *env) {
    if (req->dueNs <= kiv_serv_now_ns()) {
        Kiv_PI__make_slave_ready(slave, env);
        return;
    }
    push_sleeper(env, KivServSleeper{req->dueNs, env->sleepersSeq++, slave});
    // A resting core may sleep past the new time; woken, it rests again
    // until that time.  This core may be held by a long slave meanwhile.
    if (lower_earliest_due(req->dueNs)) kiv_wake_a_core();
}

extern "C" KIV_API void KivServ__sleep_until(uint64_t monotonicNs, SlaveVP *self) {
    KivServLangReq req{};
    req.callingSlv = self;
    req.dueNs = monotonicNs;
    KivServ__send(&req, &handle_sleep, self);
}

extern "C" KIV_API void KivServ__sleep_for(uint64_t usecs, SlaveVP *self) {
    const uint64_t now = kiv_serv_now_ns();
    const uint64_t span = usecs > (UINT64_MAX - now) / 1000 ? UINT64_MAX - now : usecs * 1000;
    KivServ__sleep_until(now + span, self);
}

bool kiv_serv_slaves_asleep_or_blocked(KivProcess *process) {
    KivLangEnv *proto = kiv_process_has_ended(process) ? nullptr : kiv_proto_lang_env_in(process, KIVSERV_MAGIC_NUMBER);
    if (proto == nullptr) return false;
    const auto *env = static_cast<const KivServLangEnv *>(kiv_lang_part_of(proto));
    return KivServ__num_sleepers(env) != 0 || env->numBlockedCalls != 0;
}

// ---- waking ------------------------------------------------------------------

// Under the process's lock; answers the process's next due time.
static uint64_t wake_due_in(KivProcess *process, uint64_t now) {
    KivProcessLockScope processLock(process);
    KivLangEnv *proto = kiv_process_has_ended(process) ? nullptr : kiv_proto_lang_env_in(process, KIVSERV_MAGIC_NUMBER);
    if (proto == nullptr) return UINT64_MAX;
    auto *env = static_cast<KivServLangEnv *>(kiv_lang_part_of(proto));
    while (next_due_of(env) <= now) Kiv_PI__make_slave_ready(pop_sleeper(env), env);
    return next_due_of(env);
}

// Sleepers due within this long of each other are woken together: many
// sleepers due a microsecond apart then cost one scan, not one each.  The
// same as the kernel's default timer slack.
constexpr uint64_t kSlackNs = 50000;

// One core at a time: the one that claims the earliest due time scans every
// process and puts back the earliest it left, or the end of the slack.  A
// sleep filed meanwhile lowers it on its own.  The slaves made ready are assigned by this core's next
// pass, which wakes another core while work is left.
void kiv_serv_wake_due_sleepers(uint64_t now) {
    uint64_t claimed = kiv_serv_earliest_due();
    if (claimed > now || !__atomic_compare_exchange_n(&kivServEarliestDue, &claimed, UINT64_MAX, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    TopEnv *top = _KivTopEnv;
    KivCoreState *core = kiv_this_core_state();
    uint64_t next = UINT64_MAX;
    // A pass of its own: the records it reads are not given back before it ends.
    kiv_master_pass_begins(core);
    const int32 num = kiv_load(top->numProcesses);
    for (int32 i = 0; i < num; ++i) {
        KivProcess *process = kiv_load(top->processes[i], std::memory_order_acquire);
        if (process == nullptr) continue;
        const uint64_t due = wake_due_in(process, now);
        if (due < next) next = due;
    }
    kiv_master_pass_ends(core);
    lower_earliest_due(next == UINT64_MAX ? next : std::max(next, now + kSlackNs));
}
