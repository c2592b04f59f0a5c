// A scripted QS410 for the SCSI engine's tests: each command that ends in an interrupt raises the next
// scripted interrupt (its Status, Sequence Step, Interrupt Status, FIFO count, transfer count and the
// bytes it leaves in the FIFO). Reading Interrupt Status clears the pending interrupt; the other
// registers keep the values of the last interrupt until the next one. With no interrupt pending and
// none coming the platform reports idle, so a wait that could never end ends the test's call instead.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "program/qs4.h"
#include "controller/regs.h"
#include "host/platform.h"
#include "host/test_host.h"

namespace qs4::testing {

struct Irq {
    uint8_t status = 0x80;
    uint8_t seq = 0;
    uint8_t intstat = 0;
    int fifo = -1;          // FIFO Flags as read; -1: the number of bytes in the FIFO
    uint16_t count = 0;     // transfer counter
    std::vector<uint8_t> bytes{};  // put into the FIFO when the interrupt is raised
    int live_phase = -1;    // bus phase shown by Status reads after the interrupt; -1: that of `status`
};

class ScriptedChip : public Platform {
public:
    ScriptedChip() : memory_(0x100000, 0) {}

    void script(std::vector<Irq> irqs) {
        for (Irq& i : irqs) queue_.push_back(std::move(i));
    }
    // Raise the next scripted interrupt now, as if its command had been written before the test began.
    void raise_next() {
        if (queue_.empty()) return;
        cur_ = queue_.front();
        queue_.pop_front();
        for (uint8_t b : cur_.bytes) fifo_.push_back(b);
        pending_ = true;
    }
    // The next interrupt comes only after `polls` further reads of the Status Register.
    void raise_after_polls(int polls) { polls_left_ = polls; }
    void set_reg(uint16_t port, uint8_t v) { regs_[port] = v; }
    void fifo_push(std::vector<uint8_t> b) { fifo_.insert(fifo_.end(), b.begin(), b.end()); }
    size_t irqs_left() const { return queue_.size() + (pending_ ? 1 : 0); }
    size_t fifo_size() const { return fifo_.size(); }
    int delays() const { return delays_; }
    std::vector<uint8_t> fifo_writes;  // bytes written to the FIFO register, in order

    uint8_t io_read(uint16_t port) override {
        using namespace reg;
        switch (port) {
        case kStatus: {
            if (polls_left_ > 0 && --polls_left_ == 0) raise_next();
            uint8_t phase = cur_.live_phase >= 0 ? uint8_t(cur_.live_phase) : (cur_.status & kStatPhaseMask);
            return pending_ ? uint8_t(cur_.status | kStatInterrupt) : uint8_t((cur_.status & ~kStatPhaseMask & ~kStatInterrupt) | phase);
        }
        case kSeqStep: return cur_.seq;
        case kIntStatus: pending_ = false; return cur_.intstat;
        case kFifoFlags: return uint8_t(cur_.fifo >= 0 ? cur_.fifo : int(fifo_.size()));
        case kTcMid: return uint8_t(cur_.count >> 8);
        case kTcLow: return uint8_t(cur_.count);
        case kFifo: {
            if (fifo_.empty()) return 0;
            uint8_t b = fifo_.front();
            fifo_.pop_front();
            return b;
        }
        default: return regs_[port];
        }
    }
    void io_write(uint16_t port, uint8_t value) override {
        using namespace reg;
        if (port == kFifo) fifo_writes.push_back(value);
        if (port != kCommand) {
            if (port != kFifo) regs_[port] = value;
            return;
        }
        regs_[kCommand] = value;
        if (value == kCmdFlushFifo) fifo_.clear();
        if (value != kCmdFlushFifo && value != kCmdNopDma) raise_next();
    }
    uint8_t mem_read(uint32_t physical) override { return memory_[physical & 0xFFFFF]; }
    void mem_write(uint32_t physical, uint8_t value) override { memory_[physical & 0xFFFFF] = value; }
    void delay_ms(unsigned) override { ++delays_; }
    bool idle() const override { return !pending_ && polls_left_ <= 0; }
    uint64_t now_ns() const override { return 0; }

private:
    std::deque<Irq> queue_;
    Irq cur_{.status = 0x00};
    bool pending_ = false;
    std::deque<uint8_t> fifo_;
    std::map<uint16_t, uint8_t> regs_;
    std::vector<uint8_t> memory_;
    int delays_ = 0;
    int polls_left_ = 0;
};

// The program over the scripted chip: buffers placed, verbose on, nothing initialised.
struct ScriptedProgram {
    ScriptedChip chip;
    TestHost host{chip};
    Qs4 q{host};
    ScriptedProgram() {
        q.cdb = FarPtr{0x1000, 0x0000};
        q.dmabyte = FarPtr{0x2000, 0x0000};
        q.parms.detail = 'y';
        q.parms.atn = 'y';
        q.parms.msg_byte = 0x80;
        q.parms.DMA = 'y';
        q.parms.burst = 'n';
        q.parms.FASTclk = 'y';
        q.parms.blksize = 512;
        q.parms.blkcount = 1;
        q.byte_count = 512;
    }
    // Runs a program call; a wait that could never end (the script ran out) ends it.
    template <typename F>
    void run(F f) {
        try {
            f();
        } catch (const EndOfInput&) {
            ended_waiting = true;
        }
    }
    bool ended_waiting = false;
    const std::string& out() const { return host.transcript(); }
    // The command bytes written, in order.
    std::vector<uint8_t> commands() const {
        std::vector<uint8_t> c;
        for (const PortAccess& a : host.port_log())
            if (a.is_write && a.port == reg::kCommand) c.push_back(a.value);
        return c;
    }
};

}  // namespace qs4::testing
