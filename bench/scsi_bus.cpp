#include "bench/scsi_bus.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// RST is held this long; then the bus is free again.
constexpr uint64_t kResetHoldNs = 25'000;

}  // namespace

const char* phase_name(Phase p) {
    switch (p) {
        case Phase::DataOut: return "DATA OUT";
        case Phase::DataIn: return "DATA IN";
        case Phase::Command: return "COMMAND";
        case Phase::Status: return "STATUS";
        case Phase::MsgOut: return "MESSAGE OUT";
        case Phase::MsgIn: return "MESSAGE IN";
        case Phase::BusFree: return "BUS FREE";
    }
    return "?";
}

void BusRecord::remove_sink(BusRecordSink* s) {
    std::erase_if(sinks_, [s](const Attached& a) { return a.sink == s; });
    kinds_changed();
}

void BusRecord::kinds_changed() {
    kinds_ = 0;
    for (Attached& a : sinks_) kinds_ |= a.kinds = a.sink->kinds();
    if (!enabled()) {
        run_open_ = false;
        held_.clear();
    }
}

ScsiBus::ScsiBus(Clock& clock, const Timings& timings) : clock_(clock), timings_(timings) {
    arbitration_timer_ = clock_.add_timer(&ScsiBus::on_arbitration, this);
    selection_timer_ = clock_.add_timer(&ScsiBus::on_selection_timeout, this);
    selection_lines_timer_ = clock_.add_timer(&ScsiBus::on_selection_lines, this);
    run_timer_ = clock_.add_timer(&ScsiBus::on_run_end, this);
    reset_timer_ = clock_.add_timer(&ScsiBus::on_reset_end, this);
}

ScsiBus::~ScsiBus() {
    clock_.remove_timer(arbitration_timer_);
    clock_.remove_timer(selection_timer_);
    clock_.remove_timer(selection_lines_timer_);
    clock_.remove_timer(run_timer_);
    clock_.remove_timer(reset_timer_);
}

// ---------------------------------------------------------------------------------------------------
// The lines

void ScsiBus::set_lines(const Lines& next, uint64_t when) {
    for (uint32_t m = uint32_t(next.mask ^ lines_.mask); m; m &= m - 1) changed_ns_[std::countr_zero(m)] = when;
    if (next.db != lines_.db) changed_ns_[kLineBits] = when;
    lines_ = next;
}

uint64_t ScsiBus::changed_ns(uint16_t line_bit) const {
    return line_bit == 0 ? changed_ns_[kLineBits] : changed_ns_[std::countr_zero(unsigned(line_bit))];
}

BusEvent ScsiBus::event(BusEvent::Kind k, int id, const char* who) const {
    BusEvent e{k, clock_.now_ns()};
    e.id = id;
    e.who = who;
    e.lines = lines_;
    return e;
}

// A change of the lines that is no fact of its own (SEL going up, RST released).
void ScsiBus::record_lines(int id, const char* who) {
    if (record_.wants(BusEvent::Kind::Lines)) record_.emit(event(BusEvent::Kind::Lines, id, who));
}

// ---------------------------------------------------------------------------------------------------
// Attachment and the record's labels

void ScsiBus::attach(int id, BusDevice* d, BusRole role) {
    for (Attachment& a : attached_) {
        if (a.device == d) {
            a.id = id & 7;
            a.role = role;
            return;
        }
    }
    attached_.push_back({d, id & 7, role});
}

void ScsiBus::detach(BusDevice* d) {
    std::erase_if(attached_, [d](const Attachment& a) { return a.device == d; });
    cancel_selection(d);
    // Off the cable: whatever it drove is released.
    if (stage_ != Stage::None && selection_.device == d) {
        stage_ = Stage::None;
        clock_.stop(selection_timer_);
        clock_.stop(selection_lines_timer_);
        free_since_ns_ = clock_.now_ns();
        release_lines_of_selection();
        record_lines(selection_.s.own_id, d->kind());
    }
    if (target_ == d || initiator_ == d) {
        BusDevice* other = target_ == d ? initiator_ : target_;
        const int id = id_of(d);
        drop_connection();
        set_lines({uint16_t(lines_.mask & line::kRst), 0});
        record_lines(id, d->kind());
        if (other) other->bus_free();
    }
    schedule_arbitration();
}

int ScsiBus::id_of(const BusDevice* d) const {
    if (d && d == target_) return target_id_;
    if (d && d == initiator_) return initiator_id_;
    for (const Attachment& a : attached_)
        if (a.device == d) return a.id;
    return -1;
}

std::string ScsiBus::label(const BusDevice* d) const {
    if (!d) return "?";
    return std::string(d->kind()) + " " + std::to_string(id_of(d));
}

void ScsiBus::note(const BusDevice* d, const char* format, ...) {
    if (!record_.wants(BusEvent::Kind::Note)) return;
    char small[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    BusEvent e{BusEvent::Kind::Note, clock_.now_ns()};
    e.id = id_of(d);
    e.who = d ? d->kind() : "";
    if (n >= 0 && size_t(n) < sizeof small) {
        e.text.assign(small, size_t(n));
    } else if (n >= 0) {
        e.text.resize(size_t(n) + 1);
        va_start(args, format);
        std::vsnprintf(e.text.data(), e.text.size(), format, args);
        va_end(args);
        e.text.resize(size_t(n));
    }
    record_.emit(e);
}

// ---------------------------------------------------------------------------------------------------
// Arbitration and selection

void ScsiBus::request_selection(BusDevice* d, const Selection& s) {
    cancel_selection(d);
    Selection r = s;
    r.own_id &= 7;
    r.dest_id &= 7;
    requests_.push_back({d, r});
    schedule_arbitration();
}

void ScsiBus::cancel_selection(BusDevice* d) {
    std::erase_if(requests_, [d](const Request& r) { return r.device == d; });
    if (requests_.empty()) clock_.stop(arbitration_timer_);
}

bool ScsiBus::is_selecting(const BusDevice* d) const {
    if (stage_ != Stage::None && selection_.device == d) return true;
    return std::any_of(requests_.begin(), requests_.end(), [d](const Request& r) { return r.device == d; });
}

void ScsiBus::schedule_arbitration() {
    if (requests_.empty() || !is_free() || clock_.is_pending(arbitration_timer_)) return;
    clock_.start_at(arbitration_timer_, std::max(clock_.now_ns(), free_since_ns_));
}

void ScsiBus::on_arbitration(void* self) { static_cast<ScsiBus*>(self)->arbitrate(); }

void ScsiBus::arbitrate() {
    if (requests_.empty() || !is_free()) return;
    // Every device asking asserts BSY and puts its ID bit on the data lines; the highest ID wins.
    size_t winner = 0;
    uint8_t mask = 0;
    for (size_t k = 0; k < requests_.size(); ++k) {
        mask |= uint8_t(1u << requests_[k].s.own_id);
        if (requests_[k].s.own_id > requests_[winner].s.own_id) winner = k;
    }
    // A board at the same ID as another device: on a cable each answers whatever is meant for that ID,
    // and two arbitrating at once both win, so that their selections collide. (The standard bench's peer
    // initiator and the disk at its ID stand for one device, and are not counted.)
    const BusDevice* const won = requests_[winner].device;
    const bool won_is_board = std::strcmp(won->kind(), "board") == 0;
    uint32_t at_winners_id = 1;
    for (const Attachment& a : attached_)
        if (a.id == (requests_[winner].s.own_id & 7) && a.device != won &&
            (won_is_board || std::strcmp(a.device->kind(), "board") == 0))
            ++at_winners_id;
    if (at_winners_id > 1) {
        if (id_clashes_++ == 0) first_id_clash_ = {clock_.now_ns(), requests_[winner].s.own_id};
    }
    selection_ = requests_[winner];
    requests_.erase(requests_.begin() + long(winner));
    stage_ = Stage::Arbitrated;
    arbitration_ns_ = clock_.now_ns();
    set_lines(lines_.with(line::kBsy, true).with_data(mask, false));  // parity means nothing with several IDs
    if (record_.wants(BusEvent::Kind::Arbitration)) {
        BusEvent a = event(BusEvent::Kind::Arbitration, selection_.s.own_id, selection_.device->kind());
        a.mask = mask;
        a.count = at_winners_id;
        record_.emit(a);
    }
    // Within the selection time the winner asserts SEL, puts both IDs on DB and releases BSY; at its
    // end the destination is asked, and until the selecting device's time-out it may still answer.
    clock_.start_in(selection_timer_, timings_.selection_ns);
    clock_.start_at(selection_lines_timer_, arbitration_ns_ + timings_.selection_ns / 2);
}

void ScsiBus::on_selection_lines(void* self) { static_cast<ScsiBus*>(self)->selection_lines_step(); }

// The winner's next step on the lines: SEL at the middle of the selection time, both IDs (and ATN, or
// I/O for a reselection) at three quarters, BSY released at seven eighths.
void ScsiBus::selection_lines_step() {
    const Selection& s = selection_.s;
    const uint64_t w = timings_.selection_ns;
    const uint8_t own = uint8_t(1u << s.own_id);
    Lines next = lines_;
    uint64_t due = 0;
    switch (stage_) {
        case Stage::Arbitrated:
            next = next.with(line::kSel, true).with_data(own, false);  // the others release their IDs
            stage_ = Stage::SelAsserted;
            due = arbitration_ns_ + 3 * w / 4;
            break;
        case Stage::SelAsserted:
            next = next.with_data(uint8_t(own | (1u << s.dest_id)));
            if (s.reselection()) next = next.with(line::kIo, true);
            else if (s.atn()) next = next.with(line::kAtn, true);
            stage_ = Stage::IdsDriven;
            due = arbitration_ns_ + 7 * w / 8;
            break;
        case Stage::IdsDriven:
            next = next.with(line::kBsy, false);
            stage_ = Stage::BusyReleased;
            break;
        default: return;
    }
    set_lines(next);
    record_lines(s.own_id, selection_.device->kind());
    if (stage_ != Stage::BusyReleased) clock_.start_at(selection_lines_timer_, due);
}

void ScsiBus::on_selection_timeout(void* self) {
    ScsiBus* bus = static_cast<ScsiBus*>(self);
    if (bus->stage_ == Stage::None) return;
    if (bus->stage_ != Stage::Waiting) {
        // The selection time is over: SEL is up with the destination's ID, and the destination is asked.
        while (bus->stage_ != Stage::BusyReleased) bus->selection_lines_step();  // a selection time too short for its steps
        bus->clock_.stop(bus->selection_lines_timer_);
        if (bus->record_.wants(BusEvent::Kind::Selection)) {
            const Selection& s = bus->selection_.s;
            BusEvent e = bus->event(BusEvent::Kind::Selection, s.own_id, bus->selection_.device->kind());
            e.peer = s.dest_id;
            e.atn = s.atn();
            e.reselection = s.reselection();
            bus->record_.emit(e);
        }
        bus->stage_ = Stage::Waiting;
        if (bus->try_answer()) return;
        bus->clock_.start_in(bus->selection_timer_, bus->selection_.s.timeout_ns);
        return;
    }
    bus->end_selection(false);
}

void ScsiBus::listening(int id) {
    if (stage_ == Stage::Waiting && selection_.s.dest_id == (id & 7)) try_answer();
    for (size_t k = 0; k < attached_.size(); ++k) attached_[k].device->listening(id & 7);
}

bool ScsiBus::try_answer() {
    const Request r = selection_;
    const BusRole wanted = r.s.reselection() ? BusRole::Initiator : BusRole::Target;
    for (size_t k = 0; k < attached_.size(); ++k) {
        const Attachment a = attached_[k];
        if (a.device == r.device || a.id != r.s.dest_id) continue;
        if ((uint8_t(a.role) & uint8_t(wanted)) == 0) continue;
        // The connection stands while the device answers, so that it can drive its first phase.
        if (r.s.reselection()) connect(a.device, a.id, r.device, r.s.own_id);
        else connect(r.device, r.s.own_id, a.device, a.id);
        if (answer(a.device, r)) return true;
        if (stage_ != Stage::Waiting) return true;  // the cable was reset while it decided
        drop_connection();
    }
    return false;
}

// Asks the device at the destination. What it drives meanwhile waits for its BSY; the cable is looked
// at again only once the selecting device knows the outcome.
bool ScsiBus::answer(BusDevice* d, const Request& r) {
    stage_ = Stage::Asking;
    const bool answered = r.s.reselection() ? d->reselected(r.s.own_id) : d->selected(r.s.own_id, r.s.atn());
    if (stage_ != Stage::Asking) return answered;  // the cable was reset meanwhile
    stage_ = Stage::Waiting;
    if (answered) end_selection(true);
    return answered;
}

void ScsiBus::connect(BusDevice* initiator, int initiator_id, BusDevice* target, int target_id) {
    initiator_ = initiator;
    initiator_id_ = initiator_id;
    target_ = target;
    target_id_ = target_id;
    phase_ = Phase::BusFree;  // until the target drives its first phase
    pending_.clear();
    req_answered_ = faulted_ = false;
    budget_ = UINT32_MAX;
}

// What the selecting device still drives is released (its selection ended without a connection).
void ScsiBus::release_lines_of_selection() {
    set_lines(lines_.with(line::kSel | line::kAtn | line::kIo | line::kBsy, false).without_data());
}

void ScsiBus::end_selection(bool answered) {
    stage_ = Stage::None;
    clock_.stop(selection_timer_);
    clock_.stop(selection_lines_timer_);
    const Request r = selection_;
    if (answered) {
        // The destination asserts BSY; the selecting device releases SEL and the IDs.
        set_lines(lines_.with(line::kBsy, true).with(line::kSel, false).without_data());
        if (record_.wants(BusEvent::Kind::Answered)) {
            BusEvent e = event(BusEvent::Kind::Answered, r.s.dest_id, (r.s.reselection() ? initiator_ : target_)->kind());
            e.peer = r.s.own_id;
            e.reselection = r.s.reselection();
            record_.emit(e);
        }
        drain(target_, false);  // its first phase, driven while it answered
    } else {
        release_lines_of_selection();
        if (record_.wants(BusEvent::Kind::TimedOut)) {
            BusEvent e = event(BusEvent::Kind::TimedOut, r.s.own_id, r.device->kind());
            e.peer = r.s.dest_id;
            e.reselection = r.s.reselection();
            record_.emit(e);
        }
        free_since_ns_ = clock_.now_ns();
    }
    r.device->selection_done(answered);
    if (!answered) schedule_arbitration();
    poke();
}

// ---------------------------------------------------------------------------------------------------
// The connection

void ScsiBus::set_phase(BusDevice* t, Phase p) {
    if (t != target_) return;
    if (target_waits()) {
        if (!pending_.empty() && pending_.back().what == Pending::What::Phase) pending_.back().phase = p;
        else pending_.push_back({Pending::What::Phase, p, 0});
        return;
    }
    apply_phase(p);
    poke();
}

void ScsiBus::apply_phase(Phase p) {
    if (p != phase_) {
        phase_ = p;
        faulted_ = offered_ = false;
        plan_data_phase(p);
        // MSG, C/D and I/O as the phase gives them; REQ and DB wait for its first byte.
        set_lines(lines_.with_phase(p).with(line::kReq, false).without_data());
        if (record_.wants(BusEvent::Kind::Phase)) {
            BusEvent e = event(BusEvent::Kind::Phase, target_id_, target_->kind());
            e.phase = p;
            record_.emit(e);
        }
    }
    req_answered_ = false;
}

void ScsiBus::release(BusDevice* t) {
    if (t != target_) return;
    if (target_waits()) {
        pending_.push_back({Pending::What::Release, Phase::BusFree, 0});
        return;
    }
    free_bus(t);
}

void ScsiBus::free_bus(BusDevice* t) {
    BusDevice* initiator = initiator_;
    const int id = target_id_;
    drop_connection();
    set_lines({uint16_t(lines_.mask & line::kRst), 0});
    if (record_.wants(BusEvent::Kind::BusFree)) record_.emit(event(BusEvent::Kind::BusFree, id, t->kind()));
    free_since_ns_ = clock_.now_ns();
    if (initiator) initiator->bus_free();
    t->bus_free();
    schedule_arbitration();
}

// What the target asked for while it had to wait goes on, in order, as long as it need not wait again.
// After a selection it is only its first phase, and the cable is looked at later.
void ScsiBus::drain(BusDevice* t, bool evaluate_each) {
    while (!pending_.empty() && target_ == t && t && !target_waits()) {
        const Pending p = pending_.front();
        pending_.erase(pending_.begin());
        switch (p.what) {
            case Pending::What::HandshakeDone: t->transfer_done(p.phase, p.n); break;
            case Pending::What::Phase:
                apply_phase(p.phase);
                if (evaluate_each) poke();
                break;
            case Pending::What::Release: free_bus(t); return;
        }
    }
}

void ScsiBus::drop_connection() {
    target_ = initiator_ = nullptr;
    target_id_ = initiator_id_ = -1;
    phase_ = Phase::BusFree;
    pending_.clear();
    req_answered_ = faulted_ = offered_ = false;
    if (run_.active) {
        run_.active = false;
        clock_.stop(run_timer_);
        record_.end_run();  // its bytes never moved
    }
}

void ScsiBus::set_atn(BusDevice* i, bool asserted) {
    if (i != initiator_ && !(stage_ != Stage::None && selection_.device == i)) return;
    if (lines_.has(line::kAtn) == asserted) return;
    if (run_.active) {
        // Bytes are moving: the change goes with the byte in progress, the run's last one at the latest
        // (an initiator drops ATN before the last byte of a message). The target sees it when the
        // handshakes are done, and the run's record carries it.
        const uint64_t t = std::min(clock_.now_ns(), run_.plan.start_ns(run_.n ? run_.n - 1 : 0));
        set_lines(lines_.with(line::kAtn, asserted), t);
        run_.atn_changes = !run_.atn_changes;  // a change and its undoing are no change
        run_.atn = asserted;
        run_.atn_ns = t;
        return;
    }
    set_lines(lines_.with(line::kAtn, asserted));
    if (target_ && i == initiator_) target_->atn_changed(asserted);
    if (record_.wants(BusEvent::Kind::Atn)) {
        BusEvent e = event(BusEvent::Kind::Atn, id_of(i), i->kind());
        e.atn = asserted;
        record_.emit(e);
    }
}

void ScsiBus::hold_ack(BusDevice* i) {
    if (i != initiator_ || is_ack_held()) return;
    // Right after a run, ACK stays asserted from its last handshake on.
    const uint64_t now = clock_.now_ns();
    set_lines(lines_.with(line::kAck, true), last_run_end_ns_ == now ? last_ack_ns_ : now);
    if (record_.wants(BusEvent::Kind::AckHeld)) record_.emit(event(BusEvent::Kind::AckHeld, initiator_id_, i->kind()));
}

void ScsiBus::release_ack(BusDevice* i) {
    if (i != initiator_ || !is_ack_held()) return;
    set_lines(lines_.with(line::kAck, false));
    if (record_.wants(BusEvent::Kind::AckReleased)) record_.emit(event(BusEvent::Kind::AckReleased, initiator_id_, i->kind()));
    req_answered_ = false;
    BusDevice* t = target_;
    drain(t, true);
    if (target_ != t) return;  // the target's decision ended the connection
    poke();
}

void ScsiBus::initiator_command(BusDevice* i) {
    if (i != initiator_) return;
    req_answered_ = false;
    poke();
}

// The handshake: the target's REQ, the initiator's answer, a run of bytes. The devices' answers are
// looked at and the bus's own state changes before any device is told of an outcome, so a device that
// pokes the bus from inside its callback finds nothing more to do.
void ScsiBus::poke() { evaluate(); }

void ScsiBus::evaluate() {
    if (!target_ || !initiator_ || run_.active || is_ack_held() || lines_.has(line::kRst) || faulted_) return;
    if (phase_ == Phase::BusFree) return;  // also while the target decides to answer: its phase waits
    const size_t offered = target_->target_ready();
    if (offered == 0) {  // REQ not asserted
        if (offered_) withdraw_offer();
        return;
    }
    const size_t taken = initiator_->initiator_ready(phase_);
    if (taken == 0) {
        if (!offered_) offer();
        if (!req_answered_) {
            req_answered_ = true;
            initiator_->requested(phase_);
        }
        return;
    }
    size_t n = std::min(offered, taken);
    if (is_data_phase(phase_)) {
        if (budget_ == 0) {
            faulted_ = true;
            // A REQ that no ACK answers.
            set_lines(lines_.with(line::kReq, true));
            if (record_.wants(BusEvent::Kind::Fault)) {
                BusEvent e = event(BusEvent::Kind::Fault, target_id_, target_->kind());
                e.peer = initiator_id_;
                e.peer_who = initiator_->kind();
                e.phase = phase_;
                e.causes = fault_causes_;
                e.byte_ns = sent_ns_;
                e.agreed_ns = agreed_ns_;
                record_.emit(e);
            }
            BusDevice* i = initiator_;
            BusDevice* t = target_;
            i->transfer_fault();
            t->transfer_fault();
            return;
        }
        n = std::min<size_t>(n, budget_);
    }
    start_run(n, is_in_phase(phase_));
}

// The target's REQ is on the cable before the initiator answers it: the first byte's handshake starts
// now, and its ACK comes when the initiator's command moves the byte.
void ScsiBus::offer() {
    offered_ = true;
    offered_ns_ = clock_.now_ns();
    uint8_t offset = 0;
    const Handshakes h = plan_at(offered_ns_, offset);
    set_lines(lines_.with(line::kReq, true), h.edges_from(offered_ns_).req_ns);
    if (!record_.wants(BusEvent::Kind::Lines)) return;
    BusEvent e = event(BusEvent::Kind::Lines, target_id_, target_->kind());
    e.offer = true;
    e.phase = phase_;
    e.byte_ns = h.byte_ns;
    e.offset = offset;
    record_.emit(e);
}

// The target no longer offers what its REQ stood for (a device that breaks the handshake): REQ falls
// with no ACK.
void ScsiBus::withdraw_offer() {
    offered_ = false;
    set_lines(lines_.with(line::kReq, false));
    record_lines(target_id_, target_->kind());
}

// The handshakes of a run in the present phase from `t0`, and the target's offset in a data phase.
Handshakes ScsiBus::plan_at(uint64_t t0, uint8_t& offset) const {
    offset = is_data_phase(phase_) ? target_->agreement(initiator_id_).offset : 0;
    Handshakes h;
    h.t0_ns = t0;
    h.byte_ns = is_data_phase(phase_) ? data_byte_ns() : timings_.async_byte_ns;
    h.synchronous = offset > 0;
    h.target_sends = is_in_phase(phase_);
    return h;
}

uint64_t ScsiBus::data_byte_ns() const {
    const SyncAgreement t = target_->agreement(initiator_id_);
    const SyncAgreement i = initiator_->agreement(target_id_);
    uint64_t ns = 0;
    if (t.offset && i.offset) ns = std::max(t.period_ns, i.period_ns);
    else if (t.offset) ns = t.period_ns;
    else if (i.offset) ns = i.period_ns;
    return ns ? ns : timings_.async_byte_ns;
}

// Bytes a data phase moves before its handshakes stop pairing up: all of them when both sides agree on
// the offset and the sender is no faster than the receiver agreed to. Otherwise those of one window:
// the smaller offset's when the offsets differ, else the common one (the sender answers every REQ of
// the window with a pulse the receiver misses, and both then wait).
void ScsiBus::plan_data_phase(Phase p) {
    budget_ = UINT32_MAX;
    fault_causes_ = 0;
    sent_ns_ = agreed_ns_ = 0;
    if (!is_data_phase(p)) return;
    const SyncAgreement t = target_->agreement(initiator_id_);
    const SyncAgreement i = initiator_->agreement(target_id_);
    if (t.offset != i.offset) {
        fault_causes_ |= BusEvent::kOffsetsDiffer;
        budget_ = t.offset == 0 ? i.offset : i.offset == 0 ? t.offset : std::min(t.offset, i.offset);
    }
    if (t.offset == 0 || i.offset == 0) return;
    const bool target_sends = p == Phase::DataIn;
    const uint32_t sent = (target_sends ? t : i).period_ns;
    const uint32_t agreed = target_sends ? initiator_->receive_period_ns(target_id_) : target_->receive_period_ns(initiator_id_);
    if (sent >= agreed) return;
    fault_causes_ |= BusEvent::kSenderTooFast;
    sent_ns_ = sent;
    agreed_ns_ = agreed;
    budget_ = std::min<uint32_t>(budget_, std::min(t.offset, i.offset));
}

// The run's handshakes are worked out here, once: the pair's timing, from the first byte's start.
void ScsiBus::start_run(size_t n, bool target_sends) {
    run_.active = true;
    run_.phase = phase_;
    run_.n = n;
    run_.atn_changes = false;
    target_id_run_ = target_id_;
    initiator_id_run_ = initiator_id_;
    const uint64_t now = clock_.now_ns();
    run_.plan = plan_at(resume_t0_ns_ && resume_t0_ns_ <= now ? resume_t0_ns_ : now, run_.offset);
    run_.plan.target_sends = target_sends;
    // The first byte's REQ went up at the target's offer, before the initiator answered.
    run_.plan.offered = offered_ && offered_ns_ < run_.plan.t0_ns;
    run_.plan.offer_ns = offered_ns_;
    offered_ = false;
    resume_t0_ns_ = 0;
    req_answered_ = true;
    record_.begin_run();  // what happens until its bytes are reported waits for them in the record
    clock_.start_at(run_timer_, run_.plan.start_ns(n));
}

void ScsiBus::on_run_end(void* self) {
    ScsiBus* bus = static_cast<ScsiBus*>(self);
    if (bus->run_.active) bus->complete_run(bus->run_.n);
}

// The bytes are handed over: the sender fills them in (and may drop ATN before the last), the lines
// stand as the last handshake leaves them, the receiver takes them (and may keep ACK asserted, or end
// the connection). Then the record gets the run, and the target hears that the handshakes are done.
void ScsiBus::complete_run(size_t k) {
    run_.n = k;
    clock_.stop(run_timer_);
    const Phase phase = run_.phase;
    const bool target_sends = run_.plan.target_sends;
    BusDevice* sender = target_sends ? target_ : initiator_;
    BusDevice* receiver = target_sends ? initiator_ : target_;
    const bool parity_error = sender->sends_parity_errors();
    if (buffer_.size() < k) buffer_.resize(k);
    sender->send(phase, buffer_.data(), k);
    if (!run_.active) return;  // the sender's reaction cut the run off: nothing moved
    run_.active = false;
    const Handshakes::Edges last = run_.plan.edges(k - 1);
    // DB keeps the last byte (its time: that byte's); REQ and ACK are down again.
    set_lines(lines_.with_data(buffer_[k - 1], true, parity_error).with(line::kReq | line::kAck, false), last.db_ns);
    last_ack_ns_ = last.ack_ns;
    last_run_end_ns_ = clock_.now_ns();
    const Lines after = lines_;
    receiver->receive(phase, buffer_.data(), k, parity_error);
    if (record_.wants(BusEvent::Kind::Bytes)) {
        BusEvent e{BusEvent::Kind::Bytes, run_.plan.t0_ns};
        e.ack_held = lines_.has(line::kAck);  // the receiver keeps ACK asserted
        e.lines = after.with(line::kAck, e.ack_held);
        e.id = target_sends ? target_id_run_ : initiator_id_run_;
        e.who = sender->kind();
        e.peer = target_sends ? initiator_id_run_ : target_id_run_;
        e.peer_who = receiver->kind();
        e.phase = phase;
        e.count = uint32_t(k);
        e.byte_ns = run_.plan.byte_ns;
        e.offset = run_.offset;
        e.bytes = buffer_.data();
        e.parity_error = parity_error;
        e.atn_changes = run_.atn_changes;
        e.atn = run_.atn;
        e.atn_ns = run_.atn_ns;
        e.offered = run_.plan.offered;
        e.offered_ns = run_.plan.offer_ns;
        record_.emit_run(e);
    } else {
        record_.end_run();
    }
    if (is_data_phase(phase) && budget_ != UINT32_MAX) budget_ -= uint32_t(std::min<size_t>(k, budget_));
    req_answered_ = false;
    if (target_ == nullptr) return;  // the receiver's reaction ended the connection
    if (target_waits()) pending_.push_back({Pending::What::HandshakeDone, phase, k});
    else target_->transfer_done(phase, k);
    poke();
}

void ScsiBus::settle() {
    // The bytes whose handshakes are over move now; the rest goes on from where its byte started. What
    // the devices go on to may have bytes of its own due by now (a run resumed that way that the
    // receiver can take less of): those move too, until nothing is due at this moment.
    for (int guard = 0; guard < 64 && run_.active; ++guard) {
        const uint64_t done = run_.plan.done_by(clock_.now_ns(), run_.n);
        if (done == 0) return;
        if (done >= run_.n) {
            complete_run(run_.n);
            continue;
        }
        resume_t0_ns_ = run_.plan.start_ns(done);
        complete_run(size_t(done));
        resume_t0_ns_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------------
// RST

void ScsiBus::reset(int by_id) {
    // RST asserted, everything else released.
    set_lines({line::kRst, 0});
    if (record_.wants(BusEvent::Kind::Reset)) {
        BusEvent e = event(BusEvent::Kind::Reset, by_id, "");
        e.duration_ns = kResetHoldNs;
        record_.emit(e);
    }
    drop_connection();
    if (stage_ != Stage::None) {
        stage_ = Stage::None;
        clock_.stop(selection_timer_);
        clock_.stop(selection_lines_timer_);
    }
    requests_.clear();
    clock_.stop(arbitration_timer_);
    for (uint8_t& m : disconnected_) m = 0;
    clock_.start_in(reset_timer_, kResetHoldNs);
    // A device can sit on the cable at several IDs or roles; reset each one once.
    std::vector<BusDevice*> done;
    for (size_t k = 0; k < attached_.size(); ++k) {
        BusDevice* d = attached_[k].device;
        if (std::find(done.begin(), done.end(), d) != done.end()) continue;
        done.push_back(d);
        d->bus_reset();
    }
}

void ScsiBus::on_reset_end(void* self) {
    ScsiBus* bus = static_cast<ScsiBus*>(self);
    bus->set_lines(bus->lines_.with(line::kRst, false));
    bus->record_lines(-1, "");
    bus->free_since_ns_ = bus->clock_.now_ns();
    bus->schedule_arbitration();
}

// ---------------------------------------------------------------------------------------------------
// Disconnected commands

void ScsiBus::set_disconnected(int target_id, int initiator_id, bool pending) {
    if (pending) disconnected_[target_id & 7] |= uint8_t(1u << (initiator_id & 7));
    else disconnected_[target_id & 7] &= uint8_t(~(1u << (initiator_id & 7)));
}

bool ScsiBus::has_disconnected_with(int initiator_id) const {
    for (uint8_t m : disconnected_)
        if (m & (1u << (initiator_id & 7))) return true;
    return false;
}

}  // namespace bench
