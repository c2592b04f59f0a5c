// A target on the bench cable that a test drives one handshake at a time: answer a selection, take one
// byte in an out phase, send one byte in an in phase, release the bus, reselect. Each call lets virtual
// time run until the cable has done what was asked (or nothing is left to happen).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "bench/clock.h"
#include "bench/scsi_bus.h"
#include "tests/bench/run_until.h"

namespace bench::testing {

class StepTarget : public BusDevice {
public:
    StepTarget(ScsiBus& bus, int id) : bus_(bus), id_(id) { bus_.attach(id, this, BusRole::TargetAndInitiator); }
    ~StepTarget() override { bus_.detach(this); }

    SyncAgreement sync;
    int resets = 0;

    // Enable Selection/Reselection, as a chip does.
    void listen() {
        listening_ = true;
        bus_.listening(id_);
    }
    void stop_listening() { listening_ = false; }
    bool connected() const { return bus_.target() == this; }
    int initiator() const { return bus_.initiator_id(); }
    bool atn() const { return bus_.atn(); }

    // One byte from the initiator in out phase `p`.
    uint8_t take(Phase p) {
        drive(p);
        want_ = true;
        got_ = false;
        bus_.poke();
        run_until([&] { return got_ || !connected(); });
        EXPECT_TRUE(got_) << "the initiator sent nothing in " << phase_name(p);
        want_ = false;
        return in_;
    }
    // One byte to the initiator in in phase `p`.
    void give(Phase p, uint8_t b) {
        drive(p);
        out_ = b;
        have_ = true;
        done_ = false;
        bus_.poke();
        run_until([&] { return done_ || !connected(); });
        EXPECT_TRUE(done_) << "the initiator took nothing in " << phase_name(p);
        have_ = false;
    }
    void release() { bus_.release(this); }
    // Reselects the initiator at `initiator`; true when it answered.
    bool reselect(int initiator, uint64_t timeout_ns = 250'000'000) {
        selection_done_ = false;
        bus_.request_selection(this, {.own_id = id_, .dest_id = initiator, .kind = Selection::Kind::Reselect, .timeout_ns = timeout_ns});
        run_until([&] { return selection_done_; });
        return answered_;
    }

    // What a subclass does when it is selected (after it answered).
    virtual void on_selected(int initiator_id, bool with_atn) { (void)initiator_id; (void)with_atn; }

    // BusDevice
    const char* kind() const override { return "board"; }
    bool selected(int initiator_id, bool atn) override {
        if (!listening_) return false;
        listening_ = false;
        on_selected(initiator_id, atn);
        return true;
    }
    void selection_done(bool answered) override {
        answered_ = answered;
        selection_done_ = true;
    }
    size_t target_ready() override { return (want_ && !got_) || (have_ && !done_) ? 1 : 0; }
    void send(Phase, uint8_t* out, size_t) override { out[0] = out_; }
    void receive(Phase, const uint8_t* in, size_t n, bool) override {
        in_ = in[n - 1];
        got_ = true;
    }
    void transfer_done(Phase, size_t) override {
        if (have_) done_ = true;
    }
    void bus_reset() override {
        ++resets;
        listening_ = false;
    }
    SyncAgreement agreement(int) const override { return sync; }

    // Lets virtual time run until `done()` or until nothing is left to happen.
    template <typename Pred>
    void run_until(Pred done) {
        testing::run_until(bus_.clock(), done);
    }

private:
    void drive(Phase p) {
        if (bus_.phase() != p) bus_.set_phase(this, p);
    }

    ScsiBus& bus_;
    int id_;
    bool listening_ = false;
    bool want_ = false, got_ = false, have_ = false, done_ = false;
    bool selection_done_ = false, answered_ = false;
    uint8_t in_ = 0, out_ = 0;
};

}  // namespace bench::testing
