// A slave that ran past the low end of its stack is caught by the master
// that takes it up next, with a message naming the slave.
#include <cstring>
#include <gtest/gtest.h>
#include "Kiv.h"
#include "child_process.h"
#include "testlang.h"

namespace {

// Runs deep enough to write over the lowest bytes of its own stack, as a
// runaway recursion would, then sends a request.
void overflow_then_yield(void *, SlaveVP *self) {
    volatile char *low = static_cast<char *>(self->startOfStack);
    for (int i = 0; i < 64; ++i) low[i] = static_cast<char>(0xAA);
    testlang_yield(self);
    testlang_end_slave(self);
}

TEST(StackGuard, OverflowedSlaveEndsTheProgramNamingIt) {
    static int overflowingSlave = -1;
    ChildResult r = runInChild([] {
        Kiv__start();
        KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
            testlang_start(seed);
            overflowingSlave = testlang_create_slave(&overflow_then_yield, nullptr, seed)->slaveNum;
            std::printf("%d|", overflowingSlave);
            testlang_wait_for_work_to_end(seed);
            Kiv__end_seedVP(seed);
        }, nullptr);
        Kiv__wait_for_process_to_end(p);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    const size_t bar = r.out.find('|');
    ASSERT_NE(bar, std::string::npos) << r.out;
    const std::string num = r.out.substr(0, bar);
    EXPECT_EQ(r.out.substr(bar + 1),
              "slave " + num + " overflowed its stack of " + std::to_string(KIV_SLAVE_STACK_BYTES) + " bytes\n");
}

TEST(StackGuard, SlavesThatStayInsideTheirStacksAreLeftAlone) {
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *, SlaveVP *seed) {
        testlang_start(seed);
        for (int i = 0; i < 100; ++i)
            testlang_create_slave([](void *, SlaveVP *s) {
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

} // namespace
