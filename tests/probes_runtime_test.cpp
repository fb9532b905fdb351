// Probes and shutdown histograms through the running runtime: seeds make and
// record probes with real requests, and Kiv__shutdown reports the histograms
// handed to it.  Each case runs the runtime in a child process of its own.
#include <gtest/gtest.h>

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

namespace fs = std::filesystem;

namespace {

void makeOneProbe(void *idOut, SlaveVP *seed) {
    *static_cast<int32 *>(idOut) = Kiv_impl__create_single_interval_probe((char *)"seed", seed);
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
    int32 histID = Kiv_impl__create_histogram_probe(4, 0.0, 10.0, (char *)"hist", seed);
    for (int i = 0; i < 3; i++) {
        Kiv_impl__record_interval_start_in_probe(histID);
        Kiv_impl__record_interval_end_in_probe(histID);
    }
    int32 pointID = Kiv_impl__record_time_point_into_new_probe((char *)"point", seed);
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
    int32 id = Kiv_impl__record_time_point_into_new_probe((char *)"choice", seed);
    Kiv_impl__record_sched_choice_into_probe(id, seed);
    static_cast<ChoiceSeen *>(seen)->seedCreated = seed->createPtInSecs;
    Kiv__end_seedVP(seed);
}

} // namespace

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
        DblHist *hist = Kiv_impl__get_probe_by_name((char *)"hist", nullptr)->hist;
        int32 samples = hist->bins[0] + hist->bins[1] + hist->bins[2] + hist->bins[3];
        std::printf("samples %d, point %d\n", samples,
                    Kiv_impl__get_probe_by_name((char *)"point", nullptr)->probeID);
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
        Histogram *a = makeFixedBinHist(1, 0, 10, (char *)"a");
        Histogram *b = makeFixedBinHist(1, 0, 10, (char *)"b");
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
