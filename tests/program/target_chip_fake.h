// A scripted stand-in for the chip's target side, for target-mode tests that need selections the
// bench's peer never makes (odd transfer lengths, stray messages, a selection that is not one).
//
// Each Enable Selection/Reselection presents the next scripted selection: its interrupt, its bus
// phase and its FIFO contents (bus ID byte, identify, CDB). Target commands then complete at once with
// the interrupt the chip gives for them, and what went out on the cable is recorded per command.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "controller/regs.h"
#include "host/platform.h"

namespace qs4::testing {

struct ScriptedSelection {
    uint8_t intstat = 0x02;       // 0x01 selected, 0x02 with ATN, 0x12 ATN kept, 0x80 bus reset, ...
    uint8_t phase = 2;            // bus phase in Status bits 2-0 (2 Command, 6 Message Out)
    bool valid_group = true;
    std::vector<uint8_t> fifo;    // ID byte, [identify,] CDB bytes
    std::vector<std::vector<uint8_t>> messages;  // one whole message per Receive Message Sequence
    std::vector<uint8_t> data_out;               // what the initiator sends in Data Out
};

class TargetChipFake : public Platform {
public:
    static constexpr uint32_t kBuffer = 0x20000;  // where the program's host puts the DMA buffer

    TargetChipFake() : memory_(0x100000, 0) {}

    void add(ScriptedSelection s) { selections_.push_back(std::move(s)); }
    bool answer_reselection = true;

    // What the board did, in order.
    std::vector<uint8_t> commands;                 // every byte written to the Command Register
    std::vector<std::vector<uint8_t>> ended;       // FIFO of each Terminate Sequence: status, message
    std::vector<std::vector<uint8_t>> disconnects; // FIFO of each Disconnect Sequence
    std::vector<std::vector<uint8_t>> reselects;   // FIFO of each Reselect Sequence
    std::vector<std::vector<uint8_t>> messages_in; // FIFO of each Send Message
    std::vector<std::vector<uint8_t>> data_in;     // bytes of each Send Data (FIFO or DMA)
    std::vector<uint16_t> dma_counts;              // Transfer Counter of each DMA data command
    // Each counted pause of the program: the command written last before it, and its steps.
    std::vector<std::pair<uint8_t, uint32_t>> pauses;

    uint8_t io_read(uint16_t port) override {
        switch (port) {
        case reg::kStatus:
            return uint8_t(status_ | (irq_ ? reg::kStatInterrupt : 0));
        case reg::kIntStatus: {
            const uint8_t v = irq_ ? intstat_ : 0;
            irq_ = false;
            return v;
        }
        case reg::kSeqStep:
            return seq_;
        case reg::kFifoFlags:
            return uint8_t(fifo_.size());
        case reg::kFifo: {
            if (fifo_.empty()) return 0;
            const uint8_t v = fifo_.front();
            fifo_.pop_front();
            return v;
        }
        case reg::kCommand:
            return commands.empty() ? 0 : commands.back();
        case reg::kTcLow:
        case reg::kTcMid:
            return 0;  // every DMA transfer here runs to count zero
        default:
            return 0;
        }
    }

    void io_write(uint16_t port, uint8_t value) override {
        if (port == reg::kFifo) fifo_.push_back(value);
        if (port == reg::kTcLow) count_ = uint16_t((count_ & 0xFF00) | value);
        if (port == reg::kTcMid) count_ = uint16_t((count_ & 0x00FF) | (value << 8));
        if (port == reg::kCommand) command(value);
    }

    uint8_t mem_read(uint32_t physical) override { return memory_[physical & 0xFFFFF]; }
    void mem_write(uint32_t physical, uint8_t value) override { memory_[physical & 0xFFFFF] = value; }
    void delay_ms(unsigned) override {}
    void empty_loop(uint32_t steps) override { pauses.emplace_back(commands.empty() ? 0 : commands.back(), steps); }
    // Nothing more can happen only when the board waits for a selection that the script has not got.
    bool idle() const override {
        return !irq_ && listening_in_vain_;
    }
    uint64_t now_ns() const override { return 0; }

private:
    // `status` as the program reads it with the interrupt; the interrupt bit itself follows irq_.
    void raise(uint8_t status, uint8_t intstat, uint8_t seq = 0) {
        status_ = uint8_t(status & ~reg::kStatInterrupt);
        intstat_ = intstat;
        seq_ = seq;
        irq_ = true;
    }
    std::vector<uint8_t> take_fifo() {
        std::vector<uint8_t> v(fifo_.begin(), fifo_.end());
        fifo_.clear();
        return v;
    }

    void command(uint8_t c) {
        commands.push_back(c);
        listening_in_vain_ = c == reg::kCmdEnableSelection && selections_.empty();
        switch (c) {
        case reg::kCmdFlushFifo:
            fifo_.clear();
            break;
        case reg::kCmdEnableSelection:
            if (selections_.empty()) break;
            current_ = selections_.front();
            selections_.pop_front();
            fifo_.assign(current_.fifo.begin(), current_.fifo.end());
            raise(uint8_t(current_.phase | (current_.valid_group ? reg::kStatValidGroup : 0)), current_.intstat);
            break;
        case reg::kCmdReceiveMessage: {
            if (!current_.messages.empty()) {
                for (uint8_t b : current_.messages.front()) fifo_.push_back(b);
                current_.messages.erase(current_.messages.begin());
            }
            const uint8_t more = current_.messages.empty() ? 0 : reg::kIntBusService;
            raise(0x86, uint8_t(reg::kIntFunctionComplete | more));
            break;
        }
        case reg::kCmdSendMessage:
            messages_in.push_back(take_fifo());
            raise(0x87, reg::kIntFunctionComplete);
            break;
        case reg::kCmdSendData:
            data_in.push_back(take_fifo());
            raise(0x91, reg::kIntFunctionComplete);
            break;
        case reg::kCmdSendDataDma: {
            dma_counts.push_back(count_);
            std::vector<uint8_t> bytes;
            for (uint32_t k = 0; k < count_; ++k) bytes.push_back(memory_[kBuffer + k]);
            data_in.push_back(bytes);
            raise(0x93, reg::kIntFunctionComplete);  // count zero, target already in Status
            break;
        }
        case reg::kCmdReceiveDataDma:
            dma_counts.push_back(count_);
            for (uint32_t k = 0; k < count_ && k < current_.data_out.size(); ++k)
                memory_[kBuffer + k] = current_.data_out[k];
            raise(0x90, reg::kIntFunctionComplete);
            break;
        case reg::kCmdTerminateSequence:
            ended.push_back(take_fifo());
            raise(0x00, reg::kIntFunctionComplete | reg::kIntDisconnect, 2);
            break;
        case reg::kCmdDisconnectSequence:
            disconnects.push_back(take_fifo());
            raise(0x00, reg::kIntFunctionComplete | reg::kIntDisconnect, 2);
            break;
        case reg::kCmdReselect:
            reselects.push_back(take_fifo());
            if (answer_reselection)
                raise(0x87, reg::kIntFunctionComplete);
            else
                raise(0x00, reg::kIntDisconnect);
            break;
        default:
            break;  // NOP, Disconnect, the start-up commands: nothing to answer
        }
    }

    std::vector<uint8_t> memory_;
    std::deque<ScriptedSelection> selections_;
    ScriptedSelection current_;
    std::deque<uint8_t> fifo_;
    uint8_t status_ = 0;
    uint8_t intstat_ = 0;
    uint8_t seq_ = 0;
    bool irq_ = false;
    bool listening_in_vain_ = false;
    uint16_t count_ = 0;
};

}  // namespace qs4::testing
