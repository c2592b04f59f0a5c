// The bench held to a pace: bench time runs at most FACTOR times wall time (1: as fast as the card, so
// that an engineer can watch a run as it would go on the real bench). Without a pace the bench runs as
// fast as it can.
//
// The pace only ever holds the bench back, by sleeping: it never makes the bench run faster, and it
// changes nothing of what happens on the bench (the order of every event, every screen and the trace
// stay what they are without it). While the programs wait for a key no bench time passes and nothing
// is paced: idle stays idle. A bench that has fallen behind its pace (it waited for a key, or the
// machine is slower than the pace asks) does not race to catch up: the pace is taken up afresh from
// where the bench is.
//
// The pace is looked at every millisecond of wall time's worth of bench time (FACTOR x 1 ms), by a
// timer of the clock's that does not count as work for the hardware (Clock::kBackground): a bench
// waiting on idle hardware still stands still.
#pragma once

#include <cstdint>

#include "bench/clock.h"

namespace bench {

// The arithmetic of the pace, on its own: no clock, no sleeping.
class PaceRule {
public:
    // A bench that is more than this much wall time behind its pace takes it up afresh.
    static constexpr int64_t kSlackNs = 20'000'000;
    // How much wall time the bench's time may run ahead of between two looks.
    static constexpr double kLookEveryWallNs = 1'000'000;

    explicit PaceRule(double factor);

    double factor() const { return factor_; }
    // Bench time between two looks at the pace (at least 1 us).
    uint64_t look_every_ns() const { return look_every_ns_; }
    // The bench has reached `bench_ns` at wall time `wall_ns`: the wall time until which it waits
    // (`wall_ns` itself: it goes on at once).
    int64_t hold_until(uint64_t bench_ns, int64_t wall_ns);

private:
    double factor_;
    uint64_t look_every_ns_;
    bool anchored_ = false;
    uint64_t anchor_bench_ns_ = 0;
    int64_t anchor_wall_ns_ = 0;
};

// The wall clock the pace is held to: the machine's monotonic clock, or a test's.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual int64_t now_ns() = 0;
    // Sleeps until `wall_ns`; a signal may end the sleep early (the program then acts on it).
    virtual void sleep_until(int64_t wall_ns) = 0;
};

class Pacer {
public:
    // Holds the bench on `clock` to `factor` (> 0), on `wall` (null: the machine's monotonic clock).
    Pacer(Clock& clock, double factor, WallClock* wall = nullptr);
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    double factor() const { return rule_.factor(); }
    // How often the bench was held back, and for how long in all (wall time).
    uint64_t holds() const { return holds_; }
    int64_t held_ns() const { return held_ns_; }

private:
    static void on_look(void* self);

    Clock& clock_;
    PaceRule rule_;
    WallClock* wall_;
    Clock::TimerId timer_;
    uint64_t holds_ = 0;
    int64_t held_ns_ = 0;
};

}  // namespace bench
