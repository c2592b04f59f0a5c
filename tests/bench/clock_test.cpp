// The virtual clock: timers run in time order, only when due, once, and can be moved or stopped.
#include <gtest/gtest.h>

#include <vector>

#include "bench/clock.h"

namespace bench {
namespace {

// The tests drive a local clock by hand, so no real time passes: they add timers, start them
// relative to the clock's current time, advance it, then check what ran. Callbacks receive only
// the pointer given to add_timer, so whatever they note goes into an object behind that pointer,
// which must outlive the advance. Here that object also holds the clock, letting a callback log
// the time it sees while it runs.
struct Recorder {
    explicit Recorder(Clock* c) : clock(c) {}
    Clock* clock;
    std::vector<int> order;
    std::vector<uint64_t> times;
};

// The number to log is a template argument because the callback's one parameter is already taken
// by the recorder.
template <int N>
void record(void* r) {
    auto* rec = static_cast<Recorder*>(r);
    rec->order.push_back(N);
    rec->times.push_back(rec->clock->now_ns());
}

TEST(Clock, TimersRunInTimeOrderAndOnlyWhenDue) {
    Clock clock;
    Recorder rec(&clock);
    const auto a = clock.add_timer(&record<3>, &rec);
    const auto b = clock.add_timer(&record<1>, &rec);
    const auto c = clock.add_timer(&record<2>, &rec);
    // The timer added first is due last, so the expected 1, 2, 3 cannot come from the order of
    // adding.
    clock.start_in(a, 300);
    clock.start_in(b, 100);
    clock.start_in(c, 100);  // same time: in the order started
    clock.advance(99);
    EXPECT_TRUE(rec.order.empty());
    EXPECT_FALSE(clock.idle());
    // 99 + 201 = 300: a timer due exactly at the end of an advance still runs in it.
    clock.advance(201);
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rec.times, (std::vector<uint64_t>{100, 100, 300}));
    EXPECT_EQ(clock.now_ns(), 300u);
    EXPECT_TRUE(clock.idle());
}

TEST(Clock, ATimerSeesItsOwnTimeAndMayStartAgain) {
    struct Again {
        Clock* clock;
        Clock::TimerId id;
        int runs = 0;
        uint64_t seen = 0;
    } again{};
    Clock clock;
    again.clock = &clock;
    again.id = clock.add_timer(
        [](void* p) {
            auto* a = static_cast<Again*>(p);
            a->seen = a->clock->now_ns();
            // The first run at 50 starts the timer again for 50 + 10 = 60, inside the same
            // advance. Without the run count it would restart itself every 10 ns up to 1000.
            if (++a->runs == 1) a->clock->start_in(a->id, 10);
        },
        &again);
    clock.start_in(again.id, 50);
    clock.advance(1000);
    EXPECT_EQ(again.runs, 2);
    EXPECT_EQ(again.seen, 60u);
    EXPECT_EQ(clock.now_ns(), 1000u);
}

TEST(Clock, AMovedTimerRunsOnceAtItsNewTimeAndAStoppedOneNever) {
    Clock clock;
    Recorder rec(&clock);
    const auto moved = clock.add_timer(&record<1>, &rec);
    const auto stopped = clock.add_timer(&record<2>, &rec);
    clock.start_in(moved, 10);
    clock.start_in(stopped, 20);
    clock.start_in(moved, 30);  // moved: the first moment no longer counts
    EXPECT_TRUE(clock.is_pending(stopped));
    clock.stop(stopped);
    EXPECT_FALSE(clock.is_pending(stopped));
    // This passes 10, 20 and 30, so a leftover moment would show up as an extra entry.
    clock.advance(100);
    EXPECT_EQ(rec.order, (std::vector<int>{1}));
    EXPECT_EQ(rec.times, (std::vector<uint64_t>{30}));
    EXPECT_TRUE(clock.idle());
}

TEST(Clock, ARemovedTimersSlotIsReusedWithoutItsOldMoments) {
    Clock clock;
    Recorder rec(&clock);
    const auto old = clock.add_timer(&record<1>, &rec);
    clock.start_in(old, 10);
    // Removed while still due at 10; if that moment survived in the reused slot, the new timer
    // would log 2 twice.
    clock.remove_timer(old);
    const auto fresh = clock.add_timer(&record<2>, &rec);
    clock.start_in(fresh, 20);
    clock.advance(100);
    EXPECT_EQ(rec.order, (std::vector<int>{2}));
}

TEST(Clock, AdvanceStopsRightAfterATimerThatAsksForIt) {
    struct Stopper {
        bool stop = false;
    } s;
    Clock clock;
    const auto t = clock.add_timer([](void* p) { static_cast<Stopper*>(p)->stop = true; }, &s);
    clock.start_in(t, 40);
    EXPECT_FALSE(clock.advance_to_unless(100, &s.stop));
    EXPECT_EQ(clock.now_ns(), 40u);
    s.stop = false;
    // The target is an absolute time, so this call covers the remaining 60 ns from 40 to 100.
    EXPECT_TRUE(clock.advance_to_unless(100, &s.stop));
    EXPECT_EQ(clock.now_ns(), 100u);
}

}  // namespace
}  // namespace bench
