// Pipes.hpp: tasks and slaves from lambdas, typed channels that move their
// values, and futures set from other slaves, on 1, 2 and 4 cores.  The two
// ways a callable or a message travels (inside the argument word, or in a
// heap box) are both exercised; the sanitizer builds check that every box is
// freed once.
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>
#include "Pipes.hpp"
#include "child_process.h"
#include "sanitized.h"

namespace {

namespace pipes = kiv::pipes;

// Runs body(seed) in the seed of a process with Pipes started, on cores.
template <typename Body>
void inPipes(int cores, Body body) {
    kiv::runtime rt(cores);
    rt.create_process([&body](SlaveVP *self) {
        pipes::start(self);
        body(self);
        pipes::end(self);
    }).get();
}

class CppPipes : public ::testing::TestWithParam<int> {};

TEST_P(CppPipes, SpawnedAndCreatedLambdasSeeTheirCaptures) {
    int viaWord[8] = {};
    int viaHeap[8] = {};
    std::vector<std::string> tagged(8);
    inPipes(GetParam(), [&](SlaveVP *self) {
        for (int i = 0; i < 8; ++i) {
            int *slot = &viaWord[i];
            pipes::spawn([slot] { *slot = 1; }, self);            // one pointer: in the word
            pipes::spawn([&viaHeap, i] { viaHeap[i] = i * i; }, self); // larger: boxed
            std::string tag = "unit " + std::to_string(i) + std::string(40, '.');
            pipes::create_slave([tag, &tagged, i](SlaveVP *s) { tagged[i] = tag + (s != nullptr ? "!" : "?"); },
                                self);
        }
        pipes::join(self);
    });
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(viaWord[i], 1) << i;
        EXPECT_EQ(viaHeap[i], i * i) << i;
        EXPECT_EQ(tagged[i], "unit " + std::to_string(i) + std::string(40, '.') + "!") << i;
    }
}

// A fork-join tree of lambdas: each task spawns its halves, joins them (so
// waits, and becomes a slave of its own) and adds their sums.
long sumOf(const std::vector<long> &v, size_t lo, size_t hi, SlaveVP *self) {
    if (hi - lo <= 16) return std::accumulate(v.begin() + lo, v.begin() + hi, 0L);
    size_t mid = lo + (hi - lo) / 2;
    long left = 0, right = 0;
    pipes::spawn([&](SlaveVP *s) { left = sumOf(v, lo, mid, s); }, self);
    pipes::spawn([&](SlaveVP *s) { right = sumOf(v, mid, hi, s); }, self);
    pipes::join(self);
    return left + right;
}

TEST_P(CppPipes, ForkJoinTreeOfLambdasAddsUp) {
    std::vector<long> v(scaled(20000, 2000));
    std::iota(v.begin(), v.end(), 1L);
    long total = 0;
    inPipes(GetParam(), [&](SlaveVP *self) { total = sumOf(v, 0, v.size(), self); });
    EXPECT_EQ(total, static_cast<long>(v.size()) * (static_cast<long>(v.size()) + 1) / 2);
}

struct Wide {
    long a, b, c;
};

// Move-only values, texts longer than a string's inline buffer, values
// wider than a pointer and plain numbers each arrive whole and once.
TEST_P(CppPipes, ChannelsMoveTheirValues) {
    constexpr int kCount = 50;
    long boxes = 0, wideSum = 0, numbers = 0;
    std::vector<std::string> texts;
    inPipes(GetParam(), [&](SlaveVP *self) {
        pipes::channel<std::unique_ptr<long>> boxed(self);
        pipes::channel<std::string> text(self);
        pipes::channel<Wide> wide(self);
        pipes::channel<int> number(self);
        pipes::create_slave([=](SlaveVP *s) mutable {
            for (int i = 1; i <= kCount; ++i) {
                boxed.send(std::make_unique<long>(i), s);
                text.send(std::string(static_cast<size_t>(i), 'a' + i % 26), s);
                wide.send(Wide{i, 2L * i, 3L * i}, s);
                number.send(-i, s);
            }
            boxed.send(nullptr, s);
        }, self);
        while (std::unique_ptr<long> box = boxed.receive(self)) {
            boxes += *box;
            texts.push_back(text.receive(self));
            Wide w = wide.receive(self);
            wideSum += w.a + w.b + w.c;
            numbers += number.receive(self);
        }
        pipes::join(self);
        boxed.free(self);
        text.free(self);
        wide.free(self);
        number.free(self);
    });
    const long sum = kCount * (kCount + 1) / 2;
    EXPECT_EQ(boxes, sum);
    EXPECT_EQ(wideSum, 6 * sum);
    EXPECT_EQ(numbers, -sum);
    ASSERT_EQ(texts.size(), static_cast<size_t>(kCount));
    for (int i = 1; i <= kCount; ++i)
        EXPECT_EQ(texts[i - 1], std::string(static_cast<size_t>(i), 'a' + i % 26));
}

// Many senders and receivers on one channel: every box reaches exactly one
// receiver.
TEST_P(CppPipes, EveryMessageOfManySendersReachesOneReceiver) {
    constexpr int kSenders = 6, kEach = 40;
    std::atomic<long> received{0};
    inPipes(GetParam(), [&](SlaveVP *self) {
        pipes::channel<std::unique_ptr<int>> ch(self);
        for (int s = 0; s < kSenders; ++s)
            pipes::create_slave([ch, s](SlaveVP *me) mutable {
                for (int i = 0; i < kEach; ++i) ch.send(std::make_unique<int>(s * kEach + i), me);
            }, self);
        for (int r = 0; r < kSenders; ++r)
            pipes::create_slave([ch, &received](SlaveVP *me) mutable {
                for (int i = 0; i < kEach; ++i) received += *ch.receive(me);
            }, self);
        pipes::join(self);
    });
    const long n = kSenders * kEach;
    EXPECT_EQ(received.load(), n * (n - 1) / 2);
}

// On one core the seed reaches get() before the task it spawned runs, so
// get() waits and the task wakes it; after a join the value is there first.
// On more cores either may happen.
TEST_P(CppPipes, FutureGetsTheValueWhetherItWaitedOrNot) {
    int waited = 0, found = 0;
    inPipes(GetParam(), [&](SlaveVP *self) {
        pipes::promise<int> early, late;
        pipes::future<int> lateValue = late.get_future();
        pipes::future<int> earlyValue = early.get_future();
        pipes::spawn([p = std::move(late)](SlaveVP *s) mutable { p.set_value(7, s); }, self);
        waited = lateValue.get(self);
        pipes::spawn([p = std::move(early)](SlaveVP *s) mutable { p.set_value(9, s); }, self);
        pipes::join(self);
        EXPECT_TRUE(earlyValue.ready());
        found = earlyValue.get(self);
    });
    EXPECT_EQ(waited, 7);
    EXPECT_EQ(found, 9);
}

TEST_P(CppPipes, FutureRethrowsWhatThePromiseCarries) {
    inPipes(GetParam(), [&](SlaveVP *self) {
        pipes::promise<int> thrown, set, broken;
        pipes::promise<void> done;
        auto thrownValue = thrown.get_future();
        auto setValue = set.get_future();
        auto brokenValue = broken.get_future();
        auto doneValue = done.get_future();
        pipes::spawn([p = std::move(thrown)](SlaveVP *s) mutable {
            p.set_from([]() -> int { throw std::length_error("too long"); }, s);
        }, self);
        pipes::create_slave([p = std::move(set)](SlaveVP *s) mutable {
            std::exception_ptr error;
            try {
                throw 3;
            } catch (...) {
                error = std::current_exception();
            }
            p.set_exception(error, s);
        }, self);
        pipes::spawn([p = std::move(broken)] {}, self);
        pipes::spawn([p = std::move(done)](SlaveVP *s) mutable { p.set_value(s); }, self);
        EXPECT_THROW(thrownValue.get(self), std::length_error);
        EXPECT_THROW(setValue.get(self), int);
        pipes::join(self);
        try {
            brokenValue.get(self);
            ADD_FAILURE() << "no exception";
        } catch (const std::future_error &e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
        doneValue.get(self);
    });
}

// A chain of slaves, each waiting for the one before it and passing on one
// more: every wake meets its waiter, in whatever order the cores run them.
TEST_P(CppPipes, ChainOfFuturesAcrossSlaves) {
    constexpr int kLinks = 40;
    int last = 0;
    inPipes(GetParam(), [&](SlaveVP *self) {
        std::vector<pipes::promise<int>> promises(kLinks + 1);
        std::vector<pipes::future<int>> futures;
        for (auto &p : promises) futures.push_back(p.get_future());
        for (int i = kLinks; i >= 1; --i)
            pipes::create_slave([&, i](SlaveVP *s) { promises[i].set_value(futures[i - 1].get(s) + 1, s); }, self);
        promises[0].set_value(0, self);
        last = futures[kLinks].get(self);
        pipes::join(self);
    });
    EXPECT_EQ(last, kLinks);
}

TEST_P(CppPipes, SecondSetAndSecondFutureAreRefused) {
    inPipes(GetParam(), [&](SlaveVP *self) {
        pipes::promise<int> p;
        auto f = p.get_future();
        p.set_value(1, self);
        try {
            p.set_value(2, self);
            ADD_FAILURE() << "no exception";
        } catch (const std::future_error &e) {
            EXPECT_EQ(e.code(), std::future_errc::promise_already_satisfied);
        }
        try {
            (void)p.get_future();
            ADD_FAILURE() << "no exception";
        } catch (const std::future_error &e) {
            EXPECT_EQ(e.code(), std::future_errc::future_already_retrieved);
        }
        EXPECT_EQ(f.get(self), 1);
    });
}

INSTANTIATE_TEST_SUITE_P(Cores, CppPipes, ::testing::Values(1, 2, 4),
                         [](const auto &info) { return std::to_string(info.param) + "Cores"; });

// A promise that goes without a value while get() waits for it can never
// wake that slave.
TEST(CppPipesFatal, PromiseDroppedWhileItsFutureWaits) {
    ChildResult r = runInChild([] {
        inPipes(1, [](SlaveVP *self) {
            auto *p = new pipes::promise<int>;
            auto f = p->get_future();
            pipes::spawn([p] { delete p; }, self);
            f.get(self);
        });
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kiv::pipes::promise: destroyed without a value while its future waits\n");
}

} // namespace
