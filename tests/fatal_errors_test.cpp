// Fatal errors: the message printed as it stands, exit status 1; misuse of the
// application interface named by its call; one message when several cores
// fail at once.
#include <atomic>
#include <functional>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>
#include "Kiv.h"
#include "child_process.h"
#include "testlang.h"

namespace {

TEST(FatalErrors, ThrowExceptionPrintsMessageAsItStandsAndExitsWithOne) {
    // The call ends the process it runs in, so it is made in a child and judged by exit status and
    // output.
    ChildResult r = runInChild([] { Kiv_int__throw_exception("Not implemented", nullptr, nullptr); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Not implemented");
}

TEST(FatalErrors, ErrorKeepsATrailingNewlineAndAddsNothing) {
    ChildResult r = runInChild([] { Kiv_int__error("Kiv__end_seed called on non-seed slave\n"); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Kiv__end_seed called on non-seed slave\n");
}

TEST(FatalErrors, PercentSignsInTheMessageAreNotFormatDirectives) {
    // Used as a format string, this text would make printf read two arguments that were not
    // passed. The output must equal the input.
    ChildResult r = runInChild([] { Kiv_int__error("100%s %d"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "100%s %d");
}

// ---- misuse of the application interface -----------------------------------------------

void never_ending_seed(void *, SlaveVP *seed) {
    testlang_start(seed);
    for (;;) testlang_yield(seed);
}

// Ends its process at once, for the cases that only need a valid seed function.
void ending_seed(void *, SlaveVP *seed) { Kiv__end_seedVP(seed); }

// One wrong use of the interface. The last call in body is the one that must fail; the calls
// before it only set the scene.
struct Misuse {
    const char *name;
    std::function<void()> body;
    const char *message;
};

// Each body runs in its own child, so a runtime started by one case is not still running in the
// next.
const Misuse kMisuses[] = {
    {"CreateProcessBeforeStart", [] { Kiv__create_process(&ending_seed, nullptr); },
     "Kiv__create_process: the runtime is not started\n"},
    {"CreateProcessAfterShutdown",
     [] {
         Kiv__start();
         // After a shutdown the runtime counts as not started, so the message is the same as for a
         // program that never started it.
         Kiv__shutdown();
         Kiv__create_process(&ending_seed, nullptr);
     },
     "Kiv__create_process: the runtime is not started\n"},
    {"CreateProcessWithNullSeed",
     [] {
         // Started first so that the null seed is the only mistake. The other null cases do the
         // same.
         Kiv__start();
         Kiv__create_process(nullptr, nullptr);
     },
     "Kiv__create_process: the seed function is NULL\n"},
    {"ShutdownWithoutStart", [] { Kiv__shutdown(); }, "Kiv__shutdown: the runtime is not started\n"},
    {"ShutdownTwice",
     [] {
         Kiv__start();
         Kiv__shutdown();
         Kiv__shutdown();
     },
     "Kiv__shutdown: the runtime is not started\n"},
    {"StartTwice",
     [] {
         Kiv__start();
         Kiv__start();
     },
     "Kiv__start: the runtime is already started\n"},
    {"StartWithNumCoresTwice",
     [] {
         Kiv__start_with_num_cores(2);
         Kiv__start_with_num_cores(2);
     },
     "Kiv__start_with_num_cores: the runtime is already started\n"},
    {"StartWithNumCoresAfterStart",
     [] {
         Kiv__start();
         // The message names the call that was refused, not the Kiv__start that came before it.
         Kiv__start_with_num_cores(1);
     },
     "Kiv__start_with_num_cores: the runtime is already started\n"},
    {"WaitForNullProcess",
     [] {
         Kiv__start();
         Kiv__wait_for_process_to_end(nullptr);
     },
     "Kiv__wait_for_process_to_end: the process is NULL\n"},
    {"ResultsOfNullProcess",
     [] {
         Kiv__start();
         Kiv__give_results_from_process_when_ready(nullptr);
     },
     "Kiv__give_results_from_process_when_ready: the process is NULL\n"},
    {"WaitForProcessAfterShutdown",
     [] {
         Kiv__start();
         KivProcess *p = Kiv__create_process(&ending_seed, nullptr);
         // The first wait is valid. The second differs only in coming after the shutdown, and as p
         // is not null, the missing runtime is what gets reported.
         Kiv__wait_for_process_to_end(p);
         Kiv__shutdown();
         Kiv__wait_for_process_to_end(p);
     },
     "Kiv__wait_for_process_to_end: the runtime is not started\n"},
    {"WaitForAllActivityBeforeStart", [] { Kiv__wait_for_all_activity_to_end(); },
     "Kiv__wait_for_all_activity_to_end: the runtime is not started\n"},
    {"FreeNullProcess",
     [] {
         Kiv__start();
         Kiv__free_process(nullptr);
     },
     "Kiv__free_process: the process is NULL\n"},
    {"FreeProcessStillAlive",
     [] {
         Kiv__start();
         // With ending_seed the process might already have ended by the time it is freed, so the
         // result would depend on timing. The endless seed rules that out.
         Kiv__free_process(Kiv__create_process(&never_ending_seed, nullptr));
     },
     "Kiv__free_process: the process has not ended\n"},
    {"SetAppInfoBeforeStart", [] { Kiv__set_app_info("app"); },
     "Kiv__set_app_info: the runtime is not started\n"},
    {"SetInputInfoBeforeStart", [] { Kiv__set_input_info("input"); },
     "Kiv__set_input_info: the runtime is not started\n"},
};

void PrintTo(const Misuse &m, std::ostream *os) { *os << m.name; }

class ApplicationMisuse : public ::testing::TestWithParam<Misuse> {};

// The names become test name suffixes, which is why they are unique and contain letters only.
INSTANTIATE_TEST_SUITE_P(Fatal, ApplicationMisuse, ::testing::ValuesIn(kMisuses),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ApplicationMisuse, EndsWithItsMessageAndStatusOne) {
    ChildResult r = runInChild(GetParam().body, 20);
    EXPECT_TRUE(r.exited) << "ended by a signal or hung";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().message);
}

// ---- several cores failing at once -------------------------------------------------------

constexpr int kFailingCores = 4;
// Counts the slaves that have reached the barrier. Only code run in the child raises it, so the
// parent's count stays 0 and each of the ten runs starts with a closed barrier.
std::atomic<int> arrived{0};

void fail_with_all_others(void *message, SlaveVP *) {
    arrived += 1;
    // Spins without yielding, so each waiting slave occupies a core. All four can arrive only if
    // there are at least four cores; with fewer the loop would never end.
    while (arrived.load() < kFailingCores) {
    }
    Kiv_int__error(static_cast<char *>(message));
}

// Static storage keeps the texts valid after the seed that hands them out has ended. They all
// differ, so a mixed or cut-off output equals none of them.
char kMessages[kFailingCores][32] = {"core A stops\n", "core B stops\n", "core C stops\n", "core D stops\n"};

void seed_of_failing_slaves(void *, SlaveVP *seed) {
    testlang_start(seed);
    for (auto &message : kMessages) testlang_create_slave(&fail_with_all_others, message, seed);
    // The four spinning slaves need all four cores, so the seed must end and give up the one it
    // runs on.
    Kiv__end_seedVP(seed);
}

// Each slave holds a core and fails the moment all have arrived: the first
// message is printed whole, the others not at all, and the status stays 1.
TEST(FatalErrors, SlavesFailingOnFourCoresAtOncePrintExactlyOneMessage) {
    // Which core fails first depends on timing, so the race is repeated.
    for (int run = 0; run < 10; ++run) {
        ChildResult r = runInChild([] {
            Kiv__start_with_num_cores(kFailingCores);
            Kiv__create_process(&seed_of_failing_slaves, nullptr);
            // Keeps the child's main thread from returning, which could end the child before a
            // slave has failed. The exit has to come from one of the failing cores.
            for (;;) pause();
        }, 20);
        ASSERT_TRUE(r.exited) << "run " << run;
        ASSERT_EQ(r.status, 1) << "run " << run;
        bool oneMessage = false;
        // Compares the whole output, so two messages in a row or a partial one fail just as no
        // message does.
        for (const char *message : kMessages) oneMessage = oneMessage || r.out == message;
        ASSERT_TRUE(oneMessage) << "run " << run << " printed \"" << r.out << "\"";
    }
}

} // namespace
