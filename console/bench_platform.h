// The bench behind the program's Platform interface: main and the tests wire the two together here.
#pragma once

#include "bench/bench.h"
#include "host/platform.h"

namespace qs4 {

class BenchPlatform : public Platform {
public:
    explicit BenchPlatform(bench::Bench& b) : bench_(b) {}
    uint8_t io_read(uint16_t port) override { return bench_.io_read(port); }
    void io_write(uint16_t port, uint8_t value) override { bench_.io_write(port, value); }
    uint8_t mem_read(uint32_t physical) override { return bench_.memory().read(physical); }
    void mem_write(uint32_t physical, uint8_t value) override { bench_.memory().write(physical, value); }
    void delay_ms(unsigned ms) override { bench_.delay_ms(ms); }
    bool idle() const override { return bench_.idle(); }
    uint64_t now_ns() const override { return bench_.now_ns(); }
    void pass_ns(uint64_t ns) override { bench_.clock().advance(ns); }

private:
    bench::Bench& bench_;
};

}  // namespace qs4
