// What the end of a process gives back of the services language's queues.
#include <algorithm>
#include <vector>
#include <gtest/gtest.h>
#include "Kiv__structs__int.h"
#include "Kiv__atomics.h"
#include "kivqueue.h"
#include "services_harness.h"

namespace {

TEST(ServicesShutdown, SlavesLeftWaitingOnASingletonOrATransactionAreRecycled) {
    std::vector<SlaveVP *> waiters;
    Kiv__start();
    KivProcess *p = Kiv__create_process([](void *d, SlaveVP *seed) {
        auto *w = static_cast<std::vector<SlaveVP *> *>(d);
        testlang_start(seed);
        KivServ__start_fn_singleton(3, seed); // the seed runs the body and never ends it
        KivServ__start_transaction(4, seed);
        w->push_back(testlang_create_slave([](void *, SlaveVP *s) { KivServ__start_fn_singleton(3, s); }, nullptr, seed));
        w->push_back(testlang_create_slave([](void *, SlaveVP *s) { KivServ__start_transaction(4, s); }, nullptr, seed));
        testlang_yield(seed); // behind both, which queue meanwhile
        Kiv__end_process_from_inside(seed);
    }, &waiters);
    Kiv__wait_for_process_to_end(p);
    std::vector<SlaveVP *> recycled = recycled_slaves();
    Kiv__shutdown();
    ASSERT_EQ(waiters.size(), 2u);
    for (SlaveVP *w : waiters) EXPECT_NE(std::find(recycled.begin(), recycled.end(), w), recycled.end());
}

} // namespace
