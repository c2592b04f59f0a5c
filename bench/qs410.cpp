// The QS410 register file, its FIFO, counter and interrupt latch, and the command dispatch. The SCSI
// sequences live in qs410_initiator.cpp and qs410_target.cpp.
#include "bench/qs410.h"

#include <algorithm>

namespace bench {

using namespace qs410;

Qs410::Qs410(Clock& clock, ScsiBus& bus, DmaChannel& dma, const ChipConfig& config, const Timings& timings)
    : clock_(clock), bus_(bus), dma_(dma), config_(config), timings_(timings) {
    attach_at(own_id());
}

Qs410::~Qs410() {
    cancel_completions();
    detach();
}

// ---- revision profile -------------------------------------------------------------------------

static bool is_known_revision(uint8_t r) { return r == 0x11 || r == 0xA2 || r == 0x91; }

uint32_t Qs410::input_clock_hz() const { return is_known_revision(config_.revision) ? 40'000'000 : 25'000'000; }

bool Qs410::has_esrb() const { return config_.revision == 0x11 || config_.revision == 0xA2; }

uint8_t Qs410::config3_readable_mask() const { return is_known_revision(config_.revision) ? 0xFF : 0x00; }

uint8_t Qs410::config4_readable_mask() const {
    if (has_esrb()) return 0x07;
    return config_.revision == 0x91 ? 0x06 : 0x00;
}

// ---- faults -------------------------------------------------------------------------------------

static uint32_t stick(uint32_t value, int bit, int stuck_value) {
    if (bit < 0) return value;
    return stuck_value ? (value | (1u << bit)) : (value & ~(1u << bit));
}

uint8_t Qs410::fifo_fault(uint8_t value) const {
    return uint8_t(stick(value, config_.faults.fifo_bit_stuck, config_.faults.fifo_bit_stuck_value));
}

uint16_t Qs410::fault_counter(uint32_t count) const {
    return uint16_t(stick(count & 0xFFFF, config_.faults.counter_bit_stuck, config_.faults.counter_bit_stuck_value));
}

// ---- bus attachment -------------------------------------------------------------------------------

void Qs410::attach_at(int id) {
    if (id == attached_id_) return;
    detach();
    ScsiInitiator* there = bus_.initiator_at(id);
    displaced_initiator_ = there == this ? nullptr : there;
    bus_.attach_initiator(id, this);
    bus_.attach_listener(id, this);
    attached_id_ = id;
}

void Qs410::detach() {
    if (attached_id_ < 0) return;
    // Give the slot back to whoever held it before (a device at the ID a reset gave us for a moment).
    if (bus_.initiator_at(attached_id_) == this) bus_.attach_initiator(attached_id_, displaced_initiator_);
    bus_.attach_listener(attached_id_, nullptr);
    displaced_initiator_ = nullptr;
    attached_id_ = -1;
}

// ---- register file ------------------------------------------------------------------------------

uint8_t Qs410::read_status() const {
    uint8_t s = 0;
    if (irq_pending_) s |= kStInterrupt | irq_.status_bits;
    if (count_zero_) s |= kStCountZero;
    if (valid_group_) s |= kStValidGroup;
    if (target_) s |= phase_bits(target_phase());
    else if (peer_) s |= phase_bits(driven_phase_);
    return s;
}

uint8_t Qs410::read_fifo() {
    if (fifo_.empty()) return 0x00;
    uint8_t b = fifo_.front();
    fifo_.pop_front();
    return b;
}

void Qs410::push_fifo(uint8_t value) {
    if (int(fifo_.size()) < kFifoDepth) fifo_.push_back(fifo_fault(value));
}

uint8_t Qs410::read(uint8_t offset) {
    switch (offset & 0x0F) {
        case kTcLow: return uint8_t(fault_counter(curr_count_));
        case kTcMid: return uint8_t(fault_counter(curr_count_) >> 8);
        case kFifo: return read_fifo();
        case kCommand: return command_reg_;
        case kStatus: return read_status();
        case kIntStatus: {
            if (!irq_pending_) return 0x00;
            const uint8_t v = irq_.intstat;
            irq_pending_ = false;
            irq_ = {};
            if (!waiting_.empty()) {
                Interrupt next = waiting_.front();
                waiting_.pop_front();
                raise(next.intstat, next.seq, next.status_bits);
            }
            return v;
        }
        case kSeqStep: return seq_;
        case kFifoFlags: {
            int n = int(fifo_.size()) + config_.faults.fifo_count_offset;
            return uint8_t(std::clamp(n, 0, 31) & 0x1F);
        }
        case kConfig1: return config1_;
        case kConfig2: return config2_;
        case kConfig3: return config3_;
        case kConfig4: return config4_;
        case kTcHigh: return (config2_ & kCfg2RevisionRead) ? config_.revision : tc_high_curr_;
        default: return 0x00;  // 09, 0A, 0F are write only
    }
}

void Qs410::write(uint8_t offset, uint8_t value) {
    switch (offset & 0x0F) {
        case kTcLow: start_count_ = uint16_t((start_count_ & 0xFF00) | value); break;
        case kTcMid: start_count_ = uint16_t((start_count_ & 0x00FF) | (uint16_t(value) << 8)); break;
        case kFifo: push_fifo(value); break;
        case kCommand: command(value); break;
        case kStatus: dest_id_ = value & 0x07; break;
        case kIntStatus: timeout_ = value; break;
        case kSeqStep: sync_period_ = value & 0x1F; break;
        case kFifoFlags: sync_offset_ = value; break;
        case kConfig1:
            config1_ = value;
            attach_at(own_id());
            break;
        case kClockFactor: clock_factor_ = value & 0x07; break;
        case kTestReg: break;
        case kConfig2: config2_ = value; break;
        case kConfig3: config3_ = value & config3_readable_mask(); break;
        case kConfig4: config4_ = value & config4_readable_mask(); break;
        case kTcHigh: tc_high_start_ = value; break;
        case kFifoBottom:
            if (int(fifo_.size()) < kFifoDepth) fifo_.push_front(fifo_fault(value));
            break;
    }
}

// ---- interrupts ---------------------------------------------------------------------------------

void Qs410::raise(uint8_t intstat, uint8_t seq, uint8_t status_bits) {
    if (irq_pending_) {
        waiting_.push_back({intstat, seq, status_bits});
        return;
    }
    irq_pending_ = true;
    irq_ = {intstat, seq, status_bits};
    seq_ = seq;
    bus_.log("ID %d INTERRUPT status %02X interrupt status %02X sequence step %d", own_id(), read_status(),
             intstat, seq);
}

void Qs410::complete_in(uint64_t delay_ns, uint8_t intstat, uint8_t seq, uint8_t status_bits) {
    if (completions_.size() > 32)
        std::erase_if(completions_, [this](Clock::EventId id) { return !clock_.is_scheduled(id); });
    completions_.push_back(
        clock_.schedule_in(delay_ns, [this, intstat, seq, status_bits] { raise(intstat, seq, status_bits); }));
}

void Qs410::cancel_completions() {
    for (Clock::EventId id : completions_) clock_.cancel(id);
    completions_.clear();
}

void Qs410::illegal_command() { raise(kIntIllegal, seq_, kStGrossError); }

// ---- commands -----------------------------------------------------------------------------------

void Qs410::reset_chip() {
    cancel_completions();
    waiting_for_dma_ = nullptr;
    irq_pending_ = false;
    irq_ = {};
    waiting_.clear();
    fifo_.clear();
    start_count_ = 0;
    curr_count_ = 0;
    tc_high_start_ = tc_high_curr_ = 0;
    dest_id_ = timeout_ = sync_period_ = sync_offset_ = 0;
    config1_ = clock_factor_ = config2_ = config3_ = config4_ = 0;
    count_zero_ = valid_group_ = false;
    seq_ = 0;
    // Off the bus: a connected initiator sees the bus go free.
    if (peer_) peer_->bus_free();
    peer_ = nullptr;
    target_ = nullptr;
    ack_held_ = false;
    driven_phase_ = Phase::BusFree;
    selection_enabled_ = false;
    nop_required_ = true;
    attach_at(own_id());
}

bool Qs410::is_initiator_command(uint8_t code) const {
    return code == kTransferInfo || code == kCommandComplete || code == kMessageAccepted || code == kTransferPad;
}

bool Qs410::is_target_command(uint8_t code) const {
    return code == kSendMessage || code == kSendData || code == kDisconnectSequence || code == kTerminateSequence ||
           code == kDisconnect || code == kReceiveMessage || code == kReceiveData;
}

void Qs410::command(uint8_t value) {
    command_reg_ = value;
    const bool dma = (value & kCmdDma) != 0;
    const uint8_t code = value & 0x7F;
    if (code != kNop) bus_.log("ID %d COMMAND %02X", own_id(), value);  // NOPs would flood the trace
    if (code == kResetChip) {
        reset_chip();
        return;
    }
    if (nop_required_) {
        if (code != kNop) {
            illegal_command();
            return;
        }
        nop_required_ = false;
    }
    valid_group_ = false;
    waiting_for_dma_ = nullptr;  // a new command ends a wait for the channel
    if (dma) {
        curr_count_ = start_count_ ? start_count_ : 65536u;
        tc_high_curr_ = tc_high_start_;
        count_zero_ = false;
    }
    step_ns_ = 0;
    step_bits_ = 0;
    if (is_initiator_command(code) && !target_) {
        illegal_command();
        return;
    }
    if (is_target_command(code) && !peer_) {
        illegal_command();
        return;
    }
    switch (code) {
        case kNop: break;
        case kFlushFifo: fifo_.clear(); break;
        case kResetBus: {
            // Every device on the cable resets, the chip too (bus_reset reports it), even if another
            // device holds our ID's slot.
            const uint32_t seen = bus_resets_seen_;
            bus_.reset();
            if (bus_resets_seen_ == seen) bus_reset();
            break;
        }
        case kTransferInfo: transfer_information(dma); break;
        case kCommandComplete: command_complete_sequence(); break;
        case kMessageAccepted: message_accepted(); break;
        case kTransferPad: transfer_pad(); break;
        case kSelect:
        case kSelectAtn:
        case kSelectAtnStop: select(code, dma); break;
        case kEnableSelection:
            selection_enabled_ = true;
            bus_.selection_enabled(own_id());
            break;
        case kSendMessage: send_message(); break;
        case kSendData: send_data(dma); break;
        case kDisconnectSequence: disconnect_sequence(false); break;
        case kTerminateSequence: disconnect_sequence(true); break;
        case kDisconnect: target_disconnect(); break;
        case kReceiveMessage: receive_message_sequence(); break;
        case kReceiveData: receive_data(dma); break;
        case kReselectSequence: reselect_sequence(); break;
        default: illegal_command(); break;
    }
}

void Qs410::dma_channel_changed() {
    if (!waiting_for_dma_ || !(dma_.is_ready_to_memory() || dma_.is_ready_from_memory())) return;
    std::function<void()> go_on = std::move(waiting_for_dma_);
    waiting_for_dma_ = nullptr;
    step_ns_ = 0;
    step_bits_ = 0;
    go_on();
}

void Qs410::bus_reset() {
    // RST on the cable: whatever the chip was doing ends; the reset interrupt reports it.
    ++bus_resets_seen_;
    waiting_for_dma_ = nullptr;
    cancel_completions();
    target_ = nullptr;
    peer_ = nullptr;
    ack_held_ = false;
    driven_phase_ = Phase::BusFree;
    selection_enabled_ = false;
    raise(kIntReset);
}

uint64_t Qs410::selection_timeout_ns() const {
    const uint64_t factor = clock_factor_ ? clock_factor_ : 8;
    const uint64_t mhz = input_clock_hz() / 1'000'000;
    return uint64_t(timeout_) * 8192u * factor * 1000u / mhz;
}

}  // namespace bench
