// The cable's lines as the bus keeps them: their value and change time through a selection, what a
// target does while the initiator holds ACK (it waits, in order, for the release), a target's first
// phase driven while it answers (on the cable after its BSY), and ATN changed inside a run of bytes
// (with the run's last byte; the target sees it once the handshakes are done).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/scsi_bus.h"

namespace bench {
namespace {

// What a device hears from the bus, in order.
struct Log {
    std::vector<std::string> heard;
};

class Target : public BusDevice {
public:
    Target(ScsiBus& bus, int id, Log& log) : bus_(bus), log_(log) { bus_.attach(id, this, BusRole::Target); }
    ~Target() override { bus_.detach(this); }

    Phase first_phase = Phase::MsgOut;
    size_t offer = 0;  // bytes it moves in the phase it drives
    bool atn_at_done = false;

    const char* kind() const override { return "disk"; }
    bool selected(int, bool) override {
        bus_.set_phase(this, first_phase);
        log_.heard.push_back(std::string("selected, phase now ") + phase_name(bus_.phase()));
        return true;
    }
    size_t target_ready() override { return offer; }
    void send(Phase, uint8_t* out, size_t n) override { std::fill(out, out + n, uint8_t(0x04)); }
    void receive(Phase, const uint8_t*, size_t n, bool) override { offer -= std::min(offer, n); }
    void transfer_done(Phase p, size_t n) override {
        if (is_in_phase(p)) offer -= std::min(offer, n);
        atn_at_done = bus_.atn();
        log_.heard.push_back("transfer done " + std::to_string(n));
    }
    void atn_changed(bool asserted) override { log_.heard.push_back(asserted ? "ATN asserted" : "ATN released"); }

private:
    ScsiBus& bus_;
    Log& log_;
};

class Initiator : public BusDevice {
public:
    Initiator(ScsiBus& bus, int id) : bus_(bus) { bus_.attach(id, this, BusRole::Initiator); }
    ~Initiator() override { bus_.detach(this); }

    bool holds_ack = false;
    size_t out = 0;  // message bytes it sends; ATN drops with the last

    const char* kind() const override { return "board"; }
    size_t initiator_ready(Phase p) override { return is_in_phase(p) ? 1 : out; }
    void send(Phase, uint8_t* o, size_t n) override {
        std::fill(o, o + n, uint8_t(0x06));
        out -= n;
        if (out == 0) bus_.set_atn(this, false);
    }
    void receive(Phase p, const uint8_t*, size_t, bool) override {
        if (p == Phase::MsgIn && holds_ack) bus_.hold_ack(this);
    }

private:
    ScsiBus& bus_;
};

struct Cable : ::testing::Test {
    void select_with_atn() {
        bus.request_selection(&ini, {.own_id = 6, .dest_id = 0, .kind = Selection::Kind::SelectWithAtn, .timeout_ns = 1'000'000});
        clock.advance_to(clock.now_ns() + timings.selection_ns);
    }
    Clock clock;
    Timings timings;
    ScsiBus bus{clock, timings};
    Log log;
    Target tgt{bus, 0, log};
    Initiator ini{bus, 6};
};

// Each step of the selection is a change of the lines at its own moment, and the bus keeps when each
// line last changed.
TEST_F(Cable, SelectionChangesTheLinesStepByStep) {
    clock.advance_to(10'000);
    bus.request_selection(&ini, {.own_id = 6, .dest_id = 0, .kind = Selection::Kind::SelectWithAtn, .timeout_ns = 1'000'000});
    const struct {
        uint64_t t;
        uint16_t mask;
        uint8_t db;
    } steps[] = {
        {10'000, line::kBsy, 0x40},                                  // arbitration
        {12'500, line::kBsy | line::kSel, 0x40},                     // SEL
        {13'750, line::kBsy | line::kSel | line::kAtn | line::kDbp, 0x41},  // both IDs, ATN
        {14'375, line::kSel | line::kAtn | line::kDbp, 0x41},        // BSY released
    };
    for (const auto& s : steps) {
        clock.advance_to(s.t);
        EXPECT_EQ(bus.lines().mask, s.mask) << "at " << s.t;
        EXPECT_EQ(bus.lines().db, s.db) << "at " << s.t;
    }
    clock.advance_to(15'000);  // the disk answers and drives MESSAGE OUT
    EXPECT_EQ(bus.lines().mask, line::kBsy | line::kAtn | line::kMsg | line::kCd);
    EXPECT_EQ(bus.lines().db, 0);
    EXPECT_EQ(bus.changed_ns(line::kBsy), 15'000u);
    EXPECT_EQ(bus.changed_ns(line::kAtn), 13'750u);
    EXPECT_EQ(bus.changed_ns(line::kSel), 15'000u);
    EXPECT_EQ(bus.changed_ns(0), 15'000u) << "DB released";
}

// The target's first phase, driven while it decides to answer, reaches the cable after its BSY.
TEST_F(Cable, TheFirstPhaseComesAfterTheAnswer) {
    struct Order : BusRecordSink {
        std::vector<BusEvent::Kind> kinds;
        void event(const BusEvent& e) override {
            if (e.kind != BusEvent::Kind::Lines) kinds.push_back(e.kind);
        }
    } order;
    bus.record().add_sink(&order);
    select_with_atn();
    bus.record().remove_sink(&order);
    EXPECT_EQ(log.heard.at(0), "selected, phase now BUS FREE") << "not on the cable while it answers";
    EXPECT_EQ(order.kinds, (std::vector<BusEvent::Kind>{BusEvent::Kind::Arbitration, BusEvent::Kind::Selection,
                                                        BusEvent::Kind::Answered, BusEvent::Kind::Phase}));
    EXPECT_EQ(bus.phase(), Phase::MsgOut);
}

// While the initiator holds ACK the target's handshake is not done, and what it asks for meanwhile
// (another phase, bus free) waits; at the release they come in the order it asked.
TEST_F(Cable, WhatTheTargetDoesWaitsForTheReleaseOfAck) {
    tgt.first_phase = Phase::MsgIn;
    tgt.offer = 1;
    ini.holds_ack = true;
    select_with_atn();
    clock.advance_to(clock.now_ns() + 5'000);
    ASSERT_TRUE(bus.is_ack_held());
    EXPECT_EQ(log.heard.size(), 1u) << "no transfer done while ACK is held";
    bus.set_phase(&tgt, Phase::Status);
    bus.release(&tgt);
    EXPECT_EQ(bus.phase(), Phase::MsgIn);
    EXPECT_TRUE(bus.connected());
    ini.holds_ack = false;
    bus.release_ack(&ini);
    EXPECT_EQ(log.heard.back(), "transfer done 1");
    EXPECT_FALSE(bus.connected()) << "then the phase change, then bus free";
    EXPECT_EQ(bus.lines(), Lines{});
}

// The initiator drops ATN while it hands over its last message byte: the change is dated to that
// byte, and the target hears of it only through the cable once the handshake is done.
TEST_F(Cable, AtnDroppedInsideARunGoesWithItsLastByte) {
    tgt.offer = 3;
    ini.out = 3;
    select_with_atn();
    const uint64_t t0 = clock.now_ns();
    clock.advance_to(t0 + 10'000);
    EXPECT_FALSE(bus.atn());
    EXPECT_FALSE(tgt.atn_at_done);
    const uint64_t p = timings.async_byte_ns;
    EXPECT_EQ(bus.changed_ns(line::kAtn), t0 + 2 * p) << "the last byte's start";
    EXPECT_EQ(bus.changed_ns(0), t0 + 2 * p + 3 * p / 10) << "DB holds the last byte from when the initiator put it there";
    EXPECT_EQ(bus.lines().db, 0x06);
    for (const std::string& h : log.heard) EXPECT_NE(h, "ATN released") << "not told while the bytes moved";
}

}  // namespace
}  // namespace bench
