// A small scripted Platform for program tests: a register file where every port reads back what was
// last written to it (unless a test scripts its reads), 1 MiB of memory and a settable idle flag.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "host/platform.h"

namespace qs4::testing {

class FakePlatform : public Platform {
public:
    FakePlatform() : memory_(0x100000, 0) {}

    uint8_t io_read(uint16_t port) override {
        now_ += 1000;
        auto it = reads_.find(port);
        if (it != reads_.end() && !it->second.empty()) {
            uint8_t v = it->second.front();
            if (it->second.size() > 1 || !sticky_) it->second.pop_front();
            return v;
        }
        return ports_[port];
    }
    void io_write(uint16_t port, uint8_t value) override {
        now_ += 1000;
        ports_[port] = value;
    }
    uint8_t mem_read(uint32_t physical) override { return memory_[physical & 0xFFFFF]; }
    void mem_write(uint32_t physical, uint8_t value) override { memory_[physical & 0xFFFFF] = value; }
    void delay_ms(unsigned ms) override { now_ += uint64_t(ms) * 1'000'000; }
    bool idle() const override { return idle_; }
    uint64_t now_ns() const override { return now_; }

    // Reads of `port` return these values in turn; the last one stays (when sticky) once the others are read.
    void script_reads(uint16_t port, std::vector<uint8_t> values) {
        reads_[port] = std::deque<uint8_t>(values.begin(), values.end());
    }
    void set_port(uint16_t port, uint8_t value) { ports_[port] = value; }
    void set_idle(bool idle) { idle_ = idle; }
    void set_sticky(bool sticky) { sticky_ = sticky; }

private:
    std::map<uint16_t, uint8_t> ports_;
    std::map<uint16_t, std::deque<uint8_t>> reads_;
    std::vector<uint8_t> memory_;
    bool idle_ = true;
    bool sticky_ = true;
    uint64_t now_ = 0;
};

}  // namespace qs4::testing
