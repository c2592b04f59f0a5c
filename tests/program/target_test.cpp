// Target mode against a scripted chip: what the board sends for each command an initiator gives it,
// and how it refuses what it cannot serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/test_host.h"
#include "tests/program/settled_bench.h"
#include "tests/program/target_chip_fake.h"

namespace {

using qs4::EndOfInput;
using qs4::Qs4;
using qs4::TestHost;
using qs4::testing::ScriptedSelection;
using qs4::testing::TargetChipFake;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kBusIds = 0x41;  // board at 6, initiator at 0

// A selection with ATN whose FIFO holds the bus IDs, `identify` and the CDB.
ScriptedSelection with_atn(Bytes cdb, uint8_t identify = 0x80) {
    ScriptedSelection s;
    s.fifo.push_back(kBusIds);
    s.fifo.push_back(identify);
    for (uint8_t b : cdb) s.fifo.push_back(b);
    return s;
}

// An initiator that keeps ATN after its identify and sends `messages`.
ScriptedSelection message_out(std::vector<Bytes> messages) {
    ScriptedSelection s;
    s.intstat = 0x12;
    s.phase = 6;
    s.fifo = {kBusIds, 0x80};
    s.messages = std::move(messages);
    return s;
}

const Bytes kTur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kSense6 = {0x03, 0x00, 0x00, 0x00, 0x10, 0x00};
const Bytes kShortSense = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};

class TargetMode : public ::testing::Test {
protected:
    TargetMode() {
        q.init();
        q.parms.detail = 'n';
        chip.commands.clear();
    }
    // Runs target mode until it returns or the scripted initiator has nothing more to send.
    void run() {
        try {
            q.target_mode();
        } catch (const EndOfInput&) {
            ended_by_script = true;
        }
    }
    bool issued(uint8_t command) const {
        return std::find(chip.commands.begin(), chip.commands.end(), command) != chip.commands.end();
    }

    TargetChipFake chip;
    TestHost h{chip};
    Qs4 q{h};
    bool ended_by_script = false;
};

TEST_F(TargetMode, ServesCommandsAndRewritesTheCounterLineInPlace) {
    chip.add(with_atn(kTur));
    chip.add(with_atn(kSense6));
    chip.add(with_atn({0x08, 0x00, 0x01, 0x00, 0x01, 0x00}));
    run();
    EXPECT_TRUE(ended_by_script);
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_EQ(q.iocount, 3u);
    ASSERT_EQ(chip.ended.size(), 3u);
    for (const Bytes& e : chip.ended) EXPECT_EQ(e, (Bytes{0x00, 0x00}));  // GOOD, Command Complete
    ASSERT_EQ(chip.data_in.size(), 2u);
    EXPECT_EQ(chip.data_in[0], kShortSense);  // all eight: the allocation length is 16
    EXPECT_EQ(chip.data_in[1].size(), 512u);
    // "\nTest Unit Ready" is overwritten by the counter line, which ends up showing 3.
    EXPECT_NE(h.transcript().find("\nTest Unit Ready"), std::string::npos);
    EXPECT_NE(h.screen().find("number IO's =        3 h               3 d"), std::string::npos);
}

// The sense data go out up to the allocation length and no further; an allocation length of 0 asks
// for four bytes (SCSI-2).
TEST_F(TargetMode, RequestSenseSendsNoMoreThanTheAllocationLength) {
    const std::pair<uint8_t, size_t> cases[] = {{0xFF, 8}, {8, 8}, {5, 5}, {1, 1}, {0, 4}};
    for (auto [allocation, n] : cases) chip.add(with_atn({0x03, 0x00, 0x00, 0x00, allocation, 0x00}));
    run();
    EXPECT_EQ(q.scsi_error, 0);
    ASSERT_EQ(chip.data_in.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(chip.data_in[k], Bytes(kShortSense.begin(), kShortSense.begin() + long(cases[k].second)))
            << "allocation length " << int(cases[k].first);
        EXPECT_EQ(chip.ended.at(k), (Bytes{0x00, 0x00}));
    }
}

TEST_F(TargetMode, ReadAndWriteWithoutDisconnectMoveTheBufferStart) {
    q.parms.detail = 'y';
    ScriptedSelection write = with_atn({0x0A, 0x00, 0x01, 0x00, 0x03, 0x00});
    for (int k = 0; k < 1536; ++k) write.data_out.push_back(uint8_t(k * 7));
    chip.add(write);
    chip.add(with_atn({0x08, 0x00, 0x00, 0x20, 0x03, 0x00}));  // another block address: same buffer
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_EQ(q.parms.blkcount, 3u);
    EXPECT_EQ(q.byte_count, 1536);
    ASSERT_EQ(chip.dma_counts, (std::vector<uint16_t>{1536, 1536}));
    EXPECT_EQ(chip.data_in.at(0), write.data_out);  // read back unchanged
    EXPECT_FALSE(issued(0x23));                     // no disconnect without the privilege
    // Write: Flush FIFO, Receive Data; Read: Flush FIFO, NOP with DMA, Send Data.
    const Bytes expected = {0x44, 0x01, 0xAA, 0x01, 0x24, 0x44, 0x01, 0x80, 0xA2, 0x01, 0x24, 0x44};
    EXPECT_EQ(chip.commands, expected);
    // Channel 5: 768 words = 0x300, from the buffer start.
    const auto counts = h.port_log_between(0xC6, 0xC6);
    ASSERT_GE(counts.size(), 2u);
    EXPECT_EQ(counts[counts.size() - 2].value, 0x00);
    EXPECT_EQ(counts[counts.size() - 1].value, 0x03);
    EXPECT_NE(h.transcript().find("\nData Out ... complete"), std::string::npos);
    EXPECT_NE(h.transcript().find("\nData In ... complete"), std::string::npos);
}

TEST_F(TargetMode, DisconnectPrivilegeDisconnectsAndReselectsBeforeTheData) {
    chip.add(with_atn({0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}, 0xC0));
    chip.add(with_atn(kTur, 0xC0));  // Test Unit Ready never disconnects
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_EQ(q.parms.blkcount, 2u);
    ASSERT_EQ(chip.disconnects.size(), 1u);
    EXPECT_EQ(chip.disconnects[0], (Bytes{0x02, 0x04}));
    ASSERT_EQ(chip.reselects.size(), 1u);
    EXPECT_EQ(chip.reselects[0], (Bytes{0x80}));
    // Between the disconnect and the reselection the program counts its pause, through the host.
    using Pause = std::pair<uint8_t, uint32_t>;
    EXPECT_EQ(chip.pauses, (std::vector<Pause>{{0x23, 31968}}));
    EXPECT_EQ(chip.dma_counts, (std::vector<uint16_t>{1024}));
    EXPECT_EQ(q.iocount, 2u);
}

TEST_F(TargetMode, UnansweredReselectionEndsTargetModeWithTimeOut) {
    chip.answer_reselection = false;
    chip.add(with_atn({0x0A, 0x00, 0x01, 0x00, 0x01, 0x00}, 0xC0));
    h.keys_when("hit any key to continue", "k");
    q.entry_target_mode();
    EXPECT_EQ(q.scsi_error, 1);
    EXPECT_NE(h.transcript().find("  Time Out"), std::string::npos);
    EXPECT_TRUE(chip.dma_counts.empty());
    EXPECT_TRUE(chip.ended.empty());
    EXPECT_EQ(h.keys_left(), 0u);
}

// A selection without ATN has no identify byte: the byte after the bus ID is the operation code.
TEST_F(TargetMode, SelectionWithoutAtnTakesTheCdbRightAfterTheBusId) {
    ScriptedSelection s;
    s.intstat = 0x01;
    s.fifo = {kBusIds, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00};
    chip.add(s);
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_EQ(q.ID_msg, 0x80);
    EXPECT_EQ(q.parms.blkcount, 1u);
    EXPECT_EQ(chip.dma_counts, (std::vector<uint16_t>{512}));
    EXPECT_TRUE(chip.disconnects.empty());
    EXPECT_EQ(q.iocount, 1u);
}

struct LengthCase {
    const char* name;
    uint32_t blksize;
    Bytes cdb;
    bool accepted;
    uint32_t blocks;  // parms.blkcount after an accepted command
};

class TransferLength : public TargetMode, public ::testing::WithParamInterface<LengthCase> {};

// A length the buffer cannot hold (a transfer length of 0 included) starts no data phase: CHECK
// CONDITION, and Request Sense then gives the board's sense, ILLEGAL REQUEST.
TEST_P(TransferLength, IsServedOrRefusedWithSense) {
    const LengthCase& c = GetParam();
    q.parms.blksize = c.blksize;
    chip.add(with_atn(c.cdb, 0xC0));
    chip.add(with_atn(kSense6));
    chip.add(with_atn(kSense6));
    run();
    EXPECT_EQ(q.scsi_error, 0);
    ASSERT_EQ(chip.ended.size(), 3u);
    ASSERT_GE(chip.data_in.size(), 2u);
    const Bytes& first_sense = chip.data_in[chip.data_in.size() - 2];
    const Bytes& second_sense = chip.data_in.back();
    EXPECT_EQ(second_sense, kShortSense);
    if (c.accepted) {
        EXPECT_EQ(chip.ended[0], (Bytes{0x00, 0x00}));
        EXPECT_EQ(q.parms.blkcount, c.blocks);
        EXPECT_EQ(chip.dma_counts.size(), 1u);
        EXPECT_EQ(first_sense, kShortSense);
    } else {
        EXPECT_EQ(chip.ended[0], (Bytes{0x02, 0x00}));
        EXPECT_EQ(q.parms.blkcount, 1u);  // the setup record keeps a length that fits
        EXPECT_TRUE(chip.dma_counts.empty());
        EXPECT_TRUE(chip.disconnects.empty());
        EXPECT_EQ(first_sense, kShortSense);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferLength,
    ::testing::Values(
        LengthCase{"Read6Zero", 512, {0x08, 0, 1, 0, 0, 0}, false, 0},
        LengthCase{"Write6ZeroWithSmallBlocks", 64, {0x0A, 0, 1, 0, 0, 0}, false, 0},
        LengthCase{"Read10Zero", 512, {0x28, 0, 0, 0, 1, 0, 0, 0x00, 0x00, 0}, false, 0},
        LengthCase{"Read10Of256Blocks", 512, {0x28, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0}, false, 0},
        LengthCase{"Read10Of256SmallBlocks", 64, {0x28, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0}, true, 256},
        LengthCase{"Write10FillsTheBuffer", 512, {0x2A, 0, 0, 0, 1, 0, 0, 0x00, 0x20, 0}, true, 32},
        LengthCase{"Write6OneBlockOver", 512, {0x0A, 0, 1, 0, 33, 0}, false, 0},
        LengthCase{"Read6Beyond16Bits", 4096, {0x08, 0, 1, 0, 17, 0}, false, 0},
        LengthCase{"ZeroBlockSize", 0, {0x08, 0, 1, 0, 1, 0}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct SdtrCase {
    const char* name;
    char fast_clock;
    uint8_t factor;
    uint8_t offset;
    Bytes reply;           // empty: none
    uint32_t sync_period;  // after an accepted request
    uint32_t sync_offset;
    char fast_scsi;
};

class Sdtr : public TargetMode, public ::testing::WithParamInterface<SdtrCase> {};

TEST_P(Sdtr, IsAnsweredWithThePeriodFactorAndOffsetAtMostEight) {
    const SdtrCase& c = GetParam();
    q.parms.FASTclk = uint32_t(c.fast_clock);
    q.parms.sync_offset = 3;  // an earlier agreement: replaced, or dropped by a rejection
    chip.add(message_out({{0x01, 0x03, 0x01, c.factor, c.offset}}));
    run();
    EXPECT_TRUE(ended_by_script);  // waiting for the next selection
    EXPECT_EQ(q.scsi_error, 0) << h.transcript();
    ASSERT_EQ(chip.messages_in.size(), 1u);
    EXPECT_EQ(chip.messages_in[0], c.reply);
    EXPECT_EQ(q.parms.sync_period, c.sync_period);
    EXPECT_EQ(q.parms.sync_offset, c.sync_offset);
    EXPECT_EQ(q.parms.FAST_SCSI, uint32_t(c.fast_scsi));
    EXPECT_TRUE(issued(0x27));  // the board lets the bus go; the command comes with the next selection
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sdtr,
    ::testing::Values(
        SdtrCase{"Slow200ns", 'n', 0x32, 0x0F, {0x01, 0x03, 0x01, 0x32, 0x08}, 5, 8, 'n'},
        SdtrCase{"Slow1000ns", 'n', 0xFA, 0x08, {0x01, 0x03, 0x01, 0xFA, 0x08}, 25, 8, 'n'},
        SdtrCase{"Slow224nsRoundsDown", 'n', 0x38, 0x08, {0x01, 0x03, 0x01, 0x38, 0x08}, 5, 8, 'n'},
        SdtrCase{"SmallOffsetKept", 'n', 0x32, 0x04, {0x01, 0x03, 0x01, 0x32, 0x04}, 5, 4, 'n'},
        SdtrCase{"Fast100nsSetsFastScsi", 'y', 0x19, 0x08, {0x01, 0x03, 0x01, 0x19, 0x08}, 4, 8, 'y'},
        SdtrCase{"Fast140ns", 'y', 0x23, 0x10, {0x01, 0x03, 0x01, 0x23, 0x08}, 6, 8, 'y'},
        SdtrCase{"Fast200ns", 'y', 0x32, 0x0F, {0x01, 0x03, 0x01, 0x32, 0x08}, 8, 8, 'n'},
        SdtrCase{"SlowClockRejects100ns", 'n', 0x19, 0x08, {0x07}, 5, 0, 'n'}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TargetMode, RejectedSdtrReportsThePeriodAndKeepsWaiting) {
    chip.add(message_out({{0x01, 0x03, 0x01, 0x19, 0x08}}));
    chip.add(with_atn(kTur));
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_NE(h.transcript().find("\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n"),
              std::string::npos);
    EXPECT_EQ(q.iocount, 1u);
}

// A request cut short after its SDTR code is read as the rest were zero: period 0, out of range for
// the 25 MHz clock, so it is rejected and target mode waits on.
TEST_F(TargetMode, ShortenedSdtrIsRejectedAsPeriodZero) {
    chip.add(message_out({{0x01, 0x03, 0x01}}));
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_NE(h.transcript().find("\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n"),
              std::string::npos)
        << h.transcript();
    EXPECT_EQ(chip.messages_in, (std::vector<Bytes>{{0x07}}));
    EXPECT_EQ(q.parms.sync_offset, 0u);
}

struct BadMessageCase {
    const char* name;
    char fast_clock;
    std::vector<Bytes> messages;
    const char* text;  // printed; nullptr: nothing
};

class BadMessage : public TargetMode, public ::testing::WithParamInterface<BadMessageCase> {};

TEST_P(BadMessage, EndsTargetModeWithoutReply) {
    const BadMessageCase& c = GetParam();
    q.parms.FASTclk = uint32_t(c.fast_clock);
    q.parms.sync_offset = 3;
    chip.add(message_out(c.messages));
    chip.add(with_atn(kTur));
    run();
    EXPECT_FALSE(ended_by_script);
    EXPECT_EQ(q.scsi_error, 1);
    EXPECT_TRUE(chip.messages_in.empty());
    EXPECT_EQ(q.iocount, 0u);
    EXPECT_EQ(q.parms.sync_offset, 3u);  // nothing agreed, nothing changed
    if (c.text != nullptr) {
        EXPECT_NE(h.transcript().find(c.text), std::string::npos) << h.transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadMessage,
    ::testing::Values(
        BadMessageCase{"ExtendedButNotSdtr", 'n', {{0x01, 0x02, 0x03, 0x08}},
                       "\n  ERROR! Unsupported Message 41 80 01 02 03 08 "},
        BadMessageCase{"OffsetAbove16", 'n', {{0x01, 0x03, 0x01, 0x32, 0x11}},
                       "\n  ERROR! Offset out of range (zero minimum 16 maximum)"},
        BadMessageCase{"FastClockPeriodTooLong", 'y', {{0x01, 0x03, 0x01, 0xFF, 0x08}}, nullptr},
        BadMessageCase{"TwoMessagesUnderAtn", 'n', {{0x08}, {0x01, 0x03, 0x01, 0x32, 0x08}},
                       "\n  ERROR! Unsupported Message 41 80 08 01 03 01 32 08 "}),
    [](const auto& info) { return std::string(info.param.name); });

// A one-byte message after an accepted SDTR must not pass for an SDTR on the bytes left from it.
TEST_F(TargetMode, ShortMessageIsNotReadAsTheEarlierSdtr) {
    chip.add(message_out({{0x01, 0x03, 0x01, 0x32, 0x08}}));
    chip.add(message_out({{0x08}}));
    run();
    EXPECT_EQ(q.scsi_error, 1);
    EXPECT_EQ(chip.messages_in.size(), 1u);
    EXPECT_NE(h.transcript().find("\n  ERROR! Unsupported Message 41 80 08 "), std::string::npos);
}

TEST_F(TargetMode, ReservedGroupIsReportedAndWaitsForAKey) {
    ScriptedSelection s = with_atn({0x40});
    s.valid_group = false;
    chip.add(s);
    h.keys_when("Reserved Command", "k");
    run();
    EXPECT_EQ(q.scsi_error, 1);
    EXPECT_NE(h.transcript().find("\n  group 2, 3 or 4 Reserved Command !  41 80 40"), std::string::npos);
    EXPECT_EQ(h.keys_left(), 0u);
    EXPECT_TRUE(chip.ended.empty());
}

// An operation code the board does not serve is listed on the screen and never answered GOOD: CHECK
// CONDITION, and Request Sense then says ILLEGAL REQUEST.
TEST_F(TargetMode, UnsupportedCommandIsListedAndEndedWithCheckCondition) {
    chip.add(with_atn(kTur));
    chip.add(with_atn({0x12, 0x00, 0x00, 0x00, 0x24, 0x00}));
    chip.add(with_atn(kSense6));
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_NE(h.transcript().find("\n unsupported command12 00 00 00 24 00 "), std::string::npos);
    ASSERT_EQ(chip.ended.size(), 3u);
    EXPECT_EQ(chip.ended[1], (Bytes{0x02, 0x00}));
    EXPECT_EQ(chip.ended[2], (Bytes{0x00, 0x00}));
    EXPECT_EQ(chip.data_in, (std::vector<Bytes>{kShortSense}));
}

TEST_F(TargetMode, BusResetReloadsTheRegistersAndWaitingGoesOn) {
    ScriptedSelection reset;
    reset.intstat = 0x80;
    chip.add(reset);
    chip.add(with_atn(kTur));
    run();
    EXPECT_EQ(q.scsi_error, 0);
    EXPECT_NE(h.transcript().find("\n SCSI Reset Detected"), std::string::npos);
    EXPECT_EQ(q.iocount, 1u);
}

TEST_F(TargetMode, InterruptWithoutSelectionDumpsTheRegisters) {
    ScriptedSelection odd;
    odd.intstat = 0x08;
    odd.phase = 0;
    odd.valid_group = false;
    chip.add(odd);
    h.keys_when("hit any key to continue", "k");
    q.entry_target_mode();
    EXPECT_EQ(q.scsi_error, 1);
    EXPECT_NE(h.transcript().find("\nInterrupt detected, but not Selection or Reselection"
                                  "\n  Status Register    = 80\n  Interrupt Register = 08"
                                  "\n  Sequence Step      = 00\n  FIFO Flags         = 00"
                                  "\n  Command Register   = 44"),
              std::string::npos);
}

TEST_F(TargetMode, CaseAASendsThreeLoneBytesAndEndsOnTheKey) {
    chip.add(with_atn({0x00, 0x00, 0x00, 0x00, 0x02, 0xAA}));  // Test Unit Ready, but byte 5 is 0xAA
    h.keys_when("Orlen Testing", "k");
    run();
    EXPECT_EQ(q.scsi_error, 1);
    EXPECT_EQ(q.parms.blkcount, 2u);
    EXPECT_EQ(chip.data_in, (std::vector<Bytes>{{0x00}, {0x00}, {0x00}}));
    // A pause of 185 steps after the first Send Data, one of 20 after the second.
    using Pause = std::pair<uint8_t, uint32_t>;
    EXPECT_EQ(chip.pauses, (std::vector<Pause>{{0x22, 185}, {0x22, 20}}));
    EXPECT_EQ(h.transcript().find("\nTest Unit Ready"), std::string::npos);
    EXPECT_NE(h.transcript().find("Keyboard hit while waiting for interrupt: isr(54)"), std::string::npos);
}

TEST_F(TargetMode, KeyWhileIdleIsConsumedKeyAfterACommandStaysForTheMenu) {
    h.keys("x");
    run();
    EXPECT_EQ(q.temp, 'x');
    EXPECT_EQ(h.keys_left(), 0u);
    EXPECT_EQ(q.scsi_error, 0);

    chip.add(with_atn(kTur));
    h.keys_when("number IO's", "m");
    run();
    EXPECT_FALSE(ended_by_script);
    EXPECT_EQ(h.keys_left(), 1u);
    EXPECT_EQ(q.iocount, 1u);
}

}  // namespace

// ---- On the bench: the peer initiator on the standard cable selects the board --------------------

namespace {

std::string counter_line(unsigned long n) {
    char line[64];
    std::snprintf(line, sizeof line, "\rnumber IO's = %8lX h    %12lu d", n, n);
    return line;
}

class TargetOnBench : public ::testing::Test {
protected:
    void start(const bench::BenchConfig& cfg = {}) {
        b = std::make_unique<bench::Bench>(cfg);
        p = std::make_unique<qs4::testing::SettledBench>(*b);
        h = std::make_unique<TestHost>(*p);
        q = std::make_unique<Qs4>(*h);
        q->init();
    }
    void start_with_script(std::vector<bench::PeerStep> script, uint8_t revision = 0x11) {
        bench::BenchConfig cfg;
        cfg.chip.revision = revision;
        cfg.peer.script = std::move(script);
        start(cfg);
    }
    // Runs target mode until the counter shows `commands`; the key typed then is left for the menu.
    void serve(unsigned long commands) {
        h->keys_when(counter_line(commands), "m");
        try {
            q->target_mode();
        } catch (const EndOfInput&) {
            ended_by_input = true;
        }
    }
    const bench::PeerInitiator::Counts& peer() { return b->peer()->counts(); }

    std::unique_ptr<bench::Bench> b;
    std::unique_ptr<qs4::testing::SettledBench> p;
    std::unique_ptr<TestHost> h;
    std::unique_ptr<Qs4> q;
    bool ended_by_input = false;
};

// Two rounds of the default script: SDTR, Test Unit Ready, Write and Read (6), Request Sense, Write
// and Read (10) with disconnect; everything the peer reads back equals what it wrote.
TEST_F(TargetOnBench, DefaultScriptIsServedGood) {
    start();
    serve(12);
    EXPECT_FALSE(ended_by_input) << h->transcript();
    EXPECT_EQ(q->scsi_error, 0) << h->transcript();
    EXPECT_EQ(h->keys_left(), 1u);  // the key stays for the main menu
    EXPECT_EQ(q->iocount, 12u);
    EXPECT_EQ(peer().good, 12u);
    EXPECT_EQ(peer().miscompare, 0u);
    EXPECT_EQ(peer().check, 0u);
    EXPECT_EQ(peer().errors, 0u);
    EXPECT_EQ(peer().sdtr_agreed, 1u);
    EXPECT_EQ(q->parms.sync_period, 8u);  // 200 ns from the 40 MHz clock
    EXPECT_EQ(q->parms.sync_offset, 8u);
    EXPECT_NE(h->transcript().find("\nMessage In: Save Data pointers and Disconnect Message ... good\nDisconnected"),
              std::string::npos);
    EXPECT_NE(h->screen().find("number IO's =        C h              12 d"), std::string::npos);
}

TEST_F(TargetOnBench, SlowClockAgreesTo200nsAndRejectsFaster) {
    start_with_script({bench::PeerStep::Sdtr, bench::PeerStep::Write6, bench::PeerStep::Read6}, 0x22);
    serve(2);
    EXPECT_EQ(q->scsi_error, 0) << h->transcript();
    EXPECT_EQ(q->parms.sync_period, 5u);
    EXPECT_EQ(peer().sdtr_agreed, 1u);
    EXPECT_EQ(peer().good, 2u);
    EXPECT_EQ(peer().miscompare, 0u);

    bench::BenchConfig cfg;
    cfg.chip.revision = 0x22;
    cfg.peer.sdtr_period_ns = 100;
    cfg.peer.script = {bench::PeerStep::Sdtr, bench::PeerStep::Write6, bench::PeerStep::Read6};
    start(cfg);
    serve(2);
    EXPECT_EQ(q->scsi_error, 0) << h->transcript();
    EXPECT_NE(h->transcript().find("Period out of range (200 ns minimum 1000 ns maximum)"), std::string::npos);
    EXPECT_EQ(peer().sdtr_rejected, 1u);
    EXPECT_EQ(q->parms.sync_offset, 0u);  // both sides stay asynchronous
    EXPECT_EQ(peer().good, 2u);
    EXPECT_EQ(peer().miscompare, 0u);
}

// The Inquiry is not served, so it ends CHECK CONDITION, not GOOD; the Request Sense after it gets the
// board's eight sense bytes, ILLEGAL REQUEST.
TEST_F(TargetOnBench, UnsupportedCommandAndSelectionWithoutAtnAreAnswered) {
    start_with_script({bench::PeerStep::TestUnitReady, bench::PeerStep::Inquiry, bench::PeerStep::RequestSense,
                       bench::PeerStep::NoAtnTestUnitReady});
    serve(4);
    EXPECT_EQ(q->scsi_error, 0) << h->transcript();
    EXPECT_NE(h->transcript().find("\n unsupported command12 "), std::string::npos);
    EXPECT_EQ(peer().errors, 0u);
    EXPECT_EQ(peer().miscompare, 0u) << "the sense data are the board's eight bytes";
    EXPECT_EQ(peer().good, 3u);
    EXPECT_EQ(peer().check, 1u);  // the Inquiry
}

// The board answers with offset 8 at most, and never with more than the peer asked for: a request for
// offset 4 gets 4, one for 0 (asynchronous) gets 0, and the data of both agreements compare.
TEST_F(TargetOnBench, ReplyOffsetIsNeverLargerThanTheRequest) {
    for (auto [asked, agreed] : {std::pair<uint8_t, uint32_t>{4, 4}, {0, 0}, {15, 8}}) {
        SCOPED_TRACE(int(asked));
        bench::BenchConfig cfg;
        cfg.peer.sdtr_offset = asked;
        cfg.peer.script = {bench::PeerStep::Sdtr, bench::PeerStep::Write6, bench::PeerStep::Read6};
        start(cfg);
        serve(2);
        EXPECT_EQ(q->scsi_error, 0) << h->transcript();
        EXPECT_EQ(q->parms.sync_offset, agreed);
        EXPECT_EQ(b->peer()->agreement(6).offset, agreed);
        EXPECT_EQ(peer().good, 2u);
        EXPECT_EQ(peer().miscompare, 0u);
    }
}

// A bus reset ends the agreement: the board goes back to offset 0 until the peer negotiates again.
TEST_F(TargetOnBench, BusResetEndsTheAgreement) {
    start_with_script({bench::PeerStep::Sdtr, bench::PeerStep::TestUnitReady, bench::PeerStep::BusReset,
                       bench::PeerStep::TestUnitReady});
    h->keys_when("\n SCSI Reset Detected", "m");  // target mode returns right after the reset
    try {
        q->target_mode();
    } catch (const EndOfInput&) {
        ended_by_input = true;
    }
    EXPECT_FALSE(ended_by_input) << h->transcript();
    EXPECT_EQ(q->scsi_error, 0);
    EXPECT_EQ(q->iocount, 1u);
    EXPECT_EQ(peer().sdtr_agreed, 1u);
    EXPECT_EQ(q->parms.sync_offset, 0u);
}

TEST_F(TargetOnBench, BusResetReloadsAndServingGoesOn) {
    start_with_script({bench::PeerStep::TestUnitReady, bench::PeerStep::BusReset, bench::PeerStep::TestUnitReady});
    serve(2);
    EXPECT_EQ(q->scsi_error, 0) << h->transcript();
    EXPECT_NE(h->transcript().find("\n SCSI Reset Detected"), std::string::npos);
    EXPECT_EQ(peer().good, 2u);
}

struct EndingCase {
    const char* name;
    bench::PeerStep step;
    const char* gate;  // the text after which the operator's key comes
    const char* text;
};

class TargetEnding : public TargetOnBench, public ::testing::WithParamInterface<EndingCase> {};

// Steps that end target mode with an error: the report, then the key, then "hit any key".
TEST_P(TargetEnding, EndsWithTheReportAndAKey) {
    start_with_script({bench::PeerStep::TestUnitReady, GetParam().step});
    h->keys_when(GetParam().gate, "k");
    h->keys_when("\n\nhit any key to continue", "c");
    try {
        q->entry_target_mode();
    } catch (const EndOfInput&) {
        ended_by_input = true;
    }
    EXPECT_FALSE(ended_by_input) << h->transcript();
    EXPECT_EQ(q->scsi_error, 1);
    EXPECT_NE(h->transcript().find(GetParam().text), std::string::npos) << h->transcript();
    EXPECT_EQ(h->keys_left(), 0u);
    EXPECT_EQ(q->iocount, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetEnding,
    ::testing::Values(EndingCase{"ReservedGroup", bench::PeerStep::ReservedGroup, "Reserved Command",
                                 "\n  group 2, 3 or 4 Reserved Command ! "},
                      EndingCase{"CaseAA", bench::PeerStep::CaseAA, "Orlen Testing",
                                 "Keyboard hit while waiting for interrupt: isr(54)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
