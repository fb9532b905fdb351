// One request round trip through the real core-controller loop on one core:
// a slave sends a language request whose handler makes it ready at once, the
// master assigns it back to the slot and the core controller switches into it
// again.  Beside it, Boost.Fiber's yield between two fibers on one thread
// (time per yield) and a mutex + condition-variable ping-pong between two
// pthreads (time per hand-over from one thread to the other).
#include <benchmark/benchmark.h>
#include <boost/fiber/all.hpp>
#include <pthread.h>
#include "testlang.h"
#include "support/collect.h"
#include "support/ratio_report.h"
#include "support/run_in_process.h"

namespace {

void yieldSeed(void *data, SlaveVP *seed) {
    benchmark::State &state = kivbench::stateOf(data);
    testlang_start(seed);
    {
        kivbench::Collected collected(state);
        for (auto _ : state) testlang_yield(seed);
    }
    Kiv__end_seedVP(seed);
}

void kivYield(benchmark::State &state) { kivbench::runInProcess(&yieldSeed, state); }

// Each batch of two iterations is this fiber's yield and the other's.
void boostFiberYield(benchmark::State &state) {
    bool done = false;
    boost::fibers::fiber other([&done] {
        while (!done) boost::this_fiber::yield();
    });
    {
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(2)) boost::this_fiber::yield();
    }
    done = true;
    other.join();
}

struct PingPong {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int turn = 0; // 0: the benchmark thread's, 1: the other's
    bool stop = false;
};

void *pong(void *arg) {
    auto *pp = static_cast<PingPong *>(arg);
    pthread_mutex_lock(&pp->lock);
    for (;;) {
        while (pp->turn != 1 && !pp->stop) pthread_cond_wait(&pp->cond, &pp->lock);
        if (pp->stop) break;
        pp->turn = 0;
        pthread_cond_signal(&pp->cond);
    }
    pthread_mutex_unlock(&pp->lock);
    return nullptr;
}

// Each batch of two iterations is one hand-over there and one back.
void condvarPingPong(benchmark::State &state) {
    PingPong pp;
    pthread_t other;
    pthread_create(&other, nullptr, &pong, &pp);
    pthread_mutex_lock(&pp.lock);
    {
        kivbench::Collected collected(state);
        while (state.KeepRunningBatch(2)) {
            pp.turn = 1;
            pthread_cond_signal(&pp.cond);
            while (pp.turn != 0) pthread_cond_wait(&pp.cond, &pp.lock);
        }
    }
    pp.stop = true;
    pthread_cond_signal(&pp.cond);
    pthread_mutex_unlock(&pp.lock);
    pthread_join(other, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    return kivbench::run(argc, argv,
                         {
                             {"request_round_trip", "one yield", &kivYield,
                              {{"boost_fiber_yield", &boostFiberYield, 0.3},
                               {"condvar_ping_pong", &condvarPingPong, 0}}},
                         });
}
