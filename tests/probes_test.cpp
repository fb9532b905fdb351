// Interval probes, driven the way the animation master and slaves drive
// them: make_probe requests handed to handleMakeProbe, recording, names and
// the print-out, over a probe store in a top environment of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kiv__include/kivdynarray.h"
#include "Kiv__include/kivhash.h"
#include "Kiv__structs__int.h"
#include "Kiv__lang_env_ext.h"
#include "HW_Dependent_Primitives/Kiv__switch.h"
#include "Services_Offered_by_Kiv/Measurement_and_Stats/probes__int.h"
#include "child_process.h"

namespace {

// A language environment block: the runtime's side record and prolog, then
// the language's part, whose make-slave-ready callback notes every slave
// made ready.
struct FakeLang {
    // Value-initialised, so the record starts out zeroed. A KivLangEnv pointer to proto therefore
    // has a side record directly in front of it, the layout the two assertions below pin down.
    KivLangEnvExt ext{};
    KivLangEnv proto;
    // Stands for the language's own data. It points at the fixture's vector, so the callback can
    // reach the test's list from nothing but the environment address it is given.
    std::vector<SlaveVP *> *readied;
};
static_assert(offsetof(FakeLang, proto) == sizeof(KivLangEnvExt), "the prolog follows the side record");
static_assert(offsetof(FakeLang, readied) == sizeof(KivLangEnvExt) + sizeof(KivLangEnv),
              "the language part follows the prolog");

// Offers no work, so that the environment has an assigner set without a slave ever being handed to
// a slot.
bool32 noAssignment(void *, AnimSlot *) { return 0; }

// A slave record with the side record that the runtime keeps behind each of
// its slaves.
struct FakeSlave {
    // Any slave passed to make() has to be one of these, because make() writes readyMark through
    // kiv_slave_ext. The bare SlaveVP objects in some tests are used for recording calls only.
    SlaveVP slave{};
    SlaveVPExt ext{};
};

// The address received is that of the language part, just behind the prolog. Subtracting the
// offset of readied leads back to the start of the FakeLang block; a wrong offset would read the
// vector pointer from unrelated memory.
void noteReady(SlaveVP *slave, void *langEnv) {
    static_cast<FakeLang *>(static_cast<void *>(static_cast<char *>(langEnv) - offsetof(FakeLang, readied)))
        ->readied->push_back(slave);
}

// Swaps the global top environment for one of its own, so each test starts with an empty store and
// its probe IDs count from 0.
class Probes : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = _KivTopEnv;
        // Must come before Kiv_impl__init_probes, which takes no argument and sets up the store in
        // whichever environment the global names.
        _KivTopEnv = &env_;
        Kiv_impl__init_probes();
        lang_.proto.makeSlaveReadyFn = noteReady;
        lang_.proto.workAssigner = noAssignment;
        lang_.proto.processEnvIsIn = &process_;
        // The process lists its language, as the checks of the work counts read.
        langs_[0] = &lang_.proto;
        process_.protoLangEnvsList = langs_;
        process_.numLangEnvs = 1;
        lang_.readied = &readied_;
        // The test thread plays a core controller's, animating slave_.
        slot_.slaveAssignedToSlot = &slave_.slave;
        // One slot, for core 0. Recording calls without a slave argument take their slave from
        // here: the histogram test finds the interval they open under slave_.
        env_.allAnimSlots = slots_;
    }
    void TearDown() override {
        // Comes before the global is restored, since this call too works on the current top
        // environment and would otherwise miss the store in env_.
        Kiv_impl__free_probes();
        _KivTopEnv = saved_;
    }

    // What the master does with a make_probe request from slave_.
    IntervalProbe *make(const char *name, SlaveVP *slave = nullptr) {
        if (!slave) slave = &slave_.slave;
        KivServiceReq req{};
        req.reqType = make_probe;
        req.requestingSlv = slave;
        req.nameStr = name;
        // Runs the handler directly on the calling thread. It leaves the new probe in the
        // requester's dataRetFromReq, from which it is returned below.
        handleMakeProbe(&req, &lang_.proto);
        kiv_slave_ext(slave)->readyMark = false; // as the master's next assignment of it would
        return static_cast<IntervalProbe *>(slave->dataRetFromReq);
    }

    // Builds a time point by hand with a known time. An endSecs of exactly 0.0 is what makes the
    // print-out treat the probe as a time point, and startSecs is absolute, so the zero point is
    // added to it.
    IntervalProbe *timePointAt(const char *name, float64 secsAfterZero) {
        IntervalProbe *p = make(name);
        p->endSecs = 0.0;
        p->startSecs = env_.createPtInSecs + secsAfterZero;
        return p;
    }

    static std::string printed(IntervalProbe *p) {
        // Printing goes to standard output, so it runs in a child whose output is captured and
        // compared as a string.
        ChildResult r = runInChild([p] { Kiv_impl__print_stats_of_probe(p); });
        EXPECT_TRUE(r.exited);
        return r.out;
    }

    static std::string printedAll() {
        ChildResult r = runInChild([] { Kiv_impl__print_stats_of_all_probes(); });
        EXPECT_TRUE(r.exited);
        return r.out;
    }

    // The start of the slave's interval in the probe, as the runtime keeps it.
    static timeval &startOf(IntervalProbe *p, const SlaveVP *slave) {
        // Rebuilds the key under which the slave's interval is stored: a leading 2, then the low
        // and high halves of the slave's address. An address of 0x100000010 gives {2, 0x10, 1}.
        // The key has to match the runtime's exactly, and the lookup result is used unchecked, so
        // call this only after the slave has begun an interval in the probe.
        auto address = reinterpret_cast<uintptr_t>(slave);
        uint32 key[3] = {2, static_cast<uint32>(address), static_cast<uint32>(address >> 32)};
        HashTable *intervals = reinterpret_cast<ProbeRecord *>(p)->intervalsBySlave;
        // Returned by reference, so that tests can move a start into the past and get long
        // intervals without waiting.
        return static_cast<SlaveInterval *>(getValueFromTable32(key, intervals))->start;
    }

    TopEnv env_{};
    AnimSlot slot_{};
    AnimSlot *slots_[1] = {&slot_};
    TopEnv *saved_ = nullptr;
    KivProcess process_{};
    KivLangEnv *langs_[1] = {};
    FakeLang lang_{};
    std::vector<SlaveVP *> readied_;
    FakeSlave slave_;
};

} // namespace

TEST_F(Probes, MasterNumbersProbesInOrderAndAnswersTheRequester) {
    FakeSlave other;
    IntervalProbe *first = make("a");
    IntervalProbe *second = make("b", &other.slave);
    EXPECT_EQ(first->probeID, 0);
    EXPECT_EQ(second->probeID, 1);
    EXPECT_EQ(env_.intervalProbes[0], first);
    EXPECT_EQ(env_.intervalProbes[1], second);
    EXPECT_EQ(other.slave.dataRetFromReq, second);
    // Each requester is made ready again once, in the order of the requests, and the environment's
    // count of ready work goes up with it.
    EXPECT_EQ(readied_, (std::vector<SlaveVP *>{&slave_.slave, &other.slave}));
    EXPECT_EQ(lang_.proto.numReadyWork, 2);
}

TEST_F(Probes, StoreKeepsEveryProbeAtItsIDAsItGrows) {
    std::vector<IntervalProbe *> made;
    for (int i = 0; i < 100; i++) made.push_back(make("p"));
    // Checked only after all 100 are made: the pointer array may move as it grows, but the probes
    // themselves must stay where they were.
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(made[i]->probeID, i);
        EXPECT_EQ(env_.intervalProbes[i], made[i]);
    }
}

TEST_F(Probes, NewProbeOwnsItsNameAndHasNothingRecorded) {
    char name[] = "lat";
    IntervalProbe *p = make(name);
    // Changes the caller's buffer after the call; a probe that kept the pointer instead of a copy
    // would now read "Xat".
    name[0] = 'X';
    EXPECT_STREQ(p->nameStr, "lat");
    EXPECT_EQ(p->hist, nullptr);
    EXPECT_EQ(p->schedChoiceWasRecorded, 0);
    EXPECT_TRUE(std::isnan(p->startSecs));
    // NaN rather than 0.0 marks an end not yet recorded, because 0.0 would make the probe print as
    // a time point.
    EXPECT_TRUE(std::isnan(p->endSecs));
    EXPECT_TRUE(std::isnan(p->interval));
    EXPECT_EQ(make(nullptr)->nameStr, nullptr);
}

TEST(ProbeInterval, GiveIntervalIsEndMinusStartInSeconds) {
    // 3.25 - 1.5 = 1.75, with the microseconds borrowing from the seconds. The second case shows
    // that a reversed pair gives a negative length and is not clamped.
    EXPECT_DOUBLE_EQ(giveInterval(timeval{1, 500000}, timeval{3, 250000}), 1.75);
    EXPECT_DOUBLE_EQ(giveInterval(timeval{3, 0}, timeval{1, 0}), -2.0);
}

TEST_F(Probes, IntervalEndStoresEndAndLength) {
    IntervalProbe *p = make("iv");
    Kiv_impl__record_interval_start_in_probe(p->probeID);
    EXPECT_DOUBLE_EQ(p->startSecs, p->startStamp.tv_sec + p->startStamp.tv_usec / 1000000.0);
    Kiv_impl__record_interval_end_in_probe(p->probeID);
    EXPECT_DOUBLE_EQ(p->endSecs, p->endStamp.tv_sec + p->endStamp.tv_usec / 1000000.0);
    EXPECT_DOUBLE_EQ(p->interval, giveInterval(p->startStamp, p->endStamp));
    EXPECT_GE(p->interval, 0.0);
    EXPECT_NE(p->endSecs, 0.0); // so that it prints as an interval
}

TEST_F(Probes, HistogramProbeCountsEachIntervalByItsLength) {
    IntervalProbe *p = make("h");
    p->hist = makeDblHistogram(10, 0.0, 1.0);
    for (int i = 0; i < 2; i++) {
        Kiv_impl__record_interval_start_in_probe(p->probeID);
        Kiv_impl__record_interval_end_in_probe(p->probeID);
    }
    // An interval begun five seconds ago lands in the bin of 5 to 6 seconds.
    Kiv_impl__record_interval_start_in_probe(p->probeID);
    // The real length is a few microseconds, so the shifted one is just over 5 s, which is bin 5
    // with bins 1 s wide starting at 0.
    startOf(p, &slave_.slave).tv_sec -= 5;
    Kiv_impl__record_interval_end_in_probe(p->probeID);
    EXPECT_EQ(p->hist->bins[0], 2);
    EXPECT_EQ(p->hist->bins[5], 1);
    EXPECT_GE(p->interval, 5.0);
}

// Two slaves' intervals in one probe overlap: each end measures from its
// own slave's start, and shows that start and length.
TEST_F(Probes, OverlappingIntervalsOfTwoSlavesAreEachTheirOwn) {
    IntervalProbe *p = make("shared");
    p->hist = makeDblHistogram(10, 0.0, 1.0);
    SlaveVP early{}, late{};
    Kiv_impl__record_slave_interval_start_in_probe(p->probeID, &early);
    startOf(p, &early).tv_sec -= 5;
    Kiv_impl__record_slave_interval_start_in_probe(p->probeID, &late);
    startOf(p, &late).tv_sec -= 2;
    // Copies, taken while both intervals are still open, to compare with what the probe shows
    // after each end.
    const timeval starts[] = {startOf(p, &early), startOf(p, &late)};
    const int32 bins[] = {5, 2};
    SlaveVP *ending[] = {&early, &late};
    // The early slave ends first, although the late one began last. With a single shared start its
    // length would come out as 2 s and land in bin 2 instead of bin 5.
    for (int i = 0; i < 2; i++) {
        Kiv_impl__record_slave_interval_end_in_probe(p->probeID, ending[i]);
        EXPECT_EQ(p->hist->bins[bins[i]], 1) << i;
        EXPECT_EQ(p->startStamp.tv_sec, starts[i].tv_sec) << i;
        EXPECT_EQ(p->startStamp.tv_usec, starts[i].tv_usec) << i;
        EXPECT_DOUBLE_EQ(p->startSecs, p->startStamp.tv_sec + p->startStamp.tv_usec / 1000000.0);
        EXPECT_DOUBLE_EQ(p->interval, giveInterval(p->startStamp, p->endStamp));
    }
    EXPECT_EQ(p->hist->bins[2] + p->hist->bins[5], 2);
}

// A slave without an open interval of its own ends the one begun last, once:
// an interval begun by one slave and ended by another.
TEST_F(Probes, EndWithoutAnOpenIntervalOfItsOwnEndsTheOneBegunLast) {
    IntervalProbe *p = make("h");
    p->hist = makeDblHistogram(10, 0.0, 1.0);
    SlaveVP first{}, second{}, other{};
    Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &other); // nothing begun at all
    EXPECT_TRUE(std::isnan(p->endSecs));

    Kiv_impl__record_slave_interval_start_in_probe(p->probeID, &first);
    startOf(p, &first).tv_sec -= 3;
    // Begun last by order of calls, even though the shift below gives it the earlier start time.
    // That order is what decides which interval a foreign end closes.
    Kiv_impl__record_slave_interval_start_in_probe(p->probeID, &second);
    startOf(p, &second).tv_sec -= 6;
    Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &other);  // second's
    Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &second); // ended already
    Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &other);  // still none open of its own
    EXPECT_EQ(p->hist->bins[6], 1);
    // Bin 0 is included to catch a stray end that counted a very short interval. Of the three ends
    // above only the first counts, with 6 s; first's interval of 3 s stays open.
    EXPECT_EQ(p->hist->bins[0] + p->hist->bins[3] + p->hist->bins[6], 1);
    // Its own interval is still open and counts in bin 3. The repeated end finds nothing left to
    // close, so the sum is 2.
    Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &first);
    Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &first);
    EXPECT_EQ(p->hist->bins[3], 1);
    EXPECT_EQ(p->hist->bins[0] + p->hist->bins[3] + p->hist->bins[6], 2);
}

TEST_F(Probes, SchedChoiceRecordsTheAnimatingSlave) {
    IntervalProbe *p = make("sc");
    SlaveVP animating{};
    animating.coreAnimatedBy = 0;
    animating.slaveNum = 7;
    animating.createPtInSecs = 3.25;
    Kiv_impl__record_sched_choice_into_probe(p->probeID, &animating);
    EXPECT_EQ(p->schedChoiceWasRecorded, 1);
    EXPECT_EQ(p->coreNum, 0);
    EXPECT_EQ(p->slaveNum, 7);
    EXPECT_EQ(p->slaveCreateSecs, 3.25);
}

TEST_F(Probes, TimePointPrintsItsTimeAfterTheZeroPoint) {
    EXPECT_EQ(printed(timePointAt("tp", 2.5)), "\nprobe: tp,  time point: 2.500000\n");
}

TEST_F(Probes, IntervalPrintsItsStartAfterTheZeroPointAndItsLength) {
    IntervalProbe *p = make("iv");
    // Set by hand to get exact output. The non-zero endSecs selects the interval form, and only
    // the start is printed relative to the zero point.
    p->startSecs = env_.createPtInSecs + 1.25;
    p->endSecs = p->startSecs + 0.5;
    p->interval = 0.5;
    EXPECT_EQ(printed(p), "\nprobe: iv,  startSecs: 1.250000 interval: 0.500000\n");
}

TEST_F(Probes, ProbeWithNothingRecordedIsNoTimePoint) {
    // The end is NaN, which does not equal 0.0, so the probe takes the interval form and prints
    // nan for both values.
    EXPECT_EQ(printed(make("new")), "\nprobe: new,  startSecs: nan interval: nan\n");
}

TEST_F(Probes, HistogramProbePrintsItsHistogramOnTheSameLine) {
    IntervalProbe *p = make("h");
    p->hist = makeDblHistogram(2, 0.0, 0.5);
    Kiv_impl__record_interval_start_in_probe(p->probeID);
    Kiv_impl__record_interval_end_in_probe(p->probeID);
    EXPECT_EQ(printed(p), "\nprobe: h, histogram: \n"
                          "error printing histogram\n"
                          "bin range: 0.000000l - 0.500000l\n"
                          "bin range: 0.500000l - 1.000000l\n");
}

TEST_F(Probes, SchedChoiceIsPrintedBeforeTheKindSpecificPart) {
    IntervalProbe *p = timePointAt("sc", 1.0);
    SlaveVP animating{};
    animating.slaveNum = 4;
    animating.createPtInSecs = 0.5;
    Kiv_impl__record_sched_choice_into_probe(p->probeID, &animating);
    // The creation time is printed as stored in the slave, whereas the time point is printed
    // relative to the zero point.
    EXPECT_EQ(printed(p), "\nprobe: sc, coreNum: 0, slaveNum: 4, slaveVPCreated: 0.500000 |  "
                          "time point: 1.000000\n");
}

TEST_F(Probes, UnnamedProbePrintsAnEmptyName) {
    IntervalProbe *p = make(nullptr);
    p->endSecs = 0.0;
    p->startSecs = env_.createPtInSecs;
    EXPECT_EQ(printed(p), "\nprobe: ,  time point: 0.000000\n");
}

TEST_F(Probes, PrintingAllWithNoProbesPrintsNothing) { EXPECT_EQ(printedAll(), ""); }

TEST_F(Probes, PrintingAllGoesInIDOrderAndSkipsFreedProbes) {
    timePointAt("a", 1.0);
    IntervalProbe *gone = timePointAt("b", 2.0);
    timePointAt("c", 3.0);
    Kiv_impl__free_probe(gone);
    // The freed probe's place is emptied and not closed up, so later probes keep their IDs and
    // printing has to step over the null.
    EXPECT_EQ(env_.intervalProbes[1], nullptr);
    EXPECT_EQ(printedAll(), "\nprobe: a,  time point: 1.000000\n"
                            "\nprobe: c,  time point: 3.000000\n");
}

TEST_F(Probes, NameLookupGivesTheProbeEnteredLast) {
    IntervalProbe *first = make("dup");
    IntervalProbe *second = make("dup");
    Kiv_impl__index_probe_by_its_name(first->probeID, &slave_.slave);
    Kiv_impl__index_probe_by_its_name(second->probeID, &slave_.slave);
    EXPECT_EQ(Kiv_impl__get_probe_by_name("dup", &slave_.slave), second);
    EXPECT_EQ(Kiv_impl__get_probe_by_name("other", &slave_.slave), nullptr);
    // Replacing the entry left the first probe alive in the store.
    EXPECT_STREQ(env_.intervalProbes[first->probeID]->nameStr, "dup");
}

TEST_F(Probes, UnnamedProbeIsNotEnteredAndNullFindsNothing) {
    IntervalProbe *p = make(nullptr);
    Kiv_impl__index_probe_by_its_name(p->probeID, &slave_.slave);
    EXPECT_EQ(env_.probeNameHashTbl->numEntries, 0);
    EXPECT_EQ(Kiv_impl__get_probe_by_name(nullptr, &slave_.slave), nullptr);
}

TEST_F(Probes, FreedProbeIsNoLongerFoundByName) {
    IntervalProbe *older = make("n");
    IntervalProbe *newer = make("n");
    Kiv_impl__index_probe_by_its_name(older->probeID, &slave_.slave);
    Kiv_impl__index_probe_by_its_name(newer->probeID, &slave_.slave);
    // The older probe no longer owns the entry: freeing it leaves the name.
    Kiv_impl__free_probe(older);
    EXPECT_EQ(Kiv_impl__get_probe_by_name("n", &slave_.slave), newer);
    Kiv_impl__free_probe(newer);
    EXPECT_EQ(Kiv_impl__get_probe_by_name("n", &slave_.slave), nullptr);
    // A probe without a name was never entered in the table, so freeing it must work with no entry
    // to remove.
    Kiv_impl__free_probe(make(nullptr));
}

// Slaves on several cores record into one histogram probe while the master
// keeps making probes, which moves the store's block: no count may be lost
// and no recorder may read a block that was given back.
TEST_F(Probes, ConcurrentRecordingLosesNothing) {
    IntervalProbe *p = make("shared");
    p->hist = makeDblHistogram(4, 0.0, 1.0);
    constexpr int kRecorders = 4, kEnds = 5000;
    // One slave per recorder, since open intervals are kept per slave. The master thread alone
    // uses slave_ and readied_, through make().
    SlaveVP slaves[kRecorders] = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> recorders;
    for (SlaveVP &slave : slaves)
        recorders.emplace_back([&] {
            // All threads spin until go is set, so that recording and store growth really overlap
            // instead of running one after another.
            while (!go) {}
            for (int i = 0; i < kEnds; i++) {
                Kiv_impl__record_slave_interval_start_in_probe(p->probeID, &slave);
                Kiv_impl__record_slave_interval_end_in_probe(p->probeID, &slave);
            }
        });
    std::thread master([&] {
        while (!go) {}
        for (int i = 0; i < 2000; i++) make("more");
    });
    go = true;
    for (auto &t : recorders) t.join();
    master.join();
    int32 total = 0;
    // Sums all bins, because a thread held up by the scheduler can record an interval of over a
    // second, which leaves bin 0 but must still be counted. The expected total is 4 * 5000 =
    // 20000.
    for (int32 i = 0; i < p->hist->numBins; i++) total += p->hist->bins[i];
    EXPECT_EQ(total, kRecorders * kEnds);
}

TEST_F(Probes, HistogramsRegisteredForShutdownAreKeptInOrder) {
    // The array does not exist until the first histogram is registered.
    EXPECT_EQ(env_.measHistsInfo, nullptr);
    Histogram *a = makeFixedBinHist(1, 0, 1, "a");
    Histogram *b = makeFixedBinHist(1, 0, 1, "b");
    Kiv__register_histogram_for_shutdown(a);
    Kiv__register_histogram_for_shutdown(b);
    ASSERT_NE(env_.measHistsInfo, nullptr);
    EXPECT_EQ(env_.measHistsInfo->numInArray, 2);
    EXPECT_EQ(env_.measHists[0], a);
    EXPECT_EQ(env_.measHists[1], b);
    // No shutdown runs here and TearDown releases only the probes, so the histograms, their
    // pointer array and its info record are given back by hand.
    freeHist(a);
    freeHist(b);
    Kiv_WL__free(env_.measHists);
    freeDynArrayFlat(env_.measHistsInfo);
}
