// A randomised model-based test.  From a seed, a random program is drawn: a
// tree of actors (the seed slave and the tasks and slaves of the test
// language and of Pipes that it and they create), each with a list of steps:
// creating actors, yields, transactions entered in rising order and nested,
// function and data singletons, isolated functions, DKU work (divided or run
// whole), joins, waits of Pipes actors for the test language's work, checks,
// and for the seed waits for all work, restarts of a language and the end of
// the process.  Programs of all kinds of actor run on 1, 2, 4 and 8 cores;
// programs of Pipes actors alone, which also make channels whose senders and
// receivers are new Pipes actors, run on 4.  Parking programs, on 2, 4 and 8
// cores, make cores rest and be woken: actors of every kind, and channels
// with Pipes users, and pauses of 0.1 to 3 ms (beyond an idle core's spin)
// between steps, after which come bursts of Pipes work, or a hand-off (a
// Pipes task whose maker holds its core until another core ran it); senders
// pause before they send, while their receivers' cores rest; and the
// application makes one or two further processes, each after a pause of 2
// to 20 ms, some once the one before has ended and the runtime is idle.
// Every record the runtime keeps is held against the model:
//
//   - at every check step, inside the master: each language's numReadyWork
//     against the units in its ready queues (where the queues are visible),
//     numEnvsWithWork against the languages with ready work, the list of
//     languages against its indices and lookups, the wait queues of
//     transactions, singletons and work waits against their owners, no slave
//     in two places, and the live counts (numLiveTasks, numLiveGenericSlvs,
//     numLiveWork of each language) against the model's counts of issued
//     creates and ends: exactly on one core, within the requests that other
//     cores may have in flight on four;
//   - whenever the seed has waited for all work: the exact counts, every
//     queue empty, every actor so far run once;
//   - at the end of each Pipes actor: the messages it sent and received;
//   - at the end of the process: that it ended once, with nothing alive
//     that the model still counted, and afterwards every slave record used
//     back in the recycle queue exactly once (or serving a core), including
//     those left ready or waiting by an ending that abandons work; every
//     message sent was received once, and in the order its sender sent it;
//     every hand-off ran once;
//   - every process made completes: a watchdog ends a run that hangs, naming
//     the process that the application waits for.
//
// Directed cases for what the model found follow the model.
//
// A failing run names its seed; KIV_MODEL_SEED=<seed> (and KIV_MODEL_CORES,
// 1, 2, 4 or 8, default all, and KIV_MODEL_MIX=pipes for a program of Pipes
// actors, parking for parking programs) replays it through
// ModelReplay.SeedFromTheEnvironment.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <time.h>
#include <gtest/gtest.h>
#include "Kiv__atomics.h"
#include "Kiv__lanes.h"
#include "Pipes.h"
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "cores.h"
#include "kivqueue.h"
#include "sanitized.h"
#include "testlang.h"

namespace {

constexpr int kMaxActors = scaled(1500, 150);
constexpr int kMaxPipesActors = scaled(500, 100); // channels make Pipes programs grow fast
constexpr int kMaxParkingActors = scaled(80, 40);  // their pauses cost wall time
constexpr int kWatchdogSecs = scaled(60, 240);
constexpr int kMaxDepth = 6;
constexpr int kMaxTransId = 12;  // few IDs, so that slaves meet in them
constexpr int kFnSingletons = 6; // IDs 0..5
constexpr int kDataSingletons = 3;
constexpr int kMaxDkuChildren = 8;
constexpr int kAbandoned = 5; // of each kind, in the abandon ending
constexpr int kMaxSides = 3;  // senders, and receivers, of one channel
constexpr int kMaxSends = 4;  // messages of one sender
constexpr int kMaxBurst = 6;  // Pipes actors made at once after a pause

// ---- programs --------------------------------------------------------------------------

enum class ActorKind { Seed, TestTask, TestSlave, PipesTask, PipesSlave };

enum class Op {
    Create,        // child: the actor to create
    Yield,         // through the test language
    Transaction,   // ids: rising, started in order, ended innermost first; body inside
    FnSingleton,   // a: ID
    DataSingleton, // a: which
    Isolated,
    Dku,           // a: number of children, 0 to run the piece whole
    PipesJoin,
    WaitForTestWork, // a Pipes actor waits until no test-language work is left
    Channel,       // a: the channel; makes it and creates its senders and receivers
    Send,          // a: the channel, b: messages, each naming its sender and number
    Receive,       // a: the channel, b: messages
    Check,
    Sleep,         // a: microseconds, outside the runtime: the slave holds its core
    HandOff,       // a: the hand-off; a Pipes task that the maker, holding its core, waits for
    // The seed's alone:
    WaitForAllWork, // then the exact check
    RestartTestLang,
    RestartPipes,
    kOps,
};

struct Step {
    Op op = Op::Check;
    int a = 0;
    int b = 0;
    int child = -1;
    std::vector<int> ids;
    std::vector<Step> body;
};

// How the seed ends the process after its last step.
enum class Ending {
    EndSeedAtOnce,         // with work alive: the last of it ends the process
    EndSeed,               // after waiting for all work
    EndFromInside,         // after waiting for all work
    Abandon,               // the test language's assigner refuses; new work is left ready; end from inside
    AbandonAfterShutdown,  // as Abandon, with the test language shut down holding its ready work
};

const char *ending_name(Ending e) {
    switch (e) {
    case Ending::EndSeedAtOnce: return "end seed at once";
    case Ending::EndSeed: return "wait, end seed";
    case Ending::EndFromInside: return "wait, end from inside";
    case Ending::Abandon: return "abandon";
    case Ending::AbandonAfterShutdown: return "abandon after shutdown";
    }
    return "?";
}

Step step(Op op, int a = 0, int child = -1) {
    Step s;
    s.op = op;
    s.a = a;
    s.child = child;
    return s;
}

struct ActorPlan {
    ActorKind kind;
    std::vector<Step> steps;
};

// Which actors a program makes: of every kind, or of Pipes alone (which
// then also make channels); or, parking, of every kind with channels whose
// users are of Pipes, with pauses after which bursts of Pipes work are made,
// and further processes made by the application after pauses of its own.
enum class Mix { All, Pipes, Parking };

const char *mix_name(Mix mix) {
    switch (mix) {
    case Mix::All: return "all";
    case Mix::Pipes: return "pipes";
    case Mix::Parking: return "parking";
    }
    return "?";
}

struct Program {
    std::vector<ActorPlan> actors; // actor 0 is the seed
    std::vector<std::vector<int>> channels; // the actors that use each channel
    Ending ending = Ending::EndSeed;
    int steps = 0;
    int handOffs = 0;
    // For a further process: the application's pause before it makes it,
    // and whether it first waits for the process made before.
    int pauseMs = 0;
    bool afterPrevious = false;
};

class Generator {
public:
    Generator(uint64_t seed, Mix mix) : rng_(seed), mix_(mix) {}

    // The processes the application makes, in order.
    std::vector<Program> draw_processes() {
        std::vector<Program> programs;
        programs.push_back(draw());
        for (int n = mix_ == Mix::Parking ? pick(1, 2) : 0; n > 0; --n) {
            programs.push_back(draw());
            programs.back().pauseMs = pick(2, 20);
            programs.back().afterPrevious = chance(0.5);
        }
        return programs;
    }

private:
    Program draw() {
        Program p;
        program_ = &p;
        p.actors.push_back({ActorKind::Seed, {}});
        std::vector<Step> steps; // filled apart: drawing adds actors, which moves them
        int highest = 0;
        // Each phase may make its share of the actors; between phases the
        // seed waits for all work and mostly restarts a language.
        const int phases = pick(1, 4);
        for (int phase = 0; phase < phases; ++phase) {
            actorCap_ = max_actors() * (phase + 1) / phases;
            const int n = pick(5, 30);
            for (int i = 0; i < n; ++i) add_step(steps, ActorKind::Seed, 0, highest, false);
            if (phase + 1 < phases) {
                steps.push_back(step(Op::WaitForAllWork));
                if (chance(0.8)) steps.push_back(step(chance(0.5) ? Op::RestartTestLang : Op::RestartPipes));
            }
        }
        p.actors[0].steps = std::move(steps);
        p.ending = static_cast<Ending>(pick(0, 4));
        program_ = nullptr;
        return p;
    }

    std::mt19937_64 rng_;
    Mix mix_;
    Program *program_ = nullptr;
    int actorCap_ = kMaxActors;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    int max_actors() const {
        switch (mix_) {
        case Mix::All: return kMaxActors;
        case Mix::Pipes: return kMaxPipesActors;
        case Mix::Parking: return kMaxParkingActors;
        }
        return 0;
    }

    // A new actor of a random kind (of Pipes when pipesOnly), its steps drawn
    // at once.
    int new_actor(int depth, int maxSteps = 10, bool pipesOnly = false) {
        const int id = static_cast<int>(program_->actors.size());
        const auto kind = static_cast<ActorKind>(mix_ == Mix::Pipes || pipesOnly ? pick(3, 4) : pick(1, 4));
        program_->actors.push_back({kind, {}});
        std::vector<Step> steps;
        int highest = 0;
        const int n = pick(1, maxSteps);
        for (int i = 0; i < n; ++i) add_step(steps, kind, depth, highest, false);
        program_->actors[id].steps = std::move(steps);
        return id;
    }

    // A pause of 0.1 to 3 ms, well beyond the spin of an idle core.
    Step pause() { return step(Op::Sleep, pick(100, 3000)); }

    // A channel's users: senders and receivers, each with its Send or
    // Receive among its own steps, where it waits for nothing it holds.
    // They are of Pipes: a receiver of the test language would keep a
    // sender that waits for that language's work waiting for ever.  In the
    // parking mix a sender pauses before it sends, so that its receivers'
    // cores rest meanwhile.
    Step channel(int depth) {
        const int channel = static_cast<int>(program_->channels.size());
        program_->channels.emplace_back();
        std::vector<int> sends(pick(1, kMaxSides)), takes(pick(1, kMaxSides), 0);
        int total = 0;
        for (int &n : sends) total += n = pick(0, kMaxSends);
        for (int m = 0; m < total; ++m) takes[pick(0, static_cast<int>(takes.size()) - 1)] += 1;
        for (const auto &[op, counts] : {std::pair{Op::Send, sends}, std::pair{Op::Receive, takes}})
            for (int n : counts) {
                const int user = new_actor(depth + 1, 4, true);
                std::vector<Step> &steps = program_->actors[user].steps;
                Step use = step(op, channel);
                use.b = n;
                const auto at = steps.insert(steps.begin() + pick(0, static_cast<int>(steps.size())), use);
                if (mix_ == Mix::Parking && op == Op::Send) steps.insert(at, pause());
                program_->channels[channel].push_back(user);
            }
        return step(Op::Channel, channel);
    }

    // Appends one step.  highest is the actor's highest transaction ID so far
    // (IDs never fall over a slave's life); inside: within a transaction,
    // where nothing may wait for other actors.
    void add_step(std::vector<Step> &steps, ActorKind kind, int depth, int &highest, bool inside) {
        program_->steps += 1;
        const bool canCreate = depth < kMaxDepth && static_cast<int>(program_->actors.size()) < actorCap_;
        if (mix_ != Mix::All && !inside && canCreate && kind != ActorKind::TestTask && kind != ActorKind::TestSlave &&
            static_cast<int>(program_->actors.size()) + 2 * kMaxSides <= actorCap_ && chance(0.06)) {
            steps.push_back(channel(depth));
            return;
        }
        if (mix_ == Mix::Parking && chance(0.1)) {
            // The other cores run dry and rest; then, mostly, a hand-off or a
            // burst of Pipes work that a resting core must be woken for.
            steps.push_back(pause());
            if (chance(0.3)) {
                steps.push_back(step(Op::HandOff, program_->handOffs++));
                return;
            }
            for (int n = chance(0.6) ? pick(1, kMaxBurst) : 0;
                 n > 0 && canCreate && static_cast<int>(program_->actors.size()) < actorCap_; --n)
                steps.push_back(step(Op::Create, 0, new_actor(depth + 1, 10, true)));
            return;
        }
        const int roll = pick(0, 99);
        if (roll < (kind == ActorKind::Seed ? 45 : 28)) {
            if (canCreate) {
                steps.push_back(step(Op::Create, 0, new_actor(depth + 1)));
                return;
            }
            steps.push_back(step(Op::Yield));
        } else if (roll < 40) {
            steps.push_back(step(Op::Yield));
        } else if (roll < 52 && !inside && highest < kMaxTransId) {
            Step t = step(Op::Transaction);
            int id = pick(highest, std::min(highest + 3, kMaxTransId));
            const int nested = pick(1, 3);
            for (int i = 0; i < nested && id <= kMaxTransId; ++i, id += pick(1, 3)) t.ids.push_back(id);
            highest = t.ids.back();
            const int n = pick(0, 3);
            for (int i = 0; i < n; ++i) add_step(t.body, kind, depth, highest, true);
            steps.push_back(std::move(t));
        } else if (roll < 60) {
            steps.push_back(step(Op::FnSingleton, pick(0, kFnSingletons - 1)));
        } else if (roll < 65) {
            steps.push_back(step(Op::DataSingleton, pick(0, kDataSingletons - 1)));
        } else if (roll < 75) {
            steps.push_back(step(Op::Isolated));
        } else if (roll < 83 && !inside) {
            steps.push_back(step(Op::Dku, chance(0.25) ? 0 : pick(1, kMaxDkuChildren)));
        } else if (roll < 88 && !inside && kind != ActorKind::TestTask && kind != ActorKind::TestSlave) {
            // Test-language actors never join: a Pipes child of theirs may
            // be waiting for all test-language work, their own included.
            steps.push_back(step(Op::PipesJoin));
        } else if (roll < 91 && !inside && (kind == ActorKind::PipesTask || kind == ActorKind::PipesSlave)) {
            steps.push_back(step(Op::WaitForTestWork));
        } else {
            steps.push_back(step(Op::Check));
        }
    }
};

// ---- the model, as the run goes ----------------------------------------------------------

enum Counter {
    SeedSlave,
    TestTasks,
    TestSlaves,
    PipesTasks,
    PipesSlaves,
    Kernels,
    kCounters,
};

struct Actor;
struct Run;

struct HandOff {
    Run *run = nullptr;
    std::atomic<int> ran{0};
};

struct Actor {
    Run *run;
    int id;
    std::atomic<int> runs{0};
    std::atomic<int> done{0};
};

struct Run {
    uint64_t seed;
    int cores;
    int index = 0; // among the processes of the seed, in the order the application makes them
    Program program;
    std::vector<std::unique_ptr<Actor>> actors;
    KivProcess *process = nullptr;
    // Read by the application once it has waited for the process.
    bool waitedFor = false;
    uint32 complete = 0;
    int32 liveTasksLeft = 0, liveSlavesLeft = 0;

    // Issued creates and ends, each raised just before its request is sent.
    std::atomic<long> created[kCounters] = {};
    std::atomic<long> ended[kCounters] = {};

    // Services.
    std::atomic<int> insideTrans[kMaxTransId + 1] = {};
    long transCount[kMaxTransId + 1] = {}; // each guarded by its transaction
    std::atomic<long> transIssued[kMaxTransId + 1] = {};
    std::atomic<int> fnBodies[kFnSingletons] = {};
    std::atomic<long> fnIssued[kFnSingletons] = {};
    std::atomic<long> fnAfters[kFnSingletons] = {};
    KivServSingleton *dataSingletons[kDataSingletons] = {};
    std::atomic<int> dataBodies[kDataSingletons] = {};
    std::atomic<long> dataIssued[kDataSingletons] = {};
    std::atomic<long> dataAfters[kDataSingletons] = {};
    long isolatedRan = 0; // inside the master only
    std::atomic<long> isolatedIssued{0};
    std::atomic<long> kernelsWrong{0};

    // Languages of the seed's process, as the seed starts and ends them.
    std::atomic<bool> testLangUp{false}, pipesUp{false};
    int testLangStarts = 0, testLangShutdowns = 0;
    int ends = 0;             // counted by the end witness
    bool endSawBalance = false;
    std::vector<SlaveVP *> abandonedSlaves;
    std::atomic<int> abandonedRan{0};
    std::atomic<SlaveVP *> workWaiter{nullptr}; // waits for the services language's work when the process ends
    std::atomic<int> workWaiterReleased{0};

    // Channels, made by the actor whose Channel step names them; the last of
    // a channel's users to be done with it frees it.
    std::vector<PipesChannel *> channels;
    std::vector<std::atomic<int>> usersDone;
    std::vector<HandOff> handOffs;
    std::mutex messagesLock;
    std::vector<intptr_t> messagesReceived;

    std::atomic<long> opsRun[static_cast<int>(Op::kOps)] = {};
    std::atomic<long> checks{0};

    std::mutex slavesLock;
    std::set<SlaveVP *> slavesUsed; // every slave record that ran an actor

    std::mutex failuresLock;
    std::vector<std::string> failures;

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> hold(failuresLock);
        if (failures.size() < 20) failures.push_back(what);
    }
    void expect(bool ok, const std::string &what) {
        if (!ok) fail(what);
    }
};

std::string eq(const char *what, long got, long want) {
    return std::string(what) + ": " + std::to_string(got) + ", expected " + std::to_string(want);
}

// ---- helpers in the master --------------------------------------------------------------

void call_function(void *f) { (*static_cast<std::function<void()> *>(f))(); }
void in_master(SlaveVP *slave, std::function<void()> f) {
    KivServ__animate_short_fn_in_isolation(&call_function, &f, slave);
}

std::vector<SlaveVP *> queued_slaves(PrivQueueStruc *q) {
    std::vector<SlaveVP *> slaves;
    if (q == nullptr) return slaves;
    for (int32 n = numInPrivQ(q); n > 0; --n) {
        slaves.push_back(static_cast<SlaveVP *>(readPrivQ(q)));
        writePrivQ(slaves.back(), q);
    }
    return slaves;
}

int32 length(PrivQueueStruc *q) { return q == nullptr ? 0 : numInPrivQ(q); }

// Every isolated function and undivider of the program runs alone.
std::atomic<int> insideMaster{0};

void master_section(Run *run) {
    if (insideMaster.fetch_add(1) != 0) run->fail("two isolated functions at once");
    insideMaster -= 1;
}

enum { END_WITNESS_MAGIC = 0x454E4457 };

struct EndWitness {
    Run *run;
};

bool in_process_table(KivProcess *p) {
    int times = 0;
    for (int32 i = 0; i < _KivTopEnv->numProcesses; ++i) times += _KivTopEnv->processes[i] == p;
    return times == 1;
}

// Checks the records of the run's process; called inside the master.  self
// is the slave that asked; quiescent when every actor so far has ended.
void check_records(Run *run, SlaveVP *self, bool quiescent) {
    run->checks += 1;
    KivProcess *p = self->processSlaveIsIn;
    run->expect(in_process_table(p), "the running process is in the process table once");
    // Once its master has taken it up, the slot shows its core's idle slave:
    // the request may hand the asking slave on.
    AnimSlot *slot = self->animSlotAssignedTo;
    run->expect(slot != nullptr && kiv_load(slot->slaveAssignedToSlot) == _KivTopEnv->idleSlv[slot->coreSlotIsOn],
                "the asking slave's slot shows the idle slave while its request is handled");

    // The list of languages.
    int withWork = 0;
    long liveWorkSum = 0;
    KivLangEnv *services = nullptr, *testLang = nullptr, *pipes = nullptr;
    for (int32 i = 0; i < p->numLangEnvs; ++i) {
        KivLangEnv *e = p->protoLangEnvsList[i];
        run->expect(e->idxInProcess == i, "language " + std::to_string(i) + " knows its index");
        run->expect(e->processEnvIsIn == p, "language " + std::to_string(i) + " knows its process");
        run->expect(Kiv_int__give_proto_lang_env_from_process(p, e->langMagicNumber) == e,
                    "language " + std::to_string(i) + " is found by its magic number");
        run->expect(e->numReadyWork >= 0, eq("numReadyWork", e->numReadyWork, 0));
        run->expect(e->numLiveWork >= 0, eq("numLiveWork", e->numLiveWork, 0));
        withWork += e->numReadyWork > 0;
        liveWorkSum += e->numLiveWork;
        if (e->langMagicNumber == 1) services = e;
        if (e->langMagicNumber == TESTLANG_MAGIC) testLang = e;
        if (e->langMagicNumber == PIPES_MAGIC_NUMBER) pipes = e;
        if (length(e->waitingForWorkToEndQ) > 0)
            run->expect(e->numLiveWork + kiv_lane_tasks_of(e) > 0, "slaves wait for the work of a language that has none");
    }
    run->expect(p->numLangEnvs > 0 && p->protoLangEnvsList[0] == services, "the services language comes first");
    run->expect(p->numEnvsWithWork == withWork, eq("numEnvsWithWork", p->numEnvsWithWork, withWork));
    run->expect((testLang != nullptr) == run->testLangUp.load(), "the test language is there when started");
    run->expect((pipes != nullptr) == run->pipesUp.load(), "Pipes is there when started");
    run->expect(liveWorkSum == p->numLiveTasks + p->numLiveGenericSlvs,
                eq("live work of all languages", liveWorkSum, p->numLiveTasks + p->numLiveGenericSlvs));

    // Ready queues, where the language's record is visible.
    auto *servicesEnv = static_cast<KivServLangEnv *>(Kiv_int__give_lang_env(services));
    run->expect(services->numReadyWork == length(servicesEnv->slaveReadyQ) + length(servicesEnv->taskReadyQ),
                eq("services numReadyWork", services->numReadyWork,
                   length(servicesEnv->slaveReadyQ) + length(servicesEnv->taskReadyQ)));
    TestLangEnv *testEnv = testLang ? static_cast<TestLangEnv *>(Kiv_int__give_lang_env(testLang)) : nullptr;
    if (testEnv != nullptr)
        run->expect(testLang->numReadyWork == length(testEnv->slaveReadyQ) + length(testEnv->taskReadyQ),
                    eq("test language numReadyWork", testLang->numReadyWork,
                       length(testEnv->slaveReadyQ) + length(testEnv->taskReadyQ)));

    // Every slave is in at most one place: a ready queue, a wait queue, a slot.
    std::vector<SlaveVP *> everywhere;
    auto gather = [&](PrivQueueStruc *q) {
        for (SlaveVP *s : queued_slaves(q)) everywhere.push_back(s);
    };
    gather(servicesEnv->slaveReadyQ);
    if (testEnv != nullptr) gather(testEnv->slaveReadyQ);
    for (int32 i = 0; i < p->numLangEnvs; ++i) gather(p->protoLangEnvsList[i]->waitingForWorkToEndQ);
    // None until a slave of the process uses one; made outside the lock.
    KivServTables *tables = __atomic_load_n(&servicesEnv->tables, __ATOMIC_ACQUIRE);
    for (int id = 0; tables != nullptr && id <= kMaxTransId; ++id) {
        KivServTrans &t = tables->transactionStrucs[id];
        const std::vector<SlaveVP *> waiting = queued_slaves(t.waitingVPQ);
        if (t.VPCurrentlyExecuting == nullptr)
            run->expect(waiting.empty(), "slaves wait for transaction " + std::to_string(id) + " that nobody holds");
        if (std::find(waiting.begin(), waiting.end(), t.VPCurrentlyExecuting) != waiting.end())
            run->fail("the holder of transaction " + std::to_string(id) + " waits for it");
        everywhere.insert(everywhere.end(), waiting.begin(), waiting.end());
        if (quiescent) run->expect(t.VPCurrentlyExecuting == nullptr, "transaction " + std::to_string(id) + " held");
    }
    auto singleton = [&](KivServSingleton *s, const std::string &name) {
        if (s == nullptr) return;
        const std::vector<SlaveVP *> waiting = queued_slaves(s->waitQ);
        if (!waiting.empty())
            run->expect(s->hasBeenStarted && !s->hasFinished, "slaves wait at " + name + ", which is not running");
        everywhere.insert(everywhere.end(), waiting.begin(), waiting.end());
    };
    for (int id = 0; tables != nullptr && id < kFnSingletons; ++id)
        singleton(&tables->fnSingletons[id], "singleton " + std::to_string(id));
    for (int k = 0; k < kDataSingletons; ++k) singleton(run->dataSingletons[k], "data singleton " + std::to_string(k));
    std::vector<SlaveVP *> sorted = everywhere;
    std::sort(sorted.begin(), sorted.end());
    run->expect(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(), "a slave in two queues at once");
    run->expect(std::find(sorted.begin(), sorted.end(), self) == sorted.end(), "the asking slave is in a queue");
    for (int32 c = 0; c < _KivTopEnv->num_cores; ++c) {
        SlaveVP *inSlot = kiv_load(_KivTopEnv->allAnimSlots[c]->slaveAssignedToSlot);
        if (inSlot != self && std::binary_search(sorted.begin(), sorted.end(), inSlot))
            run->fail("a slave in core " + std::to_string(c) + "'s slot is also queued");
    }

    // Live counts against the model: exact on one core; on more, each other
    // core may hold a slave whose request was counted here but not handled.
    auto live = [&](Counter c) { return run->created[c].load() - run->ended[c].load(); };
    const long other = run->cores - 1;
    auto near = [&](const char *what, long got, long want, long slack) {
        const long tolerance = quiescent ? 0 : slack;
        run->expect(got >= want - tolerance && got <= want + tolerance,
                    eq(what, got, want) + (tolerance ? " (within " + std::to_string(tolerance) + ")" : ""));
    };
    // Pipes counts the tasks its core-local handlers make on its lanes.
    near("numLiveTasks", p->numLiveTasks + kiv_lane_tasks_in(p), live(TestTasks) + live(PipesTasks) + live(Kernels),
         other * kMaxDkuChildren);
    near("numLiveGenericSlvs", p->numLiveGenericSlvs, live(SeedSlave) + live(TestSlaves) + live(PipesSlaves), other);
    near("services numLiveWork", services->numLiveWork, live(SeedSlave) + live(Kernels), other * kMaxDkuChildren);
    if (testLang != nullptr) near("test language numLiveWork", testLang->numLiveWork, live(TestTasks) + live(TestSlaves), other);
    if (pipes != nullptr)
        near("Pipes numLiveWork", pipes->numLiveWork + kiv_lane_tasks_of(pipes), live(PipesTasks) + live(PipesSlaves),
             other);

    if (quiescent) {
        run->expect(everywhere.empty(), eq("slaves queued with nothing else alive", everywhere.size(), 0));
        run->expect(p->numEnvsWithWork == 0, eq("numEnvsWithWork with nothing else alive", p->numEnvsWithWork, 0));
        run->expect(length(servicesEnv->taskReadyQ) == 0, "services tasks ready with nothing alive");
        if (testEnv != nullptr) run->expect(length(testEnv->taskReadyQ) == 0, "test tasks ready with nothing alive");
    }
}

// The witness's shutdown runs as the process ends, after it has left the
// table: by then every actor must have asked for its end.
void witness_shutdown(void *langEnv) {
    Run *run = static_cast<EndWitness *>(langEnv)->run;
    run->ends += 1;
    run->expect(!in_process_table(Kiv_int__give_proto_lang_env(langEnv)->processEnvIsIn),
                "an ending process has left the process table");
    bool balanced = true;
    for (int c = 0; c < kCounters; ++c) balanced = balanced && run->created[c].load() == run->ended[c].load();
    run->endSawBalance = balanced;
}

void test_lang_start(Run *run, SlaveVP *seed) {
    TestLangEnv *env = testlang_start(seed);
    env->shutdownCounter = &run->testLangShutdowns;
    run->testLangStarts += 1;
    run->testLangUp = true;
}

// ---- running a program ----------------------------------------------------------------

void run_steps(Actor *actor, const std::vector<Step> &steps, SlaveVP *self);

void actor_begins(Actor *actor, SlaveVP *self) {
    actor->runs += 1;
    std::lock_guard<std::mutex> hold(actor->run->slavesLock);
    actor->run->slavesUsed.insert(self);
}

void actor_done(Actor *actor) { actor->done += 1; }

void test_task_actor(void *data, SlaveVP *self) {
    auto *actor = static_cast<Actor *>(data);
    actor_begins(actor, self);
    run_steps(actor, actor->run->program.actors[actor->id].steps, self);
    actor_done(actor);
    actor->run->ended[TestTasks] += 1;
    testlang_end_task(self);
}

void test_slave_actor(void *data, SlaveVP *self) {
    auto *actor = static_cast<Actor *>(data);
    actor_begins(actor, self);
    run_steps(actor, actor->run->program.actors[actor->id].steps, self);
    actor_done(actor);
    actor->run->ended[TestSlaves] += 1;
    testlang_end_slave(self);
}

// The messages that an actor's steps send, or receive; Send and Receive are
// never inside a transaction.
int32 planned(const ActorPlan &plan, Op op) {
    int32 n = 0;
    for (const Step &s : plan.steps) n += s.op == op ? s.b : 0;
    return n;
}

template <Counter kind>
void pipes_actor(void *data, SlaveVP *self) {
    auto *actor = static_cast<Actor *>(data);
    Run *run = actor->run;
    const ActorPlan &plan = run->program.actors[actor->id];
    actor_begins(actor, self);
    run_steps(actor, plan.steps, self);
    run->expect(Pipes__messages_sent(self) == planned(plan, Op::Send),
                eq("messages sent by a Pipes actor", Pipes__messages_sent(self), planned(plan, Op::Send)));
    run->expect(Pipes__messages_received(self) == planned(plan, Op::Receive),
                eq("messages received by a Pipes actor", Pipes__messages_received(self), planned(plan, Op::Receive)));
    actor_done(actor);
    actor->run->ended[kind] += 1; // returning ends it
}

void create(Run *run, Actor *child, SlaveVP *self) {
    switch (run->program.actors[child->id].kind) {
    case ActorKind::TestTask:
        run->created[TestTasks] += 1;
        testlang_create_task(&test_task_actor, child, self);
        break;
    case ActorKind::TestSlave:
        run->created[TestSlaves] += 1;
        testlang_create_slave(&test_slave_actor, child, self);
        break;
    case ActorKind::PipesTask:
        run->created[PipesTasks] += 1;
        Pipes__spawn(&pipes_actor<PipesTasks>, child, self);
        break;
    case ActorKind::PipesSlave:
        run->created[PipesSlaves] += 1;
        Pipes__create_slave(&pipes_actor<PipesSlaves>, child, self);
        break;
    case ActorKind::Seed: break;
    }
}

// Singletons: one copy of code each; the bodies and what follows the end
// are calls of their own.
[[gnu::noinline]] void fn_body(Run *run, int32 id) {
    if (run->fnBodies[id].fetch_add(1) != 0) run->fail("singleton " + std::to_string(id) + " ran twice");
}
[[gnu::noinline]] void fn_after(Run *run, int32 id) { run->fnAfters[id] += 1; }

[[gnu::noipa]] void hold_fn_singleton(int32 id, Run *run, SlaveVP *self) {
    KivServ__start_fn_singleton(id, self);
    fn_body(run, id);
    KivServ__end_fn_singleton(id, self);
    fn_after(run, id);
}

[[gnu::noinline]] void data_body(Run *run, int k) {
    if (run->dataBodies[k].fetch_add(1) != 0) run->fail("data singleton " + std::to_string(k) + " ran twice");
}
[[gnu::noinline]] void data_after(Run *run, int k) { run->dataAfters[k] += 1; }

[[gnu::noipa]] void hold_data_singleton(KivServSingleton **record, int k, Run *run, SlaveVP *self) {
    KivServ__start_data_singleton(record, self);
    data_body(run, k);
    KivServ__end_data_singleton(record, self);
    data_after(run, k);
}

void isolated_fn(void *data) {
    auto *run = static_cast<Run *>(data);
    master_section(run);
    run->isolatedRan += 1;
}

// DKU: children each mark their own count; the undivider folds them.
struct DkuStep {
    Run *run;
    int children;
    std::vector<std::atomic<int>> runs;
    std::vector<int> index;
    long folded = 0;
    explicit DkuStep(Run *r, int n) : run(r), children(n), runs(std::max(n, 1)) {
        for (int i = 0; i < std::max(n, 1); ++i) index.push_back(i);
    }
};

DKUPiece *dku_root(void *data, DKUInstance *instance) {
    DKUPiece *piece = KivServ__DKU_make_empty_DKU_piece();
    piece->payload = data;
    piece->dkuInstance = instance;
    return piece;
}

void dku_divide(DKUPiece *piece) {
    auto *d = static_cast<DkuStep *>(piece->payload);
    if (piece->numChildren != 3 * d->run->cores) d->run->fail(eq("children suggested", piece->numChildren, 3 * d->run->cores));
    piece->numChildren = d->children;
    if (d->children == 0) return;
    piece->children = static_cast<DKUPiece **>(Kiv_WL__malloc(d->children * static_cast<int32>(sizeof(DKUPiece *))));
    for (int i = 0; i < d->children; ++i) {
        piece->children[i] = KivServ__DKU_make_child_piece_from(piece);
        piece->children[i]->payload = &d->index[i];
        piece->children[i]->undividerInfo = d;
    }
}

void dku_kernel(void *data, SlaveVP *self) {
    auto *piece = static_cast<DKUPiece *>(data);
    auto *d = static_cast<DkuStep *>(piece->undividerInfo);
    const int i = *static_cast<int *>(piece->payload);
    d->runs[i] += 1;
    if (i % 3 == 0) {
        d->run->isolatedIssued += 1;
        KivServ__animate_short_fn_in_isolation(&isolated_fn, d->run, self);
    }
    d->run->ended[Kernels] += 1;
    KivServ__DKU_end_kernel(piece, self);
}

void dku_serial(void *data, SlaveVP *self) {
    auto *d = static_cast<DkuStep *>(data);
    d->runs[0] += 1;
    d->run->ended[Kernels] += 1;
    KivServ__DKU_end_serial_kernel(self);
}

void dku_undivide(DKUPiece *child) {
    auto *d = static_cast<DkuStep *>(child->undividerInfo);
    master_section(d->run);
    d->folded += 1;
}

void run_dku(Run *run, int children, SlaveVP *self) {
    DkuStep d(run, children);
    DKUInstance *instance = KivServ__DKU_make_empty_DKU_instance(self);
    KivServ__DKU_set_root_piece_maker(instance, &dku_root, self);
    KivServ__DKU_set_divider(instance, &dku_divide, self);
    KivServ__DKU_set_kernel(instance, &dku_kernel, self);
    KivServ__DKU_set_serial_kernel(instance, &dku_serial, self);
    KivServ__DKU_set_undivider(instance, &dku_undivide, self);
    DKUPiece *root = KivServ__DKU_make_root_piece(instance, &d, self);
    run->created[Kernels] += std::max(children, 1);
    KivServ__DKU_perform_work_on(root, self);
    KivServ__DKU_wait_for_result_to_be_complete(root, self);
    for (auto &r : d.runs)
        if (r.load() != 1) run->kernelsWrong += 1;
    if (d.folded != children) run->fail(eq("DKU children folded in", d.folded, children));
    if (root->numUnfinishedChildren != 0) run->fail(eq("unfinished children after the wait", root->numUnfinishedChildren, 0));
    for (int i = 0; i < root->numChildren; ++i) Kiv_WL__free(root->children[i]);
    if (root->numChildren > 0) Kiv_WL__free(root->children);
    Kiv_WL__free(root);
    Kiv_WL__free(instance);
}

// A message names its sender and its number among that sender's messages.
constexpr intptr_t kPerSender = 1024;

void *message(int sender, int number) { return reinterpret_cast<void *>(sender * kPerSender + number); }

void use_channel(Run *run, int actorId, const Step &step, SlaveVP *self) {
    PipesChannel *channel = run->channels[step.a];
    if (step.op == Op::Send) {
        for (int m = 1; m <= step.b; ++m) Pipes__send(channel, message(actorId, m), self);
    } else {
        std::vector<intptr_t> got;
        for (int m = 0; m < step.b; ++m) got.push_back(reinterpret_cast<intptr_t>(Pipes__receive(channel, self)));
        for (size_t i = 0; i < got.size(); ++i)
            for (size_t j = i + 1; j < got.size(); ++j)
                if (got[i] / kPerSender == got[j] / kPerSender && got[i] > got[j])
                    run->fail("messages of one sender were received out of order");
        std::lock_guard<std::mutex> hold(run->messagesLock);
        run->messagesReceived.insert(run->messagesReceived.end(), got.begin(), got.end());
    }
    if (run->usersDone[step.a].fetch_add(1) + 1 == static_cast<int>(run->program.channels[step.a].size()))
        Pipes__free_channel(channel, self); // nobody waits on it any more
}

void sleep_us(long us) {
    timespec t{us / 1000000L, us % 1000000L * 1000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// Cores held by makers that wait for their hand-off, in all processes: at
// most all but one, so that a core is always left to run the work.
std::atomic<int> coresHeld{0};

bool hold_a_core(int cores) {
    for (int held = coresHeld.load(); held < cores - 1;)
        if (coresHeld.compare_exchange_weak(held, held + 1)) return true;
    return false;
}

void mark_handed_off(void *data, SlaveVP *) {
    auto *h = static_cast<HandOff *>(data);
    h->run->ended[PipesTasks] += 1; // returning ends it
    h->ran += 1;
}

// Makes a Pipes task and, where a core is left to take it, holds its own
// core outside the runtime until the task has run: a core that rests then
// has to be woken for it, or the run hangs.
void hand_off(Run *run, HandOff *h, SlaveVP *self) {
    run->created[PipesTasks] += 1;
    Pipes__spawn(&mark_handed_off, h, self);
    if (!hold_a_core(run->cores)) return;
    while (h->ran.load() == 0) sleep_us(100);
    coresHeld -= 1;
}

void check(Run *run, SlaveVP *self, bool quiescent) {
    in_master(self, [run, self, quiescent] { check_records(run, self, quiescent); });
}

// The seed waits until no work of either language is left: a Pipes unit may
// make test-language work after the test language's wait returned, and the
// other way round.
void wait_for_all_work(Run *run, SlaveVP *seed) {
    for (bool someAlive = true; someAlive;) {
        testlang_wait_for_work_to_end(seed);
        Pipes__wait_for_all_work(seed);
        in_master(seed, [seed, &someAlive] {
            KivProcess *p = seed->processSlaveIsIn;
            someAlive = p->numLiveTasks + kiv_lane_tasks_in(p) != 0 || p->numLiveGenericSlvs != 1;
        });
    }
    check(run, seed, true);
    for (size_t a = 1; a < run->actors.size(); ++a) {
        Actor &actor = *run->actors[a];
        if (actor.runs.load() == 0) continue; // not created yet
        if (actor.runs.load() != 1 || actor.done.load() != 1)
            run->fail("actor " + std::to_string(a) + " ran " + std::to_string(actor.runs.load()) + " times, finished " +
                      std::to_string(actor.done.load()));
    }
}

void run_steps(Actor *actor, const std::vector<Step> &steps, SlaveVP *self) {
    Run *run = actor->run;
    for (const Step &step : steps) {
        run->opsRun[static_cast<int>(step.op)] += 1;
        switch (step.op) {
        case Op::Create: create(run, run->actors[step.child].get(), self); break;
        case Op::Yield: testlang_yield(self); break;
        case Op::Transaction:
            for (int id : step.ids) {
                run->transIssued[id] += 1;
                KivServ__start_transaction(id, self);
                if (run->insideTrans[id].fetch_add(1) != 0) run->fail("two slaves inside transaction " + std::to_string(id));
                run->transCount[id] += 1;
            }
            run_steps(actor, step.body, self);
            for (auto id = step.ids.rbegin(); id != step.ids.rend(); ++id) {
                run->insideTrans[*id] -= 1;
                KivServ__end_transaction(*id, self);
            }
            break;
        case Op::FnSingleton:
            run->fnIssued[step.a] += 1;
            hold_fn_singleton(step.a, run, self);
            break;
        case Op::DataSingleton:
            run->dataIssued[step.a] += 1;
            hold_data_singleton(&run->dataSingletons[step.a], step.a, run, self);
            break;
        case Op::Isolated:
            run->isolatedIssued += 1;
            KivServ__animate_short_fn_in_isolation(&isolated_fn, run, self);
            break;
        case Op::Dku: run_dku(run, step.a, self); break;
        case Op::PipesJoin: Pipes__join(self); break;
        case Op::WaitForTestWork: testlang_wait_for_work_to_end(self); break;
        case Op::Channel:
            run->channels[step.a] = Pipes__make_channel(self);
            for (int user : run->program.channels[step.a]) create(run, run->actors[user].get(), self);
            break;
        case Op::Send:
        case Op::Receive: use_channel(run, actor->id, step, self); break;
        case Op::Check: check(run, self, false); break;
        case Op::Sleep: sleep_us(step.a); break;
        case Op::HandOff: hand_off(run, &run->handOffs[step.a], self); break;
        case Op::WaitForAllWork: wait_for_all_work(run, self); break;
        case Op::RestartTestLang:
            testlang_shutdown(self);
            run->testLangUp = false;
            test_lang_start(run, self);
            break;
        case Op::RestartPipes:
            Pipes__end(self);
            run->pipesUp = false;
            Pipes__start(self);
            run->pipesUp = true;
            break;
        case Op::kOps: break;
        }
    }
}

void model_seed(void *data, SlaveVP *seed) {
    auto *run = static_cast<Run *>(data);
    Actor *me = run->actors[0].get();
    actor_begins(me, seed);
    run->created[SeedSlave] = 1;
    auto *witness = static_cast<EndWitness *>(Kiv_SS__create_lang_env(sizeof(EndWitness), seed, END_WITNESS_MAGIC));
    witness->run = run;
    Kiv_SS__register_lang_shutdown_handler(&witness_shutdown, seed, END_WITNESS_MAGIC);
    test_lang_start(run, seed);
    Pipes__start(seed);
    run->pipesUp = true;
    run_steps(me, run->program.actors[0].steps, seed);
    actor_done(me);
    const Ending ending = run->program.ending;
    if (ending == Ending::EndSeedAtOnce) {
        run->ended[SeedSlave] += 1;
        Kiv__end_seedVP(seed);
    }
    wait_for_all_work(run, seed);
    if (ending == Ending::EndSeed) {
        run->ended[SeedSlave] += 1;
        Kiv__end_seedVP(seed);
    }
    if (ending == Ending::EndFromInside) Kiv__end_process_from_inside(seed);
    // Abandon.  First a slave waits for the services language's work, which
    // goes on until the end: the seed ends the process from inside.
    testlang_create_slave([](void *d, SlaveVP *self) {
        auto *r = static_cast<Run *>(d);
        r->workWaiter = self;
        Kiv_WL__send_lang_request(nullptr, [](void *, SlaveVP *s, void *servicesEnv) {
            Kiv_PI__handle_wait_for_langlets_work_to_end(s, servicesEnv);
        }, self, 1);
        r->workWaiterReleased += 1;
        testlang_end_slave(self);
    }, run, seed);
    for (bool queued = false; !queued;) {
        testlang_yield(seed);
        in_master(seed, [run, seed, &queued] {
            SlaveVP *waiter = run->workWaiter.load();
            const std::vector<SlaveVP *> q =
                queued_slaves(Kiv_int__give_proto_lang_env_for_slave(seed, 1)->waitingForWorkToEndQ);
            queued = waiter != nullptr && std::find(q.begin(), q.end(), waiter) != q.end();
        });
    }
    // Then new test-language work is made ready but never assigned.
    TestLangEnv *env = testlang_env(seed);
    in_master(seed, [env] { env->assignerRefuses = true; });
    for (int i = 0; i < kAbandoned; ++i) {
        testlang_create_task([](void *d, SlaveVP *s) {
            static_cast<Run *>(d)->abandonedRan += 1;
            testlang_end_task(s);
        }, run, seed);
        run->abandonedSlaves.push_back(testlang_create_slave([](void *d, SlaveVP *s) {
            static_cast<Run *>(d)->abandonedRan += 1;
            testlang_end_slave(s);
        }, run, seed));
    }
    in_master(seed, [run, seed, env] {
        KivLangEnv *proto = Kiv_int__give_proto_lang_env(env);
        const int32 withWork = seed->processSlaveIsIn->numEnvsWithWork;
        run->expect(proto->numReadyWork == 2 * kAbandoned,
                    eq("ready work left to a refusing language", proto->numReadyWork, 2 * kAbandoned));
        run->expect(withWork == 1, eq("numEnvsWithWork with one language holding work", withWork, 1));
    });
    if (ending == Ending::AbandonAfterShutdown) {
        testlang_shutdown(seed); // with its ready work
        run->testLangUp = false;
        in_master(seed, [run, seed] {
            KivProcess *p = seed->processSlaveIsIn;
            run->expect(p->numEnvsWithWork == 0, eq("numEnvsWithWork after the language went", p->numEnvsWithWork, 0));
            run->expect(Kiv_int__give_proto_lang_env_from_process(p, TESTLANG_MAGIC) == nullptr,
                        "the language is gone");
        });
    }
    Kiv__end_process_from_inside(seed);
}

// Ends the program with the run named, and what it waited for, if it hangs.
class Watchdog {
public:
    explicit Watchdog(const std::string &run) {
        thread_ = std::thread([this, run] {
            std::unique_lock<std::mutex> hold(lock_);
            if (!cond_.wait_for(hold, std::chrono::seconds(kWatchdogSecs), [this] { return done_; })) {
                std::printf("model run with %s did not end within %d s, %s\n", run.c_str(), kWatchdogSecs,
                            waitingFor_.c_str());
                std::fflush(stdout);
                std::_Exit(1);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }
    void waiting_for(const std::string &what) {
        std::lock_guard<std::mutex> hold(lock_);
        waitingFor_ = what;
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool done_ = false;
    std::string waitingFor_ = "starting";
    std::thread thread_;
};

std::vector<SlaveVP *> recycled_slaves() {
    Kiv_int__get_master_lock();
    std::vector<SlaveVP *> slaves = queued_slaves(_KivTopEnv->slaveRecycleQ);
    kiv_unlock(_KivTopEnv->masterLock);
    return slaves;
}

void prepare(Run &run, uint64_t seed, int cores, Program program) {
    run.seed = seed;
    run.cores = cores;
    run.program = std::move(program);
    run.channels.resize(run.program.channels.size());
    run.usersDone = std::vector<std::atomic<int>>(run.program.channels.size());
    run.handOffs = std::vector<HandOff>(run.program.handOffs);
    for (HandOff &h : run.handOffs) h.run = &run;
    for (size_t a = 0; a < run.program.actors.size(); ++a) {
        run.actors.push_back(std::make_unique<Actor>());
        run.actors.back()->run = &run;
        run.actors.back()->id = static_cast<int>(a);
    }
}

// What the application read of a process once it had waited for it.
void note_end(Run &run) {
    KivProcess *p = run.process;
    run.liveTasksLeft = p->numLiveTasks;
    run.liveSlavesLeft = p->numLiveGenericSlvs;
    run.complete = p->executionIsComplete;
    run.waitedFor = true;
}

// Checks what the run's process left, once the runtime is shut down.
// sorted: the recycle queue's slaves, in order of address.
void check_run(Run &run, const std::vector<SlaveVP *> &sorted, const std::vector<SlaveVP *> &slotSlaves) {
    SCOPED_TRACE("process " + std::to_string(run.index) + ": " + std::to_string(run.program.actors.size()) +
                 " actors, " + std::to_string(run.program.steps) + " steps, ending: " + ending_name(run.program.ending));
    const Ending ending = run.program.ending;
    const bool abandons = ending == Ending::Abandon || ending == Ending::AbandonAfterShutdown;
    const uint64_t seed = run.seed;
    const int cores = run.cores;
    for (const std::string &f : run.failures) ADD_FAILURE() << f;
    EXPECT_EQ(run.complete, 1u) << "the process did not complete";
    EXPECT_EQ(run.ends, 1) << "the process ended once";
    EXPECT_EQ(run.testLangShutdowns, run.testLangStarts) << "each start of the test language ended once";
    if (ending == Ending::EndSeedAtOnce) {
        EXPECT_TRUE(run.endSawBalance) << "the process ended while the model still counted work alive";
    }
    EXPECT_EQ(run.liveTasksLeft, abandons ? kAbandoned : 0);
    // Abandoning leaves the seed, the abandoned slaves and the waiter alive.
    EXPECT_EQ(run.liveSlavesLeft, abandons ? 1 + kAbandoned + 1 : (ending == Ending::EndFromInside ? 1 : 0));

    // Every actor ran once and to its end; nothing abandoned ran.
    EXPECT_EQ(run.actors[0]->runs, 1);
    for (size_t a = 1; a < run.actors.size(); ++a) {
        const Actor &actor = *run.actors[a];
        EXPECT_EQ(actor.runs.load(), 1) << "actor " << a;
        EXPECT_EQ(actor.done.load(), 1) << "actor " << a;
    }
    EXPECT_EQ(run.kernelsWrong, 0) << "kernels that did not run exactly once";
    for (size_t i = 0; i < run.handOffs.size(); ++i) EXPECT_EQ(run.handOffs[i].ran.load(), 1) << "hand-off " << i;

    // Every message sent was received once.
    std::vector<intptr_t> sent;
    for (size_t a = 0; a < run.program.actors.size(); ++a)
        for (const Step &s : run.program.actors[a].steps)
            for (int m = 1; s.op == Op::Send && m <= s.b; ++m)
                sent.push_back(reinterpret_cast<intptr_t>(message(static_cast<int>(a), m)));
    std::sort(sent.begin(), sent.end());
    std::sort(run.messagesReceived.begin(), run.messagesReceived.end());
    EXPECT_EQ(run.messagesReceived, sent) << "the messages received are not those sent, each once";

    // What the services promise, against the counts issued.
    EXPECT_EQ(run.isolatedRan, run.isolatedIssued.load());
    for (int id = 0; id <= kMaxTransId; ++id) EXPECT_EQ(run.transCount[id], run.transIssued[id].load()) << "transaction " << id;
    for (int id = 0; id < kFnSingletons; ++id) {
        EXPECT_EQ(run.fnBodies[id].load(), run.fnIssued[id] > 0 ? 1 : 0) << "singleton " << id;
        EXPECT_EQ(run.fnAfters[id].load(), run.fnIssued[id].load()) << "singleton " << id;
    }
    for (int k = 0; k < kDataSingletons; ++k) {
        EXPECT_EQ(run.dataBodies[k].load(), run.dataIssued[k] > 0 ? 1 : 0) << "data singleton " << k;
        EXPECT_EQ(run.dataAfters[k].load(), run.dataIssued[k].load()) << "data singleton " << k;
        if (KivServSingleton *s = run.dataSingletons[k]) {
            if (s->waitQ != nullptr) freePrivQ(s->waitQ);
            Kiv_int__free(s);
        }
    }

    // Every slave record that ran an actor, or was abandoned, is back in
    // the recycle queue, or serves a core as its slot slave (a later process
    // may have taken a recycled record for that).
    auto given_back = [&sorted, &slotSlaves](SlaveVP *s) {
        return std::binary_search(sorted.begin(), sorted.end(), s) ||
               std::find(slotSlaves.begin(), slotSlaves.end(), s) != slotSlaves.end();
    };
    for (SlaveVP *s : run.slavesUsed) EXPECT_TRUE(given_back(s)) << "a slave that ran an actor was not given back";
    EXPECT_EQ(run.abandonedRan, 0) << "work left to a refusing language ran";
    for (SlaveVP *s : run.abandonedSlaves) EXPECT_TRUE(given_back(s)) << "an abandoned slave was not recycled";
    if (abandons) {
        EXPECT_EQ(run.workWaiterReleased, 0) << "a wait for a language's work that never ended returned";
        EXPECT_TRUE(given_back(run.workWaiter.load()))
            << "the slave waiting for a language's work when its process ended was not recycled";
    }
    auto ran = [&run](Op op) { return run.opsRun[static_cast<int>(op)].load(); };
    std::printf("[model] seed %llu, %d cores, process %d: %zu actors (%ld test tasks, %ld test slaves, %ld Pipes tasks, %ld Pipes "
                "slaves), %ld kernels, %ld transactions, %ld singletons, %ld isolated, %ld yields, %ld joins and work waits, %ld "
                "restarts, %ld channels carrying %zu messages, %ld pauses, %ld hand-offs; %ld checks; ending: %s\n",
                static_cast<unsigned long long>(seed), cores, run.index, run.actors.size(), run.created[TestTasks].load(),
                run.created[TestSlaves].load(), run.created[PipesTasks].load(), run.created[PipesSlaves].load(),
                run.created[Kernels].load(), ran(Op::Transaction), ran(Op::FnSingleton) + ran(Op::DataSingleton),
                run.isolatedIssued.load(), ran(Op::Yield), ran(Op::PipesJoin) + ran(Op::WaitForTestWork),
                ran(Op::RestartTestLang) + ran(Op::RestartPipes), ran(Op::Channel), sent.size(), ran(Op::Sleep), ran(Op::HandOff), run.checks.load(),
                ending_name(ending));
}

// Runs the programs of one seed on the given number of cores, one process
// each, and checks what they left.
void run_model(uint64_t seed, int cores, Mix mix) {
    const std::string replay = "seed " + std::to_string(seed) + " on " + std::to_string(cores) +
                               " cores; replay with KIV_MODEL_SEED=" + std::to_string(seed) +
                               " KIV_MODEL_CORES=" + std::to_string(cores) +
                               (mix == Mix::All ? "" : std::string(" KIV_MODEL_MIX=") + mix_name(mix)) +
                               " kiv_tests --gtest_filter=ModelReplay.*";
    SCOPED_TRACE(replay);
    Watchdog watchdog(replay);
    std::vector<Program> programs = Generator(seed, mix).draw_processes();
    std::vector<std::unique_ptr<Run>> runs;
    for (Program &program : programs) {
        runs.push_back(std::make_unique<Run>());
        runs.back()->index = static_cast<int>(runs.size()) - 1;
        prepare(*runs.back(), seed, cores, std::move(program));
    }
    insideMaster = 0;
    coresHeld = 0;
    const std::string of = " of " + std::to_string(runs.size());
    auto wait_for = [&watchdog, &of](Run &run) {
        watchdog.waiting_for("waiting for process " + std::to_string(run.index) + of + " to end");
        Kiv__wait_for_process_to_end(run.process);
        note_end(run);
    };

    Kiv__start_with_num_cores(cores);
    for (auto &run : runs) {
        if (run->index > 0) {
            if (run->program.afterPrevious) wait_for(*runs[run->index - 1]);
            sleep_us(1000L * run->program.pauseMs); // the runtime may have nothing to do meanwhile
        }
        run->process = Kiv__create_process(&model_seed, run.get());
    }
    for (auto &run : runs)
        if (!run->waitedFor) wait_for(*run);
    watchdog.waiting_for("shutting down");
    Kiv_int__get_master_lock();
    const int32 processesLeft = _KivTopEnv->numProcesses;
    kiv_unlock(_KivTopEnv->masterLock);
    std::vector<SlaveVP *> recycled = recycled_slaves();
    std::vector<SlaveVP *> slotSlaves(_KivTopEnv->slotTaskSlvs, _KivTopEnv->slotTaskSlvs + cores);
    Kiv__shutdown();

    EXPECT_EQ(processesLeft, 0) << "processes still in the table after every one ended";
    // The recycle queue holds each record once, and no core's slot slave.
    std::sort(recycled.begin(), recycled.end());
    EXPECT_EQ(std::adjacent_find(recycled.begin(), recycled.end()), recycled.end()) << "a slave recycled twice";
    for (SlaveVP *s : slotSlaves)
        EXPECT_FALSE(std::binary_search(recycled.begin(), recycled.end(), s)) << "a core's slot slave is in the recycle queue";
    for (auto &run : runs) check_run(*run, recycled, slotSlaves);
}

// ---- the cases ------------------------------------------------------------------------------

constexpr int kSeeds = 20;
constexpr int kPipesCores = 4;
constexpr int kParkingSeeds = 3;

// Sanitized runs are slow: there, programs on 2 and 8 cores and the Pipes
// programs take the first 8 seeds, beside all of them on 1 and 4 cores.
// Parking programs spend wall time in their pauses: few seeds, fewer there.
int seeds_for(Mix mix, int cores) {
    if (mix == Mix::Parking) return scaled(kParkingSeeds, 1);
    return kSanitized && (mix == Mix::Pipes || (cores != 1 && cores != 4)) ? 8 : kSeeds;
}

struct ModelCase {
    Mix mix;
    int cores;
    int seedIndex;
};

class Model : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Model, RandomProgramKeepsEveryInvariant) {
    run_model(static_cast<uint64_t>(GetParam().seedIndex) * 7919 + 1, GetParam().cores, GetParam().mix);
}

std::vector<ModelCase> model_cases() {
    std::vector<ModelCase> cases;
    for (int cores : core_counts(1, true))
        for (int s = 0; s < seeds_for(Mix::All, cores); ++s) cases.push_back({Mix::All, cores, s});
    for (int s = 0; s < seeds_for(Mix::Pipes, kPipesCores); ++s) cases.push_back({Mix::Pipes, kPipesCores, s});
    for (int cores : core_counts(2, true))
        for (int s = 0; s < seeds_for(Mix::Parking, cores); ++s) cases.push_back({Mix::Parking, cores, s});
    return cases;
}

std::string case_prefix(Mix mix) {
    switch (mix) {
    case Mix::All: return "";
    case Mix::Pipes: return "PipesAndServices_";
    case Mix::Parking: return "Parking_";
    }
    return "?";
}

INSTANTIATE_TEST_SUITE_P(Seeds, Model, ::testing::ValuesIn(model_cases()), [](const auto &info) {
    return case_prefix(info.param.mix) + std::to_string(info.param.cores) + "cores_seed" +
           std::to_string(info.param.seedIndex * 7919 + 1);
});

// Found by the model: a process that ends from inside while slaves wait for
// a language's work gives those slaves back for reuse, as it does the slaves
// in every other queue.
struct Waiters {
    std::atomic<SlaveVP *> forServices{nullptr}, forTestLang{nullptr};
    std::atomic<int> released{0};
};

void wait_for_services_work(void *data, SlaveVP *self) {
    auto *w = static_cast<Waiters *>(data);
    w->forServices = self;
    Kiv_WL__send_lang_request(nullptr, [](void *, SlaveVP *s, void *servicesEnv) {
        Kiv_PI__handle_wait_for_langlets_work_to_end(s, servicesEnv);
    }, self, 1);
    w->released += 1;
    testlang_end_slave(self);
}

void wait_for_test_work(void *data, SlaveVP *self) {
    auto *w = static_cast<Waiters *>(data);
    w->forTestLang = self;
    testlang_wait_for_work_to_end(self); // the other waiter is live test-language work
    w->released += 1;
}

TEST(ProcessEnd, SlavesWaitingForALanguagesWorkAreRecycledWhenItEndsFromInside) {
    for (int cores : {1, 4}) {
        SCOPED_TRACE(std::to_string(cores) + " cores");
        Waiters w;
        Kiv__start_with_num_cores(cores);
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *w = static_cast<Waiters *>(d);
            Pipes__start(seed); // asked for work before the test language
            testlang_start(seed);
            testlang_create_slave(&wait_for_services_work, w, seed);
            Pipes__create_slave(&wait_for_test_work, w, seed);
            for (bool bothWait = false; !bothWait;) {
                testlang_yield(seed);
                in_master(seed, [w, seed, &bothWait] {
                    const std::vector<SlaveVP *> a =
                        queued_slaves(Kiv_int__give_proto_lang_env_for_slave(seed, 1)->waitingForWorkToEndQ);
                    const std::vector<SlaveVP *> b =
                        queued_slaves(Kiv_int__give_proto_lang_env_for_slave(seed, TESTLANG_MAGIC)->waitingForWorkToEndQ);
                    bothWait = a.size() == 1 && a[0] == w->forServices && b.size() == 1 && b[0] == w->forTestLang;
                });
            }
            Kiv__end_process_from_inside(seed);
        }, &w));
        const std::vector<SlaveVP *> recycled = recycled_slaves();
        Kiv__shutdown();
        EXPECT_EQ(w.released, 0);
        for (SlaveVP *waiter : {w.forServices.load(), w.forTestLang.load()})
            EXPECT_NE(std::find(recycled.begin(), recycled.end(), waiter), recycled.end());
    }
}

// On one core: the seed and a Pipes slave wait for the test language's work
// and are released together, the seed first, into the services language's
// ready queue; the seed ends the process at once, with the slave still there.
TEST(ProcessEnd, SlavesReadyInTheServicesLanguageAreRecycledWhenItEndsFromInside) {
    static std::atomic<SlaveVP *> readySlave{nullptr};
    static std::atomic<int> ranOn{0};
    readySlave = nullptr;
    ranOn = 0;
    Kiv__start();
    Kiv__wait_for_process_to_end(Kiv__create_process([](void *, SlaveVP *seed) {
        Pipes__start(seed); // asked for work before the test language
        testlang_start(seed);
        testlang_create_slave([](void *, SlaveVP *s) { testlang_end_slave(s); }, nullptr, seed);
        Pipes__create_slave([](void *, SlaveVP *s) {
            readySlave = s;
            testlang_wait_for_work_to_end(s);
            ranOn += 1;
        }, nullptr, seed);
        testlang_wait_for_work_to_end(seed);
        Kiv__end_process_from_inside(seed);
    }, nullptr));
    const std::vector<SlaveVP *> recycled = recycled_slaves();
    Kiv__shutdown();
    EXPECT_EQ(ranOn, 0) << "the slave was still ready, not run, when the process ended";
    EXPECT_NE(std::find(recycled.begin(), recycled.end(), readySlave.load()), recycled.end());
}

TEST(ModelReplay, SeedFromTheEnvironment) {
    const char *seed = std::getenv("KIV_MODEL_SEED");
    if (seed == nullptr) GTEST_SKIP() << "set KIV_MODEL_SEED (and KIV_MODEL_CORES) to replay a run";
    const char *cores = std::getenv("KIV_MODEL_CORES");
    const char *name = std::getenv("KIV_MODEL_MIX");
    Mix mix = Mix::All;
    for (Mix m : {Mix::Pipes, Mix::Parking})
        if (name != nullptr && std::string(name) == mix_name(m)) mix = m;
    for (int c : core_counts(1, true))
        if (cores == nullptr || std::atoi(cores) == c) run_model(std::strtoull(seed, nullptr, 10), c, mix);
}

} // namespace
