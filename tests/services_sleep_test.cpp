// Sleeping slaves: woken never before their time and in the order they fall
// due, while their cores run other work; sleepers keep their process alive,
// and an end from inside or a shutdown releases them.  Each case runs under
// a watchdog, as a lost wake-up would hang it.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <time.h>
#include <gtest/gtest.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "sanitized.h"
#include "services_harness.h"
#include "watched_run.h"

namespace {

constexpr int kWatchdogSecs = scaled(60, 240);
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kAnHour = 3600ull * 1000 * kMs;

uint64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

struct Sleepers;
struct Sleeper {
    uint64_t due = 0;
    uint64_t asked = 0; // when it went to sleep
    uint64_t woke = 0;
    int rank = -1; // the order in which the sleepers woke
    Sleepers *all = nullptr;
    SlaveVP *slave = nullptr;
};
struct Sleepers {
    std::vector<Sleeper> list;
    std::atomic<int> woken{0};
    std::atomic<bool> allAsleep{false};
    std::atomic<bool> otherWorkRan{false};
};

void sleep_and_record(void *data, SlaveVP *slave) {
    auto *s = static_cast<Sleeper *>(data);
    s->asked = now_ns();
    KivServ__sleep_until(s->due, slave);
    s->woke = now_ns();
    s->rank = s->all->woken.fetch_add(1);
    testlang_end_slave(slave);
}

void create_sleepers(Sleepers *all, SlaveVP *seed) {
    for (Sleeper &s : all->list) {
        s.all = all;
        s.slave = testlang_create_slave(&sleep_and_record, &s, seed);
    }
}

// A seed that makes the sleepers and ends at once.
void seed_that_leaves_its_sleepers(void *all, SlaveVP *seed) {
    testlang_start(seed);
    create_sleepers(static_cast<Sleepers *>(all), seed);
    Kiv__end_seedVP(seed);
}

// Read in the master, under the process's lock.
int32 sleepers_filed;
void count_sleepers(void *env) { sleepers_filed = KivServ__num_sleepers(static_cast<KivServLangEnv *>(env)); }

void yield_until_all_filed(const Sleepers *all, SlaveVP *seed) {
    for (;;) {
        KivServ__animate_short_fn_in_isolation(&count_sleepers, KivServ__env_of(seed), seed);
        if (sleepers_filed == static_cast<int32>(all->list.size())) return;
        testlang_yield(seed);
    }
}

// Six slaves that would sleep for an hour, filed before the seed goes on.
void due_in_an_hour(Sleepers &all) {
    all.list.resize(6);
    for (Sleeper &s : all.list) s.due = now_ns() + kAnHour;
}

void start_and_file_sleepers(Sleepers *all, SlaveVP *seed) {
    testlang_start(seed);
    create_sleepers(all, seed);
    yield_until_all_filed(all, seed);
}

class Sleep : public ::testing::TestWithParam<int> {};

// Due times out of creation order, far enough apart for their order to show
// in the wake times on any core count.  Order is owed only among slaves
// asleep when the earlier of them fell due: one that went to sleep later
// (a slow build) is simply late.
TEST_P(Sleep, SleepersWakeAtOrAfterTheirTimeInDueOrderAndKeepTheProcessAlive) {
    const int cores = GetParam();
    run_watched([cores] {
        const uint64_t spacing = scaled(10, 50) * kMs;
        const int order[] = {5, 0, 7, 2, 6, 1, 4, 3};
        Sleepers all;
        all.list.resize(std::size(order));
        Kiv__start_with_num_cores(cores);
        const uint64_t start = now_ns();
        for (size_t i = 0; i < all.list.size(); ++i)
            all.list[i].due = start + static_cast<uint64_t>(order[i] + 1) * spacing;
        // The seed ends at once: only the sleepers keep the process going.
        Kiv__wait_for_process_to_end(Kiv__create_process(&seed_that_leaves_its_sleepers, &all));
        Kiv__shutdown();
        child_expect(all.woken == static_cast<int>(all.list.size()), "woken: " + std::to_string(all.woken.load()));
        std::vector<Sleeper> byDue = all.list;
        std::sort(byDue.begin(), byDue.end(), [](const Sleeper &a, const Sleeper &b) { return a.due < b.due; });
        for (size_t i = 0; i < byDue.size(); ++i) {
            child_expect(byDue[i].woke >= byDue[i].due, "woke " + std::to_string(byDue[i].due - byDue[i].woke) + " ns early");
            if (i == 0 || std::max(byDue[i - 1].asked, byDue[i].asked) >= byDue[i - 1].due) continue;
            child_expect(byDue[i - 1].woke <= byDue[i].woke, "woke out of due order at " + std::to_string(i));
            // One core runs them one after another, in the order they were made ready.
            if (cores == 1) child_expect(byDue[i - 1].rank < byDue[i].rank, "ranked out of due order at " + std::to_string(i));
        }
    }, kWatchdogSecs);
}

// A sleeper keeps its core no more than its time: the others go on on it,
// even on one core, and ending the process lets go slaves that would sleep
// for an hour.
TEST_P(Sleep, OtherWorkRunsWhileSlavesSleepAndAnEndFromInsideRecyclesTheSleepers) {
    const int cores = GetParam();
    run_watched([cores] {
        Sleepers all;
        due_in_an_hour(all);
        Kiv__start_with_num_cores(cores);
        KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *all = static_cast<Sleepers *>(d);
            start_and_file_sleepers(all, seed);
            testlang_create_slave([](void *d, SlaveVP *s) {
                static_cast<Sleepers *>(d)->otherWorkRan = true;
                testlang_end_slave(s);
            }, all, seed);
            while (!all->otherWorkRan) testlang_yield(seed);
            Kiv__end_process_from_inside(seed);
        }, &all);
        Kiv__wait_for_process_to_end(p);
        const std::vector<SlaveVP *> recycled = recycled_slaves();
        Kiv__free_process(p);
        Kiv__shutdown();
        child_expect(all.woken == 0, "a sleeper woke early");
        for (const Sleeper &s : all.list)
            child_expect(std::count(recycled.begin(), recycled.end(), s.slave) == 1, "a sleeper was not recycled");
    }, kWatchdogSecs);
}

TEST_P(Sleep, AShutdownWithSlavesAsleepReleasesThem) {
    const int cores = GetParam();
    run_watched([cores] {
        Sleepers all;
        due_in_an_hour(all);
        Kiv__start_with_num_cores(cores);
        Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *all = static_cast<Sleepers *>(d);
            start_and_file_sleepers(all, seed);
            all->allAsleep = true;
            Kiv__end_seedVP(seed);
        }, &all);
        while (!all.allAsleep) sched_yield();
        Kiv__shutdown();
        child_expect(all.woken == 0, "a sleeper woke early");
    }, kWatchdogSecs);
}

INSTANTIATE_TEST_SUITE_P(Cores, Sleep, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

// Sleepers due at the same time wake in the order they went to sleep; a time
// already passed, or no time, is no sleep at all.
TEST(SleepOnOneCore, EqualDueTimesWakeInTheOrderOfSleepingAndAPastTimeReturns) {
    run_watched([] {
        Sleepers all;
        all.list.resize(5);
        const uint64_t due = now_ns() + scaled(20, 100) * kMs;
        for (Sleeper &s : all.list) s.due = due;
        Kiv__start_with_num_cores(1);
        std::vector<std::string> log;
        Kiv__wait_for_process_to_end(Kiv__create_process([](void *d, SlaveVP *seed) {
            auto *log = static_cast<std::vector<std::string> *>(d);
            KivServ__sleep_until(0, seed);
            log->push_back("after past");
            KivServ__sleep_for(0, seed);
            log->push_back("after zero");
            Kiv__end_seedVP(seed);
        }, &log));
        Kiv__wait_for_process_to_end(Kiv__create_process(&seed_that_leaves_its_sleepers, &all));
        Kiv__shutdown();
        child_expect(log == std::vector<std::string>{"after past", "after zero"}, "the seed did not go on");
        for (size_t i = 0; i < all.list.size(); ++i)
            child_expect(all.list[i].rank == static_cast<int>(i), "sleeper " + std::to_string(i) + " woke " +
                                                                     std::to_string(all.list[i].rank) + "th");
    }, kWatchdogSecs);
}

} // namespace

// Sleepers filed in due order and out of it, the second lot while the first
// is waking: on one core they wake in the order of their due times, equal
// times in the order they were filed, wherever both of two neighbours were
// asleep when the earlier fell due (a slow build may file one late).  The
// second lot's in-order ones fill the store of in-order sleepers round past
// its end and make it grow.
struct TwoLots {
    Sleepers all;
    size_t firstLot = 40;
    size_t wokenBeforeSecond = 30;
};

std::vector<uint64_t> second_lot_dues(uint64_t base) {
    const uint64_t step = kMs / 5;
    std::vector<uint64_t> dues;
    for (uint64_t j = 0; j < 100; ++j) {
        if (j % 7 == 3) dues.push_back(base + (j - 3) * step + step / 4); // earlier than the one before
        else if (j % 11 == 5) dues.push_back(dues.back());                // as the one before
        else dues.push_back(base + j * step);
    }
    return dues;
}

void file_two_lots(void *data, SlaveVP *seed) {
    auto *lots = static_cast<TwoLots *>(data);
    std::vector<Sleeper> &list = lots->all.list;
    testlang_start(seed);
    for (size_t i = 0; i < lots->firstLot; ++i) {
        list[i].all = &lots->all;
        list[i].slave = testlang_create_slave(&sleep_and_record, &list[i], seed);
    }
    while (lots->all.woken < static_cast<int>(lots->wokenBeforeSecond)) testlang_yield(seed);
    const std::vector<uint64_t> dues = second_lot_dues(now_ns() + scaled(50, 500) * kMs);
    for (size_t j = 0; j < dues.size(); ++j) {
        Sleeper &s = list[lots->firstLot + j];
        s.due = dues[j];
        s.all = &lots->all;
        s.slave = testlang_create_slave(&sleep_and_record, &s, seed);
    }
    Kiv__end_seedVP(seed);
}

TEST(SleepOnOneCore, SleepersFiledInAndOutOfDueOrderWhileOthersWakeWakeInDueOrder) {
    run_watched([] {
        TwoLots lots;
        lots.all.list.resize(lots.firstLot + 100);
        const uint64_t start = now_ns() + scaled(10, 50) * kMs;
        for (size_t i = 0; i < lots.firstLot; ++i) lots.all.list[i].due = start + i * (kMs / 10);
        Kiv__start_with_num_cores(1);
        Kiv__wait_for_process_to_end(Kiv__create_process(&file_two_lots, &lots));
        Kiv__shutdown();
        std::vector<size_t> byDue(lots.all.list.size());
        for (size_t i = 0; i < byDue.size(); ++i) byDue[i] = i;
        std::stable_sort(byDue.begin(), byDue.end(),
                         [&](size_t a, size_t b) { return lots.all.list[a].due < lots.all.list[b].due; });
        for (size_t k = 0; k < byDue.size(); ++k) {
            const Sleeper &s = lots.all.list[byDue[k]];
            child_expect(s.woke >= s.due, "sleeper " + std::to_string(byDue[k]) + " woke early");
            if (k == 0) continue;
            const Sleeper &before = lots.all.list[byDue[k - 1]];
            if (std::max(before.asked, s.asked) >= before.due) continue;
            child_expect(before.rank < s.rank, "sleeper " + std::to_string(byDue[k]) + " woke " +
                                                   std::to_string(s.rank) + "th, before sleeper " +
                                                   std::to_string(byDue[k - 1]) + " (" + std::to_string(before.rank) +
                                                   "th), which fell due first");
        }
    }, kWatchdogSecs);
}
