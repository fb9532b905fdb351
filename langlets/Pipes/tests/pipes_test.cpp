// The Pipes language through the running runtime: rendezvous on channels,
// fork-join, the order in which work runs, waiting for all work, the end of
// the language and of its process, and the fatal misuses.
//
// On one core the order of events is exact: the creator of work goes on
// first, ready slaves run first in first out and before tasks, tasks last in
// first out.  The cases that do not depend on that order run on one core and
// on four (OnCores).
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <string>
#include <vector>
#include "Pipes.h"
#include "kivstats.h"
#include "fatal_seeds.h"
#include "langlets/KivServ__wrapper_library.h"
#include "watched_run.h"

namespace {

// Runs seed(data, seedSlave) as the seed of one process on a freshly started
// runtime, and waits for the process to end.
void runSeed(BirthFnPtr seed, void *data, int cores = 1) {
    Kiv__start_with_num_cores(cores);
    KivProcess *process = Kiv__create_process(seed, data);
    Kiv__wait_for_process_to_end(process);
    Kiv__shutdown();
}

// ---- rendezvous ------------------------------------------------------------

struct Meeting {
    bool senderFirst;
    PipesChannel *channel = nullptr;
    int message = 42;
    void *received = nullptr;
    int32 senderSent = -1, senderReceived = -1, receiverSent = -1, receiverReceived = -1;
};

void meetingSender(void *arg, SlaveVP *self) {
    auto *m = static_cast<Meeting *>(arg);
    Pipes__send(m->channel, &m->message, self);
    m->senderSent = Pipes__messages_sent(self);
    m->senderReceived = Pipes__messages_received(self);
}

void meetingReceiver(void *arg, SlaveVP *self) {
    auto *m = static_cast<Meeting *>(arg);
    m->received = Pipes__receive(m->channel, self);
    m->receiverSent = Pipes__messages_sent(self);
    m->receiverReceived = Pipes__messages_received(self);
}

class Rendezvous : public ::testing::TestWithParam<bool> {};

// The slave made first runs first and waits in the channel; the second one
// completes the meeting.  Either way round, the message arrives and each side
// counts exactly its own part.
TEST_P(Rendezvous, DeliversWhicheverSideWaits) {
    Meeting m;
    m.senderFirst = GetParam();
    runSeed([](void *data, SlaveVP *self) {
        auto *m = static_cast<Meeting *>(data);
        Pipes__start(self);
        m->channel = Pipes__make_channel(self);
        Pipes__create_slave(m->senderFirst ? meetingSender : meetingReceiver, m, self);
        Pipes__create_slave(m->senderFirst ? meetingReceiver : meetingSender, m, self);
        Pipes__join(self);
        Pipes__free_channel(m->channel, self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &m);
    EXPECT_EQ(m.received, &m.message);
    EXPECT_EQ(m.senderSent, 1);
    EXPECT_EQ(m.senderReceived, 0);
    EXPECT_EQ(m.receiverSent, 0);
    EXPECT_EQ(m.receiverReceived, 1);
}

INSTANTIATE_TEST_SUITE_P(Order, Rendezvous, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "SenderFirst" : "ReceiverFirst"; });

// Three slaves of one side wait in the channel; one slave of the other side
// then meets them three times.  They are served in the order they came.
struct Queue {
    bool sendersWait;
    PipesChannel *channel = nullptr;
    int values[3] = {10, 20, 30};
    std::vector<int> seen; // in the order of the meetings
};

struct Party {
    Queue *q;
    int index;
};

void waitingParty(void *arg, SlaveVP *self) {
    auto *p = static_cast<Party *>(arg);
    if (p->q->sendersWait) {
        Pipes__send(p->q->channel, &p->q->values[p->index], self);
    } else {
        // The value says which meeting this receiver was served in.
        p->q->seen.push_back(p->index * 100 + *static_cast<int *>(Pipes__receive(p->q->channel, self)));
    }
}

void servingParty(void *arg, SlaveVP *self) {
    auto *q = static_cast<Queue *>(arg);
    for (int i = 0; i < 3; ++i) {
        if (q->sendersWait)
            q->seen.push_back(*static_cast<int *>(Pipes__receive(q->channel, self)));
        else
            Pipes__send(q->channel, &q->values[i], self);
    }
}

class QueuedParties : public ::testing::TestWithParam<bool> {};

TEST_P(QueuedParties, AreServedInTheOrderTheyCame) {
    Queue q;
    q.sendersWait = GetParam();
    runSeed([](void *data, SlaveVP *self) {
        auto *q = static_cast<Queue *>(data);
        static Party parties[3];
        Pipes__start(self);
        q->channel = Pipes__make_channel(self);
        for (int i = 0; i < 3; ++i) {
            parties[i] = Party{q, i};
            Pipes__create_slave(waitingParty, &parties[i], self);
        }
        Pipes__create_slave(servingParty, q, self);
        Pipes__join(self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &q);
    if (q.sendersWait) {
        EXPECT_EQ(q.seen, (std::vector<int>{10, 20, 30}));
    } else { // receiver i got the i-th message
        std::sort(q.seen.begin(), q.seen.end());
        EXPECT_EQ(q.seen, (std::vector<int>{10, 120, 230}));
    }
}

INSTANTIATE_TEST_SUITE_P(Side, QueuedParties, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Senders" : "Receivers"; });

// ---- the order of work on one core --------------------------------------------

struct Log {
    std::vector<std::string> entries;
};
struct Entry {
    Log *log;
    const char *name;
};

void logEntry(void *arg, SlaveVP *) {
    auto *e = static_cast<Entry *>(arg);
    e->log->entries.push_back(e->name);
}

TEST(Order, ReadySlavesRunBeforeTasksAndTheLastTaskMadeRunsFirst) {
    Log log;
    runSeed([](void *data, SlaveVP *self) {
        auto *log = static_cast<Log *>(data);
        static Entry t1{log, "T1"}, t2{log, "T2"}, t3{log, "T3"}, s{log, "S"};
        Pipes__start(self);
        Pipes__spawn(logEntry, &t1, self);
        Pipes__spawn(logEntry, &t2, self);
        Pipes__spawn(logEntry, &t3, self);
        Pipes__create_slave(logEntry, &s, self);
        Pipes__join(self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &log);
    EXPECT_EQ(log.entries, (std::vector<std::string>{"S", "T3", "T2", "T1"}));
}

// ---- the cases that hold on any number of cores -------------------------------

class OnCores : public ::testing::TestWithParam<int> {};

// A thousand round trips between the seed and an echo slave, each message in
// its sender's frame: safe because the sender waits for the answer.  A NULL
// message stops the echo.
struct PingPong {
    PipesChannel *ping = nullptr, *pong = nullptr;
    int rounds = 1000;
    int wrongAnswers = 0;
    int32 echoSent = -1, echoReceived = -1, pingerSent = -1, pingerReceived = -1;
};

void echo(void *arg, SlaveVP *self) {
    auto *pp = static_cast<PingPong *>(arg);
    int reply;
    while (int *question = static_cast<int *>(Pipes__receive(pp->ping, self))) {
        reply = *question + 1;
        Pipes__send(pp->pong, &reply, self);
    }
    pp->echoSent = Pipes__messages_sent(self);
    pp->echoReceived = Pipes__messages_received(self);
}

void pinger(void *arg, SlaveVP *self) {
    auto *pp = static_cast<PingPong *>(arg);
    for (int i = 0; i < pp->rounds; ++i) {
        int question = i * 3;
        Pipes__send(pp->ping, &question, self);
        pp->wrongAnswers += *static_cast<int *>(Pipes__receive(pp->pong, self)) != i * 3 + 1;
    }
    Pipes__send(pp->ping, nullptr, self);
    pp->pingerSent = Pipes__messages_sent(self);
    pp->pingerReceived = Pipes__messages_received(self);
}

TEST_P(OnCores, TheSeedPlaysAThousandRoundTripsWithMessagesInTheSendersFrames) {
    PingPong pp;
    runSeed([](void *data, SlaveVP *self) {
        auto *pp = static_cast<PingPong *>(data);
        Pipes__start(self);
        pp->ping = Pipes__make_channel(self);
        pp->pong = Pipes__make_channel(self);
        Pipes__create_slave(echo, pp, self);
        pinger(pp, self);
        Pipes__join(self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &pp, GetParam());
    EXPECT_EQ(pp.wrongAnswers, 0);
    EXPECT_EQ(pp.pingerSent, 1001);
    EXPECT_EQ(pp.pingerReceived, 1000);
    EXPECT_EQ(pp.echoSent, 1000);
    EXPECT_EQ(pp.echoReceived, 1001);
}

// Eight pairs of slaves play at once, each on channels of its own.
TEST_P(OnCores, PairsOfSlavesPlayAtOnceWithoutMixingTheirMessages) {
    PingPong pairs[8];
    runSeed([](void *data, SlaveVP *self) {
        auto *pairs = static_cast<PingPong *>(data);
        Pipes__start(self);
        for (int i = 0; i < 8; ++i) {
            pairs[i].rounds = 300;
            pairs[i].ping = Pipes__make_channel(self);
            pairs[i].pong = Pipes__make_channel(self);
            Pipes__create_slave(echo, &pairs[i], self);
            Pipes__create_slave(pinger, &pairs[i], self);
        }
        Pipes__wait_for_all_work(self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, pairs, GetParam());
    for (const PingPong &pp : pairs) {
        EXPECT_EQ(pp.wrongAnswers, 0);
        EXPECT_EQ(pp.pingerSent, 301);
        EXPECT_EQ(pp.echoReceived, 301);
        EXPECT_EQ(pp.echoSent, 300);
        EXPECT_EQ(pp.pingerReceived, 300);
    }
}

struct Family {
    std::atomic<int> ended{0};
    int endedWhenJoined = -1;
    bool emptyJoinReturned = false;
};

// Each child waits once (a request that suspends it) before it ends, so a
// join that returned early would see it unfinished.
void waitingChild(void *arg, SlaveVP *self) {
    Pipes__join(self);
    static_cast<Family *>(arg)->ended += 1;
}

TEST_P(OnCores, JoinReturnsOnceEveryChildTaskAndSlaveHasEnded) {
    Family f;
    runSeed([](void *data, SlaveVP *self) {
        auto *f = static_cast<Family *>(data);
        Pipes__start(self);
        Pipes__join(self); // nothing to join yet
        f->emptyJoinReturned = true;
        for (int i = 0; i < 3; ++i) Pipes__spawn(waitingChild, f, self);
        for (int i = 0; i < 2; ++i) Pipes__create_slave(waitingChild, f, self);
        Pipes__join(self);
        f->endedWhenJoined = f->ended;
        Pipes__join(self); // again: nothing left
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &f, GetParam());
    EXPECT_TRUE(f.emptyJoinReturned);
    EXPECT_EQ(f.endedWhenJoined, 5);
}

// Sums lo..hi-1 by halving the range down to pieces of four, each half a
// task; every task that halves joins its two halves.
struct Range {
    long lo, hi, sum;
};

void sumRange(void *arg, SlaveVP *self) {
    auto *r = static_cast<Range *>(arg);
    if (r->hi - r->lo <= 4) {
        r->sum = 0;
        for (long i = r->lo; i < r->hi; ++i) r->sum += i;
        return;
    }
    long mid = (r->lo + r->hi) / 2;
    Range left{r->lo, mid, 0}, right{mid, r->hi, 0}; // in this frame, which waits in the join
    Pipes__spawn(sumRange, &left, self);
    Pipes__spawn(sumRange, &right, self);
    Pipes__join(self);
    r->sum = left.sum + right.sum;
}

TEST_P(OnCores, NestedTasksSumARange) {
    Range all{0, 20000, -1};
    runSeed([](void *data, SlaveVP *self) {
        Pipes__start(self);
        Pipes__spawn(sumRange, data, self);
        Pipes__join(self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &all, GetParam());
    EXPECT_EQ(all.sum, 19999L * 20000 / 2);
}

// ---- work that outlives its maker --------------------------------------------

struct Orphans {
    PipesChannel *channel = nullptr;
    std::atomic<int> received{0};
    std::atomic<bool> parentEnded{false};
    std::atomic<bool> parentEndedBeforeChildren{false};
};

void orphan(void *arg, SlaveVP *self) {
    auto *o = static_cast<Orphans *>(arg);
    Pipes__receive(o->channel, self);
    o->parentEndedBeforeChildren = o->parentEnded.load();
    o->received += 1;
}

void leavingParent(void *arg, SlaveVP *self) {
    auto *o = static_cast<Orphans *>(arg);
    for (int i = 0; i < 3; ++i) Pipes__spawn(orphan, o, self);
    o->parentEnded = true; // and returns without joining
}

// The parent's record lives on until its last child ends (a use after free
// or a leak here shows under the sanitizer build).
TEST_P(OnCores, ChildrenRunOnAfterTheirParentHasEnded) {
    Orphans o;
    runSeed([](void *data, SlaveVP *self) {
        auto *o = static_cast<Orphans *>(data);
        int token = 0;
        Pipes__start(self);
        Pipes__wait_for_all_work(self); // nothing yet: returns at once
        o->channel = Pipes__make_channel(self);
        Pipes__create_slave(leavingParent, o, self);
        for (int i = 0; i < 3; ++i) Pipes__send(o->channel, &token, self);
        Pipes__wait_for_all_work(self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &o, GetParam());
    EXPECT_EQ(o.received, 3);
    if (GetParam() == 1) { // on more cores, whichever comes first
        EXPECT_TRUE(o.parentEndedBeforeChildren);
    }
}

// The seed ends at once; its slave is recycled and given to the slave that
// its child makes next.  The process ends with the last Pipes slave.
struct Relay {
    PipesChannel *channel = nullptr;
    int value = 0;
    SlaveVP *seedSlave = nullptr, *secondSlave = nullptr;
};

void relaySecond(void *arg, SlaveVP *self) {
    auto *r = static_cast<Relay *>(arg);
    r->secondSlave = self;
    static int seven = 7;
    Pipes__send(r->channel, &seven, self);
}

void relayFirst(void *arg, SlaveVP *self) {
    auto *r = static_cast<Relay *>(arg);
    Pipes__create_slave(relaySecond, r, self);
    r->value = *static_cast<int *>(Pipes__receive(r->channel, self));
}

TEST(Lifetimes, TheProcessEndsWithItsLastPipesSlaveAfterTheSeedHasGone) {
    Relay r;
    runSeed([](void *data, SlaveVP *self) {
        auto *r = static_cast<Relay *>(data);
        r->seedSlave = self;
        Pipes__start(self);
        r->channel = Pipes__make_channel(self);
        Pipes__create_slave(relayFirst, r, self);
        Kiv__end_seedVP(self);
    }, &r);
    EXPECT_EQ(r.value, 7);
    EXPECT_EQ(r.secondSlave, r.seedSlave); // the recycled seed slave
}

// After a process ended from inside: the next one reuses what it left (its
// slaves, stacks and records) and sums a range, then the runtime shuts down.
void expectTheNextProcessToRunAndShutDown() {
    Range all{0, 100, -1};
    KivProcess *next = Kiv__create_process([](void *data, SlaveVP *self) {
        Pipes__start(self);
        Pipes__create_slave(sumRange, data, self);
        Pipes__join(self);
        Kiv__end_seedVP(self);
    }, &all);
    Kiv__wait_for_process_to_end(next);
    Kiv__shutdown();
    EXPECT_EQ(all.sum, 99L * 100 / 2);
}

// The seed ends the process from inside while Pipes holds slaves waiting in a
// channel, a slave waiting in a join, ready tasks and a ready slave: none of
// them runs again, nothing leaks, and the next process reuses the slaves.
struct Abandoned {
    PipesChannel *channel = nullptr, *sync = nullptr;
    int bodiesRun = 0;
};

void neverServed(void *arg, SlaveVP *self) {
    auto *a = static_cast<Abandoned *>(arg);
    Pipes__receive(a->channel, self);
    a->bodiesRun += 1;
}

void joinsNeverServed(void *arg, SlaveVP *self) {
    Pipes__create_slave(neverServed, arg, self);
    Pipes__join(self);
    static_cast<Abandoned *>(arg)->bodiesRun += 1;
}

void neverRun(void *arg, SlaveVP *) { static_cast<Abandoned *>(arg)->bodiesRun += 1; }

void signalSeed(void *arg, SlaveVP *self) {
    static int token;
    Pipes__send(static_cast<Abandoned *>(arg)->sync, &token, self);
}

TEST(Lifetimes, EndingTheProcessFromInsideReleasesWhatPipesHolds) {
    Abandoned a;
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *data, SlaveVP *self) {
        auto *a = static_cast<Abandoned *>(data);
        Pipes__start(self);
        a->channel = Pipes__make_channel(self);
        a->sync = Pipes__make_channel(self);
        Pipes__create_slave(neverServed, a, self);
        Pipes__create_slave(joinsNeverServed, a, self);
        Pipes__create_slave(signalSeed, a, self); // runs after the two above are waiting
        Pipes__receive(a->sync, self);
        Pipes__spawn(neverRun, a, self);
        Pipes__spawn(neverRun, a, self);
        Pipes__create_slave(neverRun, a, self);
        Kiv__end_process_from_inside(self);
    }, &a);
    Kiv__wait_for_process_to_end(p);
    EXPECT_EQ(a.bodiesRun, 0);

    expectTheNextProcessToRunAndShutDown();
}

// A spawner makes its tasks itself, with no request: one still spawning when
// the process ends from inside on another core stops at its next spawn, the
// task it made given back, and the runtime serves the next process.
struct Spawning {
    std::atomic<long> spawns{0};
};

void spawnsForEver(void *arg, SlaveVP *self) {
    auto *sp = static_cast<Spawning *>(arg);
    for (;;) {
        Pipes__spawn([](void *, SlaveVP *) {}, nullptr, self);
        sp->spawns.fetch_add(1);
    }
}

TEST(Lifetimes, ASpawnerStillSpawningWhenItsProcessEndsFromInsideStops) {
    Spawning sp;
    Kiv__start_with_num_cores(2);
    KivProcess *p = Kiv__create_process([](void *data, SlaveVP *self) {
        auto *sp = static_cast<Spawning *>(data);
        Pipes__start(self);
        Pipes__create_slave(spawnsForEver, sp, self);
        while (sp->spawns.load() < 1000) std::this_thread::yield(); // the spawner runs on the other core
        Kiv__end_process_from_inside(self);
    }, &sp);
    Kiv__wait_for_process_to_end(p);
    expectTheNextProcessToRunAndShutDown();
}

struct Restart {
    int first = 0, second = 0;
};

TEST(Lifetimes, TheLanguageCanBeEndedAndStartedAgainInOneProcess) {
    Restart r;
    runSeed([](void *data, SlaveVP *self) {
        auto *r = static_cast<Restart *>(data);
        Pipes__start(self);
        Pipes__make_channel(self); // left for Pipes__end to free
        Pipes__spawn([](void *arg, SlaveVP *) { static_cast<Restart *>(arg)->first += 1; }, r, self);
        Pipes__end(self); // waits for the task first
        Pipes__start(self);
        Pipes__create_slave([](void *arg, SlaveVP *) { static_cast<Restart *>(arg)->second += 1; }, r, self);
        Pipes__end(self);
        Kiv__end_seedVP(self);
    }, &r);
    EXPECT_EQ(r.first, 1);
    EXPECT_EQ(r.second, 1);
}

// A burst of tasks made by one slave on one core is taken up by the other
// cores: a core that has run dry steals a share of the lane (counted in the
// statistics, unit by unit) and runs those tasks on its own slot slave.
// Each task works for 50 us, so the burst lasts far longer than a core takes
// to wake.
TEST(Stealing, ABurstMadeOnOneCoreRunsOnTheOthersToo) {
    constexpr int kTasks = 2000;
    static std::atomic<int> ran{0};
    ran = 0;
    Kiv__start_with_num_cores(4);
    KivProcess *process = Kiv__create_process(
        [](void *, SlaveVP *seed) {
            Pipes__start(seed);
            Pipes__create_slave(
                [](void *, SlaveVP *self) {
                    for (int i = 0; i < kTasks; ++i)
                        Pipes__spawn(
                            [](void *, SlaveVP *) {
                                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                                while (std::chrono::steady_clock::now() < until) {
                                }
                                ran += 1;
                            },
                            nullptr, self);
                    Pipes__join(self);
                },
                nullptr, seed);
            Pipes__end(seed);
            Kiv__end_seedVP(seed);
        },
        nullptr);
    Kiv__wait_for_process_to_end(process);
    KivStatsSummary sum;
    KivStats cores[4];
    ASSERT_EQ(Kiv__give_stats(&sum, cores, 4), 4);
    Kiv__shutdown();
    EXPECT_EQ(ran.load(), kTasks);
    EXPECT_GT(sum.total.steals, 0u);
    int coresThatRanTasks = 0;
    for (const KivStats &core : cores) coresThatRanTasks += core.tasksOnSlotSlaves > 0;
    EXPECT_GT(coresThatRanTasks, 1);
    // The spawner makes every task on its one core without stopping: each
    // task that ran on another core was one unit stolen.
    int spawnerCore = 0;
    for (int c = 1; c < 4; ++c)
        if (cores[c].requests[TaskCreate] > cores[spawnerCore].requests[TaskCreate]) spawnerCore = c;
    uint64 ranElsewhere = 0;
    for (int c = 0; c < 4; ++c) ranElsewhere += c == spawnerCore ? 0 : cores[c].tasksOnSlotSlaves;
    EXPECT_GE(sum.total.steals, ranElsewhere);
}

// A core goes on from one task of its lane to the next only so many times
// in a row.  Here the lane never runs dry (every task spawns the next), on
// one core: another process's sleeper must still wake, and it is what ends
// the stream.
std::atomic<bool> streamStops{false};

void relay(void *, SlaveVP *self) {
    if (!streamStops.load()) Pipes__spawn(&relay, nullptr, self);
}

TEST(GoingOn, ALaneThatNeverRunsDryLeavesTheCoreToOtherProcesses) {
    run_watched(
        [] {
            streamStops = false;
            Kiv__start_with_num_cores(1);
            KivProcess *stream = Kiv__create_process(
                [](void *, SlaveVP *seed) {
                    Pipes__start(seed);
                    Pipes__spawn(&relay, nullptr, seed);
                    Pipes__join(seed);
                    Pipes__end(seed);
                    Kiv__end_seedVP(seed);
                },
                nullptr);
            KivProcess *sleeper = Kiv__create_process(
                [](void *, SlaveVP *seed) {
                    KivServ__sleep_for(1000, seed);
                    streamStops = true;
                    Kiv__end_seedVP(seed);
                },
                nullptr);
            Kiv__wait_for_process_to_end(sleeper);
            Kiv__wait_for_process_to_end(stream);
            Kiv__shutdown();
        },
        60);
}

INSTANTIATE_TEST_SUITE_P(Cores, OnCores, ::testing::Values(1, 4),
                         [](const auto &info) { return std::to_string(info.param); });

// ---- fatal misuse --------------------------------------------------------------

void parkForever(void *arg, SlaveVP *self) { Pipes__receive(static_cast<PipesChannel *>(arg), self); }

const FatalSeed misuses[] = {
    {"SpawnBeforeStart", [](void *, SlaveVP *self) { Pipes__spawn(neverRun, nullptr, self); },
     "language 0x50495045 is not started in this process\n"},
    {"CreateSlaveBeforeStart", [](void *, SlaveVP *self) { Pipes__create_slave(neverRun, nullptr, self); },
     "language 0x50495045 is not started in this process\n"},
    {"ChannelBeforeStart", [](void *, SlaveVP *self) { Pipes__make_channel(self); },
     "language 0x50495045 is not started in this process\n"},
    {"StartTwice",
     [](void *, SlaveVP *self) {
         Pipes__start(self);
         Pipes__start(self);
     },
     "Pipes__start: the language is already started in this process\n"},
    {"WaitForAllWorkInPipesWork",
     [](void *, SlaveVP *self) {
         Pipes__start(self);
         Pipes__create_slave([](void *, SlaveVP *s) { Pipes__wait_for_all_work(s); }, nullptr, self);
         Pipes__join(self);
     },
     "Pipes: a task or slave of the language cannot wait for all of its work\n"},
    {"FreeChannelWithAWaiter",
     [](void *, SlaveVP *self) {
         Pipes__start(self);
         PipesChannel *channel = Pipes__make_channel(self);
         Pipes__create_slave(parkForever, channel, self);
         Pipes__create_slave([](void *arg, SlaveVP *s) { Pipes__free_channel(static_cast<PipesChannel *>(arg), s); },
                             channel, self);
         Pipes__join(self);
     },
     "Pipes__free_channel: slaves still wait on the channel\n"},
};

class Fatal : public ::testing::TestWithParam<FatalSeed> {};

TEST_P(Fatal, PrintsItsMessageAndExitsWithOne) {
    expect_fatal_seed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Misuses, Fatal, ::testing::ValuesIn(misuses), &fatal_seed_name);

} // namespace
