#include "bench/disk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

const char* message_name(uint8_t m) {
    if (m & scsi::kIdentify) return "IDENTIFY";
    switch (m) {
        case scsi::kCommandComplete: return "COMMAND COMPLETE";
        case scsi::kExtendedMessage: return "EXTENDED MESSAGE";
        case scsi::kSaveDataPointers: return "SAVE DATA POINTERS";
        case scsi::kRestorePointers: return "RESTORE POINTERS";
        case scsi::kDisconnect: return "DISCONNECT";
        case scsi::kAbort: return "ABORT";
        case scsi::kMessageReject: return "MESSAGE REJECT";
        case scsi::kNoOperation: return "NO OPERATION";
        case scsi::kBusDeviceReset: return "BUS DEVICE RESET";
        default: return "message";
    }
}

const char* opcode_name(uint8_t op) {
    switch (op) {
        case 0x00: return "TEST UNIT READY";
        case 0x03: return "REQUEST SENSE";
        case 0x08: return "READ (6)";
        case 0x0A: return "WRITE (6)";
        case 0x28: return "READ (10)";
        case 0x2A: return "WRITE (10)";
        default: return "unsupported";
    }
}

const char* status_name(uint8_t s) {
    switch (s) {
        case scsi::kGood: return "GOOD";
        case scsi::kCheckCondition: return "CHECK CONDITION";
        case scsi::kBusy: return "BUSY";
        default: return "status";
    }
}

}  // namespace

DiskTarget::DiskTarget(ScsiBus& bus, const DiskConfig& config, const Timings& timings,
                       std::unique_ptr<LogicalUnit> unit)
    : bus_(bus), config_(config), timings_(timings),
      unit_(unit ? std::move(unit) : std::make_unique<MemoryUnit>(config)) {
    bus_.attach_target(config_.id, this);
}

DiskTarget::~DiskTarget() {
    drop_parked();
    if (bus_.target_at(config_.id) == this) bus_.attach_target(config_.id, nullptr);
}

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

bool DiskTarget::select(int initiator_id, bool atn) {
    if (phase_ != Phase::BusFree) return false;  // connected to another initiator (or reselecting)
    if (!unit_->available()) return false;       // the unit is gone: as a disk without power
    initiator_ = initiator_id & 7;
    atn_ = atn;
    identify_ = -1;
    busy_ns_ = 0;
    cdb_len_ = cdb_need_ = 0;
    msg_in_len_ = msg_in_pos_ = 0;
    msg_out_len_ = 0;
    source_ = DataSource::None;
    bus_.log("DISK %d: selected by ID %d%s", config_.id, initiator_, atn ? " with ATN" : "");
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

uint64_t DiskTarget::take_busy_ns() {
    uint64_t b = busy_ns_;
    busy_ns_ = 0;
    return b;
}

void DiskTarget::set_atn(bool asserted) {
    if (atn_ == asserted) return;
    atn_ = asserted;
    if (phase_ == Phase::BusFree) return;
    bus_.log("DISK %d: ATN %s", config_.id, asserted ? "asserted" : "released");
    // ATN released after whole messages: the MESSAGE OUT phase is over. Released in the middle of a
    // message (or before the identify that selection promised) the target still takes the rest.
    if (!asserted && phase_ == Phase::MsgOut && msg_out_len_ == 0 && messages_out_ > 0) finish_message_out();
}

void DiskTarget::write_byte(uint8_t value) {
    switch (phase_) {
        case Phase::MsgOut:
            take_message_out_byte(value);
            return;
        case Phase::Command:
            if (cdb_len_ == 0) {
                cdb_need_ = scsi::kCdbLengthByGroup[value >> 5];
                if (cdb_need_ == 0) cdb_need_ = 1;  // reserved group: the opcode alone, then refused
            }
            cdb_[cdb_len_++] = value;
            if (cdb_len_ == cdb_need_) execute();
            return;
        case Phase::DataOut:
            unit_->write_data(data_pos_, &value, 1);
            trace_data_byte(value);
            if (++data_pos_ == data_len_) end_data_phase();
            return;
        default:
            bus_.log("DISK %d: byte %02X offered in %s ignored", config_.id, value, phase_name(phase_));
            return;
    }
}

uint8_t DiskTarget::read_byte() {
    switch (phase_) {
        case Phase::DataIn: {
            uint8_t b;
            if (source_ == DataSource::BusSense) {
                b = reply_[data_pos_];
            } else {
                unit_->read_data(data_pos_, &b, 1);
                if (data_pos_ == corrupt_pos_) b ^= 0xFF;
            }
            trace_data_byte(b);
            if (++data_pos_ == data_len_) end_data_phase();
            return b;
        }
        case Phase::Status: {
            const uint8_t s = status_;
            bus_.log("DISK %d: STATUS %02X (%s)", config_.id, s, status_name(s));
            queue_message_in({scsi::kCommandComplete}, Next::BusFree);
            return s;
        }
        case Phase::MsgIn: {
            const uint8_t m = msg_in_[msg_in_pos_++];
            bus_.log("DISK %d: MESSAGE IN %02X (%s)", config_.id, m, message_name(m));
            if (msg_in_pos_ < msg_in_len_) {
                go(Next::MsgIn);
            } else {
                msg_in_len_ = msg_in_pos_ = 0;
                go(after_msg_in_);
            }
            return m;
        }
        default:
            bus_.log("DISK %d: byte asked for in %s", config_.id, phase_name(phase_));
            return 0xFF;
    }
}

void DiskTarget::bus_reset() {
    drop_parked();
    if (phase_ != Phase::BusFree) bus_.log("DISK %d: bus reset, connection dropped", config_.id);
    phase_ = Phase::BusFree;
    initiator_ = -1;
    atn_ = false;
    busy_ns_ = 0;
    source_ = DataSource::None;
    agreements_.fill({});
    overlapped_mask_ = 0;
    unit_->reset();
}

// ---------------------------------------------------------------------------------------------------
// Phase sequencing

void DiskTarget::enter(Phase p) {
    if (p != phase_) bus_.log("DISK %d: %s", config_.id, phase_name(p));
    phase_ = p;
}

void DiskTarget::go(Next next) {
    // An initiator that raises ATN gets its MESSAGE OUT phase at the next phase change.
    if (atn_ && next != Next::BusFree && next != Next::Disconnect) {
        resume_ = next;
        messages_out_ = 0;
        msg_out_len_ = 0;
        replies_len_ = 0;
        enter(Phase::MsgOut);
        return;
    }
    switch (next) {
        case Next::Command:
            cdb_len_ = cdb_need_ = 0;
            cdb_.fill(0);
            last_msg_in_was_sdtr_ = false;  // past the point where the initiator could refuse it
            enter(Phase::Command);
            return;
        case Next::Data:
            if (data_pos_ >= data_len_) {
                go(Next::Status);
                return;
            }
            bus_.log("DISK %d: %s %llu bytes", config_.id, data_out_ ? "DATA OUT" : "DATA IN",
                     static_cast<unsigned long long>(data_len_ - data_pos_));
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
    enter(Phase::BusFree);
    initiator_ = -1;
    atn_ = false;
    source_ = DataSource::None;
}

// Every data byte goes into the trace, all bytes of a phase on the line that ends it.
void DiskTarget::trace_data_byte(uint8_t b) {
    if (!bus_.trace().enabled()) return;
    static const char kHex[] = "0123456789ABCDEF";
    trace_data_ += ' ';
    trace_data_ += kHex[b >> 4];
    trace_data_ += kHex[b & 0x0F];
}

void DiskTarget::log_data_phase_end() {
    if (bus_.trace().enabled()) {
        // One line however long the phase: the trace's own line buffer is for short lines.
        char head[96];
        std::snprintf(head, sizeof head, "DISK %d: %s done, %llu bytes:", config_.id, phase_name(phase_),
                      static_cast<unsigned long long>(data_len_));
        bus_.log("%s%s", head, trace_data_.c_str());
    }
    trace_data_.clear();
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
        const size_t len = message_length(&msg_in_[end], msg_in_len_ - end);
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

// Length of the message that starts at `m` (`avail` bytes known): extended messages by their length
// byte, 20h-2Fh two bytes, the others one. 0: not enough bytes yet to tell.
size_t DiskTarget::message_length(const uint8_t* m, size_t avail) {
    if (m[0] == scsi::kExtendedMessage) {
        if (avail < 2) return 0;
        return 2 + (m[1] == 0 ? 256 : m[1]);
    }
    if (m[0] >= 0x20 && m[0] <= 0x2F) return 2;
    return 1;
}

bool DiskTarget::message_out_complete() const {
    const size_t len = message_length(msg_out_.data(), msg_out_len_);
    return len != 0 && msg_out_len_ == len;
}

void DiskTarget::take_message_out_byte(uint8_t value) {
    if (msg_out_len_ < msg_out_.size()) msg_out_[msg_out_len_] = value;
    ++msg_out_len_;
    if (!message_out_complete()) return;
    handle_message_out();
    msg_out_len_ = 0;
    ++messages_out_;
    if (phase_ == Phase::MsgOut && !atn_) finish_message_out();
}

void DiskTarget::finish_message_out() {
    go(resume_);
}

void DiskTarget::handle_message_out() {
    const uint8_t m = msg_out_[0];
    const int id = config_.id;
    if (m & scsi::kIdentify) {
        identify_ = m;
        bus_.log("DISK %d: MESSAGE OUT %02X (IDENTIFY, LUN %d%s)", id, m, m & 7,
                 m & scsi::kIdentifyDisconnectPrivilege ? ", may disconnect" : "");
        return;
    }
    if (m == scsi::kExtendedMessage) {
        if (msg_out_len_ == 5 && msg_out_[1] == scsi::kSdtrLength && msg_out_[2] == scsi::kSdtrCode) {
            const uint8_t factor = msg_out_[3], offset = msg_out_[4];
            bus_.log("DISK %d: MESSAGE OUT 01 03 01 %02X %02X (SDTR %u ns, offset %u)", id, factor, offset,
                     factor * 4u, offset);
            // Compared in transfer period factors (4 ns units), the form the request comes in: a
            // 225 ns limit is factor 56, which an initiator asking for 225 ns sends. An offset of 0
            // asks for asynchronous transfers, which any period allows.
            const bool too_fast = offset != 0 && factor < config_.reject_sdtr_below_ns / 4;
            if (config_.reject_sdtr || too_fast) {
                agreements_[initiator_] = {};
                reply_message({scsi::kMessageReject});
                return;
            }
            const uint32_t min_factor = (config_.min_period_ns + 3) / 4;
            const uint8_t reply_factor = uint8_t(std::min<uint32_t>(255, std::max<uint32_t>(factor, min_factor)));
            const uint8_t reply_offset = std::min(offset, config_.max_offset);
            agreements_[initiator_] =
                reply_offset == 0 ? SyncAgreement{} : SyncAgreement{reply_factor * 4u, reply_offset};
            reply_message({scsi::kExtendedMessage, scsi::kSdtrLength, scsi::kSdtrCode, reply_factor, reply_offset});
            last_msg_in_was_sdtr_ = true;
            return;
        }
        bus_.log("DISK %d: MESSAGE OUT 01 %02X %02X ... (extended message not supported)", id, msg_out_[1],
                 msg_out_[2]);
        reply_message({scsi::kMessageReject});
        return;
    }
    bus_.log("DISK %d: MESSAGE OUT %02X (%s)", id, m, message_name(m));
    switch (m) {
        case scsi::kAbort:
            if (parked_ && parked_initiator_ == initiator_) drop_parked();
            if (source_ != DataSource::None || parked_) unit_->abort();
            release_bus();
            return;
        case scsi::kBusDeviceReset:
            bus_reset();
            return;
        case scsi::kMessageReject:
            // The initiator refuses the message it was being sent: the rest of it is not sent, and a
            // refused SDTR reply leaves transfers asynchronous.
            if (last_msg_in_was_sdtr_) agreements_[initiator_] = {};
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
    return identify_ >= 0 ? (identify_ & 7) : (cdb_[1] >> 5);
}

void DiskTarget::execute() {
    busy_ns_ += timings_.command_overhead_ns;
    source_ = DataSource::None;
    data_len_ = data_pos_ = 0;
    data_out_ = false;
    if (bus_.trace().enabled()) {
        char bytes[3 * 16 + 1] = "";
        for (size_t i = 0; i < cdb_len_; ++i) std::snprintf(bytes + 3 * i, 4, " %02X", cdb_[i]);
        bus_.log("DISK %d: COMMAND%s (%s)", config_.id, bytes, opcode_name(cdb_[0]));
    }
    const int ini = initiator_;
    const uint8_t bit = uint8_t(1u << ini);
    if (parked_) {
        if (parked_initiator_ != ini) {
            finish_command(scsi::kBusy);  // the held command is another initiator's
            return;
        }
        // A new command on a nexus that still holds one: the held one is aborted.
        drop_parked();
        unit_->abort();
        overlapped_mask_ |= bit;
        finish_command(scsi::kCheckCondition);
        return;
    }
    if (overlapped_mask_ & bit) {
        overlapped_mask_ &= uint8_t(~bit);
        if (cdb_[0] == 0x03) {  // REQUEST SENSE: the sense the bus side holds
            std::memset(reply_.data(), 0, reply_.size());
            reply_[0] = 0x70;
            reply_[2] = scsi::kAbortedCommand;
            reply_[7] = uint8_t(scsi::kSenseLength - 8);
            reply_[12] = scsi::kAscOverlappedCommands;
            source_ = DataSource::BusSense;
            data_len_ = std::min<size_t>(scsi::kSenseLength, cdb_[4] == 0 ? 4 : cdb_[4]);
            status_ = scsi::kGood;
            go(Next::Data);
            return;
        }
    }
    const UnitPlan plan = unit_->start(ini, lun(), cdb_.data(), cdb_len_);
    if (!unit_->available()) {  // the unit went away under the command: the disk drops off the bus
        bus_.log("DISK %d: logical unit lost, bus released", config_.id);
        release_bus();
        return;
    }
    if (plan.data == UnitPlan::Data::None) {
        finish_command(unit_->finish(0));
        return;
    }
    source_ = DataSource::Unit;
    data_out_ = plan.data == UnitPlan::Data::Out;
    data_len_ = plan.length;
    corrupt_pos_ = (plan.medium && !data_out_ && config_.corrupt_read) ? data_len_ / 2 : UINT64_MAX;
    status_ = scsi::kGood;
    const bool may_disconnect = plan.medium && identify_ >= 0 &&
                                (identify_ & scsi::kIdentifyDisconnectPrivilege) && !config_.never_disconnect;
    if (!may_disconnect) {
        if (plan.medium) busy_ns_ += timings_.disk_access_ns;
        go(Next::Data);
        return;
    }
    saved_pos_ = 0;
    if (config_.unsupported_message) {
        // A message the initiator does not expect where Disconnect belongs; the disk then carries on
        // with the data phase as if it had not disconnected.
        busy_ns_ += timings_.disk_access_ns;
        queue_message_in({scsi::kSaveDataPointers, scsi::kMessageReject}, Next::Data);
        return;
    }
    queue_message_in({scsi::kSaveDataPointers, scsi::kDisconnect}, Next::Disconnect);
}

// A command without (or after) its data phase: the status phase follows.
void DiskTarget::finish_command(uint8_t status) {
    status_ = status;
    source_ = DataSource::None;
    go(Next::Status);
}

void DiskTarget::end_data_phase() {
    log_data_phase_end();
    const bool from_unit = source_ == DataSource::Unit;
    source_ = DataSource::None;
    if (from_unit) status_ = unit_->finish(data_pos_);
    if (from_unit && !unit_->available()) {
        bus_.log("DISK %d: logical unit lost, bus released", config_.id);
        release_bus();
        return;
    }
    go(Next::Status);
}

// ---------------------------------------------------------------------------------------------------
// Disconnection and reselection

void DiskTarget::park() {
    parked_ = true;
    parked_initiator_ = initiator_;
    parked_command_ = {identify_, data_out_, data_len_, saved_pos_, corrupt_pos_};
    bus_.set_disconnected(config_.id, parked_initiator_, true);
    release_bus();
    bus_.log("DISK %d: disconnected from ID %d, reselects after the access", config_.id, parked_initiator_);
    reselect_event_ = bus_.clock().schedule_in(timings_.disk_access_ns, [this] { try_reselect(); });
}

void DiskTarget::try_reselect() {
    reselect_event_ = 0;
    if (!parked_) return;
    if (phase_ != Phase::BusFree) {  // serving another initiator: try again later
        reselect_event_ = bus_.clock().schedule_in(timings_.reselect_ns, [this] { try_reselect(); });
        return;
    }
    initiator_ = parked_initiator_;
    const ParkedCommand& c = parked_command_;
    identify_ = c.identify;
    source_ = DataSource::Unit;
    data_out_ = c.data_out;
    data_len_ = c.data_len;
    saved_pos_ = c.saved_pos;
    corrupt_pos_ = c.corrupt_pos;
    status_ = scsi::kGood;  // its checks passed before it disconnected
    atn_ = false;
    data_pos_ = saved_pos_;  // the identify implies RESTORE POINTERS
    msg_in_len_ = msg_in_pos_ = 0;
    msg_in_[msg_in_len_++] = uint8_t(scsi::kIdentify | (identify_ >= 0 ? identify_ & 7 : 0));
    after_msg_in_ = Next::Data;
    last_msg_in_was_sdtr_ = false;
    phase_ = Phase::MsgIn;
    parked_ = false;  // the initiator may take the identify inside its answer
    bus_.log("DISK %d: reselects ID %d", config_.id, initiator_);
    if (bus_.reselect(config_.id, initiator_, this)) {
        bus_.set_disconnected(config_.id, initiator_, false);
        return;
    }
    // Nobody answered: back off the bus and try again.
    parked_ = true;
    phase_ = Phase::BusFree;
    initiator_ = -1;
    source_ = DataSource::None;
    reselect_event_ = bus_.clock().schedule_in(timings_.reselect_ns, [this] { try_reselect(); });
}

void DiskTarget::drop_parked() {
    if (reselect_event_) bus_.clock().cancel(reselect_event_);
    reselect_event_ = 0;
    if (parked_) bus_.set_disconnected(config_.id, parked_initiator_, false);
    parked_ = false;
    parked_initiator_ = -1;
}

}  // namespace bench
