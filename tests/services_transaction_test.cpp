// Transactions: one slave inside at a time, handed on first in first out;
// IDs started in non-decreasing order and ended innermost first, or the
// program ends with a message.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "Services_Offered_by_Kiv/Services_Language/KivServ_int.h"
#include "child_process.h"
#include "services_harness.h"

namespace {

struct Queue7 {
    // Set before the run; each slave inside the transaction waits until the asked count reaches
    // it.
    int slaves = 0;
    int asked = 0;
    int inside = 0;
    // High-water mark of inside, which stays at 1 if no two slaves were ever in together.
    int mostInside = 0;
    std::vector<int> askOrder, enterOrder;
    std::vector<std::string> log;
};

// Each slave records its request, enters, holds the transaction until all have asked, then leaves.
// The first one in thus builds up the full queue, and the later ones find the wait already
// satisfied.
void use_transaction_7(void *data, SlaveVP *slave) {
    auto *q = static_cast<Queue7 *>(data);
    const int me = slave->slaveNum;
    q->askOrder.push_back(me);
    q->asked += 1;
    // The request is noted before this call because the call may suspend the slave until its turn;
    // noted afterwards, askOrder would merely repeat enterOrder.
    KivServ__start_transaction(7, slave);
    q->inside += 1;
    q->mostInside = std::max(q->mostInside, q->inside);
    q->enterOrder.push_back(me);
    q->log.push_back("enter " + std::to_string(me));
    while (q->asked < q->slaves) testlang_yield(slave); // everyone else queues
    // One more turn for the others while this slave is still inside, so that a waiter let in too
    // soon would raise mostInside to 2.
    testlang_yield(slave);
    // Lowered before the end request, since the next slave may enter before that call returns and
    // would otherwise be counted as a second one inside.
    q->inside -= 1;
    KivServ__end_transaction(7, slave);
    q->log.push_back("resumed " + std::to_string(me));
    testlang_end_slave(slave);
}

TEST(Transaction, WaitersEnterOneAtATimeInTheOrderTheyAskedHandedStraightOn) {
    Queue7 q;
    q.slaves = 4;
    run_process([](void *d, SlaveVP *seed) {
        testlang_start(seed);
        run_slaves(&use_transaction_7, d, static_cast<Queue7 *>(d)->slaves, seed);
        Kiv__end_seedVP(seed);
    }, &q);
    ASSERT_EQ(q.enterOrder.size(), 4u);
    EXPECT_EQ(q.enterOrder, q.askOrder);
    EXPECT_EQ(q.mostInside, 1);
    // The waiting slave is made ready before the one that ended.
    for (size_t i = 0; i + 1 < q.enterOrder.size(); ++i) {
        // An entry that was never logged gets the log's size as its position, so a missing "enter"
        // fails the comparison below.
        auto at = [&](const std::string &e) { return std::find(q.log.begin(), q.log.end(), e) - q.log.begin(); };
        EXPECT_LT(at("enter " + std::to_string(q.enterOrder[i + 1])), at("resumed " + std::to_string(q.enterOrder[i])));
    }
}

// One slave's sequence of starts S(id) and ends E(id).
struct Step {
    bool start;
    int32 id;
};
struct Sequence {
    const char *name;
    std::vector<Step> steps;
    const char *out; // what the program prints: the seed's records at the end, or the fatal message
};

Step S(int32 id) { return {true, id}; }
Step E(int32 id) { return {false, id}; }

// Plays the steps in order; a step that breaks a rule ends the program there, so the record is
// printed only after a sequence whose steps were all accepted.
void run_steps(void *data, SlaveVP *seed) {
    for (const Step &step : static_cast<const Sequence *>(data)->steps)
        (step.start ? KivServ__start_transaction : KivServ__end_transaction)(step.id, seed);
    auto *mine = static_cast<KivServLangData *>(Kiv_int__give_lang_data_from_slave(seed, 1));
    int open = 0;
    // Counts the transactions still open by following the list from the last one entered: after
    // S(4), S(9), E(9) only 4 is left, giving open=1, while the highest stays 9.
    for (KivServTransListElem *e = mine->lastTransEntered; e != nullptr; e = e->nextTrans) ++open;
    // Printed without a newline and before the seed ends, so a message caused by ending inside a
    // transaction follows directly after the number.
    std::printf("open=%d highest=%d", open, mine->highestTransEntered);
    Kiv__end_seedVP(seed);
}

TEST(Transaction, OrderAndNestingRulesOfOneSlave) {
    const Sequence cases[] = {
        {"nested and ended innermost first", {S(2), S(5), E(5), E(2)}, "open=0 highest=5"},
        {"first ID may be 0", {S(0), E(0)}, "open=0 highest=0"},
        {"equal ID again after its end", {S(5), E(5), S(5), E(5)}, "open=0 highest=5"},
        {"highest ID stays after the end, and the seed ends inside 4",
         {S(4), S(9), E(9)},
         "open=1 highest=9slave 0 ended inside transaction 4\n"},
        {"outer ended first", {S(2), S(5), E(2)}, "trans incorrectly nested"},
        {"lower ID after an ended higher one", {S(5), E(5), S(3)}, "transID smaller than prev"},
        {"ended but never started", {E(4)}, "trans ended in diff VP"},
        {"started again while inside", {S(5), S(5)}, "trans started again by the VP inside it"},
        {"start of ID 1000", {S(1000)}, "transaction ID outside 0..999"},
        {"end of ID -1", {E(-1)}, "transaction ID outside 0..999"},
    };
    for (const Sequence &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own child, as a broken rule ends the whole program.
        ChildResult r = runInChild([&] { run_process(&run_steps, const_cast<Sequence *>(&c)); });
        // Only a seed outside every transaction ends without a message.
        bool fatal = std::string(c.out).rfind("open=0 ", 0) != 0;
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, fatal ? 1 : 0);
        EXPECT_EQ(r.out, c.out);
    }
}

// The seed is inside 1 and ends 3, which breaks both rules at once: 3 belongs to another slave and
// is not the seed's innermost. The message shows which check came first.
TEST(Transaction, EndingOneThatAnotherSlaveHoldsIsRefusedBeforeTheNestingCheck) {
    ChildResult r = runInChild([] {
        run_process([](void *, SlaveVP *seed) {
            testlang_start(seed);
            KivServ__start_transaction(1, seed);
            testlang_create_slave([](void *, SlaveVP *holder) {
                KivServ__start_transaction(3, holder);
                // Never leaves 3, so the transaction is still held when the seed tries to end it.
                for (;;) testlang_yield(holder);
            }, nullptr, seed);
            testlang_yield(seed); // the holder is inside 3 by now
            KivServ__end_transaction(3, seed);
        }, nullptr);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "trans ended in diff VP");
}

} // namespace
