// Cores that go idle and must be woken: programs with pauses on 2, 4 and 8
// cores, during which all but one or two cores have nothing to do for some
// milliseconds.  Work made ready while its maker holds its own core (asleep
// or polling outside the runtime) can only run on another core, so a core
// that went to sleep and is not woken for it hangs the run, and the watchdog
// ends it with a clear failure.  The pauses only give cores the chance to go
// idle; no result depends on how long anything took.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <time.h>
#include <gtest/gtest.h>
#include "Kiv__atomics.h"
#include "Kiv__structs__int.h"
#include "Pipes.h"
#include "langlets/KivServ__wrapper_library.h"
#include "cores.h"
#include "sanitized.h"
#include "watched_run.h"

namespace {

constexpr int kWatchdogSecs = scaled(60, 240);

void sleep_ms(double ms) {
    const long ns = static_cast<long>(ms * 1e6);
    timespec t{ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// Holds the calling slave's core, outside the runtime, until flag reaches
// value: whatever sets it has to run on another core.
void hold_core_until(const std::atomic<int> &flag, int value) {
    while (flag.load() < value) sleep_ms(0.1);
}

// Run counts of a fixed set of work units, each of which must run once.
struct Runs {
    std::vector<std::atomic<int>> runs;
    explicit Runs(int n) : runs(n) {}
    void ran(int i) { runs[i].fetch_add(1, std::memory_order_relaxed); }
    long wrong() const {
        long n = 0;
        for (const auto &r : runs) n += r.load() != 1;
        return n;
    }
};

// ---- a slave that sleeps between bursts of work ------------------------------------------

constexpr int kRounds = scaled(6, 3);
constexpr int kBurst = 24;     // tasks per burst; every fourth forks a child and joins it
constexpr int kPerRound = kBurst + kBurst / 4;

struct BurstUnit {
    Runs *runs;
    int index;
};

struct Bursts {
    int sleepers;
    Runs runs;
    std::vector<BurstUnit> units;
    explicit Bursts(int n) : sleepers(n), runs(n * kRounds * kPerRound) {
        for (int i = 0; i < n * kRounds * kPerRound; ++i) units.push_back({&runs, i});
    }
};

struct Sleeper {
    Bursts *b;
    int index;
};

void burst_task(void *data, SlaveVP *self) {
    auto *u = static_cast<BurstUnit *>(data);
    u->runs->ran(u->index);
    const int inRound = u->index % kPerRound;
    if (inRound < kBurst && inRound % 4 == 0) {
        Pipes__spawn(&burst_task, u + kBurst - inRound + inRound / 4, self); // its child's unit
        Pipes__join(self);
    }
}

void sleeper(void *data, SlaveVP *self) {
    auto *s = static_cast<Sleeper *>(data);
    for (int round = 0; round < kRounds; ++round) {
        BurstUnit *first = &s->b->units[(s->index * kRounds + round) * kPerRound];
        for (int i = 0; i < kBurst; ++i) Pipes__spawn(&burst_task, first + i, self);
        Pipes__join(self);
        sleep_ms(2 + (round + s->index) % 4); // its core is held; the others run dry
    }
}

void bursts_seed(void *data, SlaveVP *seed) {
    auto *b = static_cast<Bursts *>(data);
    std::vector<Sleeper> sleepers;
    for (int i = 0; i < b->sleepers; ++i) sleepers.push_back({b, i});
    Pipes__start(seed);
    for (Sleeper &s : sleepers) Pipes__create_slave(&sleeper, &s, seed);
    Pipes__join(seed);
    Pipes__end(seed);
    Kiv__end_seedVP(seed);
}

class IdleCores : public ::testing::TestWithParam<int> {};

TEST_P(IdleCores, SlavesSleepingBetweenBurstsSeeAllTheirWorkDoneOnce) {
    const int cores = GetParam();
    run_watched([cores] {
        Bursts b(cores / 2);
        Kiv__start_with_num_cores(cores);
        KivProcess *p = Kiv__create_process(&bursts_seed, &b);
        Kiv__wait_for_process_to_end(p);
        child_expect(p->numLiveTasks == 0 && p->numLiveGenericSlvs == 0, "work still counted alive at the end");
        Kiv__shutdown();
        child_expect(b.runs.wrong() == 0, std::to_string(b.runs.wrong()) + " tasks did not run exactly once");
    }, kWatchdogSecs);
}

// ---- work made ready while its maker holds its core ---------------------------------------

// The ways in which the seed makes work ready for another core.
enum class Readying { Spawn, CreateSlave, Send, Receive, EndTransaction };

struct Handoff {
    Readying how;
    std::atomic<int> ran{0}; // rounds that the other side has finished
    PipesChannel *channel = nullptr;
    int token = 0;
};

constexpr int kHandoffs = scaled(8, 4);

void mark_ran(void *data, SlaveVP *) { static_cast<Handoff *>(data)->ran += 1; }

// The other side of a channel: takes part once per round.
void channel_partner(void *data, SlaveVP *self) {
    auto *h = static_cast<Handoff *>(data);
    for (int round = 0; round < kHandoffs; ++round) {
        if (h->how == Readying::Send)
            Pipes__receive(h->channel, self);
        else
            Pipes__send(h->channel, &h->token, self);
        h->ran += 1;
    }
}

// Waits for the transaction that the seed holds.
void transaction_waiter(void *data, SlaveVP *self) {
    KivServ__start_transaction(3, self);
    static_cast<Handoff *>(data)->ran += 1;
    KivServ__end_transaction(3, self);
}

void handoff_seed(void *data, SlaveVP *seed) {
    auto *h = static_cast<Handoff *>(data);
    Pipes__start(seed);
    h->channel = Pipes__make_channel(seed);
    if (h->how == Readying::Send || h->how == Readying::Receive) Pipes__create_slave(&channel_partner, h, seed);
    for (int round = 0; round < kHandoffs; ++round) {
        if (h->how == Readying::EndTransaction) {
            KivServ__start_transaction(3, seed);
            Pipes__create_slave(&transaction_waiter, h, seed);
        }
        sleep_ms(3); // the other cores run dry; the waiters, if any, wait
        switch (h->how) {
        case Readying::Spawn: Pipes__spawn(&mark_ran, h, seed); break;
        case Readying::CreateSlave: Pipes__create_slave(&mark_ran, h, seed); break;
        case Readying::Send: Pipes__send(h->channel, &h->token, seed); break;
        case Readying::Receive: Pipes__receive(h->channel, seed); break;
        case Readying::EndTransaction: KivServ__end_transaction(3, seed); break;
        }
        hold_core_until(h->ran, round + 1);
    }
    Pipes__join(seed);
    Pipes__end(seed);
    Kiv__end_seedVP(seed);
}

struct HandoffCase {
    const char *name;
    Readying how;
    int cores;
};

void PrintTo(const HandoffCase &c, std::ostream *os) { *os << c.name << " on " << c.cores << " cores"; }

class WorkMadeReady : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(WorkMadeReady, WhileItsMakerHoldsItsCoreRunsOnACoreThatWasIdle) {
    const HandoffCase &c = GetParam();
    run_watched([&c] {
        Handoff h;
        h.how = c.how;
        Kiv__start_with_num_cores(c.cores);
        Kiv__wait_for_process_to_end(Kiv__create_process(&handoff_seed, &h));
        Kiv__shutdown();
        child_expect(h.ran == kHandoffs, "rounds finished: " + std::to_string(h.ran.load()));
    }, kWatchdogSecs);
}

std::vector<HandoffCase> handoff_cases() {
    const HandoffCase ways[] = {
        {"Spawn", Readying::Spawn, 0},
        {"CreateSlave", Readying::CreateSlave, 0},
        {"SendToAWaitingReceiver", Readying::Send, 0},
        {"ReceiveFromAWaitingSender", Readying::Receive, 0},
        {"EndATransactionWithAWaiter", Readying::EndTransaction, 0},
    };
    std::vector<HandoffCase> cases;
    for (int cores : core_counts(2, true))
        for (HandoffCase c : ways) {
            c.cores = cores;
            cases.push_back(c);
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ways, WorkMadeReady, ::testing::ValuesIn(handoff_cases()), [](const auto &info) {
    return std::string(info.param.name) + "_" + std::to_string(info.param.cores) + "cores";
});

// ---- processes made while the runtime is idle ---------------------------------------------

// Each application thread makes a chain of processes, pausing before each;
// every process but the last of a chain holds its core after its burst until
// the next one's seed runs, which therefore needs a core that was idle.
constexpr int kChain = scaled(5, 3);

struct Link {
    std::atomic<int> *nextStarted; // null for the last of a chain
    std::atomic<int> started{0};
    std::vector<BurstUnit> units;
};

void link_task(void *data, SlaveVP *) {
    auto *u = static_cast<BurstUnit *>(data);
    u->runs->ran(u->index);
}

void link_seed(void *data, SlaveVP *seed) {
    auto *l = static_cast<Link *>(data);
    l->started += 1;
    Pipes__start(seed);
    for (BurstUnit &u : l->units) Pipes__spawn(&link_task, &u, seed);
    Pipes__join(seed);
    if (l->nextStarted != nullptr) hold_core_until(*l->nextStarted, 1);
    Kiv__end_seedVP(seed);
}

TEST_P(IdleCores, ProcessesMadeAfterPausesOfTheApplicationAllRunAndEndOnce) {
    const int cores = GetParam();
    run_watched([cores] {
        const int threads = cores / 2; // each holds at most one core at a time
        const int burst = 4 * cores;
        Runs runs(threads * kChain * burst);
        std::vector<Link> links(threads * kChain);
        for (int i = 0; i < threads * kChain; ++i) {
            Link &l = links[i];
            l.nextStarted = i % kChain == kChain - 1 ? nullptr : &links[i + 1].started;
            for (int k = 0; k < burst; ++k) l.units.push_back({&runs, i * burst + k});
        }
        std::vector<KivProcess *> processes(links.size());
        Kiv__start_with_num_cores(cores);
        std::vector<std::thread> apps;
        for (int t = 0; t < threads; ++t)
            apps.emplace_back([&, t] {
                for (int i = t * kChain; i < (t + 1) * kChain; ++i) {
                    sleep_ms(20 + (7 * i + 13 * t) % 31); // the runtime has nothing to do meanwhile
                    processes[i] = Kiv__create_process(&link_seed, &links[i]);
                }
                for (int i = t * kChain; i < (t + 1) * kChain; ++i) Kiv__wait_for_process_to_end(processes[i]);
            });
        for (std::thread &a : apps) a.join();
        Kiv_int__get_master_lock();
        const int32 alive = _KivTopEnv->numProcesses;
        kiv_unlock(_KivTopEnv->masterLock);
        child_expect(alive == 0, "processes still in the table: " + std::to_string(alive));
        for (size_t i = 0; i < links.size(); ++i) {
            KivProcess *p = processes[i];
            child_expect(links[i].started == 1, "process " + std::to_string(i) + " seed runs: " +
                                                    std::to_string(links[i].started.load()));
            child_expect(p->executionIsComplete == 1 && p->numLiveTasks == 0 && p->numLiveGenericSlvs == 0,
                         "process " + std::to_string(i) + " ended with work counted alive");
        }
        Kiv__shutdown();
        child_expect(runs.wrong() == 0, std::to_string(runs.wrong()) + " tasks did not run exactly once");
    }, kWatchdogSecs);
}

INSTANTIATE_TEST_SUITE_P(Cores, IdleCores, ::testing::ValuesIn(core_counts(2, true)),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

} // namespace
