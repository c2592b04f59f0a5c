#include "bench/pace.h"

#include <time.h>

#include <algorithm>

namespace bench {

namespace {

class MonotonicClock : public WallClock {
public:
    int64_t now_ns() override {
        struct timespec t {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }
    void sleep_until(int64_t wall_ns) override {
        struct timespec t {};
        t.tv_sec = time_t(wall_ns / 1'000'000'000);
        t.tv_nsec = long(wall_ns % 1'000'000'000);
        // A signal ends the sleep (EINTR): the program's host acts on it at its next service.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
};

MonotonicClock g_monotonic;  // no state: one serves every pacer

}  // namespace

PaceRule::PaceRule(double factor)
    : factor_(factor), look_every_ns_(std::max<uint64_t>(1'000, uint64_t(factor * kLookEveryWallNs))) {}

int64_t PaceRule::hold_until(uint64_t bench_ns, int64_t wall_ns) {
    if (anchored_) {
        const int64_t due = anchor_wall_ns_ + int64_t(double(bench_ns - anchor_bench_ns_) / factor_);
        if (due > wall_ns) return due;
        if (wall_ns - due <= kSlackNs) return wall_ns;  // a little late: made up on the way
    }
    // The first look, or a bench far behind its pace: the pace counts from here.
    anchored_ = true;
    anchor_bench_ns_ = bench_ns;
    anchor_wall_ns_ = wall_ns;
    return wall_ns;
}

Pacer::Pacer(Clock& clock, double factor, WallClock* wall)
    : clock_(clock), rule_(factor), wall_(wall ? wall : &g_monotonic) {
    rule_.hold_until(clock_.now_ns(), wall_->now_ns());
    timer_ = clock_.add_timer(&Pacer::on_look, this, Clock::kBackground);
    clock_.start_in(timer_, rule_.look_every_ns());
}

Pacer::~Pacer() { clock_.remove_timer(timer_); }

void Pacer::on_look(void* self) {
    Pacer& p = *static_cast<Pacer*>(self);
    const int64_t now = p.wall_->now_ns();
    const int64_t until = p.rule_.hold_until(p.clock_.now_ns(), now);
    if (until > now) {
        p.wall_->sleep_until(until);
        ++p.holds_;
        p.held_ns_ += p.wall_->now_ns() - now;
    }
    p.clock_.start_in(p.timer_, p.rule_.look_every_ns());
}

}  // namespace bench
