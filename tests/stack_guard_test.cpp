// Slave stacks: a guard zone below each stack turns an overflow into a fatal
// message naming the slave; other faults inside slaves are named and die by
// their signal; faults elsewhere reach the application's own handler.
#include <alloca.h>
#include <malloc.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include "Kiv.h"
#include "child_process.h"
#include "testlang.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Scenarios expected to end the program run through runInChild, and the parent then checks exit
// status or signal and the collected output. The overflow cases share the global theOverflow,
// which a test sets before the runtime starts and the slave's body reads, because the slave is
// created with null data. run_overflowing_slave prints the slave's number first, and
// expect_overflow_reported builds the expected message from that line, so no number is fixed in
// advance. The stack size tests use the same pair to learn which size is in force, since the
// message quotes it. The memory test counts the program's mappings before a start and after the
// shutdown.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Overflows are caught in the sanitizer builds too; other faults are not.
#define SKIP_UNDER_SANITIZERS() \
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own fault handlers report faults outside the guard zones first"

// Bytes of the slave's stack below the caller's frame.
size_t room_left(SlaveVP *self) {
    // The address of a local marks how deep the stack is now. Stacks grow down and startOfStack is
    // the low end, so the difference is what is left: a local at startOfStack + 50000 gives 50000.
    // The result is off by a few bytes from the caller's own position, which the distances used
    // here, 300 and up, can bear.
    char here;
    return static_cast<size_t>(&here - static_cast<char *>(self->startOfStack));
}

// One frame that reaches `beyond` bytes past the low end of the stack and
// writes only its lowest byte, as a frame with a large local array does.
[[gnu::noinline]] void reach_below_stack(SlaveVP *self, size_t beyond) {
    // alloca only moves the stack pointer, so nothing in between is touched. With 60000 bytes left
    // and `beyond` 5000, it takes 65000 bytes and the single write lands about 5000 bytes below
    // the stack, past the first 4 KiB page under it. The volatile pointer keeps the compiler from
    // dropping a write that nobody reads.
    volatile char *low = static_cast<char *>(alloca(room_left(self) + beyond));
    low[0] = 1;
}

// Every frame must really use stack. The volatile array keeps at least 96 bytes in each, so a
// stack of 65536 bytes is used up in fewer than 700 calls.
[[gnu::noinline]] int recurse_for_ever(int depth) {
    volatile char pad[96];
    pad[0] = static_cast<char>(depth);
    // Adding pad[0] after the inner call returns keeps the compiler from turning the recursion
    // into a loop, which would use no further stack. Depth starts at 0 and rises, so the stack
    // runs out long before the negative case could be met.
    return depth < 0 ? 0 : recurse_for_ever(depth + 1) + pad[0];
}

// One way to overflow. The name becomes the suffix of the test's name, so it must be unique and
// hold only letters, digits and underscores; run is called on the slave's own stack and is not
// expected to return.
struct Overflow {
    const char *name;
    void (*run)(SlaveVP *self);
};

// GoogleTest finds this through the argument's namespace; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const Overflow &o, std::ostream *os) { *os << o.name; }

// The first entry has a second user: the stack size test takes overflows[0] as its small, certain
// overflow, so keep such a case at the front.
const Overflow overflows[] = {
    {"ByAFewHundredBytes", [](SlaveVP *self) { reach_below_stack(self, 300); }},
    {"ByAFewKiB", [](SlaveVP *self) { reach_below_stack(self, 5000); }},
    {"ByDeepRecursion", [](SlaveVP *) { recurse_for_ever(0); }},
};

// Must point at a case before overflowing_slave runs, which dereferences it without a check.
const Overflow *theOverflow = nullptr;

void overflowing_slave(void *, SlaveVP *self) {
    theOverflow->run(self);
    // Reached only when the overflow went unnoticed. The child's output then lacks the fatal
    // message and expect_overflow_reported fails.
    testlang_end_slave(self);
}

// The seed prints the number of the slave that will overflow (flushed, since
// the fatal message bypasses stdio), after first running and ending a slave
// so that the overflowing one is a recycled slave when `recycled` is set.
void run_overflowing_slave(bool recycled) {
    // Static because the seed's function is passed as a plain function pointer: a lambda that
    // captures cannot become one, but it may use a static variable without capturing it.
    static bool recycle;
    recycle = recycled;
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        if (recycle) {
            testlang_create_slave([](void *, SlaveVP *s) { testlang_end_slave(s); }, nullptr, seed);
            // The wait makes sure the first slave has ended before the next is created. Otherwise
            // it could still be alive, and the second would not be a recycled one.
            testlang_wait_for_work_to_end(seed);
        }
        SlaveVP *slave = testlang_create_slave(&overflowing_slave, nullptr, seed);
        std::printf("%d\n", slave->slaveNum);
        std::fflush(stdout);
        testlang_wait_for_work_to_end(seed);
        Kiv__end_seedVP(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    Kiv__shutdown();
}

// What a run of run_overflowing_slave prints: the slave's number and then the
// fatal message with that number.
void expect_overflow_reported(const ChildResult &r, size_t stackBytes) {
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    // The first line is the number, the rest must be the message and nothing more, as in "7", then
    // "slave 7 overflowed its stack of 65536 bytes".
    const size_t eol = r.out.find('\n');
    // Without this stop, eol + 1 would wrap from npos to 0 and the whole output would be compared
    // as if it were the message. The assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(eol, std::string::npos) << r.out;
    const std::string num = r.out.substr(0, eol);
    EXPECT_EQ(r.out.substr(eol + 1),
              "slave " + num + " overflowed its stack of " + std::to_string(stackBytes) + " bytes\n");
}

class StackOverflow : public ::testing::TestWithParam<Overflow> {};

TEST_P(StackOverflow, EndsTheProgramNamingTheSlaveAndItsStack) {
    theOverflow = &GetParam();
    // Each overflow is tried on a fresh and on a reused slave, because a stack that is handed out
    // again must still have its guard zone.
    for (bool recycled : {false, true}) {
        SCOPED_TRACE(recycled ? "recycled slave" : "new slave");
        expect_overflow_reported(runInChild([recycled] { run_overflowing_slave(recycled); }),
                                 KIV_SLAVE_STACK_BYTES);
    }
}

INSTANTIATE_TEST_SUITE_P(Overflows, StackOverflow, ::testing::ValuesIn(overflows),
                         [](const auto &info) { return std::string(info.param.name); });

// This runs in the test program itself, not in a child, and has no expectations: a guard that
// fired wrongly would end the whole program, so getting through the shutdown is the pass.
TEST(StackGuard, SlavesThatStayInsideTheirStacksAreLeftAlone) {
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 100; ++i)
            testlang_create_slave([](void *, SlaveVP *s) {
                // Half of the stack is filled, then the slave yields with that frame still live,
                // so it is also suspended and resumed at this depth.
                volatile char deep[KIV_SLAVE_STACK_BYTES / 2];
                std::memset(const_cast<char *>(deep), 1, sizeof deep);
                testlang_yield(s);
                testlang_end_slave(s);
            }, nullptr, seed);
        testlang_wait_for_work_to_end(seed);
        Kiv__end_seedVP(seed);
    }, nullptr);
    Kiv__wait_for_process_to_end(p);
    Kiv__shutdown();
}

// ---- other faults ---------------------------------------------------------

void no_core_dump() {
    // Sets both the soft and the hard limit to 0, so the crashes provoked here leave no core
    // files. It is called inside the child, which leaves the limits of the test program as they
    // were.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

void write_through_null() {
    // Both volatiles matter. The inner one keeps the store; the outer one makes the compiler load
    // the pointer at run time, so it cannot see the null and replace the undefined write with
    // something that raises another signal or none.
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
}

TEST(SlaveFault, IsNamedInOneLineAndDiesBySIGSEGV) {
    SKIP_UNDER_SANITIZERS();
    ChildResult r = runInChild([] {
        no_core_dump();
        Kiv__start();
        Kiv__create_process([](void *, SlaveVP *seed) {
            testlang_start(seed);
            SlaveVP *slave = testlang_create_slave([](void *, SlaveVP *) { write_through_null(); }, nullptr, seed);
            // The parent needs both values to build the expected line, and it compares the process
            // address as text, so the runtime has to print it in the same form as %p.
            std::printf("%d %p\n", slave->slaveNum, static_cast<void *>(seed->processSlaveIsIn));
            std::fflush(stdout);
            testlang_wait_for_work_to_end(seed);
            Kiv__end_seedVP(seed);
        }, nullptr);
        // The application thread must not return, or the child could exit normally before the
        // slave faults. The loop is there because pause returns whenever a handled signal arrives.
        for (;;) pause();
    });
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGSEGV);
    // For a first line "3 0x55d0", space is 1 and eol is 8: the slave is the text before position
    // 1, and the process is the 8 - 1 - 1 = 6 characters from position 2.
    const size_t space = r.out.find(' '), eol = r.out.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(eol + 1), "SIGSEGV in slave " + r.out.substr(0, space) + " of process " +
                                         r.out.substr(space + 1, eol - space - 1) + " on core 0\n");
}

// The application's own handler, installed before the runtime starts.
enum class AppHandler { None, Plain, WithInfo };

void install(AppHandler kind) {
    struct sigaction act{};
    sigemptyset(&act.sa_mask);
    if (kind == AppHandler::Plain) {
        // The handler uses only write and _exit, which are allowed in a signal handler, and must
        // not return, since the faulting store would be run again. Exit codes 3 and 4 tell the two
        // handlers apart, and 14 is the length of the text with its newline.
        act.sa_handler = [](int) {
            (void)!write(STDOUT_FILENO, "plain handler\n", 14);
            _exit(3);
        };
    } else if (kind == AppHandler::WithInfo) {
        act.sa_flags = SA_SIGINFO;
        act.sa_sigaction = [](int sig, siginfo_t *info, void *) {
            // A handler that asked for details must get the real ones: the signal number and the
            // null address that write_through_null wrote to.
            const char *text = sig == SIGSEGV && info->si_addr == nullptr ? "handler with info\n" : "wrong info\n";
            (void)!write(STDOUT_FILENO, text, std::strlen(text));
            _exit(4);
        };
    } else {
        return;
    }
    sigaction(SIGSEGV, &act, nullptr);
}

struct OutsideFault {
    AppHandler handler;
    bool exited;
    // Read together with `exited`: the exit status when that is true, otherwise the number of the
    // signal that killed the child.
    int statusOrSignal;
    const char *out;
};

std::string handler_name(AppHandler kind) {
    // Indexed by the value of AppHandler, so the order must follow the enum: None is 0, Plain 1,
    // WithInfo 2.
    const char *names[] = {"NoHandler", "PlainHandler", "HandlerWithInfo"};
    return names[static_cast<int>(kind)];
}

void PrintTo(const OutsideFault &f, std::ostream *os) { *os << handler_name(f.handler); }

class FaultOutsideSlaves : public ::testing::TestWithParam<OutsideFault> {};

TEST_P(FaultOutsideSlaves, GoesToTheHandlerThatWasThereBefore) {
    SKIP_UNDER_SANITIZERS();
    const OutsideFault c = GetParam();
    ChildResult r = runInChild([&c] {
        no_core_dump();
        // The handler has to be in place before Kiv__start, because the case is about passing a
        // fault on to what was installed earlier.
        install(c.handler);
        Kiv__start();
        write_through_null(); // on the application thread, while the runtime runs
    });
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(c.exited ? r.status : r.signal, c.statusOrSignal);
    EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Handlers, FaultOutsideSlaves,
                         ::testing::Values(OutsideFault{AppHandler::None, false, SIGSEGV, ""},
                                           OutsideFault{AppHandler::Plain, true, 3, "plain handler\n"},
                                           OutsideFault{AppHandler::WithInfo, true, 4, "handler with info\n"}),
                         [](const auto &info) { return handler_name(info.param.handler); });

// ---- the stack size ---------------------------------------------------------

TEST(StackSize, TheCallAndTheEnvironmentSetItRoundedToPagesAndTheCallWins) {
    theOverflow = &overflows[0];
    struct Setting {
        const char *env;   // KIV_STACK_SIZE, or null
        size_t call;       // Kiv__set_slave_stack_size, or 0
        size_t expected;
    };
    // With pages of 4096 bytes, 40000 rounds up to 10 pages or 40960, and 20000 to 5 pages or
    // 20480. The last case sets both, and the smaller size from the call has to win over the
    // environment.
    for (const Setting &s : {Setting{"65536", 0, 65536}, Setting{"40000", 0, 40960}, Setting{nullptr, 20000, 20480},
                             Setting{"65536", 16384, 16384}}) {
        SCOPED_TRACE(std::string(s.env == nullptr ? "-" : s.env) + " / " + std::to_string(s.call));
        expect_overflow_reported(runInChild([&s] {
                                     // Set inside the child, so one case's environment and size do
                                     // not carry over to the next. Both settings come before
                                     // run_overflowing_slave, which starts the runtime.
                                     if (s.env != nullptr) setenv("KIV_STACK_SIZE", s.env, 1);
                                     if (s.call != 0) Kiv__set_slave_stack_size(s.call);
                                     run_overflowing_slave(false);
                                 }),
                                 s.expected);
    }
}

TEST(StackSize, ALargerStackHoldsWhatTheDefaultCannotAndHoldsForTheNextStartToo) {
    ChildResult r = runInChild([] {
        // Called once, before the first of two starts, so the second round shows that the size
        // outlives a shutdown.
        Kiv__set_slave_stack_size(4 * KIV_SLAVE_STACK_BYTES);
        for (int run = 0; run < 2; ++run) {
            Kiv__start();
            Kiv__wait_for_process_to_end(Kiv__create_process([](void *, SlaveVP *seed) {
                testlang_start(seed);
                testlang_create_slave([](void *, SlaveVP *s) {
                    // Three default stacks' worth of bytes, all written, in a stack of four: it
                    // fits only if the larger size is really in use.
                    volatile char *deep = static_cast<char *>(alloca(3 * KIV_SLAVE_STACK_BYTES));
                    std::memset(const_cast<char *>(deep), 1, 3 * KIV_SLAVE_STACK_BYTES);
                    testlang_yield(s);
                    testlang_end_slave(s);
                }, nullptr, seed);
                testlang_wait_for_work_to_end(seed);
                Kiv__end_seedVP(seed);
            }, nullptr));
            Kiv__shutdown();
        }
        std::printf("done\n");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done\n");
}

struct BadSize {
    const char *name;
    void (*run)();
    const char *message;
};

void PrintTo(const BadSize &b, std::ostream *os) { *os << b.name; }

void start_with_env(const char *value) {
    setenv("KIV_STACK_SIZE", value, 1);
    Kiv__start();
}

// The sizes sit right at the limits: 16383 is one below the minimum of 16384, and 2^30 + 1 =
// 1073741825 is one above the maximum. The text entries show that a unit suffix or a minus sign is
// refused, not partly read or wrapped to a huge size.
const BadSize badSizes[] = {
    {"CallAfterStart",
     [] {
         Kiv__start();
         Kiv__set_slave_stack_size(65536);
     },
     "Kiv__set_slave_stack_size called after Kiv__start: set the slave stack size before starting the runtime\n"},
    {"CallBelowTheMinimum", [] { Kiv__set_slave_stack_size(16383); },
     "Kiv__set_slave_stack_size: 16383 bytes is below the minimum slave stack of 16384 bytes\n"},
    {"CallAboveTheMaximum", [] { Kiv__set_slave_stack_size((size_t{1} << 30) + 1); },
     "Kiv__set_slave_stack_size: 1073741825 bytes is above the maximum slave stack of 1073741824 bytes\n"},
    {"EnvironmentBelowTheMinimum", [] { start_with_env("4096"); },
     "KIV_STACK_SIZE: 4096 bytes is below the minimum slave stack of 16384 bytes\n"},
    {"EnvironmentNotANumber", [] { start_with_env("64k"); }, "KIV_STACK_SIZE: \"64k\" is not a number of bytes\n"},
    {"EnvironmentNegative", [] { start_with_env("-65536"); },
     "KIV_STACK_SIZE: \"-65536\" is not a number of bytes\n"},
};

class BadStackSize : public ::testing::TestWithParam<BadSize> {};

TEST_P(BadStackSize, IsFatalWithItsMessage) {
    ChildResult r = runInChild(GetParam().run);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Misuses, BadStackSize, ::testing::ValuesIn(badSizes),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- memory ---------------------------------------------------------------

// The C library's own heap is left out: it grows and shrinks back to
// nothing with the load of the moment, whatever the runtime gives back.
size_t mappings() {
    std::ifstream maps("/proc/self/maps");
    size_t lines = 0;
    // Each line of the maps file is one mapping; the comparison adds 1 for a line without the heap
    // mark and 0 for the heap's.
    for (std::string line; std::getline(maps, line);) lines += line.find("[heap]") == std::string::npos;
    return lines;
}

TEST(StackMemory, ShutdownGivesBackEveryStackAndSignalStack) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers map memory of their own while the program runs";
    ChildResult r = runInChild([] {
        // The C library makes a further malloc arena when threads contend
        // for one, which depends on the machine's load: one arena for all.
        mallopt(M_ARENA_MAX, 1);
        // A first cycle maps what the program keeps (thread stacks cached by
        // the thread library, the allocator's arenas).
        for (int cycle = 0; cycle < 2; ++cycle) {
            const size_t before = mappings();
            Kiv__start_with_num_cores(4);
            Kiv__wait_for_process_to_end(Kiv__create_process([](void *, SlaveVP *seed) {
                testlang_start(seed);
                for (int i = 0; i < 200; ++i)
                    testlang_create_slave([](void *, SlaveVP *s) {
                        testlang_yield(s);
                        testlang_end_slave(s);
                    }, nullptr, seed);
                testlang_wait_for_work_to_end(seed);
                Kiv__end_seedVP(seed);
            }, nullptr));
            Kiv__shutdown();
            // Only the second cycle is reported. The counts are unsigned, so going from 42
            // mappings to 40 wraps around, and the cast turns it back into -2, which is readable
            // in a failure.
            if (cycle == 1) std::printf("%zd\n", static_cast<ssize_t>(mappings() - before));
        }
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.out, "0\n");
}

} // namespace
