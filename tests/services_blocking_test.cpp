// Blocking calls: run on helper threads while the slave's core runs other
// work, their results handed back; at most 64 at once, further calls waiting
// their turn; a slave blocked when its process ends from inside, or when the
// runtime shuts down, is released once its call returns.  Each case runs
// under a watchdog, as a core held by a call or a lost completion would hang
// it.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <time.h>
#include <gtest/gtest.h>
#include "child_process.h"
#include "sanitized.h"
#include "services_harness.h"
#include "watched_run.h"

namespace {

constexpr int kWatchdogSecs = scaled(60, 240);
constexpr int kHelperLimit = 64;

void wait_for(const std::atomic<bool> &flag) {
    while (!flag) {
        timespec t{0, 100000};
        nanosleep(&t, nullptr);
    }
}

// Calls that each hold their helper until kHelperLimit of them run at once:
// fewer helpers would hang, more would show in the peak.
struct Crowd {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<bool> full{false};
    std::atomic<int> wrong{0};
    int numCalls = 0;
};
struct CrowdCall {
    Crowd *crowd;
    long value;
};

void *crowd_call(void *arg) {
    auto *call = static_cast<CrowdCall *>(arg);
    Crowd *c = call->crowd;
    const int now = c->running.fetch_add(1) + 1;
    int seen = c->peak.load();
    while (now > seen && !c->peak.compare_exchange_weak(seen, now)) {
    }
    if (now == kHelperLimit) c->full = true;
    wait_for(c->full);
    c->running.fetch_sub(1);
    return reinterpret_cast<void *>(call->value * 3);
}

void call_and_check(void *data, SlaveVP *slave) {
    auto *call = static_cast<CrowdCall *>(data);
    void *result = KivServ__run_blocking(&crowd_call, call, slave);
    if (reinterpret_cast<long>(result) != call->value * 3) call->crowd->wrong.fetch_add(1);
    testlang_end_slave(slave);
}

class Blocking : public ::testing::TestWithParam<int> {};

TEST_P(Blocking, CallsBeyondTheHelperLimitWaitTheirTurnAndEachReturnsItsValue) {
    const int cores = GetParam();
    run_watched([cores] {
        Crowd crowd;
        crowd.numCalls = 3 * kHelperLimit;
        std::vector<CrowdCall> calls(static_cast<size_t>(crowd.numCalls));
        for (size_t i = 0; i < calls.size(); ++i) calls[i] = CrowdCall{&crowd, static_cast<long>(i) + 1};
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *calls = static_cast<std::vector<CrowdCall> *>(d);
            testlang_start(seed);
            for (CrowdCall &call : *calls) testlang_create_slave(&call_and_check, &call, seed);
            Kiv__end_seedVP(seed);
        }, &calls));
        Kiv__shutdown();
        child_expect(crowd.wrong == 0, std::to_string(crowd.wrong.load()) + " calls returned a wrong value");
        child_expect(crowd.peak == kHelperLimit, "calls at once: " + std::to_string(crowd.peak.load()));
    }, kWatchdogSecs);
}

// A call that returns only once another slave of the process has run.
struct Handoff {
    std::atomic<bool> otherRan{false};
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    SlaveVP *blocked = nullptr;
    void *result = nullptr;
};

void *wait_for_release(void *arg) {
    auto *h = static_cast<Handoff *>(arg);
    h->started = true;
    wait_for(h->release);
    return h;
}

void block_until_released(void *data, SlaveVP *slave) {
    auto *h = static_cast<Handoff *>(data);
    h->result = KivServ__run_blocking(&wait_for_release, h, slave);
    testlang_end_slave(slave);
}

TEST_P(Blocking, TheCoreRunsOtherWorkWhileASlaveIsBlocked) {
    const int cores = GetParam();
    run_watched([cores] {
        Handoff h;
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *h = static_cast<Handoff *>(d);
            testlang_start(seed);
            testlang_create_slave(&block_until_released, h, seed);
            // On one core, this runs only if the blocked slave left it.
            testlang_create_slave([](void *d, SlaveVP *s) {
                static_cast<Handoff *>(d)->release = true;
                testlang_end_slave(s);
            }, h, seed);
            Kiv__end_seedVP(seed);
        }, &h));
        Kiv__shutdown();
        child_expect(h.result == &h, "the call's result was not returned");
    }, kWatchdogSecs);
}

TEST_P(Blocking, ASlaveBlockedWhenItsProcessEndsFromInsideIsRecycledOnceTheCallReturns) {
    const int cores = GetParam();
    run_watched([cores] {
        Handoff h;
        Kiv__start_with_num_cores(cores);
        KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *h = static_cast<Handoff *>(d);
            testlang_start(seed);
            h->blocked = testlang_create_slave(&block_until_released, h, seed);
            while (!h->started) testlang_yield(seed);
            Kiv__end_process_from_inside(seed);
        }, &h);
        Kiv__wait_for_process_to_end(p);
        h.release = true;
        Kiv__free_process(p); // waits for the call
        const std::vector<SlaveVP *> recycled = recycled_slaves();
        Kiv__shutdown();
        child_expect(std::count(recycled.begin(), recycled.end(), h.blocked) == 1, "the blocked slave was not recycled");
        child_expect(h.result == nullptr, "the blocked slave ran on after its process ended");
    }, kWatchdogSecs);
}

TEST_P(Blocking, AShutdownWithASlaveBlockedWaitsForTheCallAndReleasesTheSlave) {
    const int cores = GetParam();
    run_watched([cores] {
        Handoff h;
        Kiv__start_with_num_cores(cores);
        Kiv__create_process([](void *d, SlaveVP *seed) {
            testlang_start(seed);
            testlang_create_slave(&block_until_released, d, seed);
            Kiv__end_seedVP(seed);
        }, &h);
        wait_for(h.started);
        std::thread releaser([&h] {
            timespec t{0, 20000000};
            nanosleep(&t, nullptr);
            h.release = true;
        });
        Kiv__shutdown();
        releaser.join();
    }, kWatchdogSecs);
}

INSTANTIATE_TEST_SUITE_P(Cores, Blocking, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

TEST(BlockingMisuse, ANullFunctionEndsTheProgramWithAMessage) {
    ChildResult r = runInChild([] {
        run_process([](void *, SlaveVP *seed) { KivServ__run_blocking(nullptr, nullptr, seed); }, nullptr);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "KivServ__run_blocking: the function is NULL\n");
}

} // namespace
