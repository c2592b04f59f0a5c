// The QS410 as target: the selection response, and the target commands that drive the phases towards
// the connected initiator (the peer, another board's chip, any initiator on the cable). A command
// raises its interrupt once its last handshake is complete.
#include "bench/qs410.h"

namespace bench {

using namespace qs410;

namespace {

// Command bytes by group code: groups 2, 3 and 4 are reserved, the chip takes only the opcode.
size_t cdb_length(uint8_t opcode) {
    static constexpr size_t kLength[8] = {6, 10, 1, 1, 1, 12, 6, 6};
    return kLength[opcode >> 5];
}

bool is_valid_group(uint8_t opcode) {
    const int group = opcode >> 5;
    return group != 2 && group != 3 && group != 4;
}

}  // namespace

bool Qs410::selected(int initiator_id, bool atn) {
    if (!selection_enabled_ || role_ != Role::None || selecting_) return false;
    selection_enabled_ = false;
    role_ = Role::Target;
    other_id_ = initiator_id & 7;
    begin(Op::SelectionResponse, false);
    push_fifo(uint8_t((1u << other_id_) | (1u << own_id())));
    msg_got_ = 0;
    select_stage_ = atn ? kStageIdentify : kStageCommand;
    selected_with_atn_ = atn;
    bus_.set_phase(this, atn ? Phase::MsgOut : Phase::Command);
    return true;
}

// Bytes of the message being taken in Message Out that are still to come: one at a time until its
// first byte (and, for an extended message, its length byte) tells the length.
size_t Qs410::message_bytes_wanted() const {
    if (msg_got_ == 0) return 1;
    if (msg_first_ == 0x01) {
        if (msg_got_ == 1) return 1;
        const size_t length = fifo_message_length_ == 0 ? 256 : fifo_message_length_;
        return msg_got_ < length + 2 ? length + 2 - msg_got_ : 0;
    }
    if (msg_first_ >= 0x20 && msg_first_ <= 0x2F) return msg_got_ < 2 ? 2 - msg_got_ : 0;
    return 0;
}

size_t Qs410::target_ready() {
    switch (op_) {
        case Op::SelectionResponse:
            if (select_stage_ == kStageIdentify) return msg_got_ == 0 ? 1 : 0;
            if (select_stage_ == kStageCommand) return msg_got_ == 0 ? 1 : cdb_length(msg_first_) - msg_got_;
            return 0;
        case Op::ReceiveMessage: return op_done_ ? 0 : message_bytes_wanted();
        case Op::SendMessage:
        case Op::DisconnectSequence:
        case Op::Reselect: return op_done_ ? 0 : fifo_count_;
        case Op::TerminateSequence: return op_done_ ? 0 : (fifo_count_ ? 1 : 0);
        case Op::SendData: return op_done_ ? 0 : out_available();
        case Op::ReceiveData:
            if (op_done_) return 0;
            if (!op_dma_) return size_t(kFifoDepth - fifo_count_);
            return in_capacity();
        default: return 0;
    }
}

// The initiator has taken or sent what the command asked for: the command decides what comes next.
void Qs410::transfer_done(Phase p, size_t n) {
    (void)p;
    switch (op_) {
        case Op::SelectionResponse:
            if (select_stage_ == kStageIdentify) {
                msg_got_ = 0;
                if (bus_.atn()) {
                    // More messages to come: stop in Message Out and let the program take them.
                    select_stage_ = kStageHeld;
                    finish(kIntBusService | kIntSelectedAtn, 2);
                    return;
                }
                select_stage_ = kStageCommand;
                bus_.set_phase(this, Phase::Command);
                return;
            }
            if (select_stage_ == kStageCommand) {
                if (msg_got_ == 0) msg_first_ = last_in_;
                msg_got_ += n;
                if (msg_got_ < cdb_length(msg_first_)) {
                    bus_.poke();
                    return;
                }
                select_stage_ = kStageHeld;
                valid_group_ = is_valid_group(msg_first_);
                finish(selected_with_atn_ ? kIntSelectedAtn : kIntSelected, 2);
            }
            return;
        case Op::ReceiveMessage:
            if (msg_got_ == 0) msg_first_ = last_in_;
            if (msg_got_ == 1 && msg_first_ == 0x01) fifo_message_length_ = last_in_;
            msg_got_ += n;
            if (message_bytes_wanted() > 0) return;
            op_done_ = true;
            finish(uint8_t(kIntFunctionComplete | (bus_.atn() ? kIntBusService : 0)));
            return;
        case Op::SendMessage:
            if (fifo_count_ > 0) return;
            finish(kIntFunctionComplete | atn_service());
            return;
        case Op::SendData:
            if (out_available() > 0 || is_stalled_on_dma()) return;
            count_zero_ = true;  // set for a FIFO transfer too
            finish(kIntFunctionComplete | atn_service());
            return;
        case Op::ReceiveData:
            if (op_dma_) {
                drain_to_memory();
                if (curr_count_ > 0) return;
            } else if (fifo_count_ < kFifoDepth) {
                return;
            }
            count_zero_ = true;
            finish(kIntFunctionComplete | atn_service());
            return;
        case Op::DisconnectSequence:
            if (fifo_count_ > 0) return;
            if (bus_.atn()) {  // the initiator has a message: the chip stays connected for it
                op_done_ = true;
                finish(kIntFunctionComplete | kIntBusService, 1);
                return;
            }
            bus_.set_disconnected(own_id(), other_id_, true);  // the command goes on after a reselection
            op_done_ = true;
            bus_.release(this);
            finish(kIntDisconnect | kIntFunctionComplete, 2);
            return;
        case Op::TerminateSequence: {
            const bool status_sent = bus_.phase() == Phase::Status;
            if (bus_.atn()) {  // stops at the byte ATN came with, before the message or bus free
                op_done_ = true;
                finish(kIntFunctionComplete | kIntBusService, status_sent ? 1 : 2);
                return;
            }
            if (status_sent) {
                bus_.set_phase(this, Phase::MsgIn);
                return;
            }
            op_done_ = true;
            bus_.release(this);
            finish(kIntDisconnect | kIntFunctionComplete, 2);
            return;
        }
        case Op::Reselect:
            if (fifo_count_ > 0) return;
            finish(kIntFunctionComplete | atn_service(), 4);
            return;
        default: return;
    }
}

// Receive Message Sequence: one whole message from the initiator (an extended message by its length
// byte, a two-byte message by its code).
void Qs410::receive_message_sequence() {
    begin(Op::ReceiveMessage, false);
    msg_got_ = 0;
    bus_.set_phase(this, Phase::MsgOut);
    bus_.poke();
}

void Qs410::send_message() {
    begin(Op::SendMessage, false);
    bus_.set_phase(this, Phase::MsgIn);
    bus_.poke();
    if (op_ == Op::SendMessage && fifo_count_ == 0) finish(kIntFunctionComplete | atn_service());
}

void Qs410::send_data(bool dma) {
    begin(Op::SendData, dma);
    bus_.set_phase(this, Phase::DataIn);
    bus_.poke();
    if (op_ == Op::SendData && out_available() == 0 && !is_stalled_on_dma()) {
        count_zero_ = true;
        finish(kIntFunctionComplete | atn_service());
    }
}

void Qs410::receive_data(bool dma) {
    begin(Op::ReceiveData, dma);
    bus_.set_phase(this, Phase::DataOut);
    bus_.poke();
}

// Disconnect Sequence: the FIFO's messages in Message In, then bus free. Terminate Sequence: the
// first FIFO byte as status, the second as the message, then bus free.
void Qs410::disconnect_sequence(bool terminate) {
    begin(terminate ? Op::TerminateSequence : Op::DisconnectSequence, false);
    bus_.set_phase(this, terminate ? Phase::Status : Phase::MsgIn);
    bus_.poke();
}

// ATN raised while the chip is connected as target and runs no command: bus service at once. While a
// command runs, its own interrupt carries it.
void Qs410::atn_changed(bool asserted) {
    if (asserted && role_ == Role::Target && op_ == Op::None) raise(kIntBusService, seq_);
}

void Qs410::target_disconnect() {
    op_ = Op::None;
    bus_.release(this);
}

// Reselect Sequence: reselect the Destination ID and send the FIFO's identify in Message In.
void Qs410::reselect_sequence() {
    if (role_ != Role::None || selecting_) {
        illegal_command();
        return;
    }
    begin(Op::Reselect, false);
    selection_enabled_ = false;
    selecting_ = true;
    bus_.request_selection(this, {.own_id = own_id(), .dest_id = dest_id_, .kind = Selection::Kind::Reselect,
                                  .timeout_ns = selection_timeout_ns()});
}

}  // namespace bench
