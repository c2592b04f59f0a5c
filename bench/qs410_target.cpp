// The QS410 as target: the selection response, and the target commands that drive the phases
// towards the connected initiator (the peer). Each command raises its interrupt once at its end.
#include "bench/qs410.h"

namespace bench {

using namespace qs410;

namespace {

// Command bytes by group code: groups 2, 3 and 4 are reserved, the chip takes only the opcode.
int cdb_length(uint8_t opcode) {
    static constexpr int kLength[8] = {6, 10, 1, 1, 1, 12, 6, 6};
    return kLength[opcode >> 5];
}

bool is_valid_group(uint8_t opcode) {
    const int group = opcode >> 5;
    return group != 2 && group != 3 && group != 4;
}

}  // namespace

bool Qs410::selected(int initiator_id, bool atn) {
    if (!selection_enabled_ || target_ || peer_) return false;
    ScsiInitiator* initiator = bus_.initiator_at(initiator_id);
    if (!initiator || initiator == this) return false;
    selection_enabled_ = false;
    peer_ = initiator;
    peer_id_ = initiator_id & 7;
    step_ns_ = timings_.selection_ns;
    step_bits_ = 0;
    push_fifo(uint8_t((1u << peer_id_) | (1u << own_id())));
    if (atn) {
        driven_phase_ = Phase::MsgOut;
        push_fifo(peer_->supply_byte(Phase::MsgOut));
        step_ns_ += timings_.async_byte_ns;
        if (peer_->atn()) {
            // More messages to come: stop in Message Out and let the program take them.
            complete_in(step_ns_, kIntBusService | kIntSelectedAtn, 2);
            return true;
        }
    }
    driven_phase_ = Phase::Command;
    const uint8_t opcode = peer_->supply_byte(Phase::Command);
    push_fifo(opcode);
    for (int i = 1; i < cdb_length(opcode); ++i) push_fifo(peer_->supply_byte(Phase::Command));
    step_ns_ += uint64_t(cdb_length(opcode)) * timings_.async_byte_ns;
    valid_group_ = is_valid_group(opcode);
    complete_in(step_ns_, atn ? kIntSelectedAtn : kIntSelected, 2);
    return true;
}

// One whole message from the initiator: an extended message by its length byte, a two-byte message
// by its code.
void Qs410::receive_message_sequence() {
    driven_phase_ = Phase::MsgOut;
    const uint8_t first = peer_->supply_byte(Phase::MsgOut);
    push_fifo(first);
    int bytes = 1;
    if (first == 0x01) {
        const uint8_t length = peer_->supply_byte(Phase::MsgOut);
        push_fifo(length);
        ++bytes;
        for (int i = 0; i < length; ++i, ++bytes) push_fifo(peer_->supply_byte(Phase::MsgOut));
    } else if (first >= 0x20 && first <= 0x2F) {
        push_fifo(peer_->supply_byte(Phase::MsgOut));
        ++bytes;
    }
    step_ns_ += uint64_t(bytes) * timings_.async_byte_ns;
    complete_in(step_ns_, uint8_t(kIntFunctionComplete | (peer_->atn() ? kIntBusService : 0)));
}

void Qs410::send_message() {
    driven_phase_ = Phase::MsgIn;
    while (!fifo_.empty()) {
        peer_->accept_byte(Phase::MsgIn, read_fifo());
        step_ns_ += timings_.async_byte_ns;
    }
    complete_in(step_ns_, kIntFunctionComplete);
}

void Qs410::send_data(bool dma) {
    driven_phase_ = Phase::DataIn;
    const SyncAgreement agreement = peer_->agreement(own_id());
    uint32_t budget = data_budget(agreement);
    for (;;) {
        if (budget == 0) {
            step_bits_ |= kStGrossError;
            break;
        }
        uint8_t b;
        const OutResult r = next_out_byte(dma, b);
        if (r == OutResult::Stalled) {
            waiting_for_dma_ = [this] { send_data(true); };
            return;
        }
        if (r == OutResult::Empty) break;
        peer_->accept_byte(Phase::DataIn, b);
        step_ns_ += data_byte_ns(agreement);
        --budget;
    }
    if (!dma) count_zero_ = true;
    complete_in(step_ns_, kIntFunctionComplete, 0, step_bits_);
}

void Qs410::receive_data(bool dma) {
    driven_phase_ = Phase::DataOut;
    const SyncAgreement agreement = peer_->agreement(own_id());
    uint32_t budget = data_budget(agreement);
    const uint64_t byte_ns = data_byte_ns(agreement);
    if (!dma) {
        while (int(fifo_.size()) < kFifoDepth && budget > 0) {
            push_fifo(peer_->supply_byte(Phase::DataOut));
            step_ns_ += byte_ns;
            --budget;
        }
        if (budget == 0) step_bits_ |= kStGrossError;
        count_zero_ = true;
        complete_in(step_ns_, kIntFunctionComplete, 0, step_bits_);
        return;
    }
    while (curr_count_ > 0) {
        if (budget < 2 && !(budget == 1 && curr_count_ == 1)) {
            step_bits_ |= kStGrossError;
            break;
        }
        if (!dma_.is_ready_to_memory()) {  // the chip waits for the channel
            waiting_for_dma_ = [this] { receive_data(true); };
            return;
        }
        const uint8_t lo = fifo_fault(peer_->supply_byte(Phase::DataOut));
        if (curr_count_ >= 2) {
            const uint8_t hi = fifo_fault(peer_->supply_byte(Phase::DataOut));
            dma_.write_word(uint16_t(lo | (hi << 8)));
            curr_count_ -= 2;
            budget -= 2;
            step_ns_ += 2 * byte_ns;
        } else {
            dma_.write_low_byte(lo);
            curr_count_ -= 1;
            budget -= 1;
            step_ns_ += byte_ns;
        }
        step_ns_ += timings_.dma_word_ns;
    }
    if (curr_count_ == 0) count_zero_ = true;
    complete_in(step_ns_, kIntFunctionComplete, 0, step_bits_);
}

// Disconnect Sequence: the FIFO's messages in Message In, then bus free. Terminate Sequence: the
// first FIFO byte as status, the second as the message, then bus free.
void Qs410::disconnect_sequence(bool terminate) {
    if (terminate) {
        driven_phase_ = Phase::Status;
        peer_->accept_byte(Phase::Status, read_fifo());
        driven_phase_ = Phase::MsgIn;
        peer_->accept_byte(Phase::MsgIn, read_fifo());
        step_ns_ += 2 * timings_.async_byte_ns;
    } else {
        driven_phase_ = Phase::MsgIn;
        while (!fifo_.empty()) {
            peer_->accept_byte(Phase::MsgIn, read_fifo());
            step_ns_ += timings_.async_byte_ns;
        }
        bus_.set_disconnected(own_id(), peer_id_, true);  // the command goes on after a reselection
    }
    ScsiInitiator* initiator = peer_;
    peer_ = nullptr;
    driven_phase_ = Phase::BusFree;
    initiator->bus_free();
    complete_in(step_ns_, kIntDisconnect | kIntFunctionComplete, 2);
}

void Qs410::target_disconnect() {
    ScsiInitiator* initiator = peer_;
    peer_ = nullptr;
    driven_phase_ = Phase::BusFree;
    initiator->bus_free();
}

// Reselect Sequence: reselect the Destination ID and send the FIFO's identify in Message In.
void Qs410::reselect_sequence() {
    if (target_ || peer_) {
        illegal_command();
        return;
    }
    selection_enabled_ = false;
    step_ns_ = timings_.selection_ns;
    if (!bus_.reselect(own_id(), dest_id_, nullptr)) {
        complete_in(step_ns_ + selection_timeout_ns(), kIntDisconnect);
        return;
    }
    bus_.set_disconnected(own_id(), dest_id_, false);
    peer_ = bus_.initiator_at(dest_id_);
    if (!peer_) {
        complete_in(step_ns_ + selection_timeout_ns(), kIntDisconnect);
        return;
    }
    peer_id_ = dest_id_;
    driven_phase_ = Phase::MsgIn;
    if (!fifo_.empty()) {
        peer_->accept_byte(Phase::MsgIn, read_fifo());
        step_ns_ += timings_.async_byte_ns;
    }
    complete_in(step_ns_, kIntFunctionComplete, 4);
}

}  // namespace bench
