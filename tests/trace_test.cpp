// The timeline trace: the file parses, its events are well formed, each
// core's are in time order and its slices nest, and they tell the workload.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>
#include "child_process.h"
#include "json_reader.h"
#include "kivstats.h"
#include "observed_workload.h"

namespace {

// The process id keeps test programs that run side by side from sharing a file. An empty TMPDIR
// counts as unset.
std::string trace_path() {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kiv_trace_test." + std::to_string(getpid()) +
           ".json";
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Times in whole nanoseconds: the file gives microseconds to three places.
long long ns_of(const JsonValue &us) { return std::llround(us.number * 1000.0); }

// A slice's start and end in nanoseconds. Whole numbers make the comparisons of touching ends
// exact, which sums of fractional microseconds would not.
struct Slice {
    long long from, to;
};

// The parameter is the number of cores. Each test calls record() once and then reads the parsed
// document through events() and count().
class Trace : public ::testing::TestWithParam<int> {
protected:
    // Runs after a failed assertion as well, so no trace file is left behind.
    void TearDown() override { std::remove(path_.c_str()); }

    // Runs the workload with the trace on and parses the file.
    void record(Workload w) {
        // The order matters: the runtime refuses a trace file once it has started, and the file is
        // read only after shutdown.
        Kiv__set_trace_file(path_.c_str());
        Kiv__start_with_num_cores(GetParam());
        run_workload(w);
        Kiv__shutdown();
        // Clears the setting, so that a later start in this program does not inherit the path.
        Kiv__set_trace_file(nullptr);
        const std::string text = read_file(path_);
        size_t errorAt = 0;
        ASSERT_TRUE(parseJson(text, &doc_, &errorAt)) << "not JSON from byte " << errorAt << ": "
                                                     << text.substr(errorAt, 80);
        // events() looks the key up with at(), which throws when it is absent.
        ASSERT_TRUE(doc_.has("traceEvents"));
    }

    const std::vector<JsonValue> &events() const { return doc_["traceEvents"].items; }

    // Adds one for each event where both the phase and the name match, so the same name under
    // another phase is not counted.
    int count(const char *phase, const char *name) const {
        int n = 0;
        for (const JsonValue &e : events()) n += e["ph"].text == phase && e["name"].text == name;
        return n;
    }

    std::string path_ = trace_path();
    JsonValue doc_;
};

INSTANTIATE_TEST_SUITE_P(Cores, Trace, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "cores"; });

// One walk over the events in file order keeps, per core, the last time seen and a stack of the
// slices still open. Events of different cores may interleave freely, as each core is checked
// against its own state only.
TEST_P(Trace, EventsAreWellFormedOrderedPerCoreAndNest) {
    record(Workload{5, 7, 9, 3});
    const int cores = GetParam();
    std::map<int, long long> lastTs;
    std::map<int, std::vector<Slice>> open; // per core, the slices that contain the current time
    std::map<std::string, int> trackNames;
    for (const JsonValue &e : events()) {
        ASSERT_TRUE(e.has("name") && e.has("ph") && e.has("pid") && e.has("tid") && e.has("ts"));
        const std::string &ph = e["ph"].text;
        const int tid = static_cast<int>(e["tid"].number);
        // Tracks 0 to cores - 1 belong to the cores and track number cores to the processes, so
        // with 4 cores the highest valid tid is 4.
        ASSERT_TRUE(tid >= 0 && tid <= cores) << "a track per core and one for the processes";
        const long long ts = ns_of(e["ts"]);
        ASSERT_GE(ts, 0);
        // Metadata events carry track names rather than moments of the run, so they stay out of
        // the order and nesting checks.
        if (ph == "M") {
            if (e["name"].text == "thread_name") trackNames[e["args"]["name"].text] = tid;
            continue;
        }
        // The begin and end of a process's life belong on the processes' track. They are not
        // slices of a core and would upset the nesting check.
        if (ph == "b" || ph == "e") {
            EXPECT_EQ(tid, cores);
            continue;
        }
        ASSERT_TRUE(ph == "X" || ph == "i") << ph;
        ASSERT_LT(tid, cores);
        // A core's first event is compared with 0, the value the map creates, and passes because
        // ts was checked to be at least 0.
        EXPECT_GE(ts, lastTs[tid]) << "core " << tid << ": " << e["name"].text << " out of order";
        lastTs[tid] = ts;
        // Slices that ended by ts are popped, except that an instant exactly at an end leaves the
        // slice open. With a slice from 100 to 200 on top, a new slice at 200 pops it and an
        // instant at 200 does not.
        std::vector<Slice> &stack = open[tid];
        while (!stack.empty() && stack.back().to <= ts && !(ph == "i" && stack.back().to == ts)) stack.pop_back();
        if (ph == "i") continue;
        ASSERT_TRUE(e.has("dur"));
        const long long to = ts + ns_of(e["dur"]);
        ASSERT_GE(to, ts);
        // Checking the innermost slice is enough, since it was itself checked against its holder.
        // Inside 100 to 200, a slice from 150 to 180 passes and one from 150 to 210 fails.
        if (!stack.empty()) {
            EXPECT_LE(to, stack.back().to) << "core " << tid << ": " << e["name"].text << " at " << ts
                                           << " ends outside the slice that holds it";
        }
        stack.push_back(Slice{ts, to});
    }
    for (int c = 0; c < cores; ++c) EXPECT_EQ(trackNames["core " + std::to_string(c)], c);
    EXPECT_EQ(trackNames["processes"], cores);
    // A dropped event would make the other checks meaningless, so each core's count must be 0. The
    // size check after the loop keeps an empty list from passing.
    for (const JsonValue &dropped : doc_["otherData"]["droppedEvents"].items) EXPECT_EQ(dropped.number, 0.0);
    EXPECT_EQ(doc_["otherData"]["droppedEvents"].items.size(), static_cast<size_t>(cores));
}

// The expected counts follow from the workload's four numbers, so they must hold for each number
// of cores.
TEST_P(Trace, EventsTellTheWorkload) {
    record(Workload{5, 7, 9, 3});
    EXPECT_EQ(count("X", "task"), 9 + 3) << "each task's first run is on a slot task slave";
    EXPECT_EQ(count("X", "task on its own slave"), 3) << "an asking task's run after its request";
    EXPECT_EQ(count("X", "slave"), 7);
    EXPECT_EQ(count("i", "task create"), 12);
    EXPECT_EQ(count("i", "task end"), 12);
    EXPECT_EQ(count("i", "slave create"), 7);
    // The seed ends too, but no create request made it, so there is one end more than creates.
    EXPECT_EQ(count("i", "slave end"), 7 + 1);
    // Five yields, three requests from asking tasks and one wait.
    EXPECT_EQ(count("i", "language"), 5 + 3 + 1);
    int requests = 0;
    for (const JsonValue &e : events()) requests += e["ph"].text == "i";
    // The sum is 48. It repeats the counts above, so an instant event under any other name would
    // show up here.
    EXPECT_EQ(requests, 12 + 12 + 7 + 8 + 9);
    EXPECT_GE(count("X", "master"), requests) << "a pass for every request at least";
    // The process: one life, begun before and ended after all of its work.
    ASSERT_EQ(count("b", "process 0"), 1);
    ASSERT_EQ(count("e", "process 0"), 1);
    // firstRun starts at -1 to mean that no seed slice was seen. If none turns up it stays there,
    // and the comparison with begins fails, as begins is not negative.
    long long begins = 0, ends = 0, firstRun = -1, lastRunEnd = 0;
    for (const JsonValue &e : events()) {
        if (e["ph"].text == "b") begins = ns_of(e["ts"]);
        if (e["ph"].text == "e") {
            ends = ns_of(e["ts"]);
            EXPECT_TRUE(e["args"]["ended"].boolean);
        }
        if (e["ph"].text == "X" && e["name"].text == "seed") {
            if (firstRun < 0) firstRun = ns_of(e["ts"]);
            // The maximum is kept because the seed may move between cores, so its last slice in
            // the file need not be the one that ends last.
            lastRunEnd = std::max(lastRunEnd, ns_of(e["ts"]) + ns_of(e["dur"]));
        }
    }
    EXPECT_LE(begins, firstRun);
    EXPECT_GE(ends, lastRunEnd);
}

// The child keeps the environment variable and both runtime starts out of this program. The path
// is built before the fork, so parent and child agree on it although their process ids differ.
TEST(TraceChoice, KivTraceNamesTheFileAndEachStartWritesItAnew) {
    const std::string path = trace_path();
    ChildResult r = runInChild([&] {
        setenv("KIV_TRACE", path.c_str(), 1);
        for (int run = 0; run < 2; ++run) {
            Kiv__start();
            // The first run makes no yields and the second makes one.
            Workload w{run, 0, 0, 0};
            run_workload(w);
            Kiv__shutdown();
        }
    });
    EXPECT_EQ(r.status, 0);
    JsonValue doc;
    size_t errorAt = 0;
    ASSERT_TRUE(parseJson(read_file(path), &doc, &errorAt)) << errorAt;
    int yields = 0;
    for (const JsonValue &e : doc["traceEvents"].items) yields += e["name"].text == "language";
    // The first run alone leaves one language event, its wait, and the second leaves two. Finding
    // 2 shows that the file was replaced: keeping both runs would give 3.
    EXPECT_EQ(yields, 1 + 1) << "the second run's yield and wait";
    std::remove(path.c_str());
}

// Each case needs its own child, since the message ends the program. A variable or trace path set
// by one case is gone with its child and cannot reach the next.
TEST(TraceFatal, MisuseEndsTheProgramWithItsMessage) {
    struct Case {
        void (*body)();
        const char *out;
    } cases[] = {
        {[] {
             Kiv__start();
             Kiv__set_trace_file("/tmp/never.json");
         },
         "Kiv__set_trace_file called after Kiv__start: set the trace file before starting the runtime\n"},
        {[] {
             Kiv__set_trace_file("/nonexistent-folder/t.json");
             Kiv__start();
         },
         "Kiv__set_trace_file: cannot open \"/nonexistent-folder/t.json\" for writing\n"},
        {[] {
             setenv("KIV_TRACE", "/nonexistent-folder/t.json", 1);
             Kiv__start();
         },
         "KIV_TRACE: cannot open \"/nonexistent-folder/t.json\" for writing\n"},
    };
    // The whole output is compared, so a message printed twice or without its newline fails too.
    for (const Case &c : cases) expect_exit_with_message(c.body, c.out);
}

} // namespace
