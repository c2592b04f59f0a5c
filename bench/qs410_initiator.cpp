// The QS410 as initiator: selection, the information transfer commands, the status-and-message
// sequence, Message Accepted, and the reselection response. A command moves its bytes in handshakes
// with the target as the target asks for them; it ends when its part is done and the target asks for
// what comes next, or at once when the chip holds ACK on a message byte.
#include <algorithm>

#include "bench/qs410.h"

namespace bench {

using namespace qs410;

void Qs410::select(uint8_t code, bool dma) {
    if (role_ != Role::None || selecting_) {
        illegal_command();
        return;
    }
    begin(Op::Select, dma);
    if (!dma) count_zero_ = false;  // an uncounted transfer out of the FIFO
    selection_enabled_ = false;
    select_code_ = code;
    select_stage_ = code == kSelect ? kStageCommand : kStageIdentify;
    cdb_sent_ = 0;
    selecting_ = true;
    bus_.request_selection(this, {.own_id = own_id(), .dest_id = dest_id_,
                                  .kind = code == kSelect ? Selection::Kind::Select : Selection::Kind::SelectWithAtn,
                                  .timeout_ns = selection_timeout_ns()});
}

void Qs410::selection_done(bool answered) {
    selecting_ = false;
    if (op_ == Op::Reselect) {  // as a target, after Reselect Sequence (qs410_target.cpp)
        if (!answered) {
            finish(kIntDisconnect);
            return;
        }
        role_ = Role::Target;
        other_id_ = dest_id_;
        bus_.set_disconnected(own_id(), dest_id_, false);
        bus_.set_phase(this, Phase::MsgIn);
        if (op_ == Op::Reselect && fifo_count_ == 0) finish(kIntFunctionComplete, 4);  // no identify to send
        return;
    }
    if (op_ != Op::Select) return;
    if (!answered) {
        finish(kIntDisconnect, 0);  // nobody answered within the selection time-out
        return;
    }
    role_ = Role::Initiator;
    other_id_ = bus_.target_id();
}

size_t Qs410::select_ready(Phase p) {
    if (select_stage_ == kStageIdentify) {
        if (p != Phase::MsgOut) return 0;
        return std::min<size_t>(1, out_available());  // the identify, one message byte
    }
    if (select_stage_ == kStageCommand && p == Phase::Command) return out_available();
    return 0;
}

// The target asks for something the selection does not send: the selection command ends.
void Qs410::select_requested(Phase p) {
    if (select_stage_ == kStageIdentify && p == Phase::MsgOut && out_available() == 0 && is_stalled_on_dma()) return;
    if (select_stage_ == kStageCommand && p == Phase::Command && is_stalled_on_dma()) return;
    uint8_t seq;
    if (select_stage_ == kStageHeld) seq = 1;  // stopped in Message Out, ATN still set
    else if (select_stage_ == kStageIdentify) seq = 0;  // no identify to send
    else if (p == Phase::Command) seq = 3;  // the target wants more command bytes than there were
    else seq = cdb_sent_ > 0 ? 4 : 2;
    finish(kIntBusService | kIntFunctionComplete, seq);
}

// An information transfer command starts: a message byte whose ACK is still held is accepted by it
// (what the target does then may end the connection, and the command with it); then it answers the
// target's next REQ.
void Qs410::begin_transfer(Op op, bool dma) {
    begin(op, dma);
    if (bus_.is_ack_held()) bus_.release_ack(this);
    if (op_ == op) bus_.initiator_command(this);
}

// Transfer Information: in the phase the target asks for when it runs.
void Qs410::transfer_information(bool dma) { begin_transfer(Op::TransferInfo, dma); }

size_t Qs410::ti_ready(Phase p) {
    if (op_done_) return 0;
    if (op_started_ && p != op_phase_) return 0;
    switch (p) {
        case Phase::MsgOut: return std::min<size_t>(1, out_available());  // ATN drops before the last
        case Phase::Command:
        case Phase::DataOut: return out_available();
        case Phase::DataIn:
            if (op_dma_) {
                if (curr_count_ == 1 && fifo_count_ >= 1) return 0;
                return in_capacity();
            }
            return taken_ == 0 && fifo_count_ < kFifoDepth ? 1 : 0;  // exactly one byte into the FIFO
        case Phase::Status:
        case Phase::MsgIn: return taken_ == 0 && fifo_count_ < kFifoDepth ? 1 : 0;
        case Phase::BusFree: return 0;
    }
    return 0;
}

void Qs410::ti_requested(Phase p) {
    const Phase phase = op_started_ ? op_phase_ : p;
    if (phase == Phase::DataIn && op_dma_) {
        if (!dma_in_done(p)) return;  // waits for the channel
    } else if (!is_in_phase(phase) && is_stalled_on_dma() && p == phase) {
        return;  // waits for the channel
    }
    finish(kIntBusService);
}

// Transfer Pad: zero bytes out (or bytes taken and dropped in an in phase) while the target stays in
// its phase, counted; the phase change or count zero ends it.
void Qs410::transfer_pad() { begin_transfer(Op::TransferPad, true); }

// Initiator Command Complete Sequence: the status byte, then the message byte with ACK held.
void Qs410::command_complete_sequence() { begin_transfer(Op::CommandComplete, false); }

// Message Accepted: ACK released; the target goes on to whatever it does next.
void Qs410::message_accepted() {
    begin(Op::MessageAccepted, false);
    op_done_ = true;
    bus_.release_ack(this);
    if (op_ == Op::MessageAccepted) bus_.initiator_command(this);
}

size_t Qs410::initiator_ready(Phase p) {
    switch (op_) {
        case Op::Select: return select_ready(p);
        case Op::TransferInfo: return ti_ready(p);
        case Op::TransferPad:
            if (op_started_ && p != op_phase_) return 0;
            return curr_count_;
        case Op::CommandComplete:
            if (taken_ == 0) return p == Phase::Status ? 1 : 0;
            return taken_ == 1 && p == Phase::MsgIn ? 1 : 0;
        case Op::Reselected: return p == Phase::MsgIn && taken_ == 0 ? 1 : 0;
        default: return 0;
    }
}

void Qs410::requested(Phase p) {
    switch (op_) {
        case Op::Select: select_requested(p); return;
        case Op::TransferInfo: ti_requested(p); return;
        case Op::TransferPad:
            if (curr_count_ == 0) count_zero_ = true;
            finish(kIntBusService);
            return;
        case Op::CommandComplete:
        case Op::MessageAccepted: finish(kIntBusService); return;
        default: return;
    }
}

// Bytes out: the identify and the CDB of a selection, or the FIFO (and with DMA, memory) in an out phase.
void Qs410::send(Phase p, uint8_t* out, size_t n) {
    if (role_ == Role::Target) {  // in phases as a target (qs410_target.cpp continues there)
        take_out(out, n);
        return;
    }
    if (!op_started_) {
        op_started_ = true;
        op_phase_ = p;
    }
    if (op_ == Op::TransferPad) {
        std::fill(out, out + n, uint8_t(0));
        curr_count_ -= uint32_t(std::min<size_t>(n, curr_count_));
        if (curr_count_ == 0) count_zero_ = true;
        return;
    }
    if (p == Phase::MsgOut) {
        // ATN drops before the last message byte: a selection's identify (but for Select with ATN and
        // Stop, which keeps it), or the FIFO's last byte.
        const bool last = op_ == Op::Select || out_available() <= n;
        const bool keep_atn = op_ == Op::Select && select_code_ == kSelectAtnStop;
        if (last && !keep_atn) bus_.set_atn(this, false);
        if (op_ == Op::TransferInfo && !op_dma_) count_zero_ = false;
        take_out(out, n);
        if (op_ == Op::Select) select_stage_ = keep_atn ? kStageHeld : kStageCommand;
        return;
    }
    if (op_ == Op::TransferInfo && !op_dma_) count_zero_ = false;  // an uncounted transfer out of the FIFO
    take_out(out, n);
    if (op_ == Op::Select) cdb_sent_ += uint32_t(n);
}

// Bytes in: Data In to memory or the FIFO; Status and Message In bytes into the FIFO.
void Qs410::receive(Phase p, const uint8_t* in, size_t n, bool parity_error) {
    if (parity_error && (config1_ & kCfg1Parity)) step_bits_ |= kStParity;
    if (role_ == Role::Target) {  // out phases as a target
        if (n > 0) last_in_ = in[n - 1];
        if (op_ == Op::ReceiveData && op_dma_) put_in(in, n);
        else
            for (size_t k = 0; k < n; ++k) push_fifo(in[k]);
        return;
    }
    if (!op_started_) {
        op_started_ = true;
        op_phase_ = p;
    }
    switch (op_) {
        case Op::TransferPad:
            curr_count_ -= uint32_t(std::min<size_t>(n, curr_count_));
            if (curr_count_ == 0) count_zero_ = true;
            return;
        case Op::TransferInfo:
            if (p == Phase::DataIn && op_dma_) {
                put_in(in, n);
                return;
            }
            [[fallthrough]];
        case Op::CommandComplete:
            for (size_t k = 0; k < n; ++k) push_fifo(in[k]);
            taken_ += int(n);
            if (p == Phase::MsgIn) {
                bus_.hold_ack(this);
                finish(kIntFunctionComplete);
            }
            return;
        case Op::Reselected:
            for (size_t k = 0; k < n; ++k) push_fifo(in[k]);
            taken_ += int(n);
            bus_.hold_ack(this);
            finish(kIntReselected | kIntFunctionComplete, 0);
            return;
        default:
            for (size_t k = 0; k < n; ++k) push_fifo(in[k]);
            return;
    }
}

void Qs410::transfer_fault() {
    step_bits_ |= kStGrossError;
    if (op_ == Op::None) return;
    if (role_ == Role::Initiator) finish(kIntBusService);
    else finish(kIntFunctionComplete);
}

// A disconnected target comes back: the FIFO gets both bus IDs, then the identify, ACK held.
bool Qs410::reselected(int target_id) {
    if (!selection_enabled_ || role_ != Role::None || selecting_) return false;
    selection_enabled_ = false;
    role_ = Role::Initiator;
    other_id_ = target_id & 7;
    begin(Op::Reselected, false);
    push_fifo(uint8_t((1u << (target_id & 7)) | (1u << own_id())));
    return true;
}

}  // namespace bench
