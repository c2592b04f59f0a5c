#include "bench/scsi_bus.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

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
    std::erase(sinks_, s);
    enabled_ = !sinks_.empty();
    if (!enabled_) {
        run_open_ = false;
        held_.clear();
    }
}

ScsiBus::ScsiBus(Clock& clock, const Timings& timings) : clock_(clock), timings_(timings) {
    arbitration_timer_ = clock_.add_timer(&ScsiBus::on_arbitration, this);
    selection_timer_ = clock_.add_timer(&ScsiBus::on_selection_timeout, this);
    run_timer_ = clock_.add_timer(&ScsiBus::on_run_end, this);
    reset_timer_ = clock_.add_timer(&ScsiBus::on_reset_end, this);
}

ScsiBus::~ScsiBus() {
    clock_.remove_timer(arbitration_timer_);
    clock_.remove_timer(selection_timer_);
    clock_.remove_timer(run_timer_);
    clock_.remove_timer(reset_timer_);
}

// ---------------------------------------------------------------------------------------------------
// Attachment and the record's labels

void ScsiBus::attach(int id, BusDevice* d, bool as_target, bool as_initiator) {
    for (Attachment& a : attached_) {
        if (a.device == d) {
            a.id = id & 7;
            a.as_target = as_target;
            a.as_initiator = as_initiator;
            return;
        }
    }
    attached_.push_back({d, id & 7, as_target, as_initiator});
}

void ScsiBus::detach(BusDevice* d) {
    std::erase_if(attached_, [d](const Attachment& a) { return a.device == d; });
    cancel_selection(d);
    if (selecting_ && selection_.device == d) {
        selecting_ = false;
        clock_.stop(selection_timer_);
        free_since_ns_ = clock_.now_ns();
    }
    if (target_ == d || initiator_ == d) {
        BusDevice* other = target_ == d ? initiator_ : target_;
        drop_connection();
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
    if (!record_.enabled()) return;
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

void ScsiBus::request_selection(BusDevice* d, int own_id, int dest_id, bool atn, bool reselection,
                                uint64_t timeout_ns) {
    cancel_selection(d);
    requests_.push_back({d, own_id & 7, dest_id & 7, atn, reselection, timeout_ns});
    schedule_arbitration();
}

void ScsiBus::cancel_selection(BusDevice* d) {
    std::erase_if(requests_, [d](const SelectionRequest& r) { return r.device == d; });
    if (requests_.empty()) clock_.stop(arbitration_timer_);
}

bool ScsiBus::is_selecting(const BusDevice* d) const {
    if (selecting_ && selection_.device == d) return true;
    return std::any_of(requests_.begin(), requests_.end(), [d](const SelectionRequest& r) { return r.device == d; });
}

void ScsiBus::schedule_arbitration() {
    if (requests_.empty() || !is_free() || clock_.is_pending(arbitration_timer_)) return;
    clock_.start_at(arbitration_timer_, std::max(clock_.now_ns(), free_since_ns_));
}

void ScsiBus::on_arbitration(void* self) { static_cast<ScsiBus*>(self)->arbitrate(); }

void ScsiBus::arbitrate() {
    if (requests_.empty() || !is_free()) return;
    // Every device asking puts its ID bit on the data lines; the highest ID wins.
    size_t winner = 0;
    uint8_t mask = 0;
    for (size_t k = 0; k < requests_.size(); ++k) {
        mask |= uint8_t(1u << requests_[k].own_id);
        if (requests_[k].own_id > requests_[winner].own_id) winner = k;
    }
    selection_ = requests_[winner];
    requests_.erase(requests_.begin() + long(winner));
    selecting_ = true;
    if (record_.enabled()) {
        BusEvent a{BusEvent::Kind::Arbitration, clock_.now_ns()};
        a.id = selection_.own_id;
        a.who = selection_.device->kind();
        a.mask = mask;
        record_.emit(a);
    }
    // Arbitration, then SEL with the destination's ID: the destination is asked after the selection
    // time of the bench; until the selecting device's time-out it may still answer.
    clock_.start_in(selection_timer_, timings_.selection_ns);
    answer_pending_ = true;
}

void ScsiBus::on_selection_timeout(void* self) {
    ScsiBus* bus = static_cast<ScsiBus*>(self);
    if (!bus->selecting_) return;
    if (bus->answer_pending_) {
        bus->answer_pending_ = false;
        if (bus->record_.enabled()) {
            BusEvent s{BusEvent::Kind::Selection, bus->clock_.now_ns()};
            s.id = bus->selection_.own_id;
            s.who = bus->selection_.device->kind();
            s.peer = bus->selection_.dest_id;
            s.atn = bus->selection_.atn;
            s.reselection = bus->selection_.reselection;
            bus->record_.emit(s);
        }
        if (bus->selection_.atn && !bus->selection_.reselection) bus->atn_ = true;
        if (bus->try_answer()) return;
        bus->clock_.start_in(bus->selection_timer_, bus->selection_.timeout_ns);
        return;
    }
    bus->end_selection(false);
}

void ScsiBus::listening(int id) {
    if (selecting_ && !answer_pending_ && selection_.dest_id == (id & 7)) try_answer();
    for (size_t k = 0; k < attached_.size(); ++k) attached_[k].device->listening(id & 7);
}

bool ScsiBus::try_answer() {
    const SelectionRequest r = selection_;
    for (size_t k = 0; k < attached_.size(); ++k) {
        const Attachment a = attached_[k];
        if (a.device == r.device || a.id != r.dest_id) continue;
        if (r.reselection ? !a.as_initiator : !a.as_target) continue;
        // The connection stands while the device answers, so that it can drive its first phase.
        if (r.reselection) {
            connect(a.device, a.id, r.device, r.own_id);
            if (answer(a.device, r)) return true;
        } else {
            connect(r.device, r.own_id, a.device, a.id);
            if (answer(a.device, r)) return true;
        }
        drop_connection();
        if (r.atn && !r.reselection) atn_ = true;  // still selecting with ATN
    }
    return false;
}

// Asks the device at the destination; the cable is looked at again only once the selecting device
// knows the outcome.
bool ScsiBus::answer(BusDevice* d, const SelectionRequest& r) {
    const bool was_evaluating = evaluating_;
    evaluating_ = true;
    answering_ = true;
    const bool answered = r.reselection ? d->reselected(r.own_id) : d->selected(r.own_id, r.atn);
    answering_ = false;
    evaluating_ = was_evaluating;
    if (answered) {
        end_selection(true);
    } else {
        held_phase_event_ = false;
    }
    return answered;
}

void ScsiBus::connect(BusDevice* initiator, int initiator_id, BusDevice* target, int target_id) {
    initiator_ = initiator;
    initiator_id_ = initiator_id;
    target_ = target;
    target_id_ = target_id;
    phase_ = Phase::BusFree;  // until the target drives its first phase
    ack_held_ = deferred_done_ = deferred_phase_ = deferred_release_ = false;
    req_answered_ = faulted_ = false;
    budget_ = UINT32_MAX;
}

void ScsiBus::end_selection(bool answered) {
    selecting_ = false;
    answer_pending_ = false;
    clock_.stop(selection_timer_);
    const SelectionRequest r = selection_;
    if (record_.enabled()) {
        BusEvent e{answered ? BusEvent::Kind::Answered : BusEvent::Kind::TimedOut, clock_.now_ns()};
        e.id = answered ? r.dest_id : r.own_id;
        e.peer = answered ? r.own_id : r.dest_id;
        e.who = answered ? (r.reselection ? initiator_ : target_)->kind() : r.device->kind();
        e.reselection = r.reselection;
        record_.emit(e);
        // The target answered (BSY) before it drives its first phase.
        if (held_phase_event_) {
            held_phase_event_ = false;
            BusEvent p{BusEvent::Kind::Phase, clock_.now_ns()};
            p.id = target_id_;
            p.who = target_ ? target_->kind() : "";
            p.phase = held_phase_;
            record_.emit(p);
        }
    }
    if (!answered) {
        atn_ = false;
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
    if (ack_held_ || deferred_done_) {
        deferred_phase_ = true;
        deferred_phase_value_ = p;
        return;
    }
    enter_phase(p);
}

void ScsiBus::enter_phase(Phase p) {
    if (p != phase_) {
        phase_ = p;
        faulted_ = false;
        budget_ = is_data_phase(p) ? data_budget() : UINT32_MAX;
        if (record_.enabled() && answering_) {
            held_phase_event_ = true;
            held_phase_ = p;
        } else if (record_.enabled()) {
            BusEvent e{BusEvent::Kind::Phase, clock_.now_ns()};
            e.id = target_id_;
            e.who = target_->kind();
            e.phase = p;
            record_.emit(e);
        }
    }
    req_answered_ = false;
    poke();
}

void ScsiBus::release(BusDevice* t) {
    if (t != target_) return;
    if (ack_held_ || deferred_done_) {
        deferred_release_ = true;
        return;
    }
    BusDevice* initiator = initiator_;
    const int id = target_id_;
    drop_connection();
    if (record_.enabled()) {
        BusEvent e{BusEvent::Kind::BusFree, clock_.now_ns()};
        e.id = id;
        e.who = t->kind();
        record_.emit(e);
    }
    free_since_ns_ = clock_.now_ns();
    if (initiator) initiator->bus_free();
    t->bus_free();
    schedule_arbitration();
}

void ScsiBus::drop_connection() {
    target_ = initiator_ = nullptr;
    target_id_ = initiator_id_ = -1;
    phase_ = Phase::BusFree;
    atn_ = false;
    ack_held_ = deferred_done_ = deferred_phase_ = deferred_release_ = false;
    req_answered_ = faulted_ = false;
    if (run_.active) {
        run_.active = false;
        clock_.stop(run_timer_);
        record_.end_run();  // its bytes never moved
    }
}

void ScsiBus::set_atn(BusDevice* i, bool asserted) {
    if (i != initiator_ && !(selecting_ && selection_.device == i)) return;
    if (atn_ == asserted) return;
    atn_ = asserted;
    if (target_ && i == initiator_ && !completing_) target_->atn_changed(asserted);
    if (record_.enabled()) {
        // Changed while a run's bytes are handed over: before the run's last byte.
        const uint64_t t = completing_ ? run_.t0 + (run_.n ? run_.n - 1 : 0) * run_.byte_ns : clock_.now_ns();
        BusEvent e{BusEvent::Kind::Atn, t};
        e.id = id_of(i);
        e.who = i->kind();
        e.atn = asserted;
        record_.emit(e);
    }
}

void ScsiBus::hold_ack(BusDevice* i) {
    if (i != initiator_ || ack_held_) return;
    ack_held_ = true;
    if (record_.enabled()) {
        BusEvent e{BusEvent::Kind::AckHeld, clock_.now_ns()};
        e.id = initiator_id_;
        e.who = i->kind();
        record_.emit(e);
    }
}

void ScsiBus::release_ack(BusDevice* i) {
    if (i != initiator_ || !ack_held_) return;
    ack_held_ = false;
    if (record_.enabled()) {
        BusEvent e{BusEvent::Kind::AckReleased, clock_.now_ns()};
        e.id = initiator_id_;
        e.who = i->kind();
        record_.emit(e);
    }
    req_answered_ = false;
    BusDevice* t = target_;
    if (deferred_done_) {
        deferred_done_ = false;
        t->transfer_done(deferred_done_phase_, deferred_done_n_);
    }
    if (target_ != t) return;  // the target's decision ended the connection
    if (deferred_phase_) {
        deferred_phase_ = false;
        enter_phase(deferred_phase_value_);
    }
    if (deferred_release_) {
        deferred_release_ = false;
        release(t);
        return;
    }
    poke();
}

void ScsiBus::initiator_command(BusDevice* i) {
    if (i != initiator_) return;
    req_answered_ = false;
    poke();
}

void ScsiBus::poke() {
    if (evaluating_) {
        again_ = true;
        return;
    }
    evaluating_ = true;
    do {
        again_ = false;
        evaluate();
    } while (again_);
    evaluating_ = false;
}

void ScsiBus::evaluate() {
    if (!target_ || !initiator_ || run_.active || ack_held_ || deferred_done_ || in_reset_ || faulted_) return;
    if (phase_ == Phase::BusFree) return;
    const size_t offered = target_->target_ready();
    if (offered == 0) return;  // REQ not asserted
    const size_t taken = initiator_->initiator_ready(phase_);
    if (taken == 0) {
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
            if (record_.enabled()) {
                BusEvent e{BusEvent::Kind::Fault, clock_.now_ns()};
                e.id = target_id_;
                e.who = target_->kind();
                e.phase = phase_;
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
// the offset; otherwise those that fit the smaller window.
uint32_t ScsiBus::data_budget() const {
    const uint8_t t = target_->agreement(initiator_id_).offset;
    const uint8_t i = initiator_->agreement(target_id_).offset;
    if (t == i) return UINT32_MAX;
    if (t == 0) return i;
    if (i == 0) return t;
    return std::min(t, i);
}

void ScsiBus::start_run(size_t n, bool target_sends) {
    run_.active = true;
    run_.phase = phase_;
    run_.target_sends = target_sends;
    run_.n = n;
    run_.byte_ns = is_data_phase(phase_) ? data_byte_ns() : timings_.async_byte_ns;
    run_.offset = is_data_phase(phase_) ? target_->agreement(initiator_id_).offset : 0;
    const uint64_t now = clock_.now_ns();
    run_.t0 = resume_t0_ns_ && resume_t0_ns_ <= now ? resume_t0_ns_ : now;
    resume_t0_ns_ = 0;
    req_answered_ = true;
    record_.begin_run();  // what happens until its bytes are reported waits for them in the record
    clock_.start_at(run_timer_, run_.t0 + uint64_t(n) * run_.byte_ns);
}

void ScsiBus::on_run_end(void* self) {
    ScsiBus* bus = static_cast<ScsiBus*>(self);
    if (bus->run_.active) bus->complete_run(bus->run_.n);
}

void ScsiBus::complete_run(size_t k) {
    run_.n = k;
    run_.active = false;
    const Run r = run_;
    clock_.stop(run_timer_);
    BusDevice* sender = r.target_sends ? target_ : initiator_;
    BusDevice* receiver = r.target_sends ? initiator_ : target_;
    const bool parity_error = sender->sends_parity_errors();
    if (buffer_.size() < k) buffer_.resize(k);
    completing_ = true;
    sender->send(r.phase, buffer_.data(), k);
    completing_ = false;
    if (record_.enabled()) {
        BusEvent e{BusEvent::Kind::Bytes, r.t0};
        e.id = id_of(sender);
        e.who = sender->kind();
        e.peer = id_of(receiver);
        e.peer_who = receiver->kind();
        e.phase = r.phase;
        e.count = uint32_t(k);
        e.byte_ns = r.byte_ns;
        e.offset = r.offset;
        e.bytes = buffer_.data();
        e.parity_error = parity_error;
        record_.emit_run(e);
    } else {
        record_.end_run();
    }
    receiver->receive(r.phase, buffer_.data(), k, parity_error);
    if (is_data_phase(r.phase) && budget_ != UINT32_MAX) budget_ -= uint32_t(std::min<size_t>(k, budget_));
    req_answered_ = false;
    if (target_ == nullptr) return;  // the receiver's reaction ended the connection
    if (ack_held_) {
        deferred_done_ = true;
        deferred_done_phase_ = r.phase;
        deferred_done_n_ = k;
    } else {
        target_->transfer_done(r.phase, k);
    }
    poke();
}

void ScsiBus::settle() {
    // The bytes whose handshakes are over move now; the rest goes on from where its byte started. What
    // the devices go on to may have bytes of its own due by now (a run resumed that way that the
    // receiver can take less of): those move too, until nothing is due at this moment.
    for (int guard = 0; guard < 64 && run_.active; ++guard) {
        const uint64_t now = clock_.now_ns();
        const uint64_t done = run_.byte_ns ? (now - run_.t0) / run_.byte_ns : run_.n;
        if (done == 0) return;
        if (done >= run_.n) {
            complete_run(run_.n);
            continue;
        }
        resume_t0_ns_ = run_.t0 + done * run_.byte_ns;
        complete_run(size_t(done));
        resume_t0_ns_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------------
// RST

void ScsiBus::reset(int by_id) {
    if (record_.enabled()) {
        BusEvent e{BusEvent::Kind::Reset, clock_.now_ns()};
        e.id = by_id;
        e.duration_ns = kResetHoldNs;
        record_.emit(e);
    }
    drop_connection();
    if (selecting_) {
        selecting_ = false;
        answer_pending_ = false;
        clock_.stop(selection_timer_);
    }
    requests_.clear();
    clock_.stop(arbitration_timer_);
    for (uint8_t& m : disconnected_) m = 0;
    in_reset_ = true;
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
    bus->in_reset_ = false;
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
