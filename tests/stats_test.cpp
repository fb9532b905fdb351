// Runtime statistics: the counts of a workload of known size, per core and
// in total, the time figures with KIV_STATS=1, and the table at shutdown.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "child_process.h"
#include "kivstats.h"
#include "observed_workload.h"

namespace {

// A workload with chosen numbers of yields, slaves and tasks runs on 1, 2 and 4 cores, and the
// runtime's counters are compared with figures worked out from those numbers. read_stats collects
// the summary and the per-core records that the tests compare. What needs KIV_STATS in the
// environment, or should end the program, runs in a child, so that neither the setting nor the
// exit touches the other tests.
struct Figures {
    KivStatsSummary sum;
    std::vector<KivStats> cores;
};

Figures read_stats() {
    Figures f;
    // The first call passes no array and is made for the number of cores it returns; the second
    // fills an array of that size and must return the same number.
    const int32 n = Kiv__give_stats(&f.sum, nullptr, 0);
    f.cores.resize(static_cast<size_t>(n));
    EXPECT_EQ(Kiv__give_stats(&f.sum, f.cores.data(), n), n);
    return f;
}

// Treats the record as a plain row of 64-bit counters so that fields can be added up by index.
// This holds only while every field of KivStats is a uint64.
const uint64 *words(const KivStats &s) { return reinterpret_cast<const uint64 *>(&s); }
constexpr size_t kWords = sizeof(KivStats) / sizeof(uint64);

class Stats : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { Kiv__start_with_num_cores(GetParam()); }
    void TearDown() override { Kiv__shutdown(); }
};

INSTANTIATE_TEST_SUITE_P(Cores, Stats, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

TEST_P(Stats, CountsAgreeWithTheWorkload) {
    // Five yields by the seed, 7 slaves, 9 plain tasks and 3 asking ones, hence 9 + 3 = 12 tasks
    // made and ended below, and 5 + 3 + 1 = 9 language requests.
    Workload w{5, 7, 9, 3};
    run_workload(w);
    const Figures f = read_stats();
    const KivStats &t = f.sum.total;
    EXPECT_EQ(f.sum.numCores, GetParam());
    EXPECT_EQ(t.requests[SlvCreate], 7u);
    EXPECT_EQ(t.requests[SlvDissipate], 7u + 1) << "the slaves' ends and the seed's";
    EXPECT_EQ(t.requests[TaskCreate], 12u);
    EXPECT_EQ(t.requests[TaskEnd], 12u);
    EXPECT_EQ(t.requests[Language], 5u + 3 + 1) << "the seed's yields, the asking tasks' and the wait";
    EXPECT_EQ(t.tasksOnSlotSlaves, 12u);
    EXPECT_EQ(t.tasksTurnedIntoSlaves, 3u);
    // Start-up makes an idle and a slot task slave per core; the seed, the
    // slaves and the slot task slaves that replace those the asking tasks
    // took are made or recycled.
    EXPECT_EQ(t.slavesMadeNew + t.slavesRecycled, 2u * GetParam() + 1 + 7 + 3);
    // On 4 cores this is 2 * 4 + 1 = 9 of the 8 + 1 + 7 + 3 = 19 slaves counted in total.
    EXPECT_EQ(f.sum.outside.slavesMadeNew, 2u * GetParam() + 1) << "start-up and the seed, on this thread";
    EXPECT_EQ(t.steals, 0u) << "the test language has no lanes";
    uint64 requests = 0;
    for (uint64 r : t.requests) requests += r;
    // Only a lower bound, because passes that take up no request may be counted as well.
    EXPECT_GE(t.masterPasses, requests) << "each request is taken up by a pass of its own";
    EXPECT_EQ(f.sum.outside.masterPasses, 0u);
    EXPECT_EQ(f.sum.timed, 0);
    EXPECT_EQ(t.idleNs, 0u) << "times are measured only with KIV_STATS=1";
}

TEST_P(Stats, TotalsAreTheSumOfTheCoresAndTheOutside) {
    Workload w{20, 10, 30, 10};
    run_workload(w);
    Kiv__shutdown(); // every core has stopped counting
    // The second start also leaves a running runtime for TearDown to shut down.
    Kiv__start_with_num_cores(GetParam());
    run_workload(w);
    const Figures f = read_stats();
    for (size_t i = 0; i < kWords; ++i) {
        uint64 sum = words(f.sum.outside)[i];
        for (const KivStats &c : f.cores) sum += words(c)[i];
        EXPECT_EQ(words(f.sum.total)[i], sum) << "field " << i;
    }
    // One run makes 30 + 10 = 40 tasks; 80 would mean that the first run's counts had survived the
    // restart.
    EXPECT_EQ(f.sum.total.tasksOnSlotSlaves, 40u) << "a new start counts from 0";
}

TEST(StatsTimed, WithKivStatsTheTimesAreMeasuredAndTheTableIsPrintedAtShutdown) {
    ChildResult r = runInChild([] {
        setenv("KIV_STATS", "1", 1);
        Kiv__start_with_num_cores(2);
        Workload w{3, 2, 4, 1};
        run_workload(w);
        KivStats cores[2];
        KivStatsSummary sum;
        Kiv__give_stats(&sum, cores, 2);
        bool ok = sum.timed == 1 && sum.elapsedNs > 0;
        // Parked time is a part of idle time, and no core can be idle longer than the runtime has
        // been up.
        for (const KivStats &c : cores) ok = ok && c.parkedNs <= c.idleNs && c.idleNs <= sum.elapsedNs;
        std::printf("figures %s\n", ok ? "hold" : "do not hold");
        Kiv__shutdown();
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this checks how the output begins.
    EXPECT_EQ(r.out.rfind("figures hold\nKiv statistics: 2 cores, ", 0), 0u) << r.out;
    for (const char *row : {"core 0", "core 1", "outside", "total", "requests: task create", "master passes",
                            "tasks on slot slaves", "idle ms", "  parked ms", "global lock held ms"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << " in\n" << r.out;
    EXPECT_EQ(r.out.find("requests: hardware"), std::string::npos) << "kinds nothing sent are left out";
    // Every core ends idle, which closes its idle stretch.
    const size_t idle = r.out.find("\nidle ms");
    ASSERT_NE(idle, std::string::npos);
    const std::string line = r.out.substr(idle + 1, r.out.find('\n', idle + 1) - idle - 1);
    EXPECT_GT(std::stod(line.substr(line.find_last_of(' ') + 1)), 0.0) << line;
}

TEST(StatsFatal, MisuseEndsTheProgramWithItsMessage) {
    struct Case {
        void (*body)();
        const char *out;
    } cases[] = {
        {[] { Kiv__give_stats(nullptr, nullptr, 0); }, "Kiv__give_stats: the runtime is not started\n"},
        {[] {
             setenv("KIV_STATS", "yes", 1);
             Kiv__start();
         },
         "KIV_STATS must be 0 or 1, not \"yes\"\n"},
    };
    // Each body is expected to end its program, so it is handed to a helper and not called here.
    for (const Case &c : cases) expect_exit_with_message(c.body, c.out);
}

} // namespace
