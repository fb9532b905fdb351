// Probes and shutdown histograms through the running runtime: seeds make and
// record probes with real requests, and Kiv__shutdown reports the histograms
// handed to it.  Each case runs the runtime in a child process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Kiv__include/Kiv.h"
#include "Kiv__include/kivdynarray.h"
#include "Kiv__include/kivhash.h"
#include "Kiv__include/Services_offered_by_Kiv/MEAS__Counter_Recording.h"
#include "Kiv__structs__int.h"
#include "child_process.h"
#include "raw_runtime.h"
#include "testlang.h"

namespace fs = std::filesystem;

namespace {

void makeOneProbe(void *idOut, SlaveVP *seed) {
    *static_cast<int32 *>(idOut) = Kiv_impl__create_single_interval_probe("seed", seed);
    Kiv__end_seedVP(seed);
}

// Runs one process from seedFn to its end.
void runProcess(BirthFnPtr seedFn, void *data) {
    KivProcess *process = Kiv__create_process(seedFn, data);
    Kiv__wait_for_process_to_end(process);
}

// Three intervals into a histogram probe, then a time point with the
// scheduling choice; both entered by name.
void recordSome(void *, SlaveVP *seed) {
    int32 histID = Kiv_impl__create_histogram_probe(4, 0.0, 10.0, "hist", seed);
    for (int i = 0; i < 3; i++) {
        Kiv_impl__record_interval_start_in_probe(histID);
        Kiv_impl__record_interval_end_in_probe(histID);
    }
    int32 pointID = Kiv_impl__record_time_point_into_new_probe("point", seed);
    Kiv_impl__record_sched_choice_into_probe(pointID, seed);
    Kiv_impl__index_probe_by_its_name(histID, seed);
    Kiv_impl__index_probe_by_its_name(pointID, seed);
    Kiv__end_seedVP(seed);
}

float64 now() {
    timeval stamp;
    gettimeofday(&stamp, nullptr);
    return stamp.tv_sec + stamp.tv_usec / 1000000.0;
}

void neverRuns(void *, SlaveVP *) {}

struct ChoiceSeen {
    float64 seedCreated = 0;
};

// A time point with the scheduling choice of the seed that made it.
void recordChoice(void *seen, SlaveVP *seed) {
    int32 id = Kiv_impl__record_time_point_into_new_probe("choice", seed);
    Kiv_impl__record_sched_choice_into_probe(id, seed);
    static_cast<ChoiceSeen *>(seen)->seedCreated = seed->createPtInSecs;
    Kiv__end_seedVP(seed);
}

int64_t usecNow() {
    timeval stamp;
    gettimeofday(&stamp, nullptr);
    return stamp.tv_sec * 1000000LL + stamp.tv_usec;
}

int64_t usecOf(float64 secs) { return std::llround(secs * 1e6); }

// Sum of a histogram's counts.
int32 samplesIn(const DblHist *hist) {
    int32 total = 0;
    for (int32 i = 0; i < hist->numBins; i++) total += hist->bins[i];
    return total;
}

constexpr int kCores = 4;

// Slaves on several cores each record one interval into one histogram probe.
// Every start comes before any end, each start on a later microsecond than
// the one before, and the ends come one slave at a time, so that each slave
// can read what the probe made of its own interval.
constexpr int kOverlapping = 6;

struct OverlapRun;

struct Overlapper {
    OverlapRun *run;
    int index;
    int64_t before, started, ending, after; // microseconds around the two calls
    float64 probeStart, probeInterval;      // what the probe held after the end
};

struct OverlapRun {
    int32 probeID;
    IntervalProbe *probe;
    std::atomic<int> turn{0}; // starts 0 .. n-1, then ends n .. 2n-1
    Overlapper slaves[kOverlapping];
};

void waitForTurn(const OverlapRun &run, int turn, SlaveVP *slave) {
    while (run.turn.load(std::memory_order_acquire) != turn) testlang_yield(slave);
}

void recordOverlapping(void *data, SlaveVP *slave) {
    Overlapper &me = *static_cast<Overlapper *>(data);
    OverlapRun &run = *me.run;
    waitForTurn(run, me.index, slave);
    int64_t previousStart = me.index == 0 ? 0 : run.slaves[me.index - 1].started;
    while (usecNow() <= previousStart) {}
    me.before = usecNow();
    Kiv_impl__record_interval_start_in_probe(run.probeID);
    me.started = usecNow();
    run.turn.store(me.index + 1, std::memory_order_release);

    waitForTurn(run, kOverlapping + me.index, slave);
    me.ending = usecNow();
    Kiv_impl__record_interval_end_in_probe(run.probeID);
    me.after = usecNow();
    me.probeStart = run.probe->startSecs;
    me.probeInterval = run.probe->interval;
    run.turn.store(kOverlapping + me.index + 1, std::memory_order_release);
    testlang_end_slave(slave);
}

void startOverlapping(void *data, SlaveVP *seed) {
    auto &run = *static_cast<OverlapRun *>(data);
    testlang_start(seed);
    run.probeID = Kiv_impl__create_histogram_probe(10, 0.0, 1.0, "shared", seed);
    run.probe = _KivTopEnv->intervalProbes[run.probeID];
    for (int i = 0; i < kOverlapping; i++) {
        run.slaves[i].run = &run;
        run.slaves[i].index = i;
        testlang_create_slave(recordOverlapping, &run.slaves[i], seed);
    }
    testlang_wait_for_work_to_end(seed);
    Kiv__end_seedVP(seed);
}

// Slaves on several cores recording into one histogram probe as fast as
// they can, moving between cores while their intervals are open.
constexpr int kContending = 8;
constexpr int kIntervalsEach = 200;

struct ContendRun {
    int32 probeID;
};

void recordContending(void *data, SlaveVP *slave) {
    int32 probeID = static_cast<ContendRun *>(data)->probeID;
    for (int i = 0; i < kIntervalsEach; i++) {
        Kiv_impl__record_interval_start_in_probe(probeID);
        testlang_yield(slave);
        Kiv_impl__record_interval_end_in_probe(probeID);
    }
    testlang_end_slave(slave);
}

void startContending(void *data, SlaveVP *seed) {
    auto *run = static_cast<ContendRun *>(data);
    testlang_start(seed);
    run->probeID = Kiv_impl__create_histogram_probe(4, 0.0, 0.001, "busy", seed);
    for (int i = 0; i < kContending; i++) testlang_create_slave(recordContending, run, seed);
    testlang_wait_for_work_to_end(seed);
    Kiv__end_seedVP(seed);
}

} // namespace

// Each slave's interval is its own: the start the probe shows after a
// slave's end lies between the slave's readings of the clock around its
// start, and the length between the time from just after its start to just
// before its end and the time from just before its start to just after its
// end.  A start shared by all slaves would show the last slave's start.
TEST(SharedProbe, OverlappingIntervalsOfSlavesOnSeveralCoresAreEachTheirOwn) {
    ChildResult r = runInChild([] {
        Kiv__start_with_num_cores(kCores);
        OverlapRun run;
        runProcess(startOverlapping, &run);
        for (const Overlapper &s : run.slaves) {
            int64_t start = usecOf(s.probeStart), length = usecOf(s.probeInterval);
            std::printf("slave %d: start within %d, length within %d\n", s.index,
                        s.before <= start && start <= s.started,
                        s.ending - s.started <= length && length <= s.after - s.before);
        }
        std::printf("samples %d\n", samplesIn(run.probe->hist));
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    std::string expected;
    for (int i = 0; i < kOverlapping; i++)
        expected += "slave " + std::to_string(i) + ": start within 1, length within 1\n";
    EXPECT_EQ(r.out, expected + "samples " + std::to_string(kOverlapping) + "\n");
}

TEST(SharedProbe, SlavesRecordingAtOnceOnSeveralCoresLoseNoInterval) {
    ChildResult r = runInChild([] {
        Kiv__start_with_num_cores(kCores);
        ContendRun run;
        runProcess(startContending, &run);
        std::printf("samples %d\n", samplesIn(_KivTopEnv->intervalProbes[run.probeID]->hist));
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "samples " + std::to_string(kContending * kIntervalsEach) + "\n");
}

// Runs in this process rather than a child, so that the sanitizer build's
// leak check sees whatever shutdown leaves of the store and its probes.
TEST(ProbeStore, IsMadeAtStartAndReleasedAtShutdown) {
    float64 before = now();
    Kiv__start();
    float64 after = now();
    TopEnv *env = _KivTopEnv;
    ASSERT_NE(env->dynIntervalProbesInfo, nullptr);
    ASSERT_NE(env->probeNameHashTbl, nullptr);
    EXPECT_EQ(env->dynIntervalProbesInfo->numInArray, 0);
    EXPECT_EQ(env->probeNameHashTbl->numEntries, 0);
    EXPECT_GE(env->createPtInSecs, before);
    EXPECT_LE(env->createPtInSecs, after);
    runProcess(recordSome, nullptr);
    EXPECT_EQ(env->dynIntervalProbesInfo->numInArray, 2);
    EXPECT_EQ(env->probeNameHashTbl->numEntries, 2);
    Kiv__shutdown();
}

class ProbeClock : public RawRuntime {};

// Slaves take their creation time on the clock of the zero point, also when
// a recycled slave is handed out as a new one.
TEST_F(ProbeClock, NewAndReusedSlavesTakeTheTimeOfDay) {
    float64 before = now();
    SlaveVP *fresh = Kiv_int__create_slaveVP_helper(neverRuns, nullptr);
    EXPECT_GE(fresh->createPtInSecs, before);
    EXPECT_LE(fresh->createPtInSecs, now());
    EXPECT_GE(fresh->createPtInSecs, _KivTopEnv->createPtInSecs);

    Kiv_int__recycle_slaveVP(fresh);
    fresh->createPtInSecs = 1.0; // as if made long ago
    before = now();
    SlaveVP *reused = Kiv_PI__create_slaveVP(neverRuns, nullptr);
    ASSERT_EQ(reused, fresh);
    EXPECT_GE(reused->createPtInSecs, before);
    EXPECT_LE(reused->createPtInSecs, now());
    Kiv_int__free_slaveVP(reused);
}

TEST(ProbesInRuntime, SchedChoiceShowsWhenTheSlaveWasMade) {
    ChildResult r = runInChild([] {
        Kiv__start();
        ChoiceSeen seen;
        float64 before = now();
        runProcess(recordChoice, &seen);
        bool within = seen.seedCreated >= before && seen.seedCreated <= now();
        std::printf("within %d, created %0.6f", within, seen.seedCreated);
        Kiv_impl__print_stats_of_all_probes();
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    ASSERT_EQ(r.out.substr(0, 10), "within 1, ") << r.out;
    std::string created = r.out.substr(18, r.out.find('\n') - 18);
    EXPECT_NE(r.out.find("slaveVPCreated: " + created + " | "), std::string::npos) << r.out;
}

TEST(ProbesInRuntime, IDsCountAcrossProcessesFromZero) {
    ChildResult r = runInChild([] {
        Kiv__start();
        int32 first = -1, second = -1;
        runProcess(makeOneProbe, &first);
        runProcess(makeOneProbe, &second);
        Kiv__shutdown();
        std::printf("%d %d", first, second);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "0 1");
}

TEST(ProbesInRuntime, SeedRecordsAndTheApplicationReadsAndPrints) {
    ChildResult r = runInChild([] {
        Kiv__start();
        runProcess(recordSome, nullptr);
        DblHist *hist = Kiv_impl__get_probe_by_name("hist", nullptr)->hist;
        int32 samples = hist->bins[0] + hist->bins[1] + hist->bins[2] + hist->bins[3];
        std::printf("samples %d, point %d\n", samples,
                    Kiv_impl__get_probe_by_name("point", nullptr)->probeID);
        Kiv_impl__print_stats_of_all_probes();
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    // The three short intervals fall into the first bin of 10 s; the time
    // point follows the scheduling choice.
    const std::string head = "samples 3, point 1\n"
                             "\nprobe: hist, histogram: \n"
                             "error printing histogram\n"
                             "bin range: 0.000000l - 10.000000l\n"
                             "bin range: 10.000000l - 20.000000l\n"
                             "bin range: 20.000000l - 30.000000l\n"
                             "bin range: 30.000000l - 40.000000l\n"
                             "\nprobe: point, coreNum: 0, slaveNum: ";
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    // How long after start-up the point falls depends on the machine's load.
    EXPECT_NE(r.out.find("|  time point: ", head.size()), std::string::npos) << r.out;
}

// Histograms handed to the runtime are printed, then saved, then freed.
TEST(ShutdownHistograms, AllReportsComeBeforeAllFiles) {
    char tmpl[] = "/tmp/kiv_shutdown_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    fs::create_directory(dir / "histograms");
    ChildResult r = runInChild([&dir] {
        fs::current_path(dir);
        Kiv__start();
        Histogram *a = makeFixedBinHist(1, 0, 10, "a");
        Histogram *b = makeFixedBinHist(1, 0, 10, "b");
        addToHist(3, a);
        addToHist(4, b);
        Kiv__register_histogram_for_shutdown(a);
        Kiv__register_histogram_for_shutdown(b);
        Kiv__shutdown();
    });
    EXPECT_TRUE(r.exited);
    auto report = [](const char *name) {
        return std::string("histogram: ") + name + "\n" +
               "               num samples: 1 | expected value: 5.00 \n"
               "minus top bin, num samples: 0 | expected value: -nan \n"
               "Single Bar Value: 1\n"
               "bin range: 0 - 9 | 100.00-\n";
    };
    EXPECT_EQ(r.out, report("a") + report("b") +
                         "Saving Hist to File: ./histograms/a.0.dat ...\n"
                         "Saving Hist to File: ./histograms/b.0.dat ...\n");
    EXPECT_TRUE(fs::exists(dir / "histograms/a.0.dat"));
    EXPECT_TRUE(fs::exists(dir / "histograms/b.0.dat"));
    fs::remove_all(dir);
}
