#include "bench/disk.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

using scsi::Op;

// How long a disk's reselection keeps SEL up for an initiator that has not answered yet.
constexpr uint64_t kReselectionTimeoutNs = 250'000'000;

}  // namespace

DiskTarget::DiskTarget(ScsiBus& bus, const DiskConfig& config, const Timings& timings,
                       std::unique_ptr<LogicalUnit> unit)
    : bus_(bus), config_(config), timings_(timings),
      unit_(unit ? std::move(unit) : std::make_unique<MemoryUnit>(config)) {
    delay_timer_ = bus_.clock().add_timer(&DiskTarget::on_delay, this);
    reselect_timer_ = bus_.clock().add_timer(&DiskTarget::on_reselect, this);
    bus_.attach(config_.id, this, BusRole::Target);
    raise_unit_attention();  // power-on
}

DiskTarget::~DiskTarget() {
    bus_.detach(this);
    bus_.clock().remove_timer(delay_timer_);
    bus_.clock().remove_timer(reselect_timer_);
}

// ---------------------------------------------------------------------------------------------------
// The medium, for tests

std::array<uint8_t, DiskTarget::kBlockSize> DiskTarget::block(uint32_t lba) const {
    std::array<uint8_t, kBlockSize> out{};
    if (const MemoryUnit* m = memory_unit()) {
        const std::vector<uint8_t> b = m->block(lba);
        std::copy_n(b.begin(), std::min<size_t>(b.size(), kBlockSize), out.begin());
    }
    return out;
}

void DiskTarget::set_block(uint32_t lba, const std::array<uint8_t, kBlockSize>& data) {
    if (MemoryUnit* m = memory_unit()) m->set_block(lba, std::vector<uint8_t>(data.begin(), data.end()));
}

size_t DiskTarget::allocated_blocks() const {
    const MemoryUnit* m = memory_unit();
    return m ? m->allocated_blocks() : 0;
}

// ---------------------------------------------------------------------------------------------------
// Bus side

bool DiskTarget::selected(int initiator_id, bool atn) {
    if (phase_ != Phase::BusFree || reselecting_) return false;  // connected to another initiator
    if (!unit_->available()) {  // the unit is gone: as a disk without power
        lose_unit();
        return false;
    }
    initiator_ = initiator_id & 7;
    identify_ = -1;
    cdb_got_ = 0;
    command_.length = 0;
    msg_in_len_ = msg_in_pos_ = 0;
    msg_out_len_ = 0;
    rejecting_ = false;
    source_ = DataSource::None;
    if (atn) {
        resume_ = Next::Command;
        messages_out_ = 0;
        replies_len_ = 0;
        enter(Phase::MsgOut);
    } else {
        go(Next::Command);
    }
    return true;
}

size_t DiskTarget::target_ready() {
    if (!ready_) return 0;
    switch (phase_) {
        case Phase::MsgOut:
        case Phase::Status:
        case Phase::MsgIn: return 1;
        case Phase::Command: return cdb_got_ == 0 ? 1 : command_.length - cdb_got_;
        case Phase::DataIn:
        case Phase::DataOut: return size_t(data_len_ - data_pos_);
        case Phase::BusFree: return 0;
    }
    return 0;
}

void DiskTarget::send(Phase p, uint8_t* out, size_t n) {
    switch (p) {
        case Phase::DataIn:
            if (source_ == DataSource::BusSense) {
                for (size_t k = 0; k < n; ++k) out[k] = reply_[data_pos_ + k];
            } else if (source_ == DataSource::Wrong) {
                std::fill(out, out + n, uint8_t(0xFF));  // nothing of the medium
            } else {
                unit_->read_data(data_pos_, out, n);
                if (corrupt_pos_ >= data_pos_ && corrupt_pos_ < data_pos_ + n) out[corrupt_pos_ - data_pos_] ^= 0xFF;
            }
            return;
        case Phase::Status: out[0] = status_; return;
        case Phase::MsgIn: out[0] = msg_in_[msg_in_pos_]; return;
        default: std::fill(out, out + n, uint8_t(0xFF)); return;
    }
}

void DiskTarget::receive(Phase p, const uint8_t* in, size_t n, bool) {
    switch (p) {
        case Phase::MsgOut:
            for (size_t k = 0; k < n; ++k) take_message_out_byte(in[k]);
            return;
        case Phase::Command: take_command_bytes(in, n); return;
        case Phase::DataOut:
            if (source_ == DataSource::Unit) unit_->write_data(data_pos_, in, n);  // else dropped
            return;
        default: return;
    }
}

void DiskTarget::transfer_done(Phase p, size_t n) {
    switch (p) {
        case Phase::MsgOut:
            if (rejecting_) {  // MESSAGE IN now, before the rest of the message (ATN or not)
                rejecting_ = false;
                enter(Phase::MsgIn);
                return;
            }
            // A whole message taken with ATN dropped: the MESSAGE OUT phase is over. Dropped in the
            // middle of a message (or before the identify that selection promised) the target still
            // takes the rest. A disk that ignores ATN goes on after the identify whatever ATN says.
            if (phase_ == Phase::MsgOut && msg_out_len_ == 0 && messages_out_ > 0 && (!bus_.atn() || config_.ignore_atn))
                go(resume_);
            return;
        case Phase::Command:
            if (cdb_got_ == command_.length) execute();
            return;
        case Phase::DataIn:
        case Phase::DataOut:
            data_pos_ += n;
            if (data_pos_ >= data_len_) end_data_phase();
            return;
        case Phase::Status:
            // A disk set to stay connected keeps BSY after COMMAND COMPLETE and asks for another command.
            queue_message_in({scsi::kCommandComplete}, config_.stay_connected ? Next::Command : Next::BusFree);
            return;
        case Phase::MsgIn:
            if (++msg_in_pos_ < msg_in_len_) {
                go(Next::MsgIn);
            } else {
                msg_in_len_ = msg_in_pos_ = 0;
                go(after_msg_in_);
            }
            return;
        case Phase::BusFree: return;
    }
}

void DiskTarget::atn_changed(bool asserted) {
    // ATN dropped after whole messages (late: after the last byte's handshake): the MESSAGE OUT phase is
    // over all the same.
    if (!asserted && phase_ == Phase::MsgOut && msg_out_len_ == 0 && messages_out_ > 0) go(resume_);
}

void DiskTarget::bus_free() {
    // The connection ended without the disk ending it (the initiator's chip went off the bus): the
    // command it was on is dropped.
    if (phase_ == Phase::BusFree) return;
    if (source_ != DataSource::None) unit_->abort();
    bus_.clock().stop(delay_timer_);
    phase_ = Phase::BusFree;
    ready_ = false;
    initiator_ = -1;
    source_ = DataSource::None;
    rejecting_ = false;
}

void DiskTarget::bus_reset() {
    drop_parked();
    bus_.clock().stop(delay_timer_);
    phase_ = Phase::BusFree;
    ready_ = false;
    reselecting_ = false;
    initiator_ = -1;
    source_ = DataSource::None;
    unit_->abort();
    for (Initiator& i : initiators_) i = {};  // asynchronous again, no sense held
    raise_unit_attention();
}

void DiskTarget::raise_unit_attention() {
    if (!unit_->reports_resets()) return;
    for (Initiator& i : initiators_) i.unit_attention = true;
}

// ---------------------------------------------------------------------------------------------------
// Phase sequencing

void DiskTarget::enter(Phase p) {
    phase_ = p;
    ready_ = p != Phase::BusFree;
    bus_.set_phase(this, p);
}

void DiskTarget::on_delay(void* self) {
    DiskTarget* d = static_cast<DiskTarget*>(self);
    d->go(d->delayed_next_);
}

// The disk is busy for `delay_ns` (command overhead, access); then it goes on to `next`.
void DiskTarget::go_after(uint64_t delay_ns, Next next) {
    if (delay_ns == 0) {
        go(next);
        return;
    }
    ready_ = false;
    delayed_next_ = next;
    bus_.clock().start_in(delay_timer_, delay_ns);
}

void DiskTarget::go(Next next) {
    // An initiator that raises ATN gets its MESSAGE OUT phase at the next phase change (unless the disk
    // ignores ATN).
    if (bus_.atn() && !config_.ignore_atn && next != Next::BusFree && next != Next::Disconnect) {
        resume_ = next;
        messages_out_ = 0;
        msg_out_len_ = 0;
        replies_len_ = 0;
        enter(Phase::MsgOut);
        return;
    }
    switch (next) {
        case Next::Command:
            command_ = {};
            cdb_got_ = 0;
            last_msg_in_was_sdtr_ = false;  // past the point where the initiator could refuse it
            enter(Phase::Command);
            return;
        case Next::Data:
            if (data_pos_ >= data_len_) {
                end_data_phase();
                return;
            }
            enter(data_out_ ? Phase::DataOut : Phase::DataIn);
            return;
        case Next::Status:
            enter(Phase::Status);
            return;
        case Next::MsgIn:
            enter(Phase::MsgIn);
            return;
        case Next::BusFree:
            release_bus();
            return;
        case Next::Disconnect:
            park();
            return;
    }
}

void DiskTarget::release_bus() {
    phase_ = Phase::BusFree;
    ready_ = false;
    initiator_ = -1;
    source_ = DataSource::None;
    bus_.release(this);
}

void DiskTarget::queue_message_in(std::initializer_list<uint8_t> bytes, Next after) {
    msg_in_len_ = msg_in_pos_ = 0;
    for (uint8_t b : bytes) msg_in_[msg_in_len_++] = b;
    after_msg_in_ = after;
    last_msg_in_was_sdtr_ = false;
    go(Next::MsgIn);
}

// A reply to a message out: sent in MESSAGE IN ahead of whatever was to come next (after the replies
// already queued in this MESSAGE OUT phase, and before the rest of a message-in sequence that ATN cut).
void DiskTarget::reply_message(std::initializer_list<uint8_t> bytes) {
    if (resume_ != Next::MsgIn) {
        msg_in_len_ = msg_in_pos_ = 0;
        after_msg_in_ = resume_;
        resume_ = Next::MsgIn;
    }
    const size_t at = msg_in_pos_ + replies_len_;
    const size_t n = std::min(bytes.size(), msg_in_.size() - msg_in_len_);
    std::copy_backward(msg_in_.begin() + at, msg_in_.begin() + msg_in_len_, msg_in_.begin() + msg_in_len_ + n);
    std::copy_n(bytes.begin(), n, msg_in_.begin() + at);
    msg_in_len_ += n;
    replies_len_ += n;
}

// Drops the bytes still to come of the message whose last byte the initiator took.
void DiskTarget::drop_rest_of_message_in() {
    if (msg_in_pos_ == 0) return;
    size_t end = 0;
    while (end < msg_in_pos_) {
        const size_t len = scsi::message_length(&msg_in_[end], msg_in_len_ - end);
        end += len ? len : msg_in_len_ - end;
    }
    end = std::min(end, msg_in_len_);
    std::copy(msg_in_.begin() + end, msg_in_.begin() + msg_in_len_, msg_in_.begin() + msg_in_pos_);
    msg_in_len_ -= end - msg_in_pos_;
    if (msg_in_pos_ == msg_in_len_) {  // nothing left of the sequence: go on where it was going
        msg_in_len_ = msg_in_pos_ = 0;
        resume_ = after_msg_in_;
    }
}

// ---------------------------------------------------------------------------------------------------
// Message out

bool DiskTarget::message_out_complete() const {
    const size_t len = scsi::message_length(msg_out_.data(), msg_out_len_);
    return len != 0 && msg_out_len_ == len;
}

void DiskTarget::take_message_out_byte(uint8_t value) {
    if (config_.reject_extended && msg_out_len_ == 0 && value == scsi::kExtendedMessage) {
        bus_.note(this, "takes no extended message: MESSAGE REJECT at its first byte");
        reply_message({scsi::kMessageReject});
        rejecting_ = true;
        return;
    }
    if (msg_out_len_ < msg_out_.size()) msg_out_[msg_out_len_] = value;
    ++msg_out_len_;
    if (!message_out_complete()) return;
    handle_message_out();
    msg_out_len_ = 0;
    ++messages_out_;
}

void DiskTarget::handle_message_out() {
    const uint8_t m = msg_out_[0];
    if (m & scsi::kIdentify) {
        identify_ = m;
        return;
    }
    if (m == scsi::kExtendedMessage) {
        if (msg_out_len_ == 5 && msg_out_[1] == scsi::kSdtrLength && msg_out_[2] == scsi::kSdtrCode) {
            const uint8_t factor = msg_out_[3], offset = msg_out_[4];
            // Compared in transfer period factors (4 ns units), the form the request comes in: a
            // 225 ns limit is factor 56, which an initiator asking for 225 ns sends. An offset of 0
            // asks for asynchronous transfers, which any period allows.
            const bool too_fast = offset != 0 && factor < config_.reject_sdtr_below_ns / 4;
            // A disk that agrees a given number of times, then refuses every later request.
            const bool refuses_now = config_.reject_sdtr_after >= 0 && sdtr_requests_ >= uint32_t(config_.reject_sdtr_after);
            ++sdtr_requests_;
            if (config_.reject_sdtr || too_fast || refuses_now) {
                initiators_[initiator_].agreement = {};
                bus_.note(this, "SDTR refused with MESSAGE REJECT");
                reply_message({scsi::kMessageReject});
                return;
            }
            const uint32_t min_factor = (config_.min_period_ns + 3) / 4;
            uint8_t reply_factor = uint8_t(std::min<uint32_t>(255, std::max<uint32_t>(factor, min_factor)));
            uint8_t reply_offset = std::min(offset, config_.max_offset);
            // A faulty target replies with values of its own, whatever was asked: a larger offset or a
            // shorter period than the request's, which the initiator must refuse.
            if (config_.reply_period_ns >= 0) reply_factor = uint8_t(std::min(config_.reply_period_ns / 4, 255));
            if (config_.reply_offset >= 0) reply_offset = uint8_t(std::min(config_.reply_offset, 255));
            initiators_[initiator_].agreement =
                reply_offset == 0 ? SyncAgreement{} : SyncAgreement{reply_factor * 4u, reply_offset};
            reply_message({scsi::kExtendedMessage, scsi::kSdtrLength, scsi::kSdtrCode, reply_factor, reply_offset});
            last_msg_in_was_sdtr_ = true;
            return;
        }
        reply_message({scsi::kMessageReject});
        return;
    }
    switch (m) {
        case scsi::kAbort:
            if (parked_ && parked_initiator_ == initiator_) {
                drop_parked();
                unit_->abort();
            }
            if (source_ != DataSource::None) unit_->abort();
            release_bus();
            return;
        case scsi::kBusDeviceReset:
            bus_reset();
            bus_.release(this);
            return;
        case scsi::kMessageReject:
            // The initiator refuses the message it was being sent: the rest of it is not sent, and a
            // refused SDTR reply leaves transfers asynchronous.
            if (last_msg_in_was_sdtr_) initiators_[initiator_].agreement = {};
            if (resume_ == Next::MsgIn) drop_rest_of_message_in();
            return;
        case scsi::kNoOperation:
            return;
        default:
            reply_message({scsi::kMessageReject});
            return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Commands

int DiskTarget::lun() const {
    return identify_ >= 0 ? (identify_ & 7) : (command_.cdb[1] >> 5);
}

// The CDB: its length from the group code of its first byte.
void DiskTarget::take_command_bytes(const uint8_t* in, size_t n) {
    for (size_t k = 0; k < n && cdb_got_ < command_.cdb.size(); ++k) {
        if (cdb_got_ == 0) {
            // A reserved group: the opcode alone, then refused.
            command_.length = std::max<size_t>(1, scsi::cdb_length(in[k]));
        }
        command_.cdb[cdb_got_++] = in[k];
    }
}

void DiskTarget::execute() {
    source_ = DataSource::None;
    data_len_ = data_pos_ = 0;
    data_out_ = false;
    medium_ = false;
    command_.lun = lun();
    if (config_.drop_command) {
        bus_.note(this, "drops the command: bus free without status");
        go_after(timings_.command_overhead_ns, Next::BusFree);
        return;
    }
    if (nexus_refuses() || answer_request_sense()) return;
    // The command reaches the unit: it ends the sense the last one left.
    initiators_[initiator_].sense.clear();
    const UnitPlan plan = unit_->start(command_);
    if (!unit_->available()) {  // the unit went away under the command: the disk drops off the bus
        lose_unit();
        release_bus();
        return;
    }
    if (plan.data == UnitPlan::Data::None) {
        finish_command(plan.end);
        return;
    }
    source_ = DataSource::Unit;
    data_out_ = plan.data == UnitPlan::Data::Out;
    medium_ = plan.medium;
    data_len_ = plan.length;
    corrupt_pos_ = (plan.medium && !data_out_ && config_.corrupt_read) ? data_len_ / 2 : UINT64_MAX;
    status_ = scsi::kGood;
    const bool may_disconnect = plan.medium && identify_ >= 0 &&
                                (identify_ & scsi::kIdentifyDisconnectPrivilege) && !config_.never_disconnect;
    if (!may_disconnect) {
        go_after(timings_.command_overhead_ns + (plan.medium ? timings_.disk_access_ns : 0), Next::Data);
        return;
    }
    saved_pos_ = 0;
    if (config_.unsupported_message || config_.save_only) {
        // A message the initiator does not expect where Disconnect belongs, or none at all after Save
        // Data Pointers; the disk then carries on with the data phase as if it had not disconnected.
        msg_in_len_ = msg_in_pos_ = 0;
        msg_in_[msg_in_len_++] = scsi::kSaveDataPointers;
        if (config_.unsupported_message) msg_in_[msg_in_len_++] = scsi::kMessageReject;
        after_msg_in_ = Next::Data;
        go_after(timings_.command_overhead_ns + timings_.disk_access_ns, Next::MsgIn);
        return;
    }
    msg_in_len_ = msg_in_pos_ = 0;
    msg_in_[msg_in_len_++] = scsi::kSaveDataPointers;
    msg_in_[msg_in_len_++] = scsi::kDisconnect;
    after_msg_in_ = Next::Disconnect;
    last_msg_in_was_sdtr_ = false;
    go_after(timings_.command_overhead_ns, Next::MsgIn);
}

// The checks of the nexus that every command passes before it reaches the unit. True: the command
// ends here, with its status.
bool DiskTarget::nexus_refuses() {
    if (parked_) {
        if (parked_initiator_ != initiator_) {
            finish_command({scsi::kBusy, {}});  // the held command is another initiator's
            return true;
        }
        // A new command on a nexus that still holds one: the held one is aborted.
        drop_parked();
        unit_->abort();
        refuse({scsi::kAbortedCommand, scsi::kAscOverlappedCommands});
        return true;
    }
    // REQUEST SENSE reports these conditions, INQUIRY answers past them.
    if (command_.op() == Op::RequestSense || command_.op() == Op::Inquiry) return false;
    if (!unit_->has_lun(command_.lun)) {
        refuse({scsi::kIllegalRequest, scsi::kAscLunNotSupported});
        return true;
    }
    Initiator& from = initiators_[initiator_];
    if (from.unit_attention) {
        from.unit_attention = false;  // reported by this CHECK CONDITION
        refuse({scsi::kUnitAttention, scsi::kAscPowerOnOrReset});
        return true;
    }
    return false;
}

// A REQUEST SENSE while the nexus has something to report: the sense goes out from here, cut to the
// allocation length, and is reported once. False: nothing to report, the unit answers.
bool DiskTarget::answer_request_sense() {
    if (command_.op() != Op::RequestSense) return false;
    Initiator& from = initiators_[initiator_];
    std::vector<uint8_t> sense = std::move(from.sense);
    from.sense.clear();
    if (!unit_->has_lun(command_.lun)) {
        sense = scsi::fixed_sense({scsi::kIllegalRequest, scsi::kAscLunNotSupported}, unit_->sense_form());
    } else if (sense.empty() && from.unit_attention) {
        // Reported once; held sense goes first, the unit attention then stops the next command.
        from.unit_attention = false;
        sense = scsi::fixed_sense({scsi::kUnitAttention, scsi::kAscPowerOnOrReset}, unit_->sense_form());
    }
    if (sense.empty()) return false;
    sense.resize(std::min(sense.size(), scsi::sense_allocation(command_.cdb.data())));
    reply_ = std::move(sense);
    source_ = DataSource::BusSense;
    data_len_ = reply_.size();
    status_ = scsi::kGood;
    go_after(timings_.command_overhead_ns, Next::Data);
    return true;
}

void DiskTarget::refuse(const scsi::Sense& sense) {
    finish_command(UnitStatus::check(scsi::fixed_sense(sense, unit_->sense_form())));
}

// The status byte the command ends with; the sense of a CHECK CONDITION is held for the initiator.
void DiskTarget::set_status(const UnitStatus& end) {
    status_ = end.status;
    if (end.status == scsi::kCheckCondition) initiators_[initiator_].sense = end.sense;
}

// A command without a data phase: the status phase follows.
void DiskTarget::finish_command(const UnitStatus& end) {
    set_status(end);
    source_ = DataSource::None;
    go_after(timings_.command_overhead_ns, Next::Status);
}

void DiskTarget::end_data_phase() {
    const bool from_unit = source_ == DataSource::Unit;
    if (source_ == DataSource::Wrong) status_ = scsi::kCheckCondition;  // its command was dropped
    source_ = DataSource::None;
    if (from_unit) set_status(unit_->finish(data_pos_));
    if (from_unit && !unit_->available()) {
        lose_unit();
        release_bus();
        return;
    }
    go(Next::Status);
}

void DiskTarget::lose_unit() {
    if (reported_lost_) return;
    reported_lost_ = true;
    bus_.note(this, "logical unit lost: the disk no longer answers selection");
}

// ---------------------------------------------------------------------------------------------------
// Disconnection and reselection

void DiskTarget::park() {
    parked_ = true;
    parked_initiator_ = initiator_;
    parked_command_ = {identify_, data_out_, data_len_, saved_pos_, corrupt_pos_};
    bus_.set_disconnected(config_.id, parked_initiator_, true);
    bus_.note(this, "disconnected from ID %d, reselects after the access", parked_initiator_);
    release_bus();
    bus_.clock().start_in(reselect_timer_, timings_.disk_access_ns);
}

void DiskTarget::on_reselect(void* self) { static_cast<DiskTarget*>(self)->try_reselect(); }

void DiskTarget::try_reselect() {
    if (!parked_ || reselecting_) return;
    if (phase_ != Phase::BusFree) {  // serving another initiator: try again later
        bus_.clock().start_in(reselect_timer_, timings_.reselect_ns);
        return;
    }
    reselecting_ = true;
    bus_.request_selection(this, {.own_id = config_.id, .dest_id = parked_initiator_, .kind = Selection::Kind::Reselect,
                                  .timeout_ns = kReselectionTimeoutNs});
}

void DiskTarget::selection_done(bool answered) {
    reselecting_ = false;
    if (!parked_) return;
    if (!answered) {  // nobody answered: try again
        bus_.clock().start_in(reselect_timer_, timings_.reselect_ns);
        return;
    }
    initiator_ = parked_initiator_;
    const ParkedCommand& c = parked_command_;
    identify_ = c.identify;
    source_ = DataSource::Unit;
    data_out_ = c.data_out;
    medium_ = true;
    data_len_ = c.data_len;
    saved_pos_ = c.saved_pos;
    corrupt_pos_ = c.corrupt_pos;
    status_ = scsi::kGood;  // its checks passed before it disconnected
    data_pos_ = saved_pos_;  // the identify implies RESTORE POINTERS
    parked_ = false;
    bus_.set_disconnected(config_.id, initiator_, false);
    msg_in_len_ = msg_in_pos_ = 0;
    uint8_t identify = uint8_t(scsi::kIdentify | (identify_ >= 0 ? identify_ & 7 : 0));
    if (config_.bad_identify) identify &= uint8_t(~scsi::kIdentify);  // bit 7 clear: no identify at all
    msg_in_[msg_in_len_++] = identify;
    if (config_.wrong_data_phase) {
        // The other direction than the command's: nothing of it reaches or leaves the medium, and the
        // command itself is dropped.
        unit_->abort();
        source_ = DataSource::Wrong;
        data_out_ = !data_out_;
        bus_.note(this, "goes to DATA %s after the reselection, not DATA %s", data_out_ ? "OUT" : "IN",
                  data_out_ ? "IN" : "OUT");
    }
    after_msg_in_ = Next::Data;
    last_msg_in_was_sdtr_ = false;
    enter(Phase::MsgIn);
}

void DiskTarget::drop_parked() {
    bus_.clock().stop(reselect_timer_);
    if (reselecting_) bus_.cancel_selection(this);
    reselecting_ = false;
    if (parked_) bus_.set_disconnected(config_.id, parked_initiator_, false);
    parked_ = false;
    parked_initiator_ = -1;
}

}  // namespace bench
