// Small devices for the chip's tests, written a byte at a time: a target that decides its next phase
// after every byte it sends or takes, and an initiator that supplies or takes whatever the board asks
// for at once. They sit on the bench's bus like any device, one handshake per byte.
#pragma once

#include <cstdint>

#include "bench/scsi_bus.h"
#include "tests/bench/run_until.h"

namespace bench::testing {

class ByteTarget : public BusDevice {
public:
    ByteTarget(ScsiBus& bus, int id) : bus_(bus), id_(id) { bus_.attach(id, this, BusRole::Target); }
    ~ByteTarget() override { bus_.detach(this); }

    // The target's logic, one byte at a time.
    virtual bool select(int initiator_id, bool atn) = 0;
    virtual Phase phase() const = 0;
    virtual void write_byte(uint8_t value) = 0;
    virtual uint8_t read_byte() = 0;
    virtual void set_atn(bool asserted) { (void)asserted; }
    virtual bool parity_fault() const { return false; }

    // Reselects the initiator at `initiator_id` (the target has set its phase to Message In first).
    void reselect(int initiator_id, uint64_t timeout_ns = 250'000'000) {
        bus_.request_selection(this, {.own_id = id_, .dest_id = initiator_id, .kind = Selection::Kind::Reselect, .timeout_ns = timeout_ns});
    }

    // BusDevice
    const char* kind() const override { return "target"; }
    bool selected(int initiator_id, bool atn) override {
        if (!select(initiator_id, atn)) return false;
        follow();
        return true;
    }
    void selection_done(bool answered) override {
        if (answered) follow();
    }
    size_t target_ready() override { return phase() == Phase::BusFree ? 0 : 1; }
    void send(Phase, uint8_t* out, size_t n) override {
        for (size_t k = 0; k < n; ++k) out[k] = read_byte();
    }
    void receive(Phase, const uint8_t* in, size_t n, bool) override {
        set_atn(bus_.atn());
        for (size_t k = 0; k < n; ++k) write_byte(in[k]);
    }
    void transfer_done(Phase, size_t) override { follow(); }
    bool sends_parity_errors() const override { return parity_fault(); }

protected:
    // The cable follows the target's phase; bus free once it has none.
    void follow() {
        const Phase p = phase();
        if (p == Phase::BusFree) bus_.release(this);
        else bus_.set_phase(this, p);
    }

    ScsiBus& bus_;
    int id_;
};

class ByteInitiator : public BusDevice {
public:
    ByteInitiator(ScsiBus& bus, int id) : bus_(bus), id_(id) { bus_.attach(id, this, BusRole::Initiator); }
    ~ByteInitiator() override { bus_.detach(this); }

    virtual uint8_t supply_byte(Phase p) = 0;
    virtual void accept_byte(Phase p, uint8_t value) = 0;
    virtual bool atn() const { return false; }

    // Selects the board at `target_id`; true once it answered within the time-out.
    bool select(int target_id, bool with_atn, uint64_t timeout_ns = 1'000'000) {
        done_ = false;
        bus_.request_selection(this, {.own_id = id_, .dest_id = target_id,
                                      .kind = with_atn ? Selection::Kind::SelectWithAtn : Selection::Kind::Select,
                                      .timeout_ns = timeout_ns});
        run_until(bus_.clock(), [&] { return done_; });
        return answered_;
    }

    // BusDevice
    const char* kind() const override { return "initiator"; }
    void selection_done(bool answered) override {
        answered_ = answered;
        done_ = true;
    }
    size_t initiator_ready(Phase) override { return 1; }
    void send(Phase p, uint8_t* out, size_t n) override {
        for (size_t k = 0; k < n; ++k) out[k] = supply_byte(p);
        if (p == Phase::MsgOut) bus_.set_atn(this, atn());
    }
    void receive(Phase p, const uint8_t* in, size_t n, bool) override {
        for (size_t k = 0; k < n; ++k) accept_byte(p, in[k]);
    }

protected:
    ScsiBus& bus_;
    int id_;
    bool done_ = false, answered_ = false;
};

}  // namespace bench::testing
