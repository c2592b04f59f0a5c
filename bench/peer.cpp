#include "bench/peer.h"

#include <algorithm>
#include <cstdio>

#include "bench/scsi_codes.h"

namespace bench {

namespace {

using namespace scsi;  // operation codes, status bytes and messages, shared with the disk model
constexpr uint8_t kIdentifyDisconnect = kIdentify | kIdentifyDisconnectPrivilege;
// An opcode of group 2, which the board's chip takes as a reserved group: the opcode alone.
constexpr uint8_t kReservedGroupOpcode = 0x40;

// The board's sense data, always these eight bytes: current error, ILLEGAL REQUEST, information 41FFh.
constexpr std::array<uint8_t, 8> kBoardSense{0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};

// Data a peer never takes more of in one phase (a runaway board cannot make it grow without end).
constexpr size_t kMaxDataIn = 1u << 20;

const std::vector<PeerStep> kDefaultScript{
    PeerStep::Sdtr,         PeerStep::TestUnitReady,     PeerStep::Write6,          PeerStep::Read6,
    PeerStep::RequestSense, PeerStep::Write10Disconnect, PeerStep::Read10Disconnect,
};

const char* step_name(PeerStep s) {
    switch (s) {
        case PeerStep::Sdtr: return "SDTR";
        case PeerStep::TestUnitReady: return "TEST UNIT READY";
        case PeerStep::Write6: return "WRITE (6)";
        case PeerStep::Read6: return "READ (6)";
        case PeerStep::RequestSense: return "REQUEST SENSE";
        case PeerStep::Write10Disconnect: return "WRITE (10) with disconnect";
        case PeerStep::Read10Disconnect: return "READ (10) with disconnect";
        case PeerStep::Inquiry: return "INQUIRY";
        case PeerStep::Wdtr: return "WIDE DATA TRANSFER REQUEST";
        case PeerStep::ShortSdtr: return "SDTR one byte short";
        case PeerStep::ReservedGroup: return "reserved group opcode";
        case PeerStep::NoAtnTestUnitReady: return "TEST UNIT READY without ATN";
        case PeerStep::BusReset: return "bus reset";
        case PeerStep::CaseAA: return "READ (6) with control byte AA";
    }
    return "?";
}

const char* point_name(PeerPoint p) {
    switch (p) {
        case PeerPoint::None: return "-";
        case PeerPoint::DataIn: return "DATA IN phase";
        case PeerPoint::DataOut: return "DATA OUT phase";
        case PeerPoint::Status: return "STATUS phase";
        case PeerPoint::MessageIn: return "MESSAGE IN phase";
        case PeerPoint::MessageOut: return "MESSAGE OUT phase after the identify";
        case PeerPoint::Reselection: return "reselection";
    }
    return "?";
}

// Steps that send a message under ATN which the board does not support (then a Test Unit Ready, should
// the board ask for a command).
bool is_message_step(PeerStep s) { return s == PeerStep::Wdtr || s == PeerStep::ShortSdtr; }

// How long the peer's selection keeps SEL up for a board that has not answered yet.
constexpr uint64_t kSelectionTimeoutNs = 250'000'000;

}  // namespace

PeerInitiator::PeerInitiator(ScsiBus& bus, const PeerConfig& config, const Timings& timings, int board_id)
    : bus_(bus), config_(config), timings_(timings), board_id_(board_id & 7),
      script_(config.script.empty() ? kDefaultScript : config.script) {
    gap_timer_ = bus_.clock().add_timer(&PeerInitiator::on_gap, this);
    reset_timer_ = bus_.clock().add_timer(&PeerInitiator::on_reset, this);
    atn_timer_ = bus_.clock().add_timer(&PeerInitiator::on_atn, this);
    reselect_timer_ = bus_.clock().add_timer(&PeerInitiator::on_reselect_due, this);
    bus_.attach(config_.id, this, BusRole::Initiator);
}

PeerInitiator::~PeerInitiator() {
    bus_.detach(this);
    for (const Clock::TimerId t : {gap_timer_, reset_timer_, atn_timer_, reselect_timer_}) bus_.clock().remove_timer(t);
}

SyncAgreement PeerInitiator::agreement(int target_id) const {
    return (target_id & 7) == board_id_ ? agreement_ : SyncAgreement{};
}

// ---------------------------------------------------------------------------------------------------
// Starting commands

void PeerInitiator::listening(int board_id) {
    board_id &= 7;
    if (board_id == config_.id) return;
    if (state_ != State::Idle || selecting_ || bus_.clock().is_pending(gap_timer_)) return;
    if (board_id != board_id_) {
        // The board answers at another ID now (its Configuration 1 changed): a new target for the
        // peer, with no agreement yet and a buffer it knows nothing of.
        bus_.note(this, "board now at ID %d", board_id);
        board_id_ = board_id;
        agreement_ = {};
        sdtr_done_ = false;
        image_.clear();
    }
    if (bus_.has_disconnected_with(board_id_)) return;
    bus_.clock().start_in(gap_timer_, config_.gap_ns);
}

void PeerInitiator::on_gap(void* self) { static_cast<PeerInitiator*>(self)->run_next(); }

// The next step of the script. A script with an SDTR step negotiates once after each reset, before
// its next command, and passes over the SDTR step otherwise.
bool PeerInitiator::pick_step(PeerStep& step) {
    const bool negotiates = std::find(script_.begin(), script_.end(), PeerStep::Sdtr) != script_.end();
    if (negotiates && !sdtr_done_) {
        step = PeerStep::Sdtr;
        return true;
    }
    for (size_t tried = 0; tried < script_.size(); ++tried) {
        const PeerStep s = script_[next_];
        if (s != PeerStep::Sdtr) {
            step = s;
            return true;
        }
        next_ = (next_ + 1) % script_.size();
    }
    return false;  // a script of SDTR steps only, already done
}

void PeerInitiator::run_next() {
    // The board may have gone on to wait for a disk meanwhile; it says so again when it listens.
    if (state_ != State::Idle || selecting_ || bus_.has_disconnected_with(board_id_)) return;
    PeerStep step;
    if (!pick_step(step)) return;
    if (step == PeerStep::BusReset) {
        next_ = (next_ + 1) % script_.size();
        ++counts_.bus_resets;
        bus_.note(this, "asserts RST");
        bus_.reset(config_.id);
        return;
    }
    build(step);
    bus_.note(this, "%s", step_name(step));
    selecting_ = true;
    bus_.request_selection(this, {.own_id = config_.id, .dest_id = board_id_,
                                  .kind = cmd_.atn ? Selection::Kind::SelectWithAtn : Selection::Kind::Select,
                                  .timeout_ns = kSelectionTimeoutNs});
}

void PeerInitiator::selection_done(bool answered) {
    selecting_ = false;
    if (!answered) {
        // Not listening any more: the command waits for the board's next Enable Selection.
        cmd_ = {};
        return;
    }
    state_ = State::Connected;
    const PeerStep step = cmd_.step;
    if (step != PeerStep::Sdtr || script_[next_] == PeerStep::Sdtr) next_ = (next_ + 1) % script_.size();
    if (step == PeerStep::Sdtr) {
        ++counts_.sdtr_sent;
        sdtr_done_ = true;
    } else {
        ++counts_.commands;
    }
}

void PeerInitiator::build(PeerStep step) {
    cmd_ = {};
    cmd_.step = step;
    auto message_out = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) cmd_.msg_out[cmd_.msg_out_len++] = b;
    };
    auto cdb = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) cmd_.cdb[cmd_.cdb_len++] = b;
    };
    auto write_data = [&](size_t blocks) {
        cmd_.writes = true;
        cmd_.data_len = blocks * kBlockSize;
        cmd_.data_out.resize(cmd_.data_len);
        // A pattern of its own for every write, so stale data never passes; k >> 8 breaks the
        // period of 256 so that a slip by a multiple of 256 shows too.
        const uint8_t seed = uint8_t(++writes_ * 0x3D);
        for (size_t k = 0; k < cmd_.data_len; ++k) cmd_.data_out[k] = uint8_t(seed + k + (k >> 8));
    };
    auto read_data = [&](size_t bytes) {
        cmd_.reads = true;
        cmd_.data_len = bytes;
        cmd_.data_in.reserve(bytes);
    };
    switch (step) {
        case PeerStep::Sdtr:
            message_out({kIdentify, kExtendedMessage, kSdtrLength, kSdtrCode, uint8_t(std::min<uint32_t>(255, config_.sdtr_period_ns / 4)),
                         config_.sdtr_offset});
            return;
        case PeerStep::TestUnitReady:
            message_out({kIdentify});
            cdb({uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0});
            return;
        case PeerStep::NoAtnTestUnitReady:
            cmd_.atn = false;
            cdb({uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0});
            return;
        case PeerStep::Write6:
            message_out({kIdentify});
            cdb({uint8_t(Op::Write6), 0, 0, 0, 1, 0});
            write_data(1);
            return;
        case PeerStep::Read6:
            message_out({kIdentify});
            cdb({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
            read_data(kBlockSize);
            return;
        case PeerStep::RequestSense:
            message_out({kIdentify});
            cdb({uint8_t(Op::RequestSense), 0, 0, 0, config_.sense_allocation, 0});
            // The allocation length (0 asks for 4 bytes); the board sends 8 bytes, or more after a
            // refusal, never more than allocated.
            read_data(config_.sense_allocation == 0 ? 4 : config_.sense_allocation);
            return;
        case PeerStep::Write10Disconnect:
            message_out({kIdentifyDisconnect});
            cdb({uint8_t(Op::Write10), 0, 0, 0, 0, 0, 0, 0, 2, 0});
            write_data(2);
            return;
        case PeerStep::Read10Disconnect:
            message_out({kIdentifyDisconnect});
            cdb({uint8_t(Op::Read10), 0, 0, 0, 0, 0, 0, 0, 2, 0});
            read_data(2 * kBlockSize);
            return;
        case PeerStep::Inquiry:
            message_out({kIdentify});
            cdb({uint8_t(Op::Inquiry), 0, 0, 0, 36, 0});
            return;  // the board has no Inquiry data: whatever comes is not judged
        case PeerStep::ReservedGroup:
            message_out({kIdentify});
            cdb({kReservedGroupOpcode, 0, 0, 0, 0, 0, 0, 0, 0, 0});
            return;
        case PeerStep::Wdtr:  // 16-bit transfers
            message_out({kIdentify, kExtendedMessage, 0x02, 0x03, 0x01});
            cdb({uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0});
            return;
        case PeerStep::ShortSdtr:  // length 2: the offset byte left out
            message_out({kIdentify, kExtendedMessage, 0x02, kSdtrCode,
                         uint8_t(std::min<uint32_t>(255, config_.sdtr_period_ns / 4))});
            cdb({uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0});
            return;
        case PeerStep::CaseAA:
            message_out({kIdentify});
            cdb({uint8_t(Op::Read6), 0, 0, 0, 1, 0xAA});
            read_data(kBlockSize);
            return;
        case PeerStep::BusReset:
            return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Serving the phases the board drives

size_t PeerInitiator::initiator_ready(Phase p) {
    if (state_ != State::Connected) return 0;
    switch (p) {
        case Phase::MsgOut:
            if (cmd_.msg_out_pos > 0 && resets_at(PeerPoint::MessageOut)) return 0;
            return 1;  // its messages, then NO OPERATION
        case Phase::Command: return cmd_.cdb_pos < cmd_.cdb_len ? cmd_.cdb_len - cmd_.cdb_pos : 1;
        case Phase::DataOut:
            if (resets_at(PeerPoint::DataOut)) return 0;
            return data_allowed(cmd_.data_pos < cmd_.data_out.size() ? cmd_.data_out.size() - cmd_.data_pos : 1);
        case Phase::DataIn:
            if (resets_at(PeerPoint::DataIn)) return 0;
            return data_allowed(cmd_.data_pos < kMaxDataIn ? kMaxDataIn - cmd_.data_pos : 1);
        case Phase::Status: return resets_at(PeerPoint::Status) ? 0 : 1;
        case Phase::MsgIn: return resets_at(PeerPoint::MessageIn) ? 0 : 1;
        case Phase::BusFree: return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Faults

// RST at `point` of the command, once, in place of the answer to the board's REQ.
bool PeerInitiator::resets_at(PeerPoint point) {
    if (config_.faults.reset_at != point || cmd_.reset_asserted) return false;
    cmd_.reset_asserted = true;
    reset_point_ = point;
    bus_.clock().start_in(reset_timer_, 0);
    return true;
}

void PeerInitiator::on_reset(void* self) {
    PeerInitiator* peer = static_cast<PeerInitiator*>(self);
    ++peer->counts_.bus_resets;
    peer->bus_.note(peer, "asserts RST in the %s", point_name(peer->reset_point_));
    peer->bus_.reset(peer->config_.id);
}

// ATN raised at `point` (once in the command) for the message the peer then wants to send.
void PeerInitiator::at_point(PeerPoint point) {
    if (config_.faults.atn_at != point || cmd_.atn_raised) return;
    cmd_.atn_raised = true;
    uint8_t message = kInitiatorDetectedError;
    if (point == PeerPoint::MessageIn) message = kMessageReject;
    if (point == PeerPoint::Reselection) message = kAbort;
    cmd_.rejects_message_in = point == PeerPoint::MessageIn;
    cmd_.msg_out[0] = message;
    cmd_.msg_out_len = 1;
    cmd_.msg_out_pos = 0;
    bus_.note(this, "raises ATN in the %s%s", point_name(point), config_.faults.atn_late ? ", late" : "");
    change_atn(true);
}

// On the handshake of the byte in progress, or, with the atn-late fault, one byte time after it.
void PeerInitiator::change_atn(bool asserted) {
    if (!config_.faults.atn_late) {
        bus_.clock().stop(atn_timer_);
        bus_.set_atn(this, asserted);
        return;
    }
    atn_pending_ = asserted;
    bus_.clock().start_in(atn_timer_, timings_.async_byte_ns);
}

void PeerInitiator::on_atn(void* self) {
    PeerInitiator* peer = static_cast<PeerInitiator*>(self);
    if (peer->state_ == State::Connected) peer->bus_.set_atn(peer, peer->atn_pending_);
}

// Data bytes it still takes or supplies: all it would, unless its transfer stops after a count.
size_t PeerInitiator::data_allowed(size_t wanted) {
    const int64_t limit = config_.faults.stop_after_bytes;
    if (limit < 0) return wanted;
    if (cmd_.data_moved >= uint64_t(limit)) {
        if (!cmd_.stop_noted) {
            cmd_.stop_noted = true;
            bus_.note(this, "answers no REQ after %zu data bytes", cmd_.data_moved);
        }
        return 0;
    }
    return std::min<size_t>(wanted, size_t(uint64_t(limit) - cmd_.data_moved));
}

void PeerInitiator::on_reselect_due(void* self) {
    PeerInitiator* peer = static_cast<PeerInitiator*>(self);
    peer->reselect_due_ = true;
    peer->bus_.listening(peer->config_.id);  // the board's reselection, if it still waits, is answered now
    peer->reselect_due_ = false;
}

void PeerInitiator::send(Phase p, uint8_t* out, size_t n) {
    switch (p) {
        case Phase::MsgOut:
            if (cmd_.msg_out_pos >= cmd_.msg_out_len) {
                bus_.note(this, "nothing left to send: NO OPERATION");
                out[0] = kNoOperation;
                return;
            }
            out[0] = cmd_.msg_out[cmd_.msg_out_pos++];
            if (config_.faults.atn_early && cmd_.msg_out_pos == 1 && cmd_.msg_out_len > 1) {
                // Too early: the identify alone, and the target goes on without the rest.
                bus_.note(this, "drops ATN after the identify, %zu message bytes unsent", cmd_.msg_out_len - 1);
                cmd_.msg_out_len = 1;
            }
            if (!wants_atn()) change_atn(false);  // drops before the last message byte's ACK
            return;
        case Phase::Command:
            for (size_t k = 0; k < n; ++k) out[k] = cmd_.cdb_pos < cmd_.cdb_len ? cmd_.cdb[cmd_.cdb_pos++] : 0;
            return;
        case Phase::DataOut:
            at_point(PeerPoint::DataOut);
            cmd_.data_moved += n;
            for (size_t k = 0; k < n; ++k) {
                const size_t at = cmd_.data_pos++;
                if (at < cmd_.data_out.size()) {
                    out[k] = cmd_.data_out[at];
                } else {
                    out[k] = 0;
                    cmd_.overrun = true;  // the board asks for more than the command carries
                }
            }
            cmd_.data_high = std::max(cmd_.data_high, cmd_.data_pos);
            return;
        default: std::fill(out, out + n, uint8_t(0)); return;
    }
}

void PeerInitiator::receive(Phase p, const uint8_t* in, size_t n, bool) {
    switch (p) {
        case Phase::DataIn: {
            at_point(PeerPoint::DataIn);
            cmd_.data_moved += n;
            const size_t at = cmd_.data_pos;
            if (cmd_.reads && at + n > cmd_.data_len) cmd_.overrun = true;  // more than the CDB asked for
            const size_t keep = at < kMaxDataIn ? std::min(n, kMaxDataIn - at) : 0;
            if (keep < n) cmd_.overrun = true;
            if (at + keep > cmd_.data_in.size()) cmd_.data_in.resize(at + keep);
            std::copy_n(in, keep, cmd_.data_in.begin() + long(at));
            cmd_.data_pos += n;
            cmd_.data_high = std::max(cmd_.data_high, std::min(cmd_.data_pos, kMaxDataIn));
            return;
        }
        case Phase::Status:
            at_point(PeerPoint::Status);
            cmd_.status = in[n - 1];
            return;
        case Phase::MsgIn:
            for (size_t k = 0; k < n; ++k) {
                take_message(in[k]);
                // A whole message in (the last byte of an extended one): its ATN, if it has one.
                if (cmd_.extended.empty()) at_point(PeerPoint::MessageIn);
            }
            return;
        default: return;
    }
}

void PeerInitiator::take_message(uint8_t m) {
    if (!cmd_.extended.empty()) {
        cmd_.extended.push_back(m);
        const auto& e = cmd_.extended;
        if (e.size() < message_length(e.data(), e.size())) return;
        if (e.size() == 5 && e[1] == kSdtrLength && e[2] == kSdtrCode && cmd_.step == PeerStep::Sdtr) {
            cmd_.sdtr_replied = true;
            cmd_.sdtr_reply = e[4] == 0 ? SyncAgreement{} : SyncAgreement{e[3] * 4u, e[4]};
        } else {
            cmd_.bad_message = true;
        }
        cmd_.extended.clear();
        return;
    }
    if (m & kIdentify) {  // reselection: the identify restores the pointers
        if ((m & 7) != 0) cmd_.bad_message = true;
        cmd_.data_pos = cmd_.saved_pos;
        return;
    }
    switch (m) {
        case kCommandComplete: cmd_.complete = true; return;
        case kExtendedMessage: cmd_.extended.push_back(m); return;
        case kSaveDataPointers: cmd_.saved_pos = cmd_.data_pos; return;
        case kRestorePointers: cmd_.data_pos = cmd_.saved_pos; return;
        case kDisconnect: cmd_.disconnect = true; return;
        case kMessageReject:
            if (cmd_.step == PeerStep::Sdtr) cmd_.sdtr_rejected = true;
            else if (is_message_step(cmd_.step)) cmd_.message_rejected = true;
            else cmd_.bad_message = true;
            return;
        default: cmd_.bad_message = true; return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Ending connections

bool PeerInitiator::reselected(int target_id) {
    // The peer holds commands with the board only.
    if (state_ != State::Disconnected || (target_id & 7) != board_id_) return false;
    const int64_t delay = config_.faults.reselect_delay_ns;
    if (delay < 0 || (delay > 0 && !reselect_due_)) {
        // It does not answer, or not yet: asked again when its time comes (if SEL is still up then).
        if (!cmd_.reselect_noted) {
            cmd_.reselect_noted = true;
            bus_.note(this, delay < 0 ? "does not answer the reselection" : "answers the reselection late");
        }
        if (delay > 0 && !bus_.clock().is_pending(reselect_timer_)) bus_.clock().start_in(reselect_timer_, uint64_t(delay));
        return false;
    }
    bus_.clock().stop(reselect_timer_);
    state_ = State::Connected;
    cmd_.disconnect = false;
    if (resets_at(PeerPoint::Reselection)) return true;
    at_point(PeerPoint::Reselection);
    return true;
}

void PeerInitiator::bus_free() {
    if (state_ != State::Connected) return;
    if (cmd_.disconnect) {
        state_ = State::Disconnected;
        bus_.note(this, "disconnected, waits for the reselection");
        return;
    }
    finish();
}

void PeerInitiator::finish() {
    if (cmd_.step == PeerStep::Sdtr) {
        if (cmd_.sdtr_replied && cmd_.rejects_message_in) {
            // It raised ATN to reject the reply, and the board went bus free before taking the
            // rejection: no agreement on the peer's side.
            agreement_ = {};
            ++counts_.sdtr_rejected;
            bus_.note(this, "its MESSAGE REJECT of the SDTR reply was not taken, transfers stay asynchronous");
        } else if (cmd_.sdtr_replied) {
            agreement_ = cmd_.sdtr_reply;
            ++counts_.sdtr_agreed;
            bus_.note(this, "agreement with ID %d: %u ns, offset %u", board_id_, agreement_.period_ns,
                      agreement_.offset);
        } else if (cmd_.sdtr_rejected) {
            agreement_ = {};
            ++counts_.sdtr_rejected;
            bus_.note(this, "SDTR rejected, transfers stay asynchronous");
        } else {
            ++counts_.aborted;
            bus_.note(this, "SDTR ended without a reply");
        }
    } else {
        judge_command();
    }
    state_ = State::Idle;
    cmd_ = {};
}

// The board's sense: its usual eight bytes, as many of them as the allocation length asks for, or,
// after a command it refused, fixed-format ILLEGAL REQUEST sense whose additional length covers exactly
// what came.
bool PeerInitiator::sense_is_good() const {
    const auto& in = cmd_.data_in;
    const size_t n = cmd_.data_high;
    if (n <= kBoardSense.size())
        return n == std::min(cmd_.data_len, kBoardSense.size()) && in.size() >= n &&
               std::equal(kBoardSense.begin(), kBoardSense.begin() + long(n), in.begin());
    return in.size() >= n && in[0] == 0x70 && (in[2] & 0x0F) == kIllegalRequest && size_t(in[7]) + 8 == n;
}

void PeerInitiator::judge_command() {
    // Whatever the board took of a write is in its buffer now.
    if (cmd_.writes) {
        const size_t n = std::min(cmd_.data_high, cmd_.data_out.size());
        if (image_.size() < n) image_.resize(n);
        std::copy_n(cmd_.data_out.begin(), n, image_.begin());
    }
    const char* verdict;
    if (is_message_step(cmd_.step) && cmd_.message_rejected && (cmd_.status < 0 || !cmd_.complete)) {
        // What SCSI-2 asks of a target that does not support a message: MESSAGE REJECT.
        ++counts_.good;
        verdict = "refused with MESSAGE REJECT";
    } else if (cmd_.status < 0 || !cmd_.complete) {
        ++counts_.aborted;
        verdict = "ended without status and command complete: aborted";
    } else if (cmd_.status == kCheckCondition) {
        ++counts_.check;
        verdict = "CHECK CONDITION";
    } else if (cmd_.status != kGood || cmd_.bad_message || cmd_.overrun ||
               (cmd_.writes && cmd_.data_high != cmd_.data_len)) {
        ++counts_.errors;
        verdict = "error: unexpected status, message or data length";
    } else if (cmd_.reads) {
        bool same = cmd_.data_high == cmd_.data_len;
        if (cmd_.step == PeerStep::RequestSense) {
            same = sense_is_good();
        } else if (same) {
            const size_t known = std::min(image_.size(), cmd_.data_high);
            same = std::equal(image_.begin(), image_.begin() + known, cmd_.data_in.begin());
        }
        if (same) {
            ++counts_.good;
            verdict = "good";
        } else {
            ++counts_.miscompare;
            verdict = "miscompare";
        }
    } else {
        ++counts_.good;
        verdict = "good";
    }
    bus_.note(this, "%s %s", step_name(cmd_.step), verdict);
}

void PeerInitiator::bus_reset() {
    if (state_ != State::Idle) {
        ++counts_.aborted;
        bus_.note(this, "%s cut off by the bus reset", step_name(cmd_.step));
    }
    for (const Clock::TimerId t : {gap_timer_, reset_timer_, atn_timer_, reselect_timer_}) bus_.clock().stop(t);
    selecting_ = false;
    state_ = State::Idle;
    cmd_ = {};
    agreement_ = {};  // transfers are asynchronous after a reset
    if (config_.sdtr_after_reset) sdtr_done_ = false;  // negotiate again with the next command
}

PeerInitiator::Counts PeerInitiator::final_counts() const {
    Counts c = counts_;
    if (state_ != State::Idle) ++c.aborted;
    return c;
}

std::string PeerInitiator::report() const {
    const uint32_t aborted = final_counts().aborted;
    char line[256];
    std::snprintf(line, sizeof line,
                  "peer initiator ID %d: %u commands, %u good, %u check, %u miscompare, %u aborted, %u errors\n"
                  "peer initiator ID %d: %u SDTR, %u agreed, %u rejected; %u bus resets",
                  config_.id, counts_.commands, counts_.good, counts_.check, counts_.miscompare, aborted,
                  counts_.errors, config_.id, counts_.sdtr_sent, counts_.sdtr_agreed, counts_.sdtr_rejected,
                  counts_.bus_resets);
    return line;
}

}  // namespace bench
