// The QS410 as initiator: selection, the information transfer commands, the status-and-message
// sequence, Message Accepted, and the reselection response. Each command computes its whole effect
// with direct calls on the target and raises its interrupt once, after the time the bus needed.
#include <algorithm>

#include "bench/qs410.h"

namespace bench {

using namespace qs410;

Phase Qs410::target_phase() const {
    if (!target_) return Phase::BusFree;
    return ack_held_ ? Phase::MsgIn : target_->phase();  // ACK held on a message byte: still Message In
}

uint64_t Qs410::data_byte_ns(const SyncAgreement& agreement) const {
    return agreement.offset ? agreement.period_ns : timings_.async_byte_ns;
}

uint32_t Qs410::data_budget(const SyncAgreement& agreement) const {
    const uint8_t chip_offset = sync_offset_ & 0x0F;
    if (chip_offset == agreement.offset) return UINT32_MAX;
    // REQ and ACK no longer pair up: the bytes that fit the smaller window get through.
    if (chip_offset == 0) return agreement.offset;
    if (agreement.offset == 0) return chip_offset;
    return std::min<uint32_t>(chip_offset, agreement.offset);
}

uint8_t Qs410::take_in_byte() {
    const uint8_t b = target_->read_byte();
    if (target_->parity_fault() && (config1_ & kCfg1Parity)) step_bits_ |= kStParity;
    return b;
}

void Qs410::end_initiator_step(uint8_t intstat, uint8_t seq) {
    if (target_) {
        step_ns_ += target_->take_busy_ns();
        if (!ack_held_ && target_->phase() == Phase::BusFree) {
            target_ = nullptr;  // the target released the bus
            intstat = kIntDisconnect;
        }
    }
    complete_in(step_ns_, intstat, seq, step_bits_);
}

// The next byte to send: the FIFO first; with DMA, words fetched from memory while counts are left.
Qs410::OutResult Qs410::next_out_byte(bool dma, uint8_t& value) {
    if (fifo_.empty()) {
        if (!dma || curr_count_ == 0) return OutResult::Empty;
        if (!dma_.is_ready_from_memory()) return OutResult::Stalled;
        const uint16_t w = dma_.read_word();
        step_ns_ += timings_.dma_word_ns;
        push_fifo(uint8_t(w));
        --curr_count_;
        if (curr_count_ > 0) {  // a last odd count takes only the low byte of the word
            push_fifo(uint8_t(w >> 8));
            --curr_count_;
        }
        if (curr_count_ == 0) count_zero_ = true;
    }
    value = fifo_.front();
    fifo_.pop_front();
    return OutResult::Byte;
}

// Message Out, Command or Data Out: bytes go out while the target stays in the phase and bytes are
// there. In Message Out ATN drops before the last byte.
bool Qs410::send_out_phase(bool dma) {
    const Phase p = target_->phase();
    const SyncAgreement agreement = target_->agreement(own_id());
    uint32_t budget = p == Phase::DataOut ? data_budget(agreement) : UINT32_MAX;
    const uint64_t byte_ns = p == Phase::DataOut ? data_byte_ns(agreement) : timings_.async_byte_ns;
    while (target_->phase() == p) {
        if (budget == 0) {
            step_bits_ |= kStGrossError;
            break;
        }
        uint8_t b;
        const OutResult r = next_out_byte(dma, b);
        if (r == OutResult::Stalled) return false;
        if (r == OutResult::Empty) break;
        if (p == Phase::MsgOut && fifo_.empty() && (!dma || curr_count_ == 0)) target_->set_atn(false);
        target_->write_byte(b);
        step_ns_ += byte_ns;
        --budget;
    }
    return true;
}

// Data In with DMA: bytes from the target through the FIFO to memory in words, counted.
bool Qs410::dma_data_in() {
    const bool residual = (config3_ & kCfg3Residual) != 0;
    const bool esrb = (config4_ & kCfg4Esrb) != 0;
    const SyncAgreement agreement = target_->agreement(own_id());
    uint32_t budget = data_budget(agreement);
    const uint64_t byte_ns = data_byte_ns(agreement);
    auto move_word = [&] {
        const uint8_t lo = fifo_.front();
        fifo_.pop_front();
        const uint8_t hi = fifo_.front();
        fifo_.pop_front();
        dma_.write_word(uint16_t(lo | (hi << 8)));
        curr_count_ -= 2;
        step_ns_ += timings_.dma_word_ns;
    };
    auto move_lone_byte = [&] {
        dma_.write_low_byte(fifo_.front());
        fifo_.pop_front();
        curr_count_ -= 1;
        step_ns_ += timings_.dma_word_ns;
    };
    for (;;) {
        const Phase p = target_->phase();
        if (fifo_.size() >= 2 && curr_count_ >= 2) {
            if (!dma_.is_ready_to_memory()) return false;
            move_word();
            continue;
        }
        if (curr_count_ == 0) break;
        if (curr_count_ == 1 && !fifo_.empty()) {
            if (!residual) {
                if (!dma_.is_ready_to_memory()) return false;
                move_lone_byte();
                break;
            }
            // Residual mode never moves a lone byte: it waits in the FIFO for the program.
            if (p != Phase::DataIn || esrb) break;
            return false;  // the target still has data, and no word can be formed: the chip waits
        }
        if (p != Phase::DataIn) {
            // Phase change with an odd byte in the FIFO: it goes alone, unless residual mode keeps it.
            if (fifo_.size() == 1 && !residual) {
                if (!dma_.is_ready_to_memory()) return false;
                move_lone_byte();
            }
            break;
        }
        if (budget == 0) {
            step_bits_ |= kStGrossError;
            break;
        }
        if (fifo_.size() >= size_t(kFifoDepth) || fifo_.size() >= curr_count_) return false;
        push_fifo(take_in_byte());
        step_ns_ += byte_ns;
        --budget;
    }
    if (curr_count_ == 0) count_zero_ = true;
    return true;
}

void Qs410::select(uint8_t code, bool dma) {
    if (target_ || peer_) {
        illegal_command();
        return;
    }
    if (!dma) count_zero_ = false;  // an uncounted transfer out of the FIFO
    selection_enabled_ = false;
    const bool atn = code != kSelect;
    ScsiTarget* t = bus_.select_target(own_id(), dest_id_, atn);
    if (!t) {
        complete_in(timings_.selection_ns + selection_timeout_ns(), kIntDisconnect, 0);
        return;
    }
    target_ = t;
    step_ns_ = timings_.selection_ns;
    select_bytes(code, dma, atn);
}

// After the selection: the identify (with ATN) in Message Out, then the CDB while the target stays
// in Command. Goes on from where it was when it had to wait for the DMA channel.
void Qs410::select_bytes(uint8_t code, bool dma, bool identify_pending) {
    uint8_t b;
    if (identify_pending) {
        const OutResult r = next_out_byte(dma, b);
        if (r == OutResult::Stalled) {
            waiting_for_dma_ = [this, code, dma] { select_bytes(code, dma, true); };
            return;
        }
        if (r == OutResult::Empty) {
            end_initiator_step(kIntBusService | kIntFunctionComplete, 0);
            return;
        }
        if (code == kSelectAtnStop) {
            // The identify goes out with ATN still set: the target stays in Message Out.
            target_->write_byte(b);
            step_ns_ += timings_.async_byte_ns;
            end_initiator_step(kIntBusService | kIntFunctionComplete, 1);
            return;
        }
        target_->set_atn(false);
        target_->write_byte(b);
        step_ns_ += timings_.async_byte_ns;
    }
    uint8_t seq = 2;
    if (target_->phase() == Phase::Command) {
        seq = 4;
        while (target_->phase() == Phase::Command) {
            const OutResult r = next_out_byte(dma, b);
            if (r == OutResult::Stalled) {
                waiting_for_dma_ = [this, code, dma] { select_bytes(code, dma, false); };
                return;
            }
            if (r == OutResult::Empty) {
                seq = 3;  // the target wants more command bytes than there were
                break;
            }
            target_->write_byte(b);
            step_ns_ += timings_.async_byte_ns;
        }
    }
    end_initiator_step(kIntBusService | kIntFunctionComplete, seq);
}

void Qs410::transfer_information(bool dma) {
    ack_held_ = false;  // a message byte still waiting for its ACK is accepted by the next transfer
    const Phase p = target_->phase();
    switch (p) {
        case Phase::MsgOut:
        case Phase::Command:
        case Phase::DataOut:
            if (!dma) count_zero_ = false;  // an uncounted transfer out of the FIFO
            if (!send_out_phase(dma)) {
                waiting_for_dma_ = [this] { transfer_information(true); };
                return;
            }
            end_initiator_step(kIntBusService);
            return;
        case Phase::DataIn:
            if (dma) {
                if (!dma_data_in()) {
                    waiting_for_dma_ = [this] { transfer_information(true); };
                    return;
                }
            } else {
                const SyncAgreement agreement = target_->agreement(own_id());
                if (data_budget(agreement) == 0) step_bits_ |= kStGrossError;
                else push_fifo(take_in_byte());
                step_ns_ += data_byte_ns(agreement);
            }
            end_initiator_step(kIntBusService);
            return;
        case Phase::Status:
            push_fifo(take_in_byte());
            step_ns_ += timings_.async_byte_ns;
            end_initiator_step(kIntBusService);
            return;
        case Phase::MsgIn:
            push_fifo(take_in_byte());
            step_ns_ += timings_.async_byte_ns;
            ack_held_ = true;
            end_initiator_step(kIntFunctionComplete);
            return;
        case Phase::BusFree:
            end_initiator_step(kIntDisconnect);
            return;
    }
}

// Transfer Pad: zero bytes out (or bytes taken and dropped in an in phase) while the target stays in
// its phase, counted; the phase change or count zero ends it.
void Qs410::transfer_pad() {
    ack_held_ = false;
    const Phase p = target_->phase();
    const bool out = p == Phase::DataOut || p == Phase::Command || p == Phase::MsgOut;
    while (p != Phase::BusFree && target_->phase() == p && curr_count_ > 0) {
        if (out) target_->write_byte(0x00);
        else (void)take_in_byte();
        --curr_count_;
        step_ns_ += timings_.async_byte_ns;
    }
    if (curr_count_ == 0) count_zero_ = true;
    end_initiator_step(kIntBusService);
}

// Initiator Command Complete Sequence: the status byte, then the message byte with ACK held.
void Qs410::command_complete_sequence() {
    ack_held_ = false;
    if (target_->phase() != Phase::Status) {
        end_initiator_step(kIntBusService);
        return;
    }
    push_fifo(take_in_byte());
    step_ns_ += timings_.async_byte_ns;
    if (target_->phase() != Phase::MsgIn) {
        end_initiator_step(kIntBusService);
        return;
    }
    push_fifo(take_in_byte());
    step_ns_ += timings_.async_byte_ns;
    ack_held_ = true;
    end_initiator_step(kIntFunctionComplete);
}

// Message Accepted: ACK released; the target goes on to whatever it does next.
void Qs410::message_accepted() {
    ack_held_ = false;
    step_ns_ += timings_.async_byte_ns;
    end_initiator_step(kIntBusService);
}

// A disconnected target comes back: the FIFO gets both bus IDs and the identify, ACK held.
bool Qs410::reselected(int target_id, ScsiTarget* target) {
    if (!target || !selection_enabled_ || target_ || peer_) return false;
    selection_enabled_ = false;
    target_ = target;
    step_ns_ = timings_.selection_ns;
    step_bits_ = 0;
    push_fifo(uint8_t((1u << (target_id & 7)) | (1u << own_id())));
    push_fifo(take_in_byte());
    step_ns_ += timings_.async_byte_ns + target_->take_busy_ns();
    ack_held_ = true;
    complete_in(step_ns_, kIntReselected | kIntFunctionComplete, 0, step_bits_);
    return true;
}

}  // namespace bench
