// The waveform: its header, the lines the bus drives as the file shows them (arbitration, selection,
// the answer, phases, asynchronous and synchronous handshakes, ACK held, ATN inside a run, parity, bus
// free, RST), the file's lines equal to the bus's own at every event (the size limit and a write that
// fails: the output sinks' test in tests/program); the GTKWave save file beside it, by what it names and the time it opens at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bus_record.h"
#include "bench/clock.h"
#include "bench/scsi_bus.h"
#include "bench/vcd_writer.h"
#include "tests/bench/bus_events.h"
#include "tests/bench/vcd_parser.h"
#include "tests/text_match.h"

namespace bench {
namespace {

using testing::CableEvents;
using testing::parse_vcd;
using testing::Vcd;

// A target that, once selected, is told which phase to drive and what to send or take there.
class Target : public BusDevice {
public:
    Target(ScsiBus& bus, int id) : bus_(bus) { bus_.attach(id, this, BusRole::Target); }
    ~Target() override { bus_.detach(this); }

    bool listens = true;
    bool parity_fault = false;
    SyncAgreement sync;
    std::vector<uint8_t> got;

    // Drives `p`: in an in phase offers `bytes`, in an out phase asks for `want` of them.
    void drive(Phase p, std::vector<uint8_t> bytes = {}, size_t want = 0) {
        out_ = std::move(bytes);
        sent_ = 0;
        want_ = want;
        got.clear();
        bus_.set_phase(this, p);
        bus_.poke();
    }
    void release() { bus_.release(this); }

    const char* kind() const override { return "disk"; }
    bool selected(int, bool) override { return listens; }
    size_t target_ready() override { return sent_ < out_.size() ? out_.size() - sent_ : want_ - std::min(want_, got.size()); }
    void send(Phase, uint8_t* out, size_t n) override {
        std::copy_n(out_.begin() + long(sent_), n, out);
        sent_ += n;
    }
    void receive(Phase, const uint8_t* in, size_t n, bool) override { got.insert(got.end(), in, in + n); }
    SyncAgreement agreement(int) const override { return sync; }
    bool sends_parity_errors() const override { return parity_fault; }

private:
    ScsiBus& bus_;
    std::vector<uint8_t> out_;
    size_t sent_ = 0, want_ = 0;
};

// An initiator that takes whatever comes, sends what it is given (dropping ATN with the last of it),
// and may keep ACK asserted after a Message In byte.
class Initiator : public BusDevice {
public:
    Initiator(ScsiBus& bus, int id) : bus_(bus), id_(id) { bus_.attach(id, this, BusRole::Initiator); }
    ~Initiator() override { bus_.detach(this); }

    std::vector<uint8_t> out;
    bool holds_ack = false;
    bool waits = false;  // its command does not answer REQ yet
    bool answered = false, done = false;
    SyncAgreement sync;

    void select(int target, bool atn, uint64_t timeout_ns = 250'000'000) {
        bus_.request_selection(this, {.own_id = id_, .dest_id = target,
                                      .kind = atn ? Selection::Kind::SelectWithAtn : Selection::Kind::Select,
                                      .timeout_ns = timeout_ns});
    }

    const char* kind() const override { return "board"; }
    bool reselected(int) override { return true; }
    void selection_done(bool a) override {
        answered = a;
        done = true;
    }
    size_t initiator_ready(Phase p) override { return waits ? 0 : is_in_phase(p) ? 1024 : out.size(); }
    void send(Phase p, uint8_t* o, size_t n) override {
        std::copy_n(out.begin(), n, o);
        out.erase(out.begin(), out.begin() + long(n));
        if (p == Phase::MsgOut && out.empty()) bus_.set_atn(this, false);
    }
    void receive(Phase p, const uint8_t*, size_t, bool) override {
        if (p == Phase::MsgIn && holds_ack) bus_.hold_ack(this);
    }
    SyncAgreement agreement(int) const override { return sync; }

private:
    ScsiBus& bus_;
    int id_;
};

struct Waveform : ::testing::Test {
    Waveform() { vcd.capture(); }
    // Lets time run to `t` (every event due on the way happens).
    void at(uint64_t t) { clock.advance_to(t); }
    Vcd done() {
        bus.record().flush();
        Vcd v = parse_vcd(vcd.text());
        EXPECT_EQ(v.error, "") << vcd.text();
        return v;
    }
    // Selected by the initiator at ID 6 with ATN at `t`: the target at ID 2 answers at once.
    void connect(uint64_t t) {
        at(t);
        ini.select(2, true);
        at(t + timings.selection_ns);
        ASSERT_TRUE(ini.answered);
    }

    Clock clock;
    Timings timings;
    ScsiBus bus{clock, timings};
    VcdWriter vcd{bus.record()};
    Initiator ini{bus, 6};
    Target tgt{bus, 2};
};

bool odd_parity_bit(uint8_t b) { return (std::popcount(b) & 1) == 0; }

TEST_F(Waveform, HeaderDeclaresTheEighteenLinesAtOneNanosecondAllReleased) {
    const Vcd v = done();
    EXPECT_EQ(v.timescale, "1 ns");
    EXPECT_EQ(v.names, (std::vector<std::string>{"BSY", "SEL", "RST", "ATN", "MSG", "CD", "IO", "REQ", "ACK", "DB0",
                                                 "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "DBP"}));
    for (bool b : v.initial) EXPECT_FALSE(b);
    EXPECT_TRUE(v.changes.empty());
}

// Arbitration puts BSY and the arbitrating IDs on the cable; the winner asserts SEL, puts both IDs on
// DB with ATN, releases BSY; the destination answers with BSY (here once it listens) and SEL goes.
TEST_F(Waveform, ArbitrationSelectionAndTheTargetsAnswer) {
    Initiator loser(bus, 0);
    tgt.listens = false;
    at(10'000);
    loser.select(5, false);
    ini.select(2, true);
    at(17'000);
    tgt.listens = true;
    bus.listening(2);
    const Vcd v = done();
    EXPECT_TRUE(v.at("BSY", 10'000));
    EXPECT_EQ(v.db(10'000), 0x41);
    EXPECT_FALSE(v.at("DBP", 10'000)) << "parity is not driven while several IDs arbitrate";
    const auto sel = v.edges("SEL", true);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_GT(sel[0], 10'000u);
    EXPECT_LT(sel[0], 15'000u);
    EXPECT_EQ(v.db(sel[0]), 0x40) << "the loser has released its ID";
    const auto bsy_off = v.edges("BSY", false);
    ASSERT_EQ(bsy_off.size(), 1u);
    EXPECT_GT(bsy_off[0], sel[0]);
    EXPECT_LE(bsy_off[0], 15'000u);
    EXPECT_EQ(v.db(bsy_off[0]), 0x44) << "own and destination ID";
    EXPECT_TRUE(v.at("DBP", bsy_off[0]));  // 0x44: even number of ones, odd parity sets DBP
    EXPECT_TRUE(v.at("ATN", bsy_off[0]));
    EXPECT_FALSE(v.at("BSY", 16'999));
    EXPECT_TRUE(v.at("BSY", 17'000));
    EXPECT_FALSE(v.at("SEL", 17'000));
    EXPECT_EQ(v.db(17'000), 0);
    EXPECT_TRUE(v.at("ATN", 17'000)) << "the initiator keeps ATN for its message";
}

TEST_F(Waveform, AReselectionAssertsIoAndATimeOutReleasesTheLines) {
    at(1000);
    bus.request_selection(&tgt, {.own_id = 2, .dest_id = 6, .kind = Selection::Kind::Reselect, .timeout_ns = 1'000'000});
    at(6000);
    tgt.drive(Phase::MsgIn);
    at(50'000);
    tgt.release();
    at(60'000);
    ini.select(5, true, 235'000);
    at(400'000);
    EXPECT_TRUE(ini.done && !ini.answered);
    const Vcd v = done();
    EXPECT_TRUE(v.at("IO", 5999));
    EXPECT_FALSE(v.at("ATN", 5999));
    EXPECT_TRUE(v.at("IO", 6000) && v.at("MSG", 6000) && v.at("CD", 6000)) << "Message In";
    EXPECT_TRUE(v.at("SEL", 299'999) && v.at("ATN", 299'999));
    EXPECT_FALSE(v.at("BSY", 299'999));
    for (const char* line : {"SEL", "ATN", "IO", "BSY", "DB5", "DB6"}) EXPECT_FALSE(v.at(line, 300'000)) << line;
}

TEST_F(Waveform, PhasesDriveMsgCdAndIo) {
    const struct {
        Phase phase;
        bool msg, cd, io;
    } cases[] = {{Phase::DataOut, 0, 0, 0}, {Phase::DataIn, 0, 0, 1}, {Phase::Command, 0, 1, 0},
                 {Phase::Status, 0, 1, 1},  {Phase::MsgOut, 1, 1, 0}, {Phase::MsgIn, 1, 1, 1}};
    connect(1000);
    uint64_t t = 10'000;
    for (const auto& c : cases) {
        at(t += 1000);
        tgt.drive(c.phase);
    }
    const Vcd v = done();
    t = 10'000;
    for (const auto& c : cases) {
        t += 1000;
        EXPECT_EQ(v.at("MSG", t), c.msg) << phase_name(c.phase);
        EXPECT_EQ(v.at("CD", t), c.cd) << phase_name(c.phase);
        EXPECT_EQ(v.at("IO", t), c.io) << phase_name(c.phase);
        EXPECT_TRUE(v.at("BSY", t));
    }
}

// Asynchronous: each byte within its byte time, REQ up, ACK up, REQ down, ACK down, the byte on DB (with
// its parity) at ACK's rise; in an in phase the target puts it there before REQ, in an out phase the
// initiator answers REQ with it.
TEST_F(Waveform, AsynchronousBytesInEitherDirection) {
    for (const Phase p : {Phase::DataIn, Phase::Command}) {
        SCOPED_TRACE(phase_name(p));
        Clock clock;
        ScsiBus bus(clock, timings);
        VcdWriter vcd(bus.record());
        vcd.capture();
        Initiator ini(bus, 6);
        Target tgt(bus, 2);
        ini.select(2, false);
        clock.advance_to(6000);
        const std::vector<uint8_t> bytes = {0x28, 0x00, 0xFF, 0x01, 0x80};
        const uint64_t start = clock.now_ns();
        if (is_in_phase(p)) {
            tgt.drive(p, bytes);
        } else {
            ini.out = bytes;
            tgt.drive(p, {}, bytes.size());
        }
        clock.advance_to(20'000);
        EXPECT_EQ(is_in_phase(p) ? bytes.size() : tgt.got.size(), bytes.size());
        bus.record().flush();
        const Vcd v = parse_vcd(vcd.text());
        ASSERT_EQ(v.error, "");
        const auto req_up = v.edges("REQ", true), req_down = v.edges("REQ", false);
        const auto ack_up = v.edges("ACK", true), ack_down = v.edges("ACK", false);
        ASSERT_EQ(req_up.size(), bytes.size());
        ASSERT_EQ(req_down.size(), bytes.size());
        ASSERT_EQ(ack_up.size(), bytes.size());
        ASSERT_EQ(ack_down.size(), bytes.size());
        for (size_t k = 0; k < bytes.size(); ++k) {
            const uint64_t byte_start = start + k * timings.async_byte_ns;
            EXPECT_GE(req_up[k], byte_start);
            EXPECT_LT(req_up[k], ack_up[k]);
            EXPECT_LT(ack_up[k], req_down[k]);
            EXPECT_LT(req_down[k], ack_down[k]);
            EXPECT_LE(ack_down[k], byte_start + timings.async_byte_ns);
            EXPECT_EQ(v.db(ack_up[k]), bytes[k]);
            EXPECT_EQ(v.at("DBP", ack_up[k]), odd_parity_bit(bytes[k]));
            if (is_in_phase(p)) {
                EXPECT_EQ(v.db(req_up[k]), bytes[k]) << "valid before REQ";
            } else if (k > 0) {
                EXPECT_EQ(v.db(req_up[k]), bytes[k - 1]) << "the initiator answers REQ with the byte";
            }
        }
    }
}

// Synchronous: REQ pulses at the agreed period, ACK pulses following; never more REQs ahead of the ACKs
// than the offset, and the run ends within its n periods.
TEST_F(Waveform, SynchronousRequestsAtThePeriodWithinTheOffset) {
    std::vector<uint8_t> bytes(40);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(0xA0 + k);
    const uint64_t t0 = 50'000, period = 200;
    const uint8_t offset = 8;
    tgt.sync = ini.sync = {uint32_t(period), offset};
    connect(1000);
    at(t0);
    tgt.drive(Phase::DataIn, bytes);
    at(t0 + bytes.size() * period);
    tgt.drive(Phase::Status);
    const Vcd v = done();
    const auto req = v.edges("REQ", true), ack = v.edges("ACK", true), ack_down = v.edges("ACK", false);
    ASSERT_EQ(req.size(), bytes.size());
    ASSERT_EQ(ack.size(), bytes.size());
    for (size_t k = 1; k < req.size(); ++k) EXPECT_EQ(req[k] - req[k - 1], period);
    for (size_t k = 0; k < req.size(); ++k) {
        EXPECT_EQ(v.db(req[k]), bytes[k]) << "the target's data at its REQ";
        // REQs outstanding when this ACK comes: those up to now minus the ACKs before it.
        const size_t reqs_so_far = size_t(std::upper_bound(req.begin(), req.end(), ack[k]) - req.begin());
        EXPECT_GE(reqs_so_far, k + 1);
        EXPECT_LE(reqs_so_far - k, offset);
    }
    EXPECT_LE(ack_down.back(), t0 + bytes.size() * period);
}

// The target's REQ goes up as it offers and waits there until the initiator's command answers (30 us
// later here): the first ACK comes at the answer, REQ stays up until after it, in an in phase the byte
// is on DB from REQ on (through an ATN the initiator raises meanwhile), in an out phase the initiator
// puts it there with its ACK. The bytes after the first keep their rhythm.
TEST_F(Waveform, RequestRisesAtTheOfferAndAckAtTheAnswer) {
    const struct {
        Phase phase;
        uint32_t period_ns;  // 0: asynchronous
    } cases[] = {{Phase::DataIn, 0}, {Phase::Status, 0}, {Phase::MsgOut, 0}, {Phase::DataOut, 0}, {Phase::DataIn, 200}};
    const uint64_t offer = 10'000, atn = 20'000, answer = 40'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(phase_name(c.phase)) + (c.period_ns ? " synchronous" : ""));
        Clock clock;
        ScsiBus bus(clock, timings);
        VcdWriter vcd(bus.record());
        vcd.capture();
        Initiator ini(bus, 6);
        Target tgt(bus, 2);
        if (c.period_ns) tgt.sync = ini.sync = {c.period_ns, 8};
        const uint64_t byte_ns = c.period_ns ? c.period_ns : timings.async_byte_ns;
        ini.select(2, false);
        ini.waits = true;
        clock.advance_to(offer);
        const std::vector<uint8_t> bytes = c.phase == Phase::Status ? std::vector<uint8_t>{0x02}
                                                                    : std::vector<uint8_t>{0x5A, 0x01, 0xFE, 0x80};
        const bool in = is_in_phase(c.phase);
        if (in) {
            tgt.drive(c.phase, bytes);
        } else {
            ini.out = bytes;
            tgt.drive(c.phase, {}, bytes.size());
        }
        clock.advance_to(atn);
        if (in) bus.set_atn(&ini, true);
        clock.advance_to(answer);
        EXPECT_TRUE(tgt.got.empty()) << "nothing moved before the answer";
        ini.waits = false;
        bus.initiator_command(&ini);
        clock.advance_to(answer + 20 * byte_ns);
        EXPECT_EQ(in ? bytes.size() : tgt.got.size(), bytes.size());
        bus.record().flush();
        const Vcd v = parse_vcd(vcd.text());
        ASSERT_EQ(v.error, "");
        const auto req_up = v.edges("REQ", true), req_down = v.edges("REQ", false), ack_up = v.edges("ACK", true);
        ASSERT_EQ(req_up.size(), bytes.size());
        ASSERT_EQ(ack_up.size(), bytes.size());
        EXPECT_GE(req_up[0], offer);
        EXPECT_LT(req_up[0], offer + byte_ns);
        EXPECT_GE(ack_up[0], answer);
        EXPECT_LT(ack_up[0], answer + byte_ns);
        EXPECT_TRUE(v.at("REQ", answer - 1));
        EXPECT_FALSE(v.at("ACK", answer - 1));
        EXPECT_GT(req_down[0], ack_up[0]);
        EXPECT_EQ(v.db(ack_up[0]), bytes[0]);
        EXPECT_EQ(v.at("DBP", ack_up[0]), odd_parity_bit(bytes[0]));
        if (in) {
            EXPECT_EQ(v.db(req_up[0]), bytes[0]) << "valid before REQ";
            EXPECT_TRUE(v.at("ATN", atn) && v.at("REQ", atn));
            EXPECT_EQ(v.db(atn), bytes[0]) << "the target keeps its byte on DB while REQ waits";
        } else {
            EXPECT_EQ(v.db(req_up[0]), 0) << "the initiator drives DB only when it answers";
        }
        for (size_t k = 2; k < req_up.size(); ++k) EXPECT_EQ(req_up[k] - req_up[k - 1], byte_ns) << k;
        for (size_t k = 1; k < ack_up.size(); ++k) EXPECT_EQ(ack_up[k] - ack_up[k - 1], byte_ns) << k;
    }
}

// The initiator holds ACK on a Message In byte until it accepts the message: ACK stays up, REQ comes
// down, and what the target does next waits for ACK's release.
TEST_F(Waveform, AckHeldOnAMessageByteUntilItIsReleased) {
    connect(1000);
    ini.holds_ack = true;
    at(10'000);
    tgt.drive(Phase::MsgIn, {0x02});
    at(15'000);
    EXPECT_TRUE(bus.is_ack_held());
    tgt.drive(Phase::MsgIn, {0x04});  // waits for ACK
    at(22'000);
    ini.holds_ack = false;
    bus.release_ack(&ini);
    at(30'000);
    tgt.release();
    const Vcd v = done();
    const auto ack_up = v.edges("ACK", true), ack_down = v.edges("ACK", false);
    ASSERT_EQ(ack_up.size(), 2u);
    ASSERT_EQ(ack_down.size(), 2u);
    EXPECT_LT(ack_up[0], 11'000u);
    EXPECT_EQ(ack_down[0], 22'000u);
    EXPECT_FALSE(v.at("REQ", 21'999));
    EXPECT_EQ(v.db(ack_up[1]), 0x04);
    EXPECT_GT(ack_up[1], 22'000u) << "the next byte only after the release";
    EXPECT_LT(ack_down[1], 23'000u);
}

// ATN dropped before the last byte of a Message Out run goes with that byte.
TEST_F(Waveform, AtnDroppedInsideARunIsDrawnInOrder) {
    connect(1000);
    ini.out = {0x01, 0x03, 0x01};
    at(10'000);
    tgt.drive(Phase::MsgOut, {}, 3);
    at(20'000);
    tgt.drive(Phase::MsgIn);
    const Vcd v = done();
    const auto atn_down = v.edges("ATN", false);
    const auto ack = v.edges("ACK", true);
    ASSERT_EQ(atn_down.size(), 1u);
    ASSERT_EQ(ack.size(), 3u);
    EXPECT_EQ(atn_down[0], 12'000u) << "at the last byte's start";
    EXPECT_LT(atn_down[0], ack[2]) << "before the last byte's ACK";
    EXPECT_GT(atn_down[0], ack[1]);
    EXPECT_EQ(v.db(ack[2]), 0x01);
}

TEST_F(Waveform, AParityFaultDrivesDbpWrong) {
    tgt.parity_fault = true;
    connect(1000);
    at(10'000);
    tgt.drive(Phase::DataIn, {0x00, 0x07});
    at(20'000);
    const Vcd v = done();
    const auto ack = v.edges("ACK", true);
    ASSERT_EQ(ack.size(), 2u);
    EXPECT_FALSE(v.at("DBP", ack[0]));  // 0x00 takes DBP up; the fault leaves it down
    EXPECT_TRUE(v.at("DBP", ack[1]));
}

TEST_F(Waveform, BusFreeReleasesEverythingAndRstIsAPulse) {
    tgt.sync = {200, 2};  // the initiator stays asynchronous: two bytes fit, the third REQ is never answered
    connect(1000);
    at(7000);
    tgt.drive(Phase::DataIn, {0x12, 0x34, 0x56});
    at(9000);
    tgt.release();
    at(20'000);
    bus.reset(6);
    at(30'000);
    bus.reset(6);  // again while RST is up: it stays up until the later end
    at(70'000);
    bus.note(&ini, "after");
    const Vcd v = done();
    for (const std::string& n : v.names) EXPECT_FALSE(v.at(n, 9000)) << n;
    EXPECT_TRUE(v.at("REQ", 8500)) << "the fault's REQ that no ACK answers";
    EXPECT_EQ(v.edges("ACK", true).size(), 2u);
    const auto rst_up = v.edges("RST", true), rst_down = v.edges("RST", false);
    ASSERT_EQ(rst_up.size(), 1u);
    ASSERT_EQ(rst_down.size(), 1u);
    EXPECT_EQ(rst_up[0], 20'000u);
    EXPECT_EQ(rst_down[0], 55'000u);
    EXPECT_EQ(v.end_ns, 70'000u) << "the waveform runs to the last moment of the record";
}

// Whatever the cable does, the file's lines at the moment of each event of the record are the bus's own
// (after the last event of that moment; a run's once its last handshake is over, and none taken while
// a run's handshakes go on).
TEST_F(Waveform, TheFileHasTheBusLinesAtEveryEvent) {
    struct Sampler : BusRecordSink {
        std::map<uint64_t, Lines> at;
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        void event(const BusEvent& e) override {
            if (!is_cable_event(e.kind)) return;
            if (e.kind != BusEvent::Kind::Bytes) {
                at[e.time_ns] = e.lines;
                return;
            }
            const uint64_t end = e.handshakes().start_ns(e.count);
            runs.push_back({e.time_ns, end});
            at[end] = e.lines;
        }
        bool inside_a_run(uint64_t t) const {
            return std::any_of(runs.begin(), runs.end(), [t](const auto& r) { return t >= r.first && t < r.second; });
        }
    } sampler;
    bus.record().add_sink(&sampler);
    tgt.sync = ini.sync = {100, 4};
    ini.out = {0xC0};
    connect(1000);
    tgt.drive(Phase::MsgOut, {}, 1);
    at(8000);
    ini.out = {0x08, 0x00, 0x00, 0x01, 0x01, 0x00};
    tgt.drive(Phase::Command, {}, 6);
    at(20'000);
    tgt.drive(Phase::DataIn, std::vector<uint8_t>(64, 0x5A));
    at(40'000);
    tgt.drive(Phase::Status, {0x00});
    at(50'000);
    ini.holds_ack = true;
    tgt.drive(Phase::MsgIn, {0x00});
    at(60'000);
    bus.release_ack(&ini);
    tgt.release();
    bus.record().remove_sink(&sampler);
    const Vcd v = done();
    ASSERT_GT(sampler.at.size(), 10u);
    for (const auto& [t, l] : sampler.at) {
        if (sampler.inside_a_run(t)) continue;
        Lines drawn;
        for (int s = 0; s < 9; ++s)
            if (v.at(s, t)) drawn.mask |= uint16_t(1u << s);
        if (v.at("DBP", t)) drawn.mask |= line::kDbp;
        drawn.db = v.db(t);
        EXPECT_EQ(drawn.mask, l.mask) << "at " << t;
        EXPECT_EQ(drawn.db, l.db) << "at " << t;
    }
    EXPECT_EQ(bus.lines(), Lines{}) << "bus free: every line released";
}

// An initiator that keeps toggling ATN while the target's REQ waits in an in phase: the waveform stays in
// time order with every ATN change, REQ up before the answer and the byte's ACK after it.
TEST_F(Waveform, AtnChangesWithoutEndWhileRequestWaits) {
    connect(1000);
    ini.waits = true;
    at(10'000);
    tgt.drive(Phase::DataIn, {0x33});
    uint64_t t = 10'000;
    for (int k = 0; k < 10'000; ++k) {
        at(t += 100);
        bus.set_atn(&ini, k % 2 == 1);  // the selection left it asserted
    }
    ini.waits = false;
    bus.initiator_command(&ini);
    at(t + 10'000);
    const Vcd v = done();
    EXPECT_EQ(v.edges("ATN", true).size(), 5000u + 1) << "with the selection's";
    ASSERT_EQ(v.edges("ACK", true).size(), 1u);
    EXPECT_GT(v.edges("ACK", true)[0], t);
    EXPECT_TRUE(v.at("REQ", t));
    EXPECT_EQ(v.edges("REQ", true).size(), 1u);
}

// The file ends with a time mark after its last change, so that a reader that makes samples up to
// the last mark, and not at it, still sees that change: the record's last moment when something came
// after the change (here a device's note), else a fixed step after it.
TEST_F(Waveform, EndsWithATimeMarkAfterItsLastChange) {
    for (const bool later_event : {false, true}) {
        SCOPED_TRACE(later_event ? "a note after the bus free" : "the bus free last");
        Clock clock;
        ScsiBus bus(clock, timings);
        VcdWriter vcd(bus.record());
        vcd.capture();
        Initiator ini(bus, 6);
        Target tgt(bus, 2);
        ini.select(2, false);
        clock.advance_to(10'000);
        tgt.drive(Phase::Status, {0x00});
        clock.advance_to(30'000);
        tgt.release();
        clock.advance_to(50'000);
        if (later_event) bus.note(&tgt, "done");
        bus.record().flush();
        const Vcd v = parse_vcd(vcd.text());
        ASSERT_EQ(v.error, "");
        ASSERT_FALSE(v.changes.empty());
        EXPECT_EQ(v.changes.back().t, 30'000u);
        EXPECT_EQ(v.edges("BSY", false).back(), 30'000u);
        if (later_event) EXPECT_EQ(v.end_ns, 50'000u);
        else EXPECT_GT(v.end_ns, 30'000u);
        bus.record().flush();  // a second flush adds nothing
        EXPECT_EQ(parse_vcd(vcd.text()).end_ns, v.end_ns);
    }
}

// ---------------------------------------------------------------------------------------------------
// The GTKWave save file

struct ScratchDir {
    ScratchDir() {
        char name[] = "/tmp/qs4_gtkwXXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::system(("rm -rf " + path).c_str()); }
    std::string path;
};

TEST(WaveformSaveFile, GoesBesideAWaveformThatIsAFile) {
    ScratchDir dir;
    const std::string d = dir.path;
    std::ofstream(d + "/made.vcd") << "";
    const struct {
        std::string vcd, save;
    } cases[] = {
        {d + "/made.vcd", d + "/made.gtkw"},
        {d + "/new.vcd", d + "/new.gtkw"},  // not made yet: it will be a file
        {d + "/bus", d + "/bus.gtkw"},
        {d + "/bus.vcd.old", d + "/bus.vcd.old.gtkw"},
        {"bus.vcd", "bus.gtkw"},
        {"/dev/null", ""},  // a device: no file beside it
        {d, ""},            // a directory
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gtkwave_save_path(c.vcd), c.save) << c.vcd;
}

// What a save file says, line by line.
struct SaveFile {
    std::vector<std::string> lines;
    std::string value(const std::string& key) const {  // "[timestart] 0": "0"
        for (const std::string& l : lines)
            if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
        return {};
    }
    // The trace lines between a group's two marks ("-control").
    std::vector<std::string> group(const std::string& name) const {
        std::vector<std::string> out;
        int marks = 0;
        for (const std::string& l : lines) {
            if (l == "-" + name) {
                ++marks;
                continue;
            }
            if (marks == 1 && l[0] != '@') out.push_back(l);
        }
        return marks == 2 ? out : std::vector<std::string>{"(no group " + name + ")"};
    }
};

SaveFile read_save_file(const std::string& path) {
    SaveFile f;
    std::istringstream in(text_match::read_file(path));
    for (std::string l; std::getline(in, l);) f.lines.push_back(l);
    return f;
}

// The save file names the waveform and itself from the root, groups the control lines and the data
// bus (DB7-DB0 made one vector), names no signal the waveform does not declare, and opens on the first
// command: from its arbitration to the bus free after its status, with a little room on either side.
TEST(WaveformSaveFile, OpensTheControlLinesAndTheDataBusAtTheFirstCommand) {
    ScratchDir dir;
    const std::string vcd_path = dir.path + "/bus.vcd";
    {
        BusRecord record;
        VcdWriter vcd(record);
        ASSERT_TRUE(vcd.open(vcd_path));
        EXPECT_EQ(vcd.save_path(), dir.path + "/bus.gtkw");
        CableEvents cable(record);
        // A selection that times out carries no command; the first command starts at 100 us.
        cable.arbitration(1000, 6, 0x40);
        cable.selection(6000, 6, 3, true);
        cable.timed_out(250'000, 6, 3);
        cable.select(400'000, 6, 0);
        cable.phase(406'000, Phase::Command);
        cable.bytes(407'000, Phase::Command, {0x08, 0, 0, 0, 1, 0}, 6, "board");
        cable.phase(420'000, Phase::MsgIn);
        cable.bytes(421'000, Phase::MsgIn, {0x02, 0x04});
        cable.bus_free(423'000);  // disconnected: the command goes on
        cable.arbitration(600'000, 0, 0x01, "disk");
        cable.selection(605'000, 0, 6, false, true, "disk");
        cable.answered(605'000, 6, 0, "board");
        cable.phase(610'000, Phase::Status);
        cable.bytes(611'000, Phase::Status, {0x00});
        cable.bytes(612'000, Phase::MsgIn, {0x00});
        cable.bus_free(613'000);
        cable.select(2'000'000, 6, 0);
        cable.bus_free(2'500'000);
        record.flush();
        EXPECT_EQ(vcd.view_from_ns(), 400'000u);
        EXPECT_EQ(vcd.view_to_ns(), 613'000u);
        EXPECT_EQ(vcd.save_error(), "");
    }
    const SaveFile f = read_save_file(dir.path + "/bus.gtkw");
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.value("[dumpfile]"), "\"" + vcd_path + "\"");
    EXPECT_EQ(f.value("[savefile]"), "\"" + dir.path + "/bus.gtkw\"");
    EXPECT_EQ(f.group("control"), (std::vector<std::string>{"scsi.BSY", "scsi.SEL", "scsi.RST", "scsi.ATN", "scsi.MSG",
                                                            "scsi.CD", "scsi.IO", "scsi.REQ", "scsi.ACK"}));
    EXPECT_EQ(f.group("data"), (std::vector<std::string>{
                                   "#{scsi.DB[7:0]} scsi.DB7 scsi.DB6 scsi.DB5 scsi.DB4 scsi.DB3 scsi.DB2 scsi.DB1 scsi.DB0",
                                   "scsi.DBP"}));
    const Vcd v = parse_vcd(text_match::read_file(vcd_path));
    ASSERT_EQ(v.error, "");
    for (const std::string& l : f.lines) {
        if (std::string("[@-*").find(l[0]) != std::string::npos) continue;  // not a trace
        std::istringstream words(l);
        for (std::string w; words >> w;) {
            if (w.rfind("#{", 0) == 0) continue;  // the combined vector's own name
            EXPECT_GE(v.index(w.substr(5)), 0) << w << " is no line of the waveform";
        }
    }

    // The window: GTKWave shows 2^-zoom time units in 200 pixels, from [timestart], the marker at the
    // command's start. Whatever the panes beside it take of the window's width, the command fits in
    // what is left, and fills more than half of it.
    const uint64_t start = std::stoull(f.value("[timestart]"));
    double zoom = 0;
    uint64_t marker = 0;
    for (const std::string& l : f.lines)
        if (l[0] == '*') std::sscanf(l.c_str(), "*%lf %lu", &zoom, &marker);
    EXPECT_EQ(marker, 400'000u);
    const double width_px = std::stod(f.value("[size]"));
    const double panes_px = std::stod(f.value("[sst_width]")) + std::stod(f.value("[signals_width]"));
    const double ns_per_px = std::pow(2.0, -zoom) / 200.0;
    EXPECT_LT(start, 400'000u);
    EXPECT_GT(start, 380'000u);
    EXPECT_GE(start + ns_per_px * (width_px - panes_px - 60), 613'000.0);
    EXPECT_LE(ns_per_px * (width_px - panes_px) / 2, 213'000.0);
}

}  // namespace
}  // namespace bench
