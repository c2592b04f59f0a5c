// An initiator on the bench cable that a test drives one handshake at a time: select a target, look at
// the phase it asks for, send or take one byte. Each call lets virtual time run until the cable has done
// what was asked (or nothing is left to happen), so a test reads like a bus analyzer's listing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "bench/clock.h"
#include "bench/scsi_bus.h"
#include "tests/bench/run_until.h"

namespace bench::testing {

class StepInitiator : public BusDevice {
public:
    StepInitiator(ScsiBus& bus, int id) : bus_(bus), id_(id) { bus_.attach(id, this, BusRole::Initiator); }
    ~StepInitiator() override { bus_.detach(this); }

    bool answers = true;   // answers a reselection
    int reselections = 0;  // reselections it was asked to answer
    int target_id = -1;    // who reselected it last
    SyncAgreement sync;

    // Selects `target` (with ATN asserted or not); true when it answered.
    bool select(int target, bool atn, uint64_t timeout_ns = 250'000'000) {
        done_ = false;
        bus_.request_selection(this, {.own_id = id_, .dest_id = target,
                                      .kind = atn ? Selection::Kind::SelectWithAtn : Selection::Kind::Select,
                                      .timeout_ns = timeout_ns});
        run_until([&] { return done_; });
        return answered_;
    }
    // The phase the target asks for now (BusFree once it released the bus), after its REQ came.
    Phase phase() {
        run_until([&] { return requested_ || !connected(); });
        return connected() ? bus_.phase() : Phase::BusFree;
    }
    void write_byte(uint8_t b) {
        out_ = b;
        have_out_ = true;
        requested_ = false;
        bus_.initiator_command(this);
        run_until([&] { return !have_out_ || !connected(); });
        EXPECT_FALSE(have_out_) << "the target did not take the byte";
        have_out_ = false;
    }
    uint8_t read_byte() {
        want_in_ = true;
        got_ = false;
        requested_ = false;
        bus_.initiator_command(this);
        run_until([&] { return got_ || !connected(); });
        EXPECT_TRUE(got_) << "the target sent no byte";
        want_in_ = false;
        return in_;
    }
    void set_atn(bool on) { bus_.set_atn(this, on); }
    bool connected() const { return bus_.initiator() == this; }
    int bus_frees() const { return bus_frees_; }

    // BusDevice
    const char* kind() const override { return "initiator"; }
    bool reselected(int target) override {
        ++reselections;
        if (!answers) return false;
        target_id = target;
        return true;
    }
    void selection_done(bool answered) override {
        answered_ = answered;
        done_ = true;
    }
    size_t initiator_ready(Phase p) override {
        if (have_out_ && !is_in_phase(p)) return 1;
        if (want_in_ && !got_ && is_in_phase(p)) return 1;
        return 0;
    }
    void send(Phase, uint8_t* out, size_t) override {
        out[0] = out_;
        have_out_ = false;
    }
    void receive(Phase, const uint8_t* in, size_t n, bool) override {
        in_ = in[n - 1];
        got_ = true;
    }
    void requested(Phase) override { requested_ = true; }
    void bus_free() override {
        ++bus_frees_;
        requested_ = false;
    }
    SyncAgreement agreement(int) const override { return sync; }

    // Lets virtual time run until `done()` or until nothing is left to happen.
    template <typename Pred>
    void run_until(Pred done) {
        testing::run_until(bus_.clock(), done);
    }

private:
    ScsiBus& bus_;
    int id_;
    bool done_ = false, answered_ = false;
    bool requested_ = false;
    bool have_out_ = false, want_in_ = false, got_ = false;
    uint8_t out_ = 0, in_ = 0;
    int bus_frees_ = 0;
};

}  // namespace bench::testing
