// The bench behind the test host, with a stricter idea of "idle" than the bench's own.
//
// The test host ends a run (EndOfInput) when the program asks the keyboard while the hardware is
// idle. The bench calls itself idle as soon as its clock has nothing scheduled, which is also the
// case right after the chip raised an interrupt (the program has yet to read it) and right after the
// program read it (the program asks the keyboard once more before it judges the registers). Here the
// hardware counts as idle only when, besides, no interrupt is pending and the program has written
// nothing to a port for one second of virtual time: a wait that long for a device that has nothing
// scheduled can only go on for ever. A test may also set a deadline in virtual time, after which the
// hardware counts as idle whatever it does, so that a run that should have stopped cannot go on.
#pragma once

#include <cstdint>

#include "bench/bench.h"
#include "console/bench_platform.h"

namespace qs4::testing {

class SettledBench : public BenchPlatform {
public:
    static constexpr uint64_t kQuietNs = 1'000'000'000;

    explicit SettledBench(bench::Bench& b) : BenchPlatform(b), b_(b) {}

    void io_write(uint16_t port, uint8_t value) override {
        BenchPlatform::io_write(port, value);
        last_write_ns_ = b_.now_ns();
    }
    bool idle() const override {
        if (deadline_ns_ != 0 && b_.now_ns() >= deadline_ns_) return true;
        return b_.idle() && !b_.chip().interrupt_pending() && b_.now_ns() - last_write_ns_ >= kQuietNs;
    }
    void set_deadline_ns(uint64_t t) { deadline_ns_ = t; }

private:
    bench::Bench& b_;
    uint64_t last_write_ns_ = 0;
    uint64_t deadline_ns_ = 0;
};

}  // namespace qs4::testing
