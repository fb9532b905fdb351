// kiv.hpp: what a process's callable returns or throws reaches the thread
// that waits, on 1, 2 and 4 cores.
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "kiv.hpp"
#include "Pipes.hpp"

namespace {

class CppProcess : public ::testing::TestWithParam<int> {};

TEST_P(CppProcess, ValuesOfEveryKindReachTheWaitingThread) {
    kiv::runtime rt(GetParam());
    std::string word = "kiv";
    auto number = rt.create_process([](SlaveVP *self) { return self != nullptr ? 42 : 0; });
    auto text = rt.create_process([word] { return word + "!"; });
    auto box = rt.create_process([] { return std::make_unique<int>(7); });
    bool ran = false;
    auto nothing = rt.create_process([&ran] { ran = true; });
    EXPECT_EQ(number.get(), 42);
    EXPECT_EQ(text.get(), "kiv!");
    EXPECT_EQ(*box.get(), 7);
    nothing.get();
    EXPECT_TRUE(ran);
}

TEST_P(CppProcess, ExceptionsAreRethrownFromTheWaitWithTheirTypeAndText) {
    kiv::runtime rt(GetParam());
    auto failing = rt.create_process([]() -> int { throw std::out_of_range("no such row"); });
    auto odd = rt.create_process([] { throw 17; });
    try {
        failing.get();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "no such row");
    }
    try {
        odd.get();
        ADD_FAILURE() << "no exception";
    } catch (int n) {
        EXPECT_EQ(n, 17);
    }
}

// The wait covers the whole process, not only its seed: tasks the callable
// made and left running (on one core they all run after it has returned)
// have ended when get() returns.
TEST_P(CppProcess, GetWaitsForWorkTheCallableLeftRunning) {
    kiv::runtime rt(GetParam());
    std::atomic<int> ended{0};
    auto p = rt.create_process([&ended](SlaveVP *self) {
        kiv::pipes::start(self);
        for (int i = 0; i < 32; ++i)
            kiv::pipes::spawn([&ended] { ended += 1; }, self);
        return 5;
    });
    EXPECT_EQ(p.get(), 5);
    EXPECT_EQ(ended.load(), 32);
}

// Processes move (here as a vector grows) and run side by side; those never
// waited for are waited for and freed by their destructors.
TEST_P(CppProcess, MovedProcessesKeepTheirOwnResults) {
    kiv::runtime rt(GetParam());
    std::vector<kiv::process<int>> processes;
    for (int i = 0; i < 12; ++i) processes.push_back(rt.create_process([i] { return i * i; }));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(processes[i].get(), i * i);
}

INSTANTIATE_TEST_SUITE_P(Cores, CppProcess, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "Cores"; });

} // namespace
