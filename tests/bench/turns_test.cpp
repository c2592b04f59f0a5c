// The boards' turns as a policy on its own: who acts first, how far a board may run on, what ends a
// wait. One thread, no clock, no stacks: each case sets the boards' times and states and asks.
#include <gtest/gtest.h>

#include <string>

#include "bench/turns.h"

namespace bench {
namespace {

constexpr uint64_t kNever = Turns::kNever;

// Three boards with programs, at the given times.
Turns three_at(uint64_t t0, uint64_t t1, uint64_t t2) {
    Turns t(3);
    t.join(1, 0);
    t.join(2, 0);
    t.set_time(0, t0);
    t.set_time(1, t1);
    t.set_time(2, t2);
    return t;
}

TEST(Turns, TheEarliestOperationGoesFirstAndATieGoesToTheLowerBoard) {
    const struct {
        uint64_t t1, t2;  // boards 1 and 2's times (board 0's is 0 when it asks, else 100)
        int k;            // the board that asks
        uint64_t at;      // when its operation would take effect
        int before;       // who must act first (-1: nobody)
        uint64_t fence;   // k's operations before this moment need nobody else
    } cases[] = {
        {50, 70, 0, 40, -1, 51},  // nobody earlier; board 0 may still act at 50, before board 1
        {50, 70, 0, 60, 1, 51},   // board 1's operation at 50 comes first
        {30, 20, 0, 60, 2, 21},   // the first of the earlier ones, not the lowest index
        {50, 70, 0, 50, -1, 51},  // a tie goes to board 0, the lower index
        {50, 70, 2, 50, 1, 50},   // from board 2's side the same tie goes to board 1
        {50, 50, 1, 50, -1, 51},  // board 1 before board 2 at 50; board 0 is at 100
    };
    for (const auto& c : cases) {
        const Turns t = three_at(c.k == 0 ? 0 : 100, c.t1, c.t2);
        SCOPED_TRACE("board " + std::to_string(c.k) + " at " + std::to_string(c.at));
        EXPECT_EQ(t.before(c.k, c.at), c.before);
        EXPECT_EQ(t.fence(c.k), c.fence);
    }
}

TEST(Turns, AWaitingBoardHoldsNobodyBackUnlessItsMomentComes) {
    Turns t = three_at(0, 10, 20);
    t.wait(1, WaitFor::Interrupt, 10, kNever);
    EXPECT_EQ(t.before(0, 1000), 2);  // board 1 no longer counts; board 2 does
    t.wait(2, WaitFor::Key, 20, 500);  // board 2 looks again at 500 whatever happens
    EXPECT_EQ(t.before(0, 400), -1);
    EXPECT_EQ(t.before(0, 600), 2);
    EXPECT_EQ(t.fence(0), 501u);
    EXPECT_EQ(t.first(), 0);
    EXPECT_EQ(t.first_runnable(), 0);
    t.wait(0, WaitFor::Key, 0, kNever);
    EXPECT_EQ(t.first(), 2);  // every board waits: the first moment is board 2's
    EXPECT_EQ(t.first_runnable(), -1);
    t.time_up(2);
    EXPECT_TRUE(t.is_runnable(2));
    EXPECT_EQ(t.woken(2), Woken::Time);
    EXPECT_EQ(t.time(2), 500u);
    EXPECT_EQ(t.first(), 2);
}

TEST(Turns, AnInterruptEndsEveryWaitButOneForGood) {
    const struct {
        WaitFor what;
        bool ends;
    } cases[] = {{WaitFor::Interrupt, true}, {WaitFor::Key, true}, {WaitFor::Never, false}};
    for (const auto& c : cases) {
        Turns t = three_at(0, 10, 2000);
        t.wait(1, c.what, 10, 300);
        EXPECT_EQ(t.interrupt(1, 250), c.ends) << int(c.what);
        EXPECT_EQ(t.is_runnable(1), c.ends);
        if (c.ends) {
            EXPECT_EQ(t.woken(1), Woken::Interrupt);
            EXPECT_EQ(t.time(1), 250u);  // it goes on from the interrupt's moment
            EXPECT_EQ(t.fence(0), 251u);
        } else {
            EXPECT_EQ(t.until(1), kNever);  // a wait for good has no moment
        }
        EXPECT_FALSE(t.interrupt(2, 260));  // a runnable board's interrupt changes nothing
        EXPECT_EQ(t.time(2), 2000u);
    }
}

TEST(Turns, AStandstillEndsTheWaitsForAKeyOnly) {
    Turns t = three_at(0, 10, 20);
    t.wait(0, WaitFor::Key, 0, kNever);
    t.wait(1, WaitFor::Interrupt, 10, kNever);
    t.wait(2, WaitFor::Key, 20, 900);
    EXPECT_TRUE(t.others_waiting(0));
    EXPECT_TRUE(t.still(40));
    EXPECT_EQ(t.woken(0), Woken::Still);
    EXPECT_EQ(t.woken(2), Woken::Still);
    EXPECT_EQ(t.time(2), 40u);
    EXPECT_TRUE(t.is_waiting(1));
    EXPECT_FALSE(t.others_waiting(1));
    EXPECT_FALSE(t.still(50));  // nobody waits for a key any more
}

TEST(Turns, ABoardWithoutAProgramNeverActsAndOneThatEndedNoLonger) {
    Turns t(3);  // boards 1 and 2 have no program yet
    EXPECT_EQ(t.before(0, 1'000'000), -1);
    EXPECT_EQ(t.fence(0), kNever);
    EXPECT_TRUE(t.others_waiting(0));
    t.join(2, 70);
    EXPECT_EQ(t.before(0, 1'000'000), 2);
    EXPECT_EQ(t.time(2), 70u);  // it joins at the moment it is started
    t.finish(2);
    EXPECT_TRUE(t.has_ended(2));
    EXPECT_EQ(t.before(0, 1'000'000), -1);
    EXPECT_TRUE(t.others_waiting(0));
}

}  // namespace
}  // namespace bench
