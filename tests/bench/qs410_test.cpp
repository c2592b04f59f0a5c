// The QS410 chip model, driven through its registers as the program drives it, against small fake
// devices on a bus of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bench/at_dma.h"
#include "bench/clock.h"
#include "bench/memory.h"
#include "bench/qs410.h"
#include "bench/scsi_bus.h"
#include "tests/bench/byte_devices.h"

namespace bench {
namespace {

using namespace qs410;

// A target that runs one command: Message Out (with ATN), the CDB by its group code, an optional data
// phase, Status, COMMAND COMPLETE, bus free. An SDTR in Message Out is answered in Message In.
class FakeTarget : public testing::ByteTarget {
public:
    FakeTarget(ScsiBus& bus, int id) : ByteTarget(bus, id) {}

    bool answers = true;
    std::vector<uint8_t> data_in;     // bytes it sends in Data In
    size_t data_out_length = 0;       // bytes it takes in Data Out
    uint8_t status_byte = 0x00;
    std::vector<uint8_t> sdtr_reply;  // its answer to an SDTR
    SyncAgreement sync;
    bool parity = false;

    std::vector<uint8_t> msg_out, cdb, data_out;
    bool atn = false;
    int resets = 0;

    bool select(int, bool with_atn) override {
        if (!answers) return false;
        atn = with_atn;
        phase_ = with_atn ? Phase::MsgOut : Phase::Command;
        return true;
    }
    Phase phase() const override { return phase_; }
    void write_byte(uint8_t b) override {
        switch (phase_) {
            case Phase::MsgOut:
                msg_out.push_back(b);
                if (!atn) {
                    if (msg_out.size() > 1 && !sdtr_reply.empty()) {
                        msg_in_.assign(sdtr_reply.begin(), sdtr_reply.end());
                        after_msg_in_ = Phase::Command;
                        phase_ = Phase::MsgIn;
                    } else {
                        phase_ = Phase::Command;
                    }
                }
                break;
            case Phase::Command:
                cdb.push_back(b);
                if (cdb.size() == cdb_length()) phase_ = after_command();
                break;
            case Phase::DataOut:
                data_out.push_back(b);
                if (data_out.size() == data_out_length) phase_ = Phase::Status;
                break;
            default: ADD_FAILURE() << "byte written in " << phase_name(phase_);
        }
    }
    uint8_t read_byte() override {
        switch (phase_) {
            case Phase::DataIn: {
                const uint8_t b = data_in[in_pos_++];
                if (in_pos_ == data_in.size()) phase_ = Phase::Status;
                return b;
            }
            case Phase::Status:
                msg_in_ = {0x00};
                after_msg_in_ = Phase::BusFree;
                phase_ = Phase::MsgIn;
                return status_byte;
            case Phase::MsgIn: {
                const uint8_t b = msg_in_.front();
                msg_in_.pop_front();
                if (msg_in_.empty()) phase_ = after_msg_in_;
                return b;
            }
            default: ADD_FAILURE() << "byte read in " << phase_name(phase_); return 0xEE;
        }
    }
    // Back after a disconnect: the identify in Message In, then the data phase.
    void come_back() {
        msg_in_ = {0x80};
        after_msg_in_ = after_command();
        phase_ = Phase::MsgIn;
    }
    void set_atn(bool a) override { atn = a; }
    void bus_reset() override {
        ++resets;
        phase_ = Phase::BusFree;
    }
    SyncAgreement agreement(int) const override { return sync; }
    bool parity_fault() const override { return parity; }

private:
    size_t cdb_length() const {
        const int group = cdb.empty() ? 0 : cdb[0] >> 5;
        return group == 0 ? 6 : group == 5 ? 12 : 10;
    }
    Phase after_command() const {
        if (!data_in.empty()) return Phase::DataIn;
        if (data_out_length) return Phase::DataOut;
        return Phase::Status;
    }
    Phase phase_ = Phase::BusFree;
    size_t in_pos_ = 0;
    std::deque<uint8_t> msg_in_;
    Phase after_msg_in_ = Phase::BusFree;
};

// An initiator that selects the board and answers whatever the board drives.
class FakeInitiator : public testing::ByteInitiator {
public:
    FakeInitiator(ScsiBus& bus, int id) : ByteInitiator(bus, id) {}

    std::deque<uint8_t> msg_out, command, data_out;
    size_t atn_until = 0;  // ATN stays up while more than this many message bytes are left
    bool keep_atn = false;
    bool answers_reselection = true;
    SyncAgreement sync;
    std::vector<std::pair<Phase, uint8_t>> received;
    int bus_frees = 0;

    uint8_t supply_byte(Phase p) override {
        std::deque<uint8_t>& q = p == Phase::MsgOut ? msg_out : p == Phase::Command ? command : data_out;
        if (q.empty()) return 0xEE;
        const uint8_t b = q.front();
        q.pop_front();
        return b;
    }
    void accept_byte(Phase p, uint8_t b) override { received.emplace_back(p, b); }
    bool atn() const override { return keep_atn && msg_out.size() > atn_until; }
    void bus_free() override { ++bus_frees; }
    bool reselected(int) override { return answers_reselection; }
    SyncAgreement agreement(int) const override { return sync; }
};

constexpr int kBoardId = 6;
constexpr uint32_t kBuffer = 0x20000;  // a 128 KiB-aligned DMA buffer

struct Snapshot {
    uint8_t status, seq, intstat, fifo_flags;
    uint16_t count;
};

class Qs410Test : public ::testing::Test {
protected:
    explicit Qs410Test(ChipConfig config = {}) : bus(clock, timings), dma(memory), chip(clock, bus, dma, config) {
        cmd(0x02);
        cmd(0x80);
        write(kConfig1, kBoardId);
        write(kIntStatus, 0x99);  // selection time-out
    }

    void write(uint8_t reg, uint8_t v) { chip.write(reg, v); }
    uint8_t read(uint8_t reg) { return chip.read(reg); }
    void cmd(uint8_t c) { chip.write(kCommand, c); }
    void load_count(uint16_t n) {
        write(kTcLow, uint8_t(n));
        write(kTcMid, uint8_t(n >> 8));
    }
    // Channel 5 programmed as the program does it.
    void program_dma(uint32_t physical, uint32_t bytes, bool to_memory) {
        dma.write(0xD4, 0x05);
        dma.write(0xD8, 0);
        dma.write(0xC4, uint8_t(physical >> 1));
        dma.write(0xC4, uint8_t(physical >> 9));
        dma.write(0x8B, uint8_t(physical >> 16));
        dma.write(0xD8, 0);
        dma.write(0xC6, uint8_t(bytes >> 1));
        dma.write(0xC6, uint8_t(bytes >> 9));
        dma.write(0xD6, to_memory ? 0x45 : 0x49);
        dma.write(0xD4, 0x01);
        chip.dma_channel_changed();
    }
    // Let the bus run until the chip interrupts (or nothing is left to happen).
    bool wait_interrupt() {
        for (int i = 0; i < 100000 && !(read(kStatus) & kStInterrupt); ++i) {
            if (clock.idle()) return false;
            clock.advance(1'000'000);
        }
        return read(kStatus) & kStInterrupt;
    }
    // The program's snapshot order: status, sequence step, interrupt status, FIFO flags, count.
    Snapshot snapshot() {
        EXPECT_TRUE(wait_interrupt());
        Snapshot s;
        s.status = read(kStatus);
        s.seq = read(kSeqStep) & 7;
        s.intstat = read(kIntStatus);
        s.fifo_flags = read(kFifoFlags) & 0x1F;
        s.count = uint16_t(read(kTcMid) << 8);
        s.count |= read(kTcLow);
        return s;
    }
    void fifo_in(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) write(kFifo, b);
    }
    std::vector<uint8_t> fifo_out() {
        std::vector<uint8_t> v;
        for (int n = read(kFifoFlags) & 0x1F; n > 0; --n) v.push_back(read(kFifo));
        return v;
    }
    // Select with ATN, identify and a 6-byte CDB from the FIFO: the target ends up in its next phase.
    void select_with_cdb(uint8_t opcode) {
        cmd(0x01);
        fifo_in({0x80, opcode, 0, 1, 0, 1, 0});
        cmd(0x42);
        const Snapshot s = snapshot();
        ASSERT_EQ(s.intstat, 0x18);
        ASSERT_EQ(s.seq, 4);
    }

    Clock clock;
    Memory memory;
    Timings timings;
    ScsiBus bus;
    AtDma dma;
    Qs410 chip;
};

// ---- register file ------------------------------------------------------------------------------

TEST_F(Qs410Test, DmaCommandCopiesStartCountIntoCurrentCount) {
    for (uint16_t n : {0x1234, 0x0001, 0xFFFF, 0x0000}) {
        load_count(n);
        EXPECT_EQ(read(kTcMid), 0) << "start count alone changes nothing";  // 0 from the last load
        cmd(0x80);
        EXPECT_EQ((read(kTcMid) << 8) | read(kTcLow), n) << std::hex << n;
        load_count(0);
        cmd(0x80);
    }
    EXPECT_EQ(read(kCommand), 0x80) << "the command register reads back the last command";
}

TEST_F(Qs410Test, FifoIsSixteenDeepOldestFirstAndFifoBottomGoesFirst) {
    for (int i = 0; i < 17; ++i) write(kFifo, uint8_t(i));
    EXPECT_EQ(read(kFifoFlags) & 0x1F, 16) << "a seventeenth byte does not fit";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(read(kFifoFlags) & 0x1F, 16 - i);
        EXPECT_EQ(read(kFifo), i);
    }
    fifo_in({0xA1, 0xA2});
    write(kFifoBottom, 0xB0);
    EXPECT_EQ(fifo_out(), (std::vector<uint8_t>{0xB0, 0xA1, 0xA2}));
    fifo_in({1, 2, 3});
    cmd(0x01);
    EXPECT_EQ(read(kFifoFlags) & 0x1F, 0) << "Flush FIFO empties it";
}

// An empty FIFO reads the byte that last left it: a byte the program expects there and that is
// missing shows as a repeat of its neighbour, not as a plausible 00. Reset Chip clears it.
TEST_F(Qs410Test, EmptyFifoReadsItsLastByteAgain) {
    EXPECT_EQ(read(kFifo), 0x00) << "after Reset Chip";
    fifo_in({0x11, 0x22, 0x33});
    EXPECT_EQ(read(kFifo), 0x11);
    EXPECT_EQ(read(kFifo), 0x22);
    EXPECT_EQ(read(kFifo), 0x33);
    EXPECT_EQ(read(kFifo), 0x33);
    EXPECT_EQ(read(kFifoFlags) & 0x1F, 0);
    fifo_in({0x44});
    cmd(0x01);  // Flush FIFO drops what is in it; the last byte out stays
    EXPECT_EQ(read(kFifo), 0x33);
    cmd(0x02);
    cmd(0x80);
    EXPECT_EQ(read(kFifo), 0x00);
}

// Bytes that left by DMA onto the cable pass the same output stage.
TEST_F(Qs410Test, EmptyFifoAfterADmaDataOutReadsTheLastByteSent) {
    FakeTarget disk(bus, 0);
    disk.data_out_length = 8;
    for (int k = 0; k < 8; ++k) memory.write(kBuffer + k, uint8_t(0xA0 + k));
    select_with_cdb(0x0A);
    program_dma(kBuffer, 8, false);
    load_count(8);
    cmd(0x90);
    const Snapshot s = snapshot();
    ASSERT_EQ(s.status, 0x93);
    EXPECT_EQ(read(kFifo), 0xA7);
}

TEST_F(Qs410Test, TcHighIsCopiedByDmaCommandsAndShowsTheRevisionUnderConfig2Bit6) {
    write(kTcHigh, 0xAA);
    EXPECT_EQ(read(kTcHigh), 0x00) << "not copied before a DMA command";
    cmd(0x80);
    EXPECT_EQ(read(kTcHigh), 0xAA);
    write(kConfig2, 0x40);
    EXPECT_EQ(read(kConfig2), 0x40);
    EXPECT_EQ(read(kTcHigh), 0x11);
}

struct RevisionCase {
    uint8_t revision;
    uint8_t config3_after_0x1f;
    uint8_t config4_after_0x07;
    bool esrb;
    uint32_t clock_hz;
};

class Qs410Revision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(Qs410Revision, ProfileDecidesReadableConfigBitsEsrbAndClock) {
    const RevisionCase c = GetParam();
    Clock clock;
    Memory memory;
    ScsiBus bus(clock, Timings{});
    AtDma dma(memory);
    ChipConfig config;
    config.revision = c.revision;
    Qs410 chip(clock, bus, dma, config);
    chip.write(kCommand, 0x02);
    chip.write(kCommand, 0x80);
    chip.write(kConfig3, 0x1F);
    chip.write(kConfig4, 0x07);
    EXPECT_EQ(chip.read(kConfig3), c.config3_after_0x1f);
    EXPECT_EQ(chip.read(kConfig4), c.config4_after_0x07);
    EXPECT_EQ(chip.has_esrb(), c.esrb);
    EXPECT_EQ(chip.input_clock_hz(), c.clock_hz);
    chip.write(kConfig2, 0x40);
    chip.write(kCommand, 0x80);
    EXPECT_EQ(chip.read(kTcHigh), c.revision);
}

INSTANTIATE_TEST_SUITE_P(Revisions, Qs410Revision,
                         ::testing::Values(RevisionCase{0x11, 0x1F, 0x07, true, 40'000'000},
                                           RevisionCase{0xA2, 0x1F, 0x07, true, 40'000'000},
                                           RevisionCase{0x91, 0x1F, 0x06, false, 40'000'000},
                                           RevisionCase{0x42, 0x00, 0x00, false, 25'000'000}),
                         [](const auto& info) {
                             char name[16];
                             std::snprintf(name, sizeof name, "revision_%02X", unsigned(info.param.revision));
                             return std::string(name);
                         });

// ---- interrupts, reset, illegal commands ----------------------------------------------------------

TEST_F(Qs410Test, ReadingInterruptStatusClearsItAndASecondInterruptWaitsItsTurn) {
    cmd(0x10);  // Transfer Information while disconnected: illegal
    cmd(0x12);  // Message Accepted while disconnected: illegal too
    EXPECT_EQ(read(kStatus), kStInterrupt | kStGrossError);
    EXPECT_EQ(read(kIntStatus), kIntIllegal);
    EXPECT_EQ(read(kStatus), kStInterrupt | kStGrossError) << "the second interrupt comes up";
    EXPECT_EQ(read(kIntStatus), kIntIllegal);
    EXPECT_EQ(read(kStatus), 0x00) << "bits 7 and 6 cleared by the read";
    EXPECT_EQ(read(kIntStatus), 0x00);
}

TEST_F(Qs410Test, AfterResetChipOnlyNopIsAcceptedAndPendingInterruptIsDropped) {
    cmd(0x10);
    ASSERT_TRUE(read(kStatus) & kStInterrupt);
    write(kConfig3, 0x10);
    load_count(0x1234);
    cmd(0x02);
    EXPECT_EQ(read(kStatus), 0x00) << "pending interrupt dropped";
    EXPECT_EQ(read(kConfig1), 0x00) << "power-up values";
    EXPECT_EQ(read(kConfig3), 0x00);
    cmd(0x01);
    EXPECT_EQ(read(kStatus), kStInterrupt | kStGrossError) << "Flush FIFO before the NOP";
    EXPECT_EQ(read(kIntStatus), kIntIllegal);
    cmd(0x80);
    cmd(0x01);
    EXPECT_EQ(read(kStatus), 0x00) << "after the NOP commands are accepted";
    EXPECT_EQ((read(kTcMid) << 8) | read(kTcLow), 0) << "start count back to 0";
}

TEST_F(Qs410Test, UnlistedCommandCodeIsIllegal) {
    cmd(0x7F);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, kIntIllegal);
    EXPECT_EQ(s.status & kStGrossError, kStGrossError);
}

TEST_F(Qs410Test, ResetScsiBusResetsEveryDeviceAndInterrupts) {
    FakeTarget disk(bus, 0);
    cmd(0x03);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, kIntReset);
    EXPECT_EQ(disk.resets, 1);
}

// The chip answers on the bus at the ID Configuration 1 holds; a device it displaced for a moment
// (Reset Chip puts the ID to 0) gets its place back.
TEST_F(Qs410Test, ChipSitsOnTheBusAtItsConfiguredId) {
    EXPECT_EQ(bus.id_of(&chip), kBoardId);
    FakeInitiator other(bus, 0);
    cmd(0x02);
    cmd(0x80);
    EXPECT_EQ(bus.id_of(&chip), 0) << "Reset Chip: ID 0 until Configuration 1 is written";
    EXPECT_EQ(bus.id_of(&other), 0);
    write(kConfig1, kBoardId);
    EXPECT_EQ(bus.id_of(&chip), kBoardId);
    write(kConfig1, 5);
    EXPECT_EQ(bus.id_of(&chip), 5);
}

// ---- chip faults ----------------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    ChipFaults faults;
    bool fifo_test_fails;
    bool counter_test_fails;
};

class Qs410Fault : public ::testing::TestWithParam<FaultCase> {};

// The program's FIFO test (every byte value through the 16-deep FIFO, flags checked) and counter test
// (every count loaded by NOP with DMA and read back), in miniature.
TEST_P(Qs410Fault, SelfTestsFailUnderTheMatchingFaultOnly) {
    const FaultCase c = GetParam();
    Clock clock;
    Memory memory;
    ScsiBus bus(clock, Timings{});
    AtDma dma(memory);
    Qs410 chip(clock, bus, dma, ChipConfig{.revision = 0x11, .faults = c.faults});
    chip.write(kCommand, 0x02);
    chip.write(kCommand, 0x80);
    bool fifo_bad = false;
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < 16; ++i) chip.write(kFifo, uint8_t(j * 16 + i));
        for (int i = 0; i < 16; ++i) {
            fifo_bad |= (chip.read(kFifoFlags) & 0x1F) != 16 - i;
            fifo_bad |= chip.read(kFifo) != j * 16 + i;
        }
    }
    bool counter_bad = false;
    for (uint32_t n = 1; n <= 0xFFFF; ++n) {
        chip.write(kTcLow, uint8_t(n));
        chip.write(kTcMid, uint8_t(n >> 8));
        chip.write(kCommand, 0x80);
        const uint16_t got = uint16_t((chip.read(kTcMid) << 8) | chip.read(kTcLow));
        counter_bad |= got != n;
    }
    EXPECT_EQ(fifo_bad, c.fifo_test_fails);
    EXPECT_EQ(counter_bad, c.counter_test_fails);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Qs410Fault,
    ::testing::Values(FaultCase{"none", {}, false, false},
                      FaultCase{"fifo_bit3_at_1", {.fifo_bit_stuck = 3, .fifo_bit_stuck_value = 1}, true, false},
                      FaultCase{"fifo_bit7_at_0", {.fifo_bit_stuck = 7, .fifo_bit_stuck_value = 0}, true, false},
                      FaultCase{"fifo_count_minus_1", {.fifo_count_offset = -1}, true, false},
                      FaultCase{"fifo_count_plus_1", {.fifo_count_offset = 1}, true, false},
                      FaultCase{"counter_bit15_at_0", {.counter_bit_stuck = 15}, false, true},
                      FaultCase{"counter_bit0_at_1", {.counter_bit_stuck = 0, .counter_bit_stuck_value = 1}, false,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- initiator: selection -------------------------------------------------------------------------

TEST_F(Qs410Test, SelectionNobodyAnswersEndsInDisconnectAfterTheTimeout) {
    write(kStatus, 3);  // destination ID 3: nobody there
    cmd(0x42);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x80);
    EXPECT_EQ(s.intstat, kIntDisconnect);
    EXPECT_EQ(s.seq, 0);
    EXPECT_TRUE(clock.idle()) << "nothing left scheduled";
}

struct SelectionCase {
    const char* name;
    uint8_t command;
    std::vector<uint8_t> fifo;
    uint8_t status, seq, fifo_left;
    size_t cdb_bytes_at_target;
};

class Qs410Selection : public Qs410Test, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Qs410Selection, SequenceStepAndPhaseTellHowFarTheSelectionGot) {
    const SelectionCase& c = GetParam();
    FakeTarget disk(bus, 0);
    disk.data_in.assign(512, 0x5A);
    cmd(0x01);
    for (uint8_t b : c.fifo) write(kFifo, b);
    cmd(c.command);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, 0x18);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.seq, c.seq);
    EXPECT_EQ(s.fifo_flags, c.fifo_left);
    EXPECT_EQ(disk.cdb.size(), c.cdb_bytes_at_target);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, Qs410Selection,
    ::testing::Values(
        SelectionCase{"with_atn", 0x42, {0x80, 0x08, 0, 1, 0, 1, 0}, 0x81, 4, 0, 6},
        SelectionCase{"without_atn", 0x41, {0x08, 0, 1, 0, 1, 0}, 0x81, 4, 0, 6},
        SelectionCase{"too_few_cdb_bytes", 0x42, {0x80, 0x08, 0, 1}, 0x82, 3, 0, 3},
        SelectionCase{"bytes_left_over_stay", 0x41, {0x08, 0, 1, 0, 1, 0, 0xEE}, 0x81, 4, 1, 6},
        SelectionCase{"with_atn_and_stop", 0x43, {0x80, 0x01, 0x03, 0x01, 0x32, 0x08}, 0x86, 1, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Qs410Test, DmaSelectionFetchesIdentifyAndCdbFromMemoryAndRunsTheCounterToZero) {
    FakeTarget disk(bus, 0);
    disk.data_out_length = 512;
    const uint8_t cdb[7] = {0xC0, 0x0A, 0x12, 0x34, 0x56, 0x01, 0x9A};
    for (int i = 0; i < 7; ++i) memory.write(0x3000 + i, cdb[i]);
    program_dma(0x3000, 7, true);  // wrong direction first: the selection waits after arbitration
    load_count(7);
    cmd(0xC2);
    EXPECT_FALSE(wait_interrupt());
    program_dma(0x3000, 7, false);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x90) << "Data Out with count zero";
    EXPECT_EQ(s.intstat, 0x18);
    EXPECT_EQ(s.seq, 4);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.fifo_flags, 0);
    EXPECT_EQ(disk.msg_out, (std::vector<uint8_t>{0xC0}));
    EXPECT_EQ(disk.cdb, (std::vector<uint8_t>(cdb + 1, cdb + 7)));
}

// ---- initiator: data phases -----------------------------------------------------------------------

TEST_F(Qs410Test, DmaDataInMovesWordsToMemoryAndEndsWithCountZeroInStatus) {
    FakeTarget disk(bus, 0);
    for (int i = 0; i < 512; ++i) disk.data_in.push_back(uint8_t(i * 7));
    select_with_cdb(0x08);
    program_dma(kBuffer, 512, true);
    load_count(512);
    cmd(0x90);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x93);
    EXPECT_EQ(s.intstat, 0x10);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(memory.read(kBuffer + i), uint8_t(i * 7)) << i;
    cmd(0x80);
    EXPECT_EQ(read(kStatus) & kStCountZero, 0) << "a DMA command clears the count-zero latch";
}

TEST_F(Qs410Test, StartCountZeroCountsAs65536) {
    FakeTarget disk(bus, 0);
    disk.data_in.assign(600, 0x11);
    select_with_cdb(0x08);
    program_dma(kBuffer, 16384, true);
    load_count(0);
    cmd(0x90);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x83) << "the target ran out first: no count zero";
    EXPECT_EQ(s.count, 65536 - 600);
    EXPECT_EQ(memory.read(kBuffer + 599), 0x11);
}

TEST_F(Qs410Test, OddCountLastByteGoesToMemoryAloneOutsideResidualMode) {
    FakeTarget disk(bus, 0);
    disk.data_in = {1, 2, 3, 4, 5};
    select_with_cdb(0x08);
    memory.write(kBuffer + 5, 0xEE);
    program_dma(kBuffer, 5, true);
    load_count(5);
    cmd(0x90);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x93);
    EXPECT_EQ(s.fifo_flags, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(memory.read(kBuffer + i), i + 1);
    EXPECT_EQ(memory.read(kBuffer + 5), 0xEE) << "the lone byte's partner is left as it was";
}

// The program's odd-byte synchronous read: the FIFO Bottom byte and the count + 1 put the stream one
// byte further on; residual mode keeps the last byte in the FIFO with one count left.
TEST_F(Qs410Test, ResidualModeKeepsTheLoneLastByteInTheFifoAtThePhaseChange) {
    FakeTarget disk(bus, 0);
    for (int i = 0; i < 512; ++i) disk.data_in.push_back(uint8_t(0x60 + i));
    select_with_cdb(0x08);
    write(kConfig3, 0x08 | kCfg3Residual);
    memory.write(kBuffer, 0x42);
    write(kFifoBottom, memory.read(kBuffer));
    program_dma(kBuffer, 513, true);
    load_count(513);
    cmd(0x90);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x83);
    EXPECT_EQ(s.intstat, 0x10);
    EXPECT_EQ(s.fifo_flags, 1);
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(memory.read(kBuffer), 0x42);
    for (int i = 1; i < 512; ++i) ASSERT_EQ(memory.read(kBuffer + i), uint8_t(0x60 + i - 1)) << i;
    EXPECT_EQ(read(kFifo), uint8_t(0x60 + 511));
}

// The nine-piece scatter read: with ESRB the chip also stops in Data In with one count and one byte
// left, so each block's first and last bytes go through the FIFO.
TEST_F(Qs410Test, EsrbScatterReadPutsStreamByteNAtOffsetNAndTheLastAtOffsetZero) {
    FakeTarget disk(bus, 0);
    for (int i = 0; i < 1536; ++i) disk.data_in.push_back(uint8_t(i + 1));  // stream byte n has value n
    select_with_cdb(0x08);
    write(kConfig4, kCfg4Esrb);
    write(kConfig3, 0x18 | kCfg3Residual);
    auto piece = [&](uint16_t count, int dma_offset) {
        if (dma_offset >= 0) program_dma(kBuffer + dma_offset, 510, true);
        write(kTcMid, uint8_t(count >> 8));
        write(kTcLow, uint8_t(count));
        cmd(0x90);
        return snapshot();
    };
    for (int block = 0; block < 3; ++block) {
        const int base = block * 512;
        Snapshot s = piece(1, -1);
        EXPECT_EQ(s.status, 0x81);
        EXPECT_EQ(s.count, 1);
        memory.write(kBuffer + base + 1, read(kFifo));
        s = piece(511, base + 2);
        EXPECT_EQ(s.status, block < 2 ? 0x81 : 0x83) << block;
        EXPECT_EQ(s.intstat, 0x10);
        EXPECT_EQ(s.count, 1);
        memory.write(kBuffer + (block < 2 ? base + 512 : 0), read(kFifo));
    }
    for (int k = 0; k < 1536; ++k) ASSERT_EQ(memory.read(kBuffer + k), uint8_t(k == 0 ? 1536 : k)) << k;
}

TEST_F(Qs410Test, FifoDataOutInChunksThenCountZeroLatchOnlyFromCountedTransfers) {
    FakeTarget disk(bus, 0);
    disk.data_out_length = 20;
    select_with_cdb(0x0A);
    for (int i = 0; i < 16; ++i) write(kFifo, uint8_t(i));
    cmd(0x10);
    Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x80) << "still Data Out, no count zero";
    EXPECT_EQ(s.intstat, 0x10);
    EXPECT_EQ(s.fifo_flags, 0);
    fifo_in({16, 17, 18, 19});
    cmd(0x10);
    s = snapshot();
    EXPECT_EQ(s.status, 0x83);
    ASSERT_EQ(disk.data_out.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(disk.data_out[i], i);
}

// The asynchronous odd-byte read: the count-zero latch of the DMA piece survives the one-byte
// Transfer Information that takes the last byte.
TEST_F(Qs410Test, CountZeroLatchSurvivesAProgrammedOneByteDataIn) {
    FakeTarget disk(bus, 0);
    disk.data_in.assign(8, 0x33);
    select_with_cdb(0x08);
    cmd(0x01);
    cmd(0x10);
    Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x81);
    EXPECT_EQ(s.fifo_flags, 1);
    (void)read(kFifo);
    program_dma(kBuffer + 2, 6, true);
    load_count(6);
    cmd(0x90);
    s = snapshot();
    EXPECT_EQ(s.status, 0x91) << "count zero, target still in Data In";
    cmd(0x01);
    cmd(0x10);
    s = snapshot();
    EXPECT_EQ(s.status, 0x93);
    EXPECT_EQ(s.intstat, 0x10);
}

// A DMA selection leaves count zero set; FIFO bytes sent afterwards are not counted, so the bit no
// longer describes the transfer and goes off.
TEST_F(Qs410Test, UncountedFifoDataOutClearsTheCountZeroLatch) {
    FakeTarget disk(bus, 0);
    disk.data_out_length = 32;
    const uint8_t cdb[6] = {0x0A, 0x12, 0x34, 0x56, 0x01, 0x9A};
    for (int i = 0; i < 6; ++i) memory.write(0x3000 + i, cdb[i]);
    program_dma(0x3000, 6, false);
    load_count(6);
    cmd(0xC1);
    Snapshot s = snapshot();
    ASSERT_EQ(s.status, 0x90);
    for (int i = 0; i < 16; ++i) write(kFifo, uint8_t(i));
    cmd(0x10);
    s = snapshot();
    EXPECT_EQ(s.status, 0x80);
    EXPECT_EQ(s.intstat, 0x10);
}

TEST_F(Qs410Test, DmaDataOutSendsTheCountedBytes) {
    FakeTarget disk(bus, 0);
    disk.data_out_length = 512;
    select_with_cdb(0x0A);
    for (int i = 0; i < 512; ++i) memory.write(kBuffer + i, uint8_t(i ^ 0xA5));
    program_dma(kBuffer, 512, false);
    load_count(512);
    cmd(0x90);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x93);
    EXPECT_EQ(s.intstat, 0x10);
    ASSERT_EQ(disk.data_out.size(), 512u);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(disk.data_out[i], uint8_t(i ^ 0xA5));
}

TEST_F(Qs410Test, WronglyProgrammedChannelMakesTheChipWaitWithoutInterrupt) {
    FakeTarget disk(bus, 0);
    disk.data_in.assign(512, 1);
    select_with_cdb(0x08);
    program_dma(kBuffer, 512, false);  // memory-to-device: the wrong direction for a read
    load_count(512);
    cmd(0x90);
    EXPECT_FALSE(wait_interrupt());
    EXPECT_TRUE(clock.idle());
    EXPECT_EQ(memory.read(kBuffer), 0);
    // Programmed the right way, the channel answers the request and the transfer goes on.
    program_dma(kBuffer, 512, true);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x93);
    EXPECT_EQ(memory.read(kBuffer + 511), 1);
}

TEST_F(Qs410Test, StatusAndMessageThenMessageAcceptedFreesTheBus) {
    FakeTarget disk(bus, 0);
    disk.status_byte = 0x02;
    select_with_cdb(0x00);
    cmd(0x01);
    cmd(0x11);
    Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x87);
    EXPECT_EQ(s.intstat, 0x08);
    EXPECT_EQ(fifo_out(), (std::vector<uint8_t>{0x02, 0x00}));
    EXPECT_EQ(read(kStatus) & 7, 7) << "ACK held: still Message In";
    cmd(0x12);
    s = snapshot();
    EXPECT_EQ(s.status, 0x80);
    EXPECT_EQ(s.intstat, 0x20);
    EXPECT_FALSE(chip.is_connected());
}

TEST_F(Qs410Test, SynchronousNegotiationMessagesAndTransferPad) {
    FakeTarget disk(bus, 0);
    disk.sdtr_reply = {0x01, 0x03, 0x01, 0x32, 0x08};
    cmd(0x01);
    fifo_in({0x80, 0x01, 0x03, 0x01, 0x32, 0x08});
    cmd(0x43);
    Snapshot s = snapshot();
    ASSERT_EQ(s.status, 0x86);
    cmd(0x10);
    s = snapshot();
    EXPECT_EQ(s.status, 0x87);
    EXPECT_EQ(s.intstat, 0x10);
    EXPECT_EQ(s.fifo_flags, 0);
    EXPECT_FALSE(disk.atn) << "ATN dropped before the last message byte";
    cmd(0x01);
    for (int i = 0; i < 5; ++i) {
        cmd(0x10);
        s = snapshot();
        EXPECT_EQ(s.status, 0x87);
        EXPECT_EQ(s.intstat, 0x08);
        cmd(0x12);
        s = snapshot();
        EXPECT_EQ(s.intstat, 0x10);
    }
    EXPECT_EQ(s.status, 0x82) << "Command phase after the reply";
    EXPECT_EQ(fifo_out(), disk.sdtr_reply);
    load_count(512);
    cmd(0x98);
    s = snapshot();
    EXPECT_EQ(s.status, 0x83);
    EXPECT_EQ(s.intstat, 0x10);
    EXPECT_EQ(disk.cdb, (std::vector<uint8_t>(6, 0x00)));
}

TEST_F(Qs410Test, ReselectionNeedsEnableSelectionAndLeavesIdsAndIdentifyInTheFifo) {
    FakeTarget disk(bus, 2);
    disk.data_in.assign(4, 9);
    disk.come_back();
    disk.reselect(kBoardId, 100'000);
    clock.advance(200'000);
    EXPECT_FALSE(read(kStatus) & kStInterrupt) << "selection response not enabled: no answer";
    EXPECT_FALSE(chip.is_connected());
    disk.reselect(kBoardId);
    clock.advance(10'000);
    cmd(0x44);  // SEL is still up: the chip answers as soon as it listens
    Snapshot s = snapshot();
    EXPECT_EQ(s.status, 0x87);
    EXPECT_EQ(s.intstat, 0x0C);
    EXPECT_EQ(fifo_out(), (std::vector<uint8_t>{(1 << 2) | (1 << kBoardId), 0x80}));
    cmd(0x12);
    s = snapshot();
    EXPECT_EQ(s.status, 0x81) << "Message Accepted: the target goes on to Data In";
    EXPECT_EQ(s.intstat, 0x10);
}

TEST_F(Qs410Test, OffsetThatDiffersFromTheAgreementFailsTheDataPhaseVisibly) {
    FakeTarget disk(bus, 0);
    disk.data_in.assign(64, 7);
    disk.sync = {200, 8};  // the target runs synchronous, offset 8; the chip is left asynchronous
    select_with_cdb(0x08);
    program_dma(kBuffer, 64, true);
    load_count(64);
    cmd(0x90);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.status & kStGrossError, kStGrossError);
    EXPECT_EQ(s.count, 64 - 8);
}

struct PeriodCase {
    uint8_t period_register;  // the chip's, at 40 MHz (25 ns a cycle)
    uint32_t target_ns;       // the period the target agreed to (offset 8 on both sides)
    bool chip_sends;          // Data Out (else Data In: the target sends)
    bool faults;
};

// The period register paces the pulses the chip sends: a target that agreed to a longer period misses
// them, and after one offset window the data phase stops with status bit 6. As the receiver the chip
// takes bytes at whatever period the target sends them. The register counts 4 to 35 cycles in five
// bits, 0-3 standing for 32-35.
TEST_F(Qs410Test, SenderFasterThanTheReceiverAgreedToStopsTheDataPhase) {
    const PeriodCase cases[] = {
        {4, 200, true, true},     // 100 ns against 200
        {8, 200, true, false},    // 200 ns: as agreed
        {9, 200, true, false},    // slower than agreed: the target waits for each byte
        {7, 200, true, true},     // 175 ns
        {4, 200, false, false},   // Data In: the target sends at its 200 ns, the chip takes it
        {12, 200, false, false},  // the chip's ACKs slower than the target's REQs: paced, no fault
        {3, 872, true, false},    // 35 cycles: 875 ns, the automatic test's first period
        {0, 800, true, false},    // 32 cycles: 800 ns
        {0, 825, true, true},     // 800 ns against 825
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "period register " << int(c.period_register) << ", target "
                                          << c.target_ns << " ns, " << (c.chip_sends ? "Data Out" : "Data In"));
        FakeTarget disk(bus, 0);
        disk.sync = {c.target_ns, 8};
        if (c.chip_sends) disk.data_out_length = 64;
        else disk.data_in.assign(64, 0x5A);
        write(kSeqStep, c.period_register);
        write(kFifoFlags, 8);
        select_with_cdb(c.chip_sends ? 0x0A : 0x08);
        program_dma(kBuffer, 64, !c.chip_sends);
        load_count(64);
        cmd(0x90);
        const Snapshot s = snapshot();
        EXPECT_EQ(s.status & kStGrossError, c.faults ? kStGrossError : 0);
        EXPECT_EQ(s.count, c.faults ? 64 - 8 : 0) << "one offset window moved";
        EXPECT_EQ(s.status & 7, c.faults ? (c.chip_sends ? 0 : 1) : 3);
        cmd(0x03);  // Reset SCSI Bus for the next case
        (void)snapshot();
    }
}

TEST_F(Qs410Test, ParityFaultShowsOnlyWithParityChecking) {
    for (bool checking : {false, true}) {
        FakeTarget disk(bus, 0);
        disk.parity = true;
        write(kConfig1, uint8_t(kBoardId | (checking ? kCfg1Parity : 0)));
        select_with_cdb(0x00);
        cmd(0x11);
        const Snapshot s = snapshot();
        EXPECT_EQ(s.status & kStParity, checking ? kStParity : 0);
        EXPECT_EQ(read(kStatus) & kStParity, 0) << "cleared by the interrupt status read";
        cmd(0x12);
        (void)snapshot();
    }
}

// ---- target mode ----------------------------------------------------------------------------------

class Qs410TargetTest : public Qs410Test {
protected:
    Qs410TargetTest() : peer(bus, 0) { write(kStatus, 0); }
    // The peer selects the board (after Enable Selection/Reselection).
    Snapshot selected(bool atn) {
        cmd(0x44);
        EXPECT_TRUE(peer.select(kBoardId, atn));
        return snapshot();
    }
    FakeInitiator peer;
};

TEST_F(Qs410TargetTest, NotSelectableWithoutEnableSelection) { EXPECT_FALSE(peer.select(kBoardId, true)); }

TEST_F(Qs410TargetTest, SelectionWithAtnTakesIdentifyAndCdbByGroupCode) {
    peer.msg_out = {0xC0};
    peer.command = {0x28, 0, 0, 0, 1, 0, 0, 0, 2, 0};
    const Snapshot s = selected(true);
    EXPECT_EQ(s.intstat, 0x02);
    EXPECT_EQ(s.status, 0x80 | kStValidGroup | 2);
    EXPECT_EQ(fifo_out(), (std::vector<uint8_t>{0x41, 0xC0, 0x28, 0, 0, 0, 1, 0, 0, 0, 2, 0}));
}

TEST_F(Qs410TargetTest, SelectionWithoutAtnPutsNoIdentifyInTheFifo) {
    peer.command = {0x00, 0, 0, 0, 0, 0};
    const Snapshot s = selected(false);
    EXPECT_EQ(s.intstat, 0x01);
    EXPECT_EQ(fifo_out(), (std::vector<uint8_t>{0x41, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Qs410TargetTest, ReservedGroupTakesOnlyTheOpcodeWithValidGroupClear) {
    peer.msg_out = {0x80};
    peer.command = {0x60, 1, 2, 3, 4, 5};
    const Snapshot s = selected(true);
    EXPECT_EQ(s.status & kStValidGroup, 0);
    EXPECT_EQ(s.fifo_flags, 3);
}

TEST_F(Qs410TargetTest, AtnKeptAfterIdentifyStopsInMessageOutThenReceiveMessageTakesTheSdtr) {
    peer.msg_out = {0x80, 0x01, 0x03, 0x01, 0x32, 0x0F, 0x07};
    peer.keep_atn = true;  // up until the last message byte
    Snapshot s = selected(true);
    EXPECT_EQ(s.intstat, 0x12);
    EXPECT_EQ(s.status & 7, 6);
    cmd(0x28);
    s = snapshot();
    EXPECT_EQ(s.intstat, 0x10 | 0x08) << "the whole extended message, ATN still up for one more";
    EXPECT_EQ(s.status & 0xEF, 0x86);
    cmd(0x28);
    s = snapshot();
    EXPECT_EQ(s.intstat, 0x08);
    EXPECT_EQ(fifo_out(), (std::vector<uint8_t>{0x41, 0x80, 0x01, 0x03, 0x01, 0x32, 0x0F, 0x07}));
}

TEST_F(Qs410TargetTest, CommandsDriveThePhasesAndReportAsTheProgramExpects) {
    peer.msg_out = {0x80};
    peer.command = {0x0A, 0, 0, 0, 1, 0};
    selected(true);
    cmd(0x01);
    // Send Message, Send Data from the FIFO (count zero set either way), DMA Receive and Send Data.
    write(kFifo, 0x07);
    cmd(0x20);
    Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, 0x08);
    EXPECT_EQ(s.status & 0xEF, 0x87);
    fifo_in({0x70, 0, 5, 0, 0, 0x41, 0xFF, 0});
    cmd(0x22);
    s = snapshot();
    EXPECT_EQ(s.intstat, 0x08);
    EXPECT_EQ(s.status, 0x91);
    for (int i = 0; i < 512; ++i) peer.data_out.push_back(uint8_t(i + 3));
    program_dma(kBuffer, 512, true);
    load_count(512);
    cmd(0xAA);
    s = snapshot();
    EXPECT_EQ(s.intstat, 0x08);
    EXPECT_EQ(s.status & 0xF8, 0x90);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(memory.read(kBuffer + i), uint8_t(i + 3));
    program_dma(kBuffer, 512, false);
    cmd(0x80);
    cmd(0xA2);
    s = snapshot();
    EXPECT_EQ(s.status, 0x91);
    // Terminate Sequence: status byte, COMMAND COMPLETE, bus free.
    fifo_in({0x00, 0x00});
    cmd(0x24);
    s = snapshot();
    EXPECT_EQ(s.intstat, 0x28);
    EXPECT_EQ(s.seq, 2);
    EXPECT_EQ(peer.bus_frees, 1);
    ASSERT_EQ(peer.received.size(), 1 + 8 + 512 + 2u);
    EXPECT_EQ(peer.received[0], std::make_pair(Phase::MsgIn, uint8_t(0x07)));
    EXPECT_EQ(peer.received[1], std::make_pair(Phase::DataIn, uint8_t(0x70)));
    EXPECT_EQ(peer.received[9], std::make_pair(Phase::DataIn, uint8_t(3)));
    EXPECT_EQ(peer.received[521], std::make_pair(Phase::Status, uint8_t(0)));
    EXPECT_EQ(peer.received[522], std::make_pair(Phase::MsgIn, uint8_t(0)));
    EXPECT_FALSE(chip.is_connected());
}

TEST_F(Qs410TargetTest, DataPhaseWaitsWithoutInterruptOnAChannelProgrammedTheWrongWay) {
    peer.msg_out = {0x80};
    peer.command = {0x08, 0, 0, 0, 1, 0};
    selected(true);
    cmd(0x01);
    program_dma(kBuffer, 512, true);  // device-to-memory: wrong for Send Data
    load_count(512);
    cmd(0xA2);
    EXPECT_FALSE(wait_interrupt());
    EXPECT_TRUE(peer.received.empty());
    cmd(0x02);  // Reset Chip: off the bus, the initiator sees bus free
    EXPECT_EQ(peer.bus_frees, 1);
    EXPECT_FALSE(chip.is_connected());
}

TEST_F(Qs410TargetTest, DisconnectSequenceThenReselectSequence) {
    peer.msg_out = {0xC0};
    peer.command = {0x08, 0, 0, 0, 1, 0};
    selected(true);
    cmd(0x01);
    fifo_in({0x02, 0x04});
    cmd(0x23);
    Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, 0x28);
    EXPECT_EQ(s.seq, 2);
    EXPECT_TRUE(bus.has_disconnected_with(0));
    write(kFifo, 0x80);
    cmd(0x40);
    s = snapshot();
    EXPECT_EQ(s.intstat, 0x08);
    EXPECT_EQ(s.status & 7, 7);
    EXPECT_FALSE(bus.has_disconnected_with(0));
    EXPECT_EQ(peer.received.back(), std::make_pair(Phase::MsgIn, uint8_t(0x80)));
}

// ATN raised by the initiator while the board is its target: a command that ends under ATN adds bus
// service; the disconnecting sequences stop before bus free and stay connected; ATN raised while no
// command runs interrupts at once with bus service alone.
TEST_F(Qs410TargetTest, AtnFromTheInitiatorEndsTargetCommandsWithBusService) {
    struct Case {
        uint8_t command;
        std::vector<uint8_t> fifo;
        uint8_t intstat, seq, phase;
    };
    const Case cases[] = {
        {0x22, {1, 2, 3, 4}, 0x18, 0, 1},  // Send Data
        {0x20, {0x07}, 0x18, 0, 7},        // Send Message
        {0x24, {0x00, 0x00}, 0x18, 1, 3},  // Terminate Sequence: stops after the status byte
        {0x23, {0x02, 0x04}, 0x18, 1, 7},  // Disconnect Sequence: stops after its messages
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "command " << std::hex << int(c.command));
        peer.msg_out = {0x80};
        peer.command = {0x00, 0, 0, 0, 0, 0};
        selected(true);
        cmd(0x01);
        peer.keep_atn = true;  // the initiator has a message for the board
        peer.atn_until = 0;
        peer.msg_out = {0x06};
        bus.set_atn(&peer, true);
        const Snapshot idle = snapshot();
        EXPECT_EQ(idle.intstat, 0x10) << "ATN raised while no command runs";
        for (uint8_t b : c.fifo) write(kFifo, b);
        cmd(c.command);
        const Snapshot s = snapshot();
        EXPECT_EQ(s.intstat, c.intstat);
        EXPECT_EQ(s.seq, c.seq);
        EXPECT_EQ(s.status & 7, c.phase);
        EXPECT_TRUE(chip.is_connected()) << "no bus free while ATN is up";
        EXPECT_FALSE(bus.has_disconnected_with(0));
        peer.keep_atn = false;
        cmd(0x03);
        (void)snapshot();
    }
}

TEST_F(Qs410TargetTest, ReselectionNobodyAnswersTimesOut) {
    peer.answers_reselection = false;
    write(kFifo, 0x80);
    cmd(0x40);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, 0x20);
}

TEST_F(Qs410TargetTest, TargetCommandWithoutAConnectionIsIllegal) {
    cmd(0x22);
    const Snapshot s = snapshot();
    EXPECT_EQ(s.intstat, kIntIllegal);
}

}  // namespace
}  // namespace bench
