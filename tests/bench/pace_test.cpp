// The pace the bench can be held to: how long it waits for the wall clock, on a wall clock of the
// test's own, and that it changes nothing of what happens on the bench.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bench/clock.h"
#include "bench/pace.h"

namespace bench {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(PaceRule, HoldsTheBenchToItsFactorAndTakesItUpAfreshWhenFarBehind) {
    // Each step: the bench's time and the wall's (ms since the start) at a look, and the wall time (ms)
    // until which the bench waits then.
    struct Look {
        double bench_ms, wall_ms, until_ms;
    };
    const struct {
        double factor;
        std::vector<Look> looks;
    } cases[] = {
        // As fast as the card: 10 ms of bench time take 10 ms of wall time.
        {1, {{0, 0, 0}, {10, 2, 10}, {20, 10, 20}, {30, 30, 30}}},
        // Ten times the card, and a tenth of it.
        {10, {{0, 0, 0}, {100, 1, 10}, {200, 19, 20}}},
        {0.1, {{0, 0, 0}, {1, 0, 10}}},
        // A little late (less than the slack): no wait, and the pace is made up later on.
        {1, {{0, 0, 0}, {10, 15, 15}, {20, 16, 20}}},
        // Far behind (the program waited for a key while no bench time passed): no wait, and no race
        // to catch up either: the pace counts from there.
        {1, {{0, 0, 0}, {10, 5000, 5000}, {20, 5001, 5010}, {30, 5020, 5020}}},
    };
    for (const auto& c : cases) {
        PaceRule rule(c.factor);
        for (const Look& l : c.looks) {
            SCOPED_TRACE(testing::Message() << "factor " << c.factor << ", bench " << l.bench_ms << " ms, wall "
                                            << l.wall_ms << " ms");
            const int64_t until = rule.hold_until(uint64_t(l.bench_ms * kMs), int64_t(l.wall_ms * kMs));
            EXPECT_EQ(until, int64_t(l.until_ms * kMs));
        }
    }
}

TEST(PaceRule, LooksOnceAMillisecondOfWallTimeWorthOfBenchTime) {
    EXPECT_EQ(PaceRule(1).look_every_ns(), 1'000'000u);
    EXPECT_EQ(PaceRule(1000).look_every_ns(), 1'000'000'000u);
    EXPECT_EQ(PaceRule(0.5).look_every_ns(), 500'000u);
    EXPECT_EQ(PaceRule(0.0001).look_every_ns(), 1'000u);  // at least a microsecond of bench time
}

// A wall clock that moves only when the pacer sleeps, or when the test moves it.
class TestWall : public WallClock {
public:
    int64_t now_ns() override { return now; }
    void sleep_until(int64_t wall_ns) override {
        sleeps.push_back(wall_ns - now);
        now = wall_ns;
    }
    int64_t now = 5 * kMs;
    std::vector<int64_t> sleeps;
};

struct Ticks {
    Clock& clock;
    std::vector<uint64_t> at;  // when each tick came
    Clock::TimerId timer;
    explicit Ticks(Clock& c) : clock(c), timer(c.add_timer(&Ticks::on_tick, this)) {}
    static void on_tick(void* self) {
        Ticks& t = *static_cast<Ticks*>(self);
        t.at.push_back(t.clock.now_ns());
        if (t.at.size() < 50) t.clock.start_in(t.timer, 7'000'001);  // a device's own rhythm
    }
};

TEST(Pacer, SleepsTheWallClockToTheBenchsTimeAndChangesNothingOnTheBench) {
    std::vector<uint64_t> unpaced;
    {
        Clock clock;
        Ticks ticks(clock);
        clock.start_in(ticks.timer, 3);
        clock.advance_to(400 * uint64_t(kMs));
        unpaced = ticks.at;
    }
    Clock clock;
    TestWall wall;
    Pacer pacer(clock, 2, &wall);
    Ticks ticks(clock);
    clock.start_in(ticks.timer, 3);
    EXPECT_FALSE(clock.idle());
    clock.advance_to(400 * uint64_t(kMs));
    // The device's events came at the same moments, in the same order.
    EXPECT_EQ(ticks.at, unpaced);
    // 400 ms of bench time at twice the card's speed: 200 ms of wall time, in holds of 1 ms each.
    EXPECT_EQ(wall.now, 5 * kMs + 200 * kMs);
    EXPECT_EQ(pacer.holds(), 200u);
    EXPECT_EQ(pacer.held_ns(), 200 * kMs);
    for (const int64_t s : wall.sleeps) EXPECT_EQ(s, kMs);
    // With the device done, only the pace's look is pending: the hardware counts as idle.
    EXPECT_TRUE(clock.idle());
    EXPECT_TRUE(clock.idle_except(0));
}

TEST(Pacer, AProgramThatWaitsForAKeyIsNotHeldBack) {
    Clock clock;
    TestWall wall;
    Pacer pacer(clock, 1, &wall);
    clock.advance_to(10 * uint64_t(kMs));  // 10 ms of bench time, held to 10 ms of wall time
    EXPECT_EQ(wall.now, 15 * kMs);
    wall.now += 60'000 * kMs;  // a minute at a prompt: no bench time passed
    const size_t holds = wall.sleeps.size();
    clock.advance_to(11 * uint64_t(kMs));
    EXPECT_EQ(wall.sleeps.size(), holds);  // no hold, and no rush afterwards:
    clock.advance_to(20 * uint64_t(kMs));
    EXPECT_EQ(wall.now, 15 * kMs + 60'000 * kMs + 9 * kMs);
}

}  // namespace
}  // namespace bench
