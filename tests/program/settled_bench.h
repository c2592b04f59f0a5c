// The bench behind the test host, with a deadline: from a given virtual time on the hardware counts
// as idle whatever it does, so a run that would go on for ever (the automatic test passes, target mode
// with the peer) ends at the next wait for a key.
#pragma once

#include <cstdint>

#include "bench/bench.h"
#include "wiring/bench_platform.h"

namespace qs4::testing {

class SettledBench : public BenchPlatform {
public:
    explicit SettledBench(bench::Bench& b) : BenchPlatform(b), b_(b) {}

    bool idle() const override {
        if (deadline_ns_ != 0 && b_.now_ns() >= deadline_ns_) return true;
        return BenchPlatform::idle();
    }
    void set_deadline_ns(uint64_t t) { deadline_ns_ = t; }

private:
    bench::Bench& b_;
    uint64_t deadline_ns_ = 0;
};

}  // namespace qs4::testing
