// The peer initiator against a small fake board in target mode: the board answers the selection and
// drives the phases one handshake at a time, as the chip does for the program's target mode.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bus_trace.h"
#include "bench/peer.h"
#include "bench/scsi_codes.h"
#include "tests/bench/step_target.h"
#include "tests/text_match.h"

namespace bench {
namespace {

constexpr int kBoard = 6;
constexpr int kPeer = 0;

using scsi::Op;

// A board in target mode reduced to what the peer can see: a one-buffer loopback device that takes
// the identify and the CDB at selection, answers SDTR with the period unchanged and offset 8 (any other
// message with MESSAGE REJECT), and disconnects Reads and Writes whose identify grants it.
class FakeBoard : public testing::StepTarget {
public:
    explicit FakeBoard(ScsiBus& bus, int id = kBoard) : StepTarget(bus, id) {}

    // Faults and choices for a test.
    bool reject_sdtr = false;
    int read_bytes_override = -1;  // send this many bytes for a Read instead of the CDB's length
    bool corrupt_read = false;
    uint8_t status = 0x00;
    std::vector<uint8_t> sense{0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
    int disconnect_after_bytes = 0;  // a Read with disconnect sends this many bytes before DISCONNECT

    void clear_faults() {
        reject_sdtr = corrupt_read = false;
        read_bytes_override = -1;
        status = 0x00;
        sense = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
        disconnect_after_bytes = 0;
    }

    // What it saw.
    struct Selection {
        bool atn;
        int identify;  // -1: none
        std::vector<uint8_t> cdb;
        std::vector<uint8_t> messages_out;
    };
    std::vector<Selection> seen;
    std::vector<bool> atn_before_message_bytes;

    void on_selected(int, bool atn) override { seen.push_back({atn, -1, {}, {}}); }
    void bus_reset() override {
        StepTarget::bus_reset();
        sync = {};
    }

    // Runs the connection the last selection opened to its end, as the program's target mode would:
    // the selection response takes the identify and the CDB first.
    void serve() {
        ASSERT_TRUE(connected());
        Selection& s = seen.back();
        bool stopped_in_message_out = false;
        if (s.atn) {
            s.identify = take(Phase::MsgOut);
            stopped_in_message_out = atn();
        }
        if (stopped_in_message_out) {
            serve_message_out(s);
            return;
        }
        const uint8_t code = take(Phase::Command);
        const Op op = Op(code);
        s.cdb.push_back(code);
        static constexpr int kLength[8] = {6, 10, 1, 1, 1, 12, 6, 6};  // the chip's: groups 2-4 opcode only
        for (int i = 1; i < kLength[code >> 5]; ++i) s.cdb.push_back(take(Phase::Command));
        const bool may_disconnect = s.identify >= 0 && (s.identify & 0x40);
        if (op == Op::RequestSense) {
            for (uint8_t b : sense) give(Phase::DataIn, b);
        } else if (op == Op::Read6 || op == Op::Read10) {
            const size_t blocks = op == Op::Read6 ? s.cdb[4] : size_t(s.cdb[7]) << 8 | s.cdb[8];
            size_t n = blocks * 512;
            if (read_bytes_override >= 0) n = size_t(read_bytes_override);
            if (may_disconnect) disconnect([&] {
                for (int i = 0; i < disconnect_after_bytes; ++i) give(Phase::DataIn, buffer_[size_t(i)]);
            });
            for (size_t k = 0; k < n; ++k) {
                uint8_t b = k < buffer_.size() ? buffer_[k] : 0;
                if (corrupt_read && k == 100) b ^= 0x01;
                give(Phase::DataIn, b);
            }
        } else if (op == Op::Write6 || op == Op::Write10) {
            const size_t blocks = op == Op::Write6 ? s.cdb[4] : size_t(s.cdb[7]) << 8 | s.cdb[8];
            if (may_disconnect) disconnect([] {});
            buffer_.resize(std::max(buffer_.size(), blocks * 512));
            for (size_t k = 0; k < blocks * 512; ++k) buffer_[k] = take(Phase::DataOut);
        } else if ((code >> 5) >= 2 && (code >> 5) <= 4) {
            return;  // reserved group: the program stops here and waits for the operator
        }
        give(Phase::Status, status);
        give(Phase::MsgIn, 0x00);
        release();
    }

private:
    void serve_message_out(Selection& s) {
        // Receive Message Sequence: one whole message.
        for (;;) {
            atn_before_message_bytes.push_back(atn());
            s.messages_out.push_back(take(Phase::MsgOut));
            const auto& m = s.messages_out;
            if (m[0] != 0x01 || (m.size() >= 2 && m.size() == size_t(m[1]) + 2)) break;
        }
        const auto& m = s.messages_out;
        const bool sdtr = m.size() == 5 && m[1] == 0x03 && m[2] == 0x01;
        if (reject_sdtr || !sdtr) {
            give(Phase::MsgIn, 0x07);
            sync = {};
        } else {
            for (uint8_t b : {0x01, 0x03, 0x01, int(s.messages_out[3]), 8}) give(Phase::MsgIn, uint8_t(b));
            sync = {s.messages_out[3] * 4u, 8};  // its data phases now run synchronous, as the peer's
        }
        release();  // Disconnect
    }
    void disconnect(const std::function<void()>& before) {
        give(Phase::MsgIn, 0x02);
        before();
        give(Phase::MsgIn, 0x04);
        release();
        ASSERT_TRUE(reselect(kPeer));
        give(Phase::MsgIn, 0x80);
    }

    std::vector<uint8_t> buffer_;
};

class PeerTest : public ::testing::Test {
protected:
    Clock clock;
    Timings timings;
    ScsiBus bus{clock, timings};
    FakeBoard board{bus};
    std::unique_ptr<PeerInitiator> peer;

    void SetUp() override { make({}); }
    void make(const std::vector<PeerStep>& script, const std::function<void(PeerConfig&)>& set = {}) {
        peer.reset();
        PeerConfig c;
        c.id = kPeer;
        c.script = script;
        if (set) set(c);
        peer = std::make_unique<PeerInitiator>(bus, c, timings, kBoard);
    }
    // The board enables selection; after the gap the peer selects it and the board serves the
    // command. False if the peer did not select.
    bool cycle() {
        const size_t before = board.seen.size();
        board.listen();
        clock.advance(peer->config().gap_ns + timings.selection_ns);
        if (board.seen.size() == before) return false;
        board.serve();
        return true;
    }
};

TEST_F(PeerTest, DefaultScriptRunsCleanAgainstALoopbackBoard) {
    for (int i = 0; i < 1 + 6 * 3; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
    const auto& c = peer->counts();
    EXPECT_EQ(c.commands, 18u);
    EXPECT_EQ(c.good, 18u);
    EXPECT_EQ(c.check + c.miscompare + c.aborted + c.errors, 0u);
    EXPECT_EQ(c.sdtr_sent, 1u);  // once after power-on, not every round
    EXPECT_EQ(c.sdtr_agreed, 1u);
    const SyncAgreement a = peer->agreement(kBoard);
    EXPECT_EQ(a.period_ns, 200u);
    EXPECT_EQ(a.offset, 8);
    EXPECT_EQ(peer->agreement(2).offset, 0);

    // The order, the identify bytes and the CDBs of one round.
    const auto& s = board.seen;
    EXPECT_EQ(s[0].messages_out, (std::vector<uint8_t>{0x01, 0x03, 0x01, 0x32, 15}));
    EXPECT_EQ(s[0].identify, 0x80);
    const std::vector<std::vector<uint8_t>> round{
        {uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0},          {uint8_t(Op::Write6), 0, 0, 0, 1, 0}, {uint8_t(Op::Read6), 0, 0, 0, 1, 0}, {uint8_t(Op::RequestSense), 0, 0, 0, 18, 0},
        {uint8_t(Op::Write10), 0, 0, 0, 0, 0, 0, 0, 2, 0}, {uint8_t(Op::Read10), 0, 0, 0, 0, 0, 0, 0, 2, 0},
    };
    for (size_t i = 0; i < round.size(); ++i) {
        EXPECT_EQ(s[1 + i].cdb, round[i]) << i;
        EXPECT_EQ(s[1 + i].identify, i >= 4 ? 0xC0 : 0x80) << i;
        EXPECT_EQ(s[7 + i].cdb, round[i]) << "second round " << i;
    }
    EXPECT_FALSE(peer->command_in_progress());
    EXPECT_TRUE(clock.idle());
}

TEST_F(PeerTest, AtnStaysUpThroughTheSdtrAndDropsBeforeItsLastByte) {
    ASSERT_TRUE(cycle());
    EXPECT_EQ(board.atn_before_message_bytes, (std::vector<bool>{true, true, true, true, false}));
}

TEST_F(PeerTest, WhatTheBoardSendsBackIsJudged) {
    using C = PeerInitiator::Counts;
    struct Case {
        const char* what;
        std::vector<PeerStep> script;
        std::function<void(FakeBoard&)> fault;
        uint32_t C::*counter;
    };
    const Case cases[] = {
        {"read data equal to the last write", {PeerStep::Write6, PeerStep::Read6}, [](FakeBoard&) {}, &C::good},
        {"one byte of read data wrong", {PeerStep::Write6, PeerStep::Read6},
         [](FakeBoard& b) { b.corrupt_read = true; }, &C::miscompare},
        {"read data short", {PeerStep::Write6, PeerStep::Read6},
         [](FakeBoard& b) { b.read_bytes_override = 300; }, &C::miscompare},
        {"read data past the length", {PeerStep::Write6, PeerStep::Read6},
         [](FakeBoard& b) { b.read_bytes_override = 513; }, &C::errors},
        {"CHECK CONDITION", {PeerStep::Write6, PeerStep::Read6}, [](FakeBoard& b) { b.status = 0x02; }, &C::check},
        {"BUSY", {PeerStep::Write6, PeerStep::Read6}, [](FakeBoard& b) { b.status = 0x08; }, &C::errors},
        {"sense bytes as the board sends them", {PeerStep::Write6, PeerStep::RequestSense}, [](FakeBoard&) {},
         &C::good},
        {"other sense bytes", {PeerStep::Write6, PeerStep::RequestSense},
         [](FakeBoard& b) { b.sense[2] = 0x06; }, &C::miscompare},
        {"two blocks after a disconnect", {PeerStep::Write10Disconnect, PeerStep::Read10Disconnect},
         [](FakeBoard&) {}, &C::good},
        // Bytes sent after SAVE DATA POINTERS but before DISCONNECT come again after the reselection.
        {"data sent again after the reselection", {PeerStep::Write10Disconnect, PeerStep::Read10Disconnect},
         [](FakeBoard& b) { b.disconnect_after_bytes = 100; }, &C::good},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make(c.script);
        ASSERT_TRUE(cycle());
        c.fault(board);
        ASSERT_TRUE(cycle());
        board.clear_faults();
        const auto& n = peer->counts();
        EXPECT_EQ(n.commands, 2u);
        EXPECT_EQ(n.*(c.counter), c.counter == &C::good ? 2u : 1u);
        EXPECT_EQ(n.good + n.check + n.miscompare + n.aborted + n.errors, 2u);
    }
}

TEST_F(PeerTest, RejectedSdtrLeavesItAsynchronousAndIsNotRetriedUntilAReset) {
    board.reject_sdtr = true;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(peer->counts().sdtr_rejected, 1u);
    EXPECT_EQ(peer->agreement(kBoard).offset, 0);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(board.seen.back().cdb[0], uint8_t(Op::TestUnitReady));  // no second SDTR

    bus.reset(kBoard);
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(board.seen.back().cdb.empty());  // SDTR again after the reset
    EXPECT_EQ(peer->counts().sdtr_sent, 2u);
}

TEST_F(PeerTest, BusResetCutsTheCommandInProgressAndDropsTheAgreement) {
    ASSERT_TRUE(cycle());  // SDTR agreed
    EXPECT_EQ(peer->agreement(kBoard).offset, 8);
    board.listen();
    clock.advance(peer->config().gap_ns + timings.selection_ns);
    ASSERT_TRUE(peer->command_in_progress());  // selected, the board serves nothing
    EXPECT_NE(peer->report().find("1 aborted"), std::string::npos);
    bus.reset(kBoard);
    EXPECT_FALSE(peer->command_in_progress());
    EXPECT_EQ(peer->counts().aborted, 1u);
    EXPECT_EQ(peer->agreement(kBoard).offset, 0);
}

TEST_F(PeerTest, ReservedGroupOpcodeIsLeftHangingUntilTheBusReset) {
    make({PeerStep::ReservedGroup});
    ASSERT_TRUE(cycle());
    EXPECT_EQ(board.seen.back().cdb, (std::vector<uint8_t>{0x40}));
    EXPECT_TRUE(peer->command_in_progress());
    bus.reset(kBoard);
    EXPECT_EQ(peer->counts().aborted, 1u);
}

TEST_F(PeerTest, ScriptStepsSelectAndSendWhatTheyName) {
    struct Case {
        PeerStep step;
        bool atn;
        int identify;
        std::vector<uint8_t> cdb;
    };
    const Case cases[] = {
        {PeerStep::NoAtnTestUnitReady, false, -1, {uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0}},
        {PeerStep::Inquiry, true, 0x80, {uint8_t(Op::Inquiry), 0, 0, 0, 36, 0}},
        {PeerStep::CaseAA, true, 0x80, {uint8_t(Op::Read6), 0, 0, 0, 1, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.step));
        make({c.step});
        ASSERT_TRUE(cycle());
        const auto& s = board.seen.back();
        EXPECT_EQ(s.atn, c.atn);
        EXPECT_EQ(s.identify, c.identify);
        EXPECT_EQ(s.cdb, c.cdb);
        EXPECT_FALSE(peer->command_in_progress());
    }
}

TEST_F(PeerTest, BusResetStepResetsTheCableThenGoesOn) {
    make({PeerStep::BusReset, PeerStep::TestUnitReady});
    EXPECT_FALSE(cycle());  // the reset selects nobody
    EXPECT_EQ(board.resets, 1);
    EXPECT_EQ(peer->counts().bus_resets, 1u);
    EXPECT_EQ(peer->counts().aborted, 0u);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(board.seen.back().cdb[0], uint8_t(Op::TestUnitReady));
}

TEST_F(PeerTest, WaitsWhileADiskHoldsADisconnectedCommandWithTheBoard) {
    bus.set_disconnected(2, kBoard, true);
    EXPECT_FALSE(cycle());
    EXPECT_TRUE(clock.idle());
    bus.set_disconnected(2, kBoard, false);
    EXPECT_TRUE(cycle());
}

TEST_F(PeerTest, AStepTheBoardDidNotAnswerWaitsForTheNextEnableSelection) {
    board.listen();
    board.stop_listening();  // the program left target mode within the gap
    clock.advance(peer->config().gap_ns + timings.selection_ns);
    EXPECT_TRUE(board.seen.empty());
    EXPECT_FALSE(peer->command_in_progress());
    clock.advance(250'000'000);  // SEL stays up until the peer's selection time-out
    EXPECT_TRUE(clock.idle());   // no retry of its own
    ASSERT_TRUE(cycle());
    EXPECT_EQ(board.seen.back().messages_out.size(), 5u);  // still the SDTR
    EXPECT_EQ(peer->counts().sdtr_sent, 1u);
}

TEST_F(PeerTest, FollowsTheBoardToTheIdItListensAt) {
    ASSERT_TRUE(cycle());  // SDTR with the board at 6
    FakeBoard moved(bus, 5);
    moved.listen();
    clock.advance(peer->config().gap_ns + timings.selection_ns);
    ASSERT_EQ(moved.seen.size(), 1u);
    moved.serve();
    EXPECT_EQ(moved.seen[0].messages_out.size(), 5u);  // a new target: negotiate first
    EXPECT_EQ(peer->agreement(5).offset, 8);
    EXPECT_EQ(peer->agreement(kBoard).offset, 0);
}

TEST_F(PeerTest, ListeningTwiceSchedulesOneCommand) {
    board.listen();
    board.listen();
    clock.advance(peer->config().gap_ns + timings.selection_ns);
    EXPECT_EQ(board.seen.size(), 1u);
    board.serve();
    EXPECT_TRUE(clock.idle());
}

TEST_F(PeerTest, ReportGivesTheCounts) {
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(cycle());
    const std::string r = peer->report();
    EXPECT_NE(r.find("6 commands, 6 good, 0 check, 0 miscompare, 0 aborted, 0 errors"), std::string::npos) << r;
    EXPECT_NE(r.find("1 SDTR, 1 agreed, 0 rejected"), std::string::npos) << r;
}

TEST_F(PeerTest, TraceShowsTheCdbEveryMessageAndStatusAndDataPerPhase) {
    make({PeerStep::Write6});
    BusTrace trace(bus.record());
    trace.capture();
    ASSERT_TRUE(cycle());
    const std::string& t = trace.text();
    EXPECT_TRUE(text_match::in_order(t, {
        "peer 0    WRITE (6)", "peer 0    SELECTION of ID 6, ATN", "peer 0    MESSAGE OUT  80",
        "peer 0    COMMAND  0A 00 00 00 01 00  WRITE (6) LBA 0, 1 block", "board 6   STATUS  00 GOOD",
        "board 6   MESSAGE IN  00  COMMAND COMPLETE", "peer 0    WRITE (6) good",
    }));
    // The board took the data a byte at a time; the listing shows the phase as one.
    EXPECT_NE(t.find("peer 0    DATA OUT  512 bytes"), std::string::npos) << t;
}

// Messages under ATN that the board does not support, each answered with MESSAGE REJECT by a board
// that knows SCSI-2: the peer counts that as the right answer.
TEST_F(PeerTest, UnsupportedMessagesGoOutUnderAtnAndMessageRejectIsTheRightAnswer) {
    const std::pair<PeerStep, std::vector<uint8_t>> cases[] = {
        {PeerStep::Wdtr, {0x01, 0x02, 0x03, 0x01}},
        {PeerStep::ShortSdtr, {0x01, 0x02, 0x01, 0x32}},  // no offset byte
    };
    for (const auto& [step, bytes] : cases) {
        SCOPED_TRACE(int(step));
        make({step});
        board.atn_before_message_bytes.clear();
        ASSERT_TRUE(cycle());
        EXPECT_EQ(board.seen.back().identify, 0x80);
        EXPECT_EQ(board.seen.back().messages_out, bytes);
        EXPECT_EQ(board.atn_before_message_bytes, (std::vector<bool>{true, true, true, false}));
        EXPECT_FALSE(peer->command_in_progress());
        EXPECT_EQ(peer->counts().good, 1u);
        EXPECT_EQ(peer->counts().commands, 1u);
        EXPECT_EQ(peer->agreement(kBoard).offset, 0);
    }
}

// The Request Sense allocation length: the CDB carries it, and the board must send no more than it
// (0 asks for four bytes) and no fewer than its eight bytes would give.
TEST_F(PeerTest, RequestSenseAllocationLengthIsSentAndHeldTo) {
    const std::vector<uint8_t> all{0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
    struct Case {
        uint8_t allocation;
        size_t sent;  // what the board sends
        uint32_t PeerInitiator::Counts::*counter;
    };
    using C = PeerInitiator::Counts;
    const Case cases[] = {
        {4, 4, &C::good},       {0, 4, &C::good},       {7, 7, &C::good},         {18, 8, &C::good},
        {4, 8, &C::errors},     {0, 8, &C::errors},     {7, 6, &C::miscompare},   {18, 7, &C::miscompare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "allocation " << int(c.allocation) << ", " << c.sent << " sent");
        make({PeerStep::RequestSense}, [&](PeerConfig& p) { p.sense_allocation = c.allocation; });
        board.sense.assign(all.begin(), all.begin() + long(c.sent));
        ASSERT_TRUE(cycle());
        board.clear_faults();
        EXPECT_EQ(board.seen.back().cdb, (std::vector<uint8_t>{uint8_t(Op::RequestSense), 0, 0, 0, c.allocation, 0}));
        EXPECT_EQ(peer->counts().*(c.counter), 1u);
        EXPECT_EQ(peer->counts().commands, 1u);
    }
}

// A peer set to negotiate once in the run does not negotiate again after a bus reset: it stays
// asynchronous, as every device is after a reset.
TEST_F(PeerTest, SdtrOnceIsNotRepeatedAfterAReset) {
    make({PeerStep::Sdtr, PeerStep::TestUnitReady}, [](PeerConfig& p) { p.sdtr_after_reset = false; });
    ASSERT_TRUE(cycle());
    EXPECT_EQ(peer->agreement(kBoard).offset, 8);
    bus.reset(kBoard);
    EXPECT_EQ(peer->agreement(kBoard).offset, 0);
    ASSERT_TRUE(cycle());
    EXPECT_EQ(board.seen.back().cdb, (std::vector<uint8_t>{uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0}));
    ASSERT_TRUE(cycle());
    EXPECT_EQ(peer->counts().sdtr_sent, 1u);
    EXPECT_EQ(peer->counts().good, 2u);
    EXPECT_EQ(peer->agreement(kBoard).offset, 0);
}

TEST_F(PeerTest, DetachesFromTheBusWhenDestroyed) {
    peer.reset();
    EXPECT_EQ(bus.id_of(peer.get()), -1);
    board.listen();
    EXPECT_TRUE(clock.idle());
}

}  // namespace
}  // namespace bench
