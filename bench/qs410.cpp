// The QS410 register file, its FIFO, counter and interrupt latch, the command dispatch and the data
// paths between the FIFO, the DMA channel and the cable. The SCSI sequences live in
// qs410_initiator.cpp and qs410_target.cpp.
#include "bench/qs410.h"

#include <algorithm>
#include <cstring>

namespace bench {

using namespace qs410;

const char* qs410::command_name(uint8_t code) {
    switch (code & 0x7F) {
        case kNop: return "NOP";
        case kFlushFifo: return "Flush FIFO";
        case kResetChip: return "Reset Chip";
        case kResetBus: return "Reset SCSI Bus";
        case kTransferInfo: return "Transfer Information";
        case kCommandComplete: return "Initiator Command Complete Sequence";
        case kMessageAccepted: return "Message Accepted";
        case kTransferPad: return "Transfer Pad";
        case kSendMessage: return "Send Message";
        case kSendData: return "Send Data";
        case kDisconnectSequence: return "Disconnect Sequence";
        case kTerminateSequence: return "Terminate Sequence";
        case kDisconnect: return "Disconnect";
        case kReceiveMessage: return "Receive Message Sequence";
        case kReceiveData: return "Receive Data";
        case kReselectSequence: return "Reselect Sequence";
        case kSelect: return "Select without ATN";
        case kSelectAtn: return "Select with ATN";
        case kSelectAtnStop: return "Select with ATN and Stop";
        case kEnableSelection: return "Enable Selection/Reselection";
        default: return "illegal command";
    }
}

Qs410::Qs410(Clock& clock, ScsiBus& bus, DmaChannel& dma, const ChipConfig& config, int board)
    : clock_(clock), bus_(bus), dma_(dma), config_(config), board_(board) {
    attach_at(own_id());
}

Qs410::~Qs410() { bus_.detach(this); }

// ---- revision profile -------------------------------------------------------------------------

static bool is_known_revision(uint8_t r) { return r == 0x11 || r == 0xA2 || r == 0x91; }

uint32_t Qs410::input_clock_hz() const { return is_known_revision(config_.revision) ? 40'000'000 : 25'000'000; }

bool Qs410::has_esrb() const { return config_.revision == 0x11 || config_.revision == 0xA2; }

uint8_t Qs410::config3_readable_mask() const { return is_known_revision(config_.revision) ? 0xFF : 0x00; }

uint8_t Qs410::config4_readable_mask() const {
    if (has_esrb()) return 0x07;
    return config_.revision == 0x91 ? 0x06 : 0x00;
}

SyncAgreement Qs410::agreement(int) const {
    // The chip keeps no agreements: its registers say how it transfers, whoever the other side is. The
    // period register counts 4 to 35 clock cycles in five bits: 0-3 stand for 32-35.
    const uint8_t offset = sync_offset_ & 0x0F;
    if (offset == 0) return {};
    const uint64_t cycle_ns = 1'000'000'000ull / input_clock_hz();
    const uint32_t cycles = sync_period_ < 4 ? sync_period_ + 32u : sync_period_;
    return {uint32_t(cycles * cycle_ns), offset};
}

// ---- bus attachment -------------------------------------------------------------------------------

void Qs410::attach_at(int id) {
    if (id == attached_id_) return;
    bus_.attach(id, this, BusRole::TargetAndInitiator);
    attached_id_ = id;
}

// ---- register file ------------------------------------------------------------------------------

uint8_t Qs410::read_other(uint8_t offset) {
    switch (offset) {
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
        case kFifoFlags: {
            int n = int(fifo_count_) + config_.faults.fifo_count_offset;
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

void Qs410::write_other(uint8_t offset, uint8_t value) {
    switch (offset) {
        case kStatus: dest_id_ = value & 0x07; break;
        case kIntStatus: timeout_ = value; break;
        case kSeqStep: sync_period_ = value & 0x1F; break;
        case kFifoFlags: sync_offset_ = value; break;
        case kConfig1:
            config1_ = value;
            id_loaded_ = true;
            attach_at(own_id());
            break;
        case kClockFactor: clock_factor_ = value & 0x07; break;
        case kTestReg: break;
        case kConfig2: config2_ = value; break;
        case kConfig3: config3_ = value & config3_readable_mask(); break;
        case kConfig4: config4_ = value & config4_readable_mask(); break;
        case kTcHigh: tc_high_start_ = value; break;
        case kFifoBottom:
            if (fifo_count_ < kFifoDepth) {
                fifo_head_ = uint8_t((fifo_head_ + kFifoDepth - 1) % kFifoDepth);
                fifo_[fifo_head_] = fifo_fault(value);
                ++fifo_count_;
            }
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
    if (bus_.record().wants(BusEvent::Kind::Interrupt)) {
        BusEvent e{BusEvent::Kind::Interrupt, clock_.now_ns()};
        e.id = record_id();
        e.who = kind();
        e.value = intstat;
        e.status = read_status();
        e.seq = seq;
        bus_.record().emit(e);
    }
    if (hook_) hook_(hook_owner_);
}

void Qs410::finish(uint8_t intstat, uint8_t seq) {
    op_ = Op::None;
    op_done_ = false;
    const uint8_t bits = step_bits_;
    step_bits_ = 0;
    raise(intstat, seq, bits);
}

void Qs410::illegal_command() { raise(kIntIllegal, seq_, kStGrossError); }

void Qs410::record_command(uint8_t value) {
    if (!bus_.record().wants(BusEvent::Kind::ChipCommand) || (value & 0x7F) == kNop) return;  // NOPs would flood the record
    BusEvent e{BusEvent::Kind::ChipCommand, clock_.now_ns()};
    e.id = record_id();
    e.who = kind();
    e.value = value;
    bus_.record().emit(e);
}

// ---- commands -----------------------------------------------------------------------------------

void Qs410::reset_chip() {
    waiting_.clear();
    irq_pending_ = false;
    irq_ = {};
    fifo_head_ = fifo_count_ = 0;
    fifo_last_ = 0;
    start_count_ = 0;
    curr_count_ = 0;
    tc_high_start_ = tc_high_curr_ = 0;
    dest_id_ = timeout_ = sync_period_ = sync_offset_ = 0;
    config1_ = clock_factor_ = config2_ = config3_ = config4_ = 0;
    count_zero_ = valid_group_ = false;
    seq_ = 0;
    op_ = Op::None;
    op_done_ = false;
    step_bits_ = 0;
    selection_enabled_ = false;
    selecting_ = false;
    nop_required_ = true;
    id_loaded_ = false;
    // Off the bus: the other side of a connection sees the bus go free.
    const Role was = role_;
    role_ = Role::None;
    bus_.cancel_selection(this);
    if (was == Role::Target) bus_.release(this);
    if (was != Role::None) {
        bus_.detach(this);
        attached_id_ = -1;
    }
    attach_at(own_id());
}

bool Qs410::is_initiator_command(uint8_t code) const {
    return code == kTransferInfo || code == kCommandComplete || code == kMessageAccepted || code == kTransferPad;
}

bool Qs410::is_target_command(uint8_t code) const {
    return code == kSendMessage || code == kSendData || code == kDisconnectSequence || code == kTerminateSequence ||
           code == kDisconnect || code == kReceiveMessage || code == kReceiveData;
}

void Qs410::begin(Op op, bool dma) {
    op_ = op;
    op_dma_ = dma;
    op_done_ = false;
    op_phase_ = Phase::BusFree;
    op_started_ = false;
    step_bits_ = 0;
    taken_ = 0;
}

void Qs410::command(uint8_t value) {
    command_reg_ = value;
    record_command(value);
    const bool dma = (value & kCmdDma) != 0;
    const uint8_t code = value & 0x7F;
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
    if (dma) load_counter();
    if (is_initiator_command(code) && role_ != Role::Initiator) {
        illegal_command();
        return;
    }
    if (is_target_command(code) && role_ != Role::Target) {
        illegal_command();
        return;
    }
    switch (code) {
        case kNop: break;
        case kFlushFifo: fifo_head_ = fifo_count_ = 0; break;
        case kResetBus: bus_.reset(own_id()); break;  // every device resets, the chip too
        case kTransferInfo: transfer_information(dma); break;
        case kCommandComplete: command_complete_sequence(); break;
        case kMessageAccepted: message_accepted(); break;
        case kTransferPad: transfer_pad(); break;
        case kSelect:
        case kSelectAtn:
        case kSelectAtnStop: select(code, dma); break;
        case kEnableSelection:
            selection_enabled_ = true;
            bus_.listening(own_id());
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
    if (op_ == Op::None || !op_dma_) return;
    if (role_ != Role::None) bus_.settle();
    drain_to_memory();
    // DREQ is still up: the transfer waiting for its DACK goes on, and a command that waited for the
    // channel to finish its part looks at the target's request again.
    if (role_ == Role::Initiator) bus_.initiator_command(this);
    else bus_.poke();
}

void Qs410::bus_reset() {
    // RST on the cable: whatever the chip was doing ends; the reset interrupt reports it.
    op_ = Op::None;
    op_done_ = false;
    step_bits_ = 0;
    role_ = Role::None;
    selecting_ = false;
    selection_enabled_ = false;
    raise(kIntReset);
}

void Qs410::bus_free() {
    // The connection ended. As a target the chip released the bus itself (its command goes on to its
    // interrupt); as an initiator the target went away: the disconnect interrupt ends whatever ran.
    const Role was = role_;
    role_ = Role::None;
    other_id_ = -1;
    if (was == Role::Initiator) {
        // A selection whose target took the command bytes and then went away ran its sequence to the
        // end: function complete comes with the disconnect.
        const bool sequence_done = op_ == Op::Select && select_stage_ == kStageCommand && cdb_sent_ > 0;
        op_ = Op::None;
        op_done_ = false;
        const uint8_t bits = step_bits_;
        step_bits_ = 0;
        if (sequence_done) raise(kIntDisconnect | kIntFunctionComplete, 4, bits);
        else raise(kIntDisconnect, seq_, bits);
    }
}

uint64_t Qs410::selection_timeout_ns() const {
    const uint64_t factor = clock_factor_ ? clock_factor_ : 8;
    const uint64_t mhz = input_clock_hz() / 1'000'000;
    return uint64_t(timeout_) * 8192u * factor * 1000u / mhz;
}

// ---- data paths -----------------------------------------------------------------------------------

// Bytes the chip can put on the cable now: the FIFO, then (with DMA) what the counter and the channel
// still allow. A transfer whose channel is not ready has only the FIFO.
size_t Qs410::out_available() const {
    size_t n = fifo_count_;
    if (op_dma_ && curr_count_ > 0 && dma_.is_ready_from_memory())
        n += std::min<size_t>(curr_count_, 2 * size_t(dma_.words_left()));
    return n;
}

void Qs410::take_out(uint8_t* out, size_t n) {
    const bool faulty = config_.faults.fifo_bit_stuck >= 0;
    while (n > 0) {
        if (fifo_count_ > 0) {
            // The FIFO's bytes, oldest first: up to the end of the ring, then from its start.
            const size_t run = std::min<size_t>({n, fifo_count_, size_t(kFifoDepth - fifo_head_)});
            std::memcpy(out, fifo_ + fifo_head_, run);
            fifo_last_ = out[run - 1];
            out += run;
            n -= run;
            fifo_head_ = uint8_t((fifo_head_ + run) % kFifoDepth);
            fifo_count_ = uint8_t(fifo_count_ - run);
            continue;
        }
        if (!op_dma_ || curr_count_ == 0 || !dma_.is_ready_from_memory()) break;
        const size_t words = std::min<size_t>(n / 2, curr_count_ / 2);
        if (words > 0) {
            // Whole words pass the FIFO as they come from memory.
            const size_t got = dma_.read_words(out, words);
            if (faulty)
                for (size_t k = 0; k < 2 * got; ++k) out[k] = fifo_fault(out[k]);
            if (got > 0) fifo_last_ = out[2 * got - 1];
            out += 2 * got;
            n -= 2 * got;
            curr_count_ -= uint32_t(2 * got);
            if (curr_count_ == 0) count_zero_ = true;
            continue;  // a channel that stopped short is looked at again
        }
        // One byte wanted, or the count's last odd byte: a word into the FIFO (a last odd count
        // takes only its low byte).
        const uint16_t w = dma_.read_word();
        push_fifo(uint8_t(w));
        --curr_count_;
        if (curr_count_ > 0) {
            push_fifo(uint8_t(w >> 8));
            --curr_count_;
        }
        if (curr_count_ == 0) count_zero_ = true;
    }
    for (; n > 0; --n) *out++ = 0x00;  // nothing left: the bus reads released lines
}

// Bytes a DMA transfer into memory takes now: never more than the counter can still move, and no more
// than fit the FIFO while the channel drains it.
size_t Qs410::in_capacity() const {
    if (curr_count_ <= fifo_count_) return 0;
    const size_t countable = curr_count_ - fifo_count_;
    size_t room = kFifoDepth - fifo_count_;
    if (dma_.is_ready_to_memory()) room += 2 * size_t(dma_.words_left());
    return std::min(countable, room);
}

void Qs410::put_in(const uint8_t* in, size_t n) {
    if (fifo_count_ == 0 && config_.faults.fifo_bit_stuck < 0 && dma_.is_ready_to_memory()) {
        // Whole words pass straight through the empty FIFO.
        const size_t words = std::min<size_t>(n / 2, curr_count_ / 2);
        const size_t got = dma_.write_words(in, words);
        if (got > 0) fifo_last_ = in[2 * got - 1];
        in += 2 * got;
        n -= 2 * got;
        curr_count_ -= uint32_t(2 * got);
        if (curr_count_ == 0) count_zero_ = true;
    }
    for (size_t k = 0; k < n; ++k) {
        push_fifo(in[k]);
        drain_to_memory();
    }
    drain_to_memory();
}

void Qs410::drain_to_memory() {
    if (!op_dma_) return;
    while (fifo_count_ >= 2 && curr_count_ >= 2 && dma_.is_ready_to_memory()) {
        const uint8_t lo = pop_fifo();
        const uint8_t hi = pop_fifo();
        dma_.write_word(uint16_t(lo | (hi << 8)));
        curr_count_ -= 2;
        if (curr_count_ == 0) count_zero_ = true;
    }
    // The count's last byte goes to memory alone, except in residual mode, which never moves a lone byte.
    if (curr_count_ == 1 && fifo_count_ >= 1 && !(config3_ & kCfg3Residual) && dma_.is_ready_to_memory()) {
        dma_.write_low_byte(pop_fifo());
        curr_count_ = 0;
        count_zero_ = true;
    }
}

// A DMA transfer into memory has done its part, with the target now in phase `p`. False: the chip
// still waits (for the channel, or, in residual mode, for the target to leave Data In).
bool Qs410::dma_in_done(Phase p) {
    drain_to_memory();
    if (curr_count_ == 0) return true;
    const bool residual = (config3_ & kCfg3Residual) != 0;
    if (curr_count_ == 1 && fifo_count_ >= 1) {
        if (!residual) return false;  // the channel is not ready for the last byte
        // Residual mode keeps the lone byte for the program; ESRB stops even while Data In goes on.
        return p != Phase::DataIn || (config4_ & kCfg4Esrb);
    }
    if (p == Phase::DataIn) return false;  // the FIFO is full and the channel not ready
    if (fifo_count_ >= 2) return false;    // words wait for the channel
    if (fifo_count_ == 1 && !residual) {
        // The phase changed with an odd byte in the FIFO: it goes to memory alone.
        if (!dma_.is_ready_to_memory()) return false;
        dma_.write_low_byte(pop_fifo());
        --curr_count_;
    }
    return true;
}

bool Qs410::is_stalled_on_dma() const {
    return op_dma_ && curr_count_ > 0 && fifo_count_ == 0 && !dma_.is_ready_from_memory();
}

}  // namespace bench
