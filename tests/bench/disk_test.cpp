// The disk target, driven the way an initiator drives it: selection, bytes in each phase the disk
// asks for, ATN, bus reset and reselection.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bus_trace.h"
#include "bench/disk.h"
#include "tests/bench/step_initiator.h"
#include "tests/text_match.h"

namespace bench {
namespace {

constexpr int kBoard = 6;
constexpr int kDiskId = 2;

using scsi::Op;
using testing::StepInitiator;

const std::vector<uint8_t> kTestUnitReady{uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0};

struct Outcome {
    std::vector<Phase> phases;  // each phase once, in the order entered
    std::vector<uint8_t> data_in;
    size_t data_out_taken = 0;
    int status = -1;
    std::vector<uint8_t> messages;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = uint8_t(seed + k + (k >> 8));
    return v;
}

class DiskTest : public ::testing::Test {
protected:
    Clock clock;
    Timings timings;
    ScsiBus bus{clock, timings};
    StepInitiator board{bus, kBoard};
    StepInitiator other{bus, 7};
    StepInitiator* current = &board;
    std::unique_ptr<DiskTarget> disk;

    void SetUp() override { make({}); }
    StepInitiator& ini(int id) { return id == 7 ? other : board; }
    StepInitiator& cur() { return *current; }
    bool select(int initiator, bool atn) {
        current = &ini(initiator);
        return current->select(kDiskId, atn);
    }
    void make(DiskConfig c, std::unique_ptr<LogicalUnit> unit = nullptr) {
        disk.reset();
        c.id = kDiskId;
        disk = std::make_unique<DiskTarget>(bus, c, timings, std::move(unit));
    }

    // Serves the phases the disk drives until it frees the bus. Data Out bytes come from `out` (zeros
    // past its end).
    void serve(Outcome& o, const std::vector<uint8_t>& out = {}) {
        for (int guard = 0; guard < 1'000'000 && cur().phase() != Phase::BusFree; ++guard) {
            const Phase p = cur().phase();
            if (o.phases.empty() || o.phases.back() != p) o.phases.push_back(p);
            switch (p) {
                case Phase::DataIn: o.data_in.push_back(cur().read_byte()); break;
                case Phase::DataOut:
                    cur().write_byte(o.data_out_taken < out.size() ? out[o.data_out_taken] : 0);
                    ++o.data_out_taken;
                    break;
                case Phase::Status: o.status = cur().read_byte(); break;
                case Phase::MsgIn: o.messages.push_back(cur().read_byte()); break;
                default: FAIL() << "disk asks for bytes in " << phase_name(p); return;
            }
        }
        o.phases.push_back(cur().phase());
    }

    // One whole command from `initiator`: selection with ATN and `identify` (or without ATN when
    // identify < 0), the CDB, then every phase up to bus free.
    Outcome run(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& out = {}, int identify = 0x80,
                int initiator = kBoard) {
        Outcome o;
        EXPECT_TRUE(select(initiator, identify >= 0));
        if (identify >= 0) {
            o.phases.push_back(cur().phase());
            cur().set_atn(false);  // dropped before the last message byte
            cur().write_byte(uint8_t(identify));
        }
        size_t i = 0;
        while (cur().phase() == Phase::Command && i < cdb.size()) {
            if (o.phases.empty() || o.phases.back() != Phase::Command) o.phases.push_back(Phase::Command);
            cur().write_byte(cdb[i++]);
        }
        serve(o, out);
        return o;
    }

    std::vector<uint8_t> sense(uint8_t allocation = 18, int initiator = kBoard) {
        Outcome o = run({uint8_t(Op::RequestSense), 0, 0, 0, allocation, 0}, {}, 0x80, initiator);
        EXPECT_EQ(o.status, scsi::kGood);
        return o.data_in;
    }
};

TEST_F(DiskTest, CommandWithoutDataGoesFromCommandToStatusThenCommandComplete) {
    Outcome with_atn = run(kTestUnitReady);
    EXPECT_EQ(with_atn.phases, (std::vector<Phase>{Phase::MsgOut, Phase::Command, Phase::Status, Phase::MsgIn,
                                                   Phase::BusFree}));
    EXPECT_EQ(with_atn.status, scsi::kGood);
    EXPECT_EQ(with_atn.messages, (std::vector<uint8_t>{scsi::kCommandComplete}));

    Outcome without_atn = run(kTestUnitReady, {}, -1);
    EXPECT_EQ(without_atn.phases,
              (std::vector<Phase>{Phase::Command, Phase::Status, Phase::MsgIn, Phase::BusFree}));
    EXPECT_EQ(without_atn.status, scsi::kGood);
    EXPECT_TRUE(clock.idle());
}

TEST_F(DiskTest, WrittenBlocksReadBackAndUnwrittenBlocksReadZero) {
    const auto data = pattern(2 * 512, 0x10);
    Outcome w = run({uint8_t(Op::Write6), 0x00, 0x01, 0x00, 2, 0}, data);  // Write (6), block 256, 2 blocks
    EXPECT_EQ(w.status, scsi::kGood);
    EXPECT_EQ(w.data_out_taken, data.size());

    Outcome r = run({uint8_t(Op::Read10), 0, 0, 0, 0x01, 0x00, 0, 0x00, 0x02, 0});  // Read (10), the same blocks
    EXPECT_EQ(r.status, scsi::kGood);
    EXPECT_EQ(r.data_in, data);

    Outcome around = run({uint8_t(Op::Read6), 0x00, 0x00, 0xFF, 4, 0});  // blocks 255-258
    ASSERT_EQ(around.data_in.size(), 4 * 512u);
    EXPECT_EQ(std::vector<uint8_t>(around.data_in.begin(), around.data_in.begin() + 512),
              std::vector<uint8_t>(512, 0));
    EXPECT_EQ(std::vector<uint8_t>(around.data_in.begin() + 512, around.data_in.begin() + 1536), data);
    EXPECT_EQ(std::vector<uint8_t>(around.data_in.begin() + 1536, around.data_in.end()),
              std::vector<uint8_t>(512, 0));
    EXPECT_EQ(disk->allocated_blocks(), 2u);  // reads allocate nothing
}

TEST_F(DiskTest, DataPhaseLastsExactlyTheTransferLength) {
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        size_t bytes;
    };
    const Case cases[] = {
        {"Read (6) of 1 block", {uint8_t(Op::Read6), 0, 0, 0, 1, 0}, 512},
        {"Read (6) length 0 is 256 blocks", {uint8_t(Op::Read6), 0, 0, 0, 0, 0}, 256 * 512},
        {"Write (6) length 0 is 256 blocks", {uint8_t(Op::Write6), 0, 0, 0, 0, 0}, 256 * 512},
        {"Read (10) of 3 blocks", {uint8_t(Op::Read10), 0, 0, 0, 0, 0, 0, 0, 3, 0}, 3 * 512},
        {"Read (10) length 0 moves nothing", {uint8_t(Op::Read10), 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"Write (10) of 300 blocks", {uint8_t(Op::Write10), 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0}, 300 * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.cdb);
        EXPECT_EQ(o.data_in.size() + o.data_out_taken, c.bytes);
        EXPECT_EQ(o.status, scsi::kGood);
        EXPECT_EQ(o.messages, (std::vector<uint8_t>{scsi::kCommandComplete}));
    }
}

TEST_F(DiskTest, InitiatorStoppingEarlyLeavesTheDiskInItsDataPhase) {
    ASSERT_TRUE(select(kBoard, false));
    for (uint8_t b : std::vector<uint8_t>{uint8_t(Op::Read6), 0, 0, 0, 1, 0}) cur().write_byte(b);
    for (int i = 0; i < 511; ++i) cur().read_byte();
    EXPECT_EQ(cur().phase(), Phase::DataIn);  // the initiator's counter decides; the disk still has one
    cur().read_byte();
    EXPECT_EQ(cur().phase(), Phase::Status);  // and asks for no byte past the length
}

TEST_F(DiskTest, RefusedCommandsEndInCheckConditionWithTheMatchingSense) {
    DiskConfig small;
    small.capacity_blocks = 100;
    make(small);
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        int identify;
        uint8_t key, asc;
    };
    const Case cases[] = {
        {"Mode Sense (6) is not supported", {uint8_t(Op::ModeSense6), 0, 0x3F, 0, 36, 0}, 0x80, scsi::kIllegalRequest,
         scsi::kAscInvalidOpcode},
        {"Start/Stop Unit is not supported", {uint8_t(Op::StartStopUnit), 0, 0, 0, 1, 0}, 0x80, scsi::kIllegalRequest,
         scsi::kAscInvalidOpcode},
        {"reserved group: only the opcode is taken", {0x60}, 0x80, scsi::kIllegalRequest, scsi::kAscInvalidOpcode},
        {"Read (6) past the last block", {uint8_t(Op::Read6), 0, 0, 100, 1, 0}, 0x80, scsi::kIllegalRequest,
         scsi::kAscLbaOutOfRange},
        {"Write (10) running over the end", {uint8_t(Op::Write10), 0, 0, 0, 0, 99, 0, 0, 2, 0}, 0x80, scsi::kIllegalRequest,
         scsi::kAscLbaOutOfRange},
        {"Read (10) of a 32-bit address", {uint8_t(Op::Read10), 0, 0x80, 0, 0, 0, 0, 0, 1, 0}, 0x80, scsi::kIllegalRequest,
         scsi::kAscLbaOutOfRange},
        {"logical unit 1 by identify", kTestUnitReady, 0x81, scsi::kIllegalRequest, scsi::kAscLunNotSupported},
        {"logical unit 2 by CDB, no identify", {uint8_t(Op::TestUnitReady), 0x40, 0, 0, 0, 0}, -1, scsi::kIllegalRequest,
         scsi::kAscLunNotSupported},
        {"linked command", {uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0x01}, 0x80, scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = run(c.cdb, {}, c.identify);
        EXPECT_EQ(o.phases.back(), Phase::BusFree);
        EXPECT_EQ(o.status, scsi::kCheckCondition);
        EXPECT_TRUE(o.data_in.empty() && o.data_out_taken == 0);
        const auto s = sense();
        ASSERT_EQ(s.size(), 18u);
        EXPECT_EQ(s[2], c.key);
        EXPECT_EQ(s[12], c.asc);
        EXPECT_EQ(sense()[2], scsi::kNoSense);  // Request Sense hands the sense over once
    }
}

TEST_F(DiskTest, SenseDataIsFixedFormatCutToTheAllocationLength) {
    struct Case {
        bool short_sense;
        uint8_t allocation;
        size_t bytes;
        uint8_t additional_length;
    };
    const Case cases[] = {
        {false, 255, 18, 10}, {false, 18, 18, 10}, {false, 8, 8, 10},
        {false, 0, 4, 10},  // allocation 0: the first four bytes
        {true, 255, 8, 0},   {true, 4, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "short " << c.short_sense << " allocation " << int(c.allocation));
        DiskConfig cfg;
        cfg.short_sense = c.short_sense;
        make(cfg);
        run({uint8_t(Op::ModeSense6), 0, 0, 0, 0, 0});  // Mode Sense (6) leaves ILLEGAL REQUEST behind
        const auto s = sense(c.allocation);
        ASSERT_EQ(s.size(), c.bytes);
        EXPECT_EQ(s[0], 0x70);
        EXPECT_EQ(s[2], scsi::kIllegalRequest);
        if (c.bytes > 7) {
            EXPECT_EQ(s[7], c.additional_length);
        }
        if (c.bytes > 12) {
            EXPECT_EQ(s[12], scsi::kAscInvalidOpcode);
        }
    }
}

TEST_F(DiskTest, SenseBelongsToTheInitiatorThatCausedIt) {
    run({uint8_t(Op::ModeSense6), 0, 0, 0, 0, 0}, {}, 0x80, kBoard);
    EXPECT_EQ(sense(18, 7)[2], scsi::kNoSense);
    EXPECT_EQ(sense(18, kBoard)[2], scsi::kIllegalRequest);
}

TEST_F(DiskTest, AGoodCommandClearsTheHeldSense) {
    run({uint8_t(Op::ModeSense6), 0, 0, 0, 0, 0});
    run(kTestUnitReady);
    EXPECT_EQ(sense()[2], scsi::kNoSense);
}

// Whatever its origin (the unit, or the checks of the nexus before the unit), sense comes in the
// disk's one layout, is held for the initiator and goes out once, cut to the allocation length.
TEST_F(DiskTest, EverySenseTheDiskHoldsHasTheUnitsLayout) {
    struct Origin {
        const char* what;
        uint8_t key, asc;
        std::function<void()> cause;
    };
    const Origin origins[] = {
        {"the unit refuses the opcode", scsi::kIllegalRequest, scsi::kAscInvalidOpcode,
         [this] { run({uint8_t(Op::ModeSense6), 0, 0, 0, 0, 0}); }},
        {"no logical unit 3", scsi::kIllegalRequest, scsi::kAscLunNotSupported,
         [this] { run(kTestUnitReady, {}, 0x83); }},
        {"a unit attention", scsi::kUnitAttention, scsi::kAscPowerOnOrReset,
         [this] { run(kTestUnitReady); }},
        {"overlapped commands", scsi::kAbortedCommand, scsi::kAscOverlappedCommands,
         [this] {
             run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}, {}, 0xC0);  // disconnects
             run(kTestUnitReady);
         }},
    };
    struct Form {
        bool short_sense, zero_sense_length;
        size_t bytes;
        uint8_t additional_length;
    };
    const Form forms[] = {{false, false, 18, 10}, {true, false, 8, 0}, {false, true, 18, 0}};
    for (const Origin& o : origins)
        for (const Form& f : forms) {
            SCOPED_TRACE(::testing::Message() << o.what << ", short " << f.short_sense << ", zero length "
                                              << f.zero_sense_length);
            DiskConfig cfg;
            cfg.unit_attention = o.key == scsi::kUnitAttention;
            cfg.short_sense = f.short_sense;
            cfg.zero_sense_length = f.zero_sense_length;
            make(cfg);
            o.cause();
            const auto s = sense(255);
            ASSERT_EQ(s.size(), f.bytes);
            EXPECT_EQ(s[0], 0x70);
            EXPECT_EQ(s[2], o.key);
            EXPECT_EQ(s[7], f.additional_length);
            if (f.bytes > 12) {
                EXPECT_EQ(s[12], o.asc);
            }
            EXPECT_EQ(sense(255)[2], scsi::kNoSense);
        }
}

// A disk that fails every command still reports first what the CHECK CONDITION before the Request
// Sense was about.
TEST_F(DiskTest, RequestSenseReportsTheUnitAttentionOfADiskThatFailsEveryCommand) {
    DiskConfig cfg;
    cfg.unit_attention = true;
    cfg.always_check = true;
    make(cfg);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);
    EXPECT_EQ(sense()[2], scsi::kUnitAttention);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);
    EXPECT_EQ(sense()[2], scsi::kHardwareError);
    EXPECT_EQ(sense()[2], scsi::kHardwareError);  // nothing held: the unit itself still says so
}

// A unit that answers as it is told and notes what reaches it: the bus side's part seen on its own.
class ScriptedUnit : public LogicalUnit {
public:
    bool lun0_only = false;
    bool resets = false;
    UnitStatus next;                         // how the next command ends (no data phase)
    std::vector<std::pair<Op, int>> reached;  // opcode and LUN of each command that reached it

    bool has_lun(int lun) const override { return !lun0_only || lun == 0; }
    bool reports_resets() const override { return resets; }
    UnitPlan start(const UnitCommand& c) override {
        reached.emplace_back(c.op(), c.lun);
        return UnitPlan::ends(std::exchange(next, {}));
    }
    void read_data(uint64_t, uint8_t*, size_t) override {}
    void write_data(uint64_t, const uint8_t*, size_t) override {}
    UnitStatus finish(uint64_t) override { return {}; }
    void abort() override {}
};

// Sense as a real target builds it (longer than 18 bytes here) is held as it came, for the initiator
// whose command failed; a Request Sense with nothing held, and every other command, reach the unit.
TEST_F(DiskTest, HeldSenseIsTheUnitsOwnAndIsTakenOnce) {
    auto owned = std::make_unique<ScriptedUnit>();
    ScriptedUnit& unit = *owned;
    make({}, std::move(owned));
    std::vector<uint8_t> target_sense(24);
    for (size_t k = 0; k < target_sense.size(); ++k) target_sense[k] = uint8_t(0xA0 + k);
    using Reached = std::vector<std::pair<Op, int>>;

    unit.next = UnitStatus::check(target_sense);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);
    EXPECT_TRUE(sense(255, 7).empty());  // another initiator's Request Sense goes to the unit
    EXPECT_EQ(sense(255), target_sense);
    EXPECT_TRUE(sense(255).empty());  // taken: the next one goes to the unit
    EXPECT_EQ(unit.reached, (Reached{{Op::TestUnitReady, 0}, {Op::RequestSense, 0}, {Op::RequestSense, 0}}));

    unit.next = UnitStatus::check(target_sense);
    run(kTestUnitReady);
    EXPECT_EQ(sense(10), std::vector<uint8_t>(target_sense.begin(), target_sense.begin() + 10));
    EXPECT_TRUE(sense(0).empty());  // the rest went with it

    unit.next = UnitStatus::check(target_sense);
    run(kTestUnitReady);
    run(kTestUnitReady);  // a command that reaches the unit ends the sense
    EXPECT_TRUE(sense(255).empty());

    // The unit judges the logical units: LUN 5 reaches it, as the identify gave it.
    unit.reached.clear();
    run(kTestUnitReady, {}, 0x85);
    EXPECT_EQ(unit.reached, (Reached{{Op::TestUnitReady, 5}}));
}

TEST_F(DiskTest, TheNexusChecksTheLogicalUnitAndUnitAttentionBeforeTheUnit) {
    auto owned = std::make_unique<ScriptedUnit>();
    ScriptedUnit& unit = *owned;
    unit.lun0_only = true;
    unit.resets = true;
    make({}, std::move(owned));
    using Reached = std::vector<std::pair<Op, int>>;

    EXPECT_EQ(run({uint8_t(Op::Inquiry), 0, 0, 0, 36, 0}).status, scsi::kGood);  // answers past both
    EXPECT_EQ(run({uint8_t(Op::Inquiry), 0, 0, 0, 36, 0}, {}, 0x81).status, scsi::kGood);
    EXPECT_EQ(run(kTestUnitReady, {}, 0x81).status, scsi::kCheckCondition);
    EXPECT_EQ(sense(255)[12], scsi::kAscLunNotSupported);  // the held sense before the unit attention
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);
    EXPECT_EQ(sense(255)[2], scsi::kUnitAttention);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kGood);
    EXPECT_EQ(unit.reached, (Reached{{Op::Inquiry, 0}, {Op::Inquiry, 1}, {Op::TestUnitReady, 0}}));

    // A Request Sense for a missing unit, or with a unit attention pending, is answered by the nexus.
    unit.reached.clear();
    const auto missing = run({uint8_t(Op::RequestSense), 0, 0, 0, 18, 0}, {}, 0x81).data_in;
    ASSERT_EQ(missing.size(), 18u);
    EXPECT_EQ(missing[12], scsi::kAscLunNotSupported);
    bus.reset(kBoard);
    clock.advance(100'000);
    EXPECT_EQ(sense(18, 7)[2], scsi::kUnitAttention);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);  // raised for every initiator
    EXPECT_TRUE(unit.reached.empty());
}

// The SDTR exchange as Select with ATN and Stop plus Transfer Information drive it.
class DiskSdtrTest : public DiskTest {
protected:
    // Sends identify and SDTR (ATN kept up after the identify), returns the reply bytes; the disk must
    // then ask for the CDB.
    std::vector<uint8_t> negotiate(uint8_t factor, uint8_t offset, bool atn_dropped_after_last = false,
                                   int initiator = kBoard) {
        EXPECT_TRUE(select(initiator, true));
        cur().write_byte(0x80);
        EXPECT_EQ(cur().phase(), Phase::MsgOut);  // ATN still up: more messages to come
        for (uint8_t b : {0x01, 0x03, 0x01, int(factor)}) cur().write_byte(b);
        EXPECT_EQ(cur().phase(), Phase::MsgOut);
        if (!atn_dropped_after_last) cur().set_atn(false);
        cur().write_byte(offset);
        if (atn_dropped_after_last) {
            EXPECT_EQ(cur().phase(), Phase::MsgOut);
            cur().set_atn(false);
        }
        std::vector<uint8_t> reply;
        while (cur().phase() == Phase::MsgIn) reply.push_back(cur().read_byte());
        EXPECT_EQ(cur().phase(), Phase::Command);
        return reply;
    }
    // The Test Unit Ready that Transfer Pad makes of six zero bytes.
    void pad_test_unit_ready() {
        for (int i = 0; i < 6 && cur().phase() == Phase::Command; ++i) cur().write_byte(0);
        Outcome o;
        serve(o);
        EXPECT_EQ(o.status, scsi::kGood);
    }
};

TEST_F(DiskSdtrTest, ReplyTakesTheSlowerPeriodAndTheSmallerOffset) {
    struct Case {
        uint32_t min_period_ns;
        uint8_t max_offset;
        uint8_t factor, offset;
        uint8_t reply_factor, reply_offset;
    };
    const Case cases[] = {
        {100, 15, 0x32, 15, 0x32, 15},  // 200 ns offset 15 granted as asked
        {100, 15, 0x19, 8, 0x19, 8},    // 100 ns is its minimum
        {100, 15, 0x0C, 15, 0x19, 15},  // 48 ns asked: 100 ns offered
        {250, 15, 0x32, 15, 0x3F, 15},  // 200 ns asked, 250 ns minimum: factor rounds up to 252 ns
        {100, 8, 0x32, 15, 0x32, 8},    // offset cut to its maximum
        {100, 15, 0x32, 0, 0x32, 0},    // offset 0: asynchronous
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "min " << c.min_period_ns << " factor " << int(c.factor));
        DiskConfig cfg;
        cfg.min_period_ns = c.min_period_ns;
        cfg.max_offset = c.max_offset;
        make(cfg);
        EXPECT_EQ(negotiate(c.factor, c.offset),
                  (std::vector<uint8_t>{0x01, 0x03, 0x01, c.reply_factor, c.reply_offset}));
        const SyncAgreement a = disk->agreement(kBoard);
        EXPECT_EQ(a.offset, c.reply_offset);
        if (c.reply_offset) {
            EXPECT_EQ(a.period_ns, c.reply_factor * 4u);
        }
        pad_test_unit_ready();
    }
}

TEST_F(DiskSdtrTest, AtnReleasedAfterTheLastByteEndsMessageOutJustTheSame) {
    EXPECT_EQ(negotiate(0x32, 15, true), (std::vector<uint8_t>{0x01, 0x03, 0x01, 0x32, 15}));
    pad_test_unit_ready();
}

TEST_F(DiskSdtrTest, AgreementHoldsPerInitiatorUntilBusResetOrANewSdtr) {
    negotiate(0x32, 15);
    pad_test_unit_ready();
    EXPECT_EQ(disk->agreement(kBoard).offset, 15);
    EXPECT_EQ(disk->agreement(7).offset, 0);  // another initiator is still asynchronous
    run(kTestUnitReady);
    EXPECT_EQ(disk->agreement(kBoard).offset, 15);  // a plain command leaves it

    negotiate(0x32, 4);
    pad_test_unit_ready();
    EXPECT_EQ(disk->agreement(kBoard).offset, 4);

    bus.reset(kBoard);
    EXPECT_EQ(disk->agreement(kBoard).offset, 0);
    EXPECT_EQ(cur().phase(), Phase::BusFree);
}

TEST_F(DiskSdtrTest, RejectSettingsAnswerMessageRejectAndStayAsynchronous) {
    struct Case {
        const char* what;
        bool reject_all;
        uint32_t reject_below_ns;
        uint8_t factor, offset;
        bool rejected;
    };
    const Case cases[] = {
        {"rejects every SDTR", true, 0, 0xFA, 15, true},
        {"200 ns asked, rejects below 225 ns", false, 225, 0x32, 15, true},
        {"228 ns asked, rejects below 225 ns", false, 225, 0x39, 15, false},
        {"225 ns asked (factor 56), rejects below 225 ns", false, 225, 0x38, 15, false},
        {"asynchronous asked, rejects below 225 ns", false, 225, 0x32, 0, false},  // the period does not matter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiskConfig cfg;
        cfg.reject_sdtr = c.reject_all;
        cfg.reject_sdtr_below_ns = c.reject_below_ns;
        make(cfg);
        const auto reply = negotiate(c.factor, c.offset);
        if (c.rejected) {
            EXPECT_EQ(reply, (std::vector<uint8_t>{scsi::kMessageReject}));
            EXPECT_EQ(disk->agreement(kBoard).offset, 0);
        } else {
            EXPECT_EQ(reply, (std::vector<uint8_t>{0x01, 0x03, 0x01, c.factor, c.offset}));
        }
        pad_test_unit_ready();
    }
}

TEST_F(DiskSdtrTest, InitiatorRejectingTheReplyUndoesTheAgreement) {
    ASSERT_TRUE(select(kBoard, true));
    cur().write_byte(0x80);
    for (uint8_t b : {0x01, 0x03, 0x01, 0x32}) cur().write_byte(b);
    cur().set_atn(false);
    cur().write_byte(15);
    cur().read_byte();
    cur().set_atn(true);  // the initiator does not like what it reads
    while (cur().phase() == Phase::MsgIn) cur().read_byte();
    ASSERT_EQ(cur().phase(), Phase::MsgOut);
    cur().set_atn(false);
    cur().write_byte(scsi::kMessageReject);
    EXPECT_EQ(cur().phase(), Phase::Command);
    EXPECT_EQ(disk->agreement(kBoard).offset, 0);
}

TEST_F(DiskTest, MessagesItDoesNotKnowAreAnsweredWithMessageReject) {
    ASSERT_TRUE(select(kBoard, true));
    cur().write_byte(0x80);
    for (uint8_t b : {0x01, 0x02, 0x03}) cur().write_byte(b);  // wide transfer request, 16 bit
    cur().set_atn(false);
    cur().write_byte(0x01);
    ASSERT_EQ(cur().phase(), Phase::MsgIn);
    EXPECT_EQ(cur().read_byte(), scsi::kMessageReject);
    EXPECT_EQ(cur().phase(), Phase::Command);
}

TEST_F(DiskTest, AtnDuringTheDataPhaseBringsMessageOutAndAbortFreesTheBus) {
    ASSERT_TRUE(select(kBoard, false));
    for (uint8_t b : std::vector<uint8_t>{uint8_t(Op::Read6), 0, 0, 0, 1, 0}) cur().write_byte(b);
    for (int i = 0; i < 511; ++i) cur().read_byte();
    cur().set_atn(true);
    cur().read_byte();
    ASSERT_EQ(cur().phase(), Phase::MsgOut);
    cur().set_atn(false);
    cur().write_byte(scsi::kAbort);
    EXPECT_EQ(cur().phase(), Phase::BusFree);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kGood);
}

// Disconnection: identify with bit 6, Save Data Pointers, Disconnect, then reselection.
class DiskDisconnectTest : public DiskTest {
protected:
    // Starts a command that disconnects; returns the messages seen before bus free.
    std::vector<uint8_t> start(const std::vector<uint8_t>& cdb) {
        Outcome o = run(cdb, {}, 0xC0);
        EXPECT_EQ(o.phases, (std::vector<Phase>{Phase::MsgOut, Phase::Command, Phase::MsgIn, Phase::BusFree}));
        return o.messages;
    }
    // Lets the access time pass; true once the disk has reselected the board.
    bool wait_for_reselection() {
        clock.advance(timings.disk_access_ns + timings.selection_ns);
        current = &board;
        return board.connected() && board.target_id == kDiskId;
    }
};

TEST_F(DiskDisconnectTest, ReadDisconnectsReselectsAndSendsTheDataFromTheStart) {
    const auto data = pattern(512, 0x40);
    std::array<uint8_t, 512> block{};
    std::copy(data.begin(), data.end(), block.begin());
    disk->set_block(256, block);

    EXPECT_EQ(start({uint8_t(Op::Read6), 0x00, 0x01, 0x00, 1, 0}),
              (std::vector<uint8_t>{scsi::kSaveDataPointers, scsi::kDisconnect}));
    EXPECT_TRUE(bus.has_disconnected_with(kBoard));
    EXPECT_TRUE(disk->has_disconnected_command());

    ASSERT_TRUE(wait_for_reselection());
    EXPECT_FALSE(bus.has_disconnected_with(kBoard));
    ASSERT_EQ(cur().phase(), Phase::MsgIn);
    EXPECT_EQ(cur().read_byte(), 0x80);  // identify, logical unit 0
    Outcome o;
    serve(o);
    EXPECT_EQ(o.phases.front(), Phase::DataIn);
    EXPECT_EQ(o.data_in, data);
    EXPECT_EQ(o.status, scsi::kGood);
    EXPECT_EQ(o.messages, (std::vector<uint8_t>{scsi::kCommandComplete}));
    EXPECT_TRUE(clock.idle());
}

TEST_F(DiskDisconnectTest, WriteTakesItsDataAfterTheReselection) {
    start({uint8_t(Op::Write10), 0, 0, 0, 0x01, 0x00, 0, 0, 2, 0});
    ASSERT_TRUE(wait_for_reselection());
    EXPECT_EQ(cur().read_byte(), 0x80);
    const auto data = pattern(1024, 0x77);
    Outcome o;
    serve(o, data);
    EXPECT_EQ(o.phases.front(), Phase::DataOut);
    EXPECT_EQ(o.data_out_taken, 1024u);
    EXPECT_EQ(o.status, scsi::kGood);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, disk->block(256).begin()));
    EXPECT_TRUE(std::equal(data.begin() + 512, data.end(), disk->block(257).begin()));
}

TEST_F(DiskDisconnectTest, ReselectionWaitsForTheInitiatorAndIsRetriedAfterItsTimeOut) {
    board.answers = false;
    start({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
    EXPECT_FALSE(wait_for_reselection());
    EXPECT_EQ(board.reselections, 1);
    EXPECT_TRUE(bus.has_disconnected_with(kBoard));
    // SEL stays up for 250 ms; then the disk lets go and tries again after the reselection time.
    clock.advance(250'000'000);
    EXPECT_FALSE(bus.connected());
    clock.advance(timings.reselect_ns + timings.selection_ns);
    EXPECT_EQ(board.reselections, 2);
    // An initiator that begins to listen while SEL is up is answered at once.
    board.answers = true;
    bus.listening(kBoard);
    EXPECT_EQ(board.reselections, 3);
    ASSERT_TRUE(board.connected());
    EXPECT_EQ(board.target_id, kDiskId);
    EXPECT_EQ(cur().read_byte(), 0x80);
    EXPECT_EQ(cur().phase(), Phase::DataIn);
}

TEST_F(DiskDisconnectTest, BusResetDropsTheDisconnectedCommand) {
    start({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
    bus.reset(kBoard);
    EXPECT_FALSE(bus.has_disconnected_with(kBoard));
    EXPECT_FALSE(disk->has_disconnected_command());
    clock.advance(100'000);     // RST is over
    EXPECT_TRUE(clock.idle());  // no reselection left pending
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kGood);
    EXPECT_EQ(board.reselections, 0);
}

TEST_F(DiskDisconnectTest, SelectionWhileACommandIsDisconnected) {
    start({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
    // Another initiator: BUSY, the held command stays and comes back whole.
    EXPECT_EQ(run(kTestUnitReady, {}, 0x80, 7).status, scsi::kBusy);
    EXPECT_TRUE(disk->has_disconnected_command());
    ASSERT_TRUE(wait_for_reselection());
    EXPECT_EQ(cur().read_byte(), 0x80);
    Outcome held;
    serve(held);
    EXPECT_EQ(held.data_in.size(), 512u);
    EXPECT_EQ(held.status, scsi::kGood);

    start({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
    // The same initiator: its held command is aborted (overlapped commands).
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);
    EXPECT_FALSE(disk->has_disconnected_command());
    EXPECT_FALSE(bus.has_disconnected_with(kBoard));
    EXPECT_EQ(sense()[12], scsi::kAscOverlappedCommands);
    EXPECT_TRUE(clock.idle());
}

TEST_F(DiskTest, NoDisconnectionWithoutPrivilegeOrWhenSetToNever) {
    EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}, {}, 0x80).phases[2], Phase::DataIn);  // identify bit 6 clear
    EXPECT_EQ(run(kTestUnitReady, {}, 0xC0).phases[2], Phase::Status);     // no data: no disconnect
    DiskConfig cfg;
    cfg.never_disconnect = true;
    make(cfg);
    Outcome o = run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}, {}, 0xC0);
    EXPECT_EQ(o.phases[2], Phase::DataIn);
    EXPECT_TRUE(o.messages == std::vector<uint8_t>{scsi::kCommandComplete});
    EXPECT_EQ(board.reselections, 0);
}

TEST_F(DiskTest, UnsupportedMessageSettingSendsMessageRejectWhereDisconnectBelongs) {
    DiskConfig cfg;
    cfg.unsupported_message = true;
    make(cfg);
    Outcome o = run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}, {}, 0xC0);
    EXPECT_EQ(o.messages, (std::vector<uint8_t>{scsi::kSaveDataPointers, scsi::kMessageReject,
                                                scsi::kCommandComplete}));
    EXPECT_EQ(o.data_in.size(), 512u);  // carries on without disconnecting
    EXPECT_FALSE(bus.has_disconnected_with(kBoard));
}

TEST_F(DiskTest, UnitAttentionAfterPowerOnAndBusResetOncePerInitiator) {
    DiskConfig cfg;
    cfg.unit_attention = true;
    make(cfg);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);
    const auto s = sense();
    EXPECT_EQ(s[2], scsi::kUnitAttention);
    EXPECT_EQ(s[12], scsi::kAscPowerOnOrReset);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kGood);

    // Request Sense is the command that reports it without failing.
    EXPECT_EQ(sense(18, 7)[2], scsi::kUnitAttention);
    EXPECT_EQ(run(kTestUnitReady, {}, 0x80, 7).status, scsi::kGood);

    bus.reset(kBoard);
    EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}).status, scsi::kCheckCondition);
    EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}).status, scsi::kGood);
}

TEST_F(DiskTest, AlwaysCheckFailsEveryCommandButLetsTheSenseBeRead) {
    DiskConfig cfg;
    cfg.always_check = true;
    make(cfg);
    for (const auto& cdb : {kTestUnitReady, std::vector<uint8_t>{uint8_t(Op::Read6), 0, 0, 0, 1, 0},
                            std::vector<uint8_t>{uint8_t(Op::Write10), 0, 0, 0, 0, 0, 0, 0, 1, 0}}) {
        Outcome o = run(cdb);
        EXPECT_EQ(o.status, scsi::kCheckCondition);
        EXPECT_TRUE(o.data_in.empty() && o.data_out_taken == 0);
    }
    const auto s = sense();
    EXPECT_EQ(s[2], scsi::kHardwareError);
    EXPECT_EQ(s[12], scsi::kAscInternalTargetFailure);
}

TEST_F(DiskTest, CorruptReadSettingSpoilsOneByteOnTheCableNotOnTheMedium) {
    DiskConfig cfg;
    cfg.corrupt_read = true;
    make(cfg);
    const auto data = pattern(1024, 0x20);
    run({uint8_t(Op::Write6), 0, 0, 0, 2, 0}, data);
    const auto got = run({uint8_t(Op::Read6), 0, 0, 0, 2, 0}).data_in;
    ASSERT_EQ(got.size(), data.size());
    size_t differing = 0;
    for (size_t k = 0; k < got.size(); ++k) differing += got[k] != data[k];
    EXPECT_EQ(differing, 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, disk->block(0).begin()));
}

TEST_F(DiskTest, ParityFaultSettingIsReported) {
    EXPECT_FALSE(disk->sends_parity_errors());
    DiskConfig cfg;
    cfg.parity_fault = true;
    make(cfg);
    EXPECT_TRUE(disk->sends_parity_errors());
}

TEST_F(DiskTest, TraceShowsSelectionPhasesStatusAndEveryMessage) {
    BusTrace trace(bus.record());
    trace.capture();
    run({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
    const std::string& t = trace.text();
    EXPECT_TRUE(text_match::in_order(t, {
        "initiator 6  SELECTION of ID 2, ATN", "disk 2    answers ID 6 (BSY)",
        "initiator 6  MESSAGE OUT  80  IDENTIFY LUN 0",
        "initiator 6  COMMAND  08 00 00 00 01 00  READ (6) LBA 0, 1 block",
        "disk 2    DATA IN  512 bytes  00 00 00 00 .. 00 00 00 00", "disk 2    STATUS  00 GOOD",
        "disk 2    MESSAGE IN  00  COMMAND COMPLETE", "disk 2    BUS FREE",
    }));
}

// INQUIRY, which every SCSI-2 device answers: the standard data of a direct-access device, cut to the
// allocation length (0: no data phase at all).
TEST_F(DiskTest, InquiryReturnsStandardDataCutToTheAllocationLength) {
    const Outcome full = run({uint8_t(Op::Inquiry), 0, 0, 0, 36, 0});
    EXPECT_EQ(full.status, scsi::kGood);
    ASSERT_EQ(full.data_in.size(), 36u);
    const auto& d = full.data_in;
    EXPECT_EQ(d[0], 0x00);  // peripheral qualifier 0, direct-access device
    EXPECT_EQ(d[1], 0x00);  // not removable
    EXPECT_EQ(d[2], 0x02);  // ANSI version 2
    EXPECT_EQ(d[3], 0x02);  // response data format 2
    EXPECT_EQ(d[4], 31);    // additional length: 36 bytes in all
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "BENCH   ");
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 32), "SIMULATED DISK  ");
    EXPECT_EQ(std::string(d.begin() + 32, d.end()), "1.0 ");

    struct Case {
        uint8_t allocation;
        size_t bytes;
    };
    for (const Case& c : {Case{255, 36}, Case{5, 5}, Case{1, 1}}) {
        SCOPED_TRACE(int(c.allocation));
        const Outcome o = run({uint8_t(Op::Inquiry), 0, 0, 0, c.allocation, 0});
        EXPECT_EQ(o.data_in, std::vector<uint8_t>(d.begin(), d.begin() + long(c.bytes)));
        EXPECT_EQ(o.status, scsi::kGood);
    }
    const Outcome none = run({uint8_t(Op::Inquiry), 0, 0, 0, 0, 0});
    EXPECT_EQ(none.phases, (std::vector<Phase>{Phase::MsgOut, Phase::Command, Phase::Status, Phase::MsgIn,
                                               Phase::BusFree}));
    EXPECT_EQ(none.status, scsi::kGood);
}

TEST_F(DiskTest, InquiryAnswersForAMissingUnitAndPastAUnitAttentionButRefusesProductDataPages) {
    // Another logical unit: data all the same, qualifier 3 (no device there), type 1Fh.
    const Outcome lun1 = run({uint8_t(Op::Inquiry), 0, 0, 0, 36, 0}, {}, 0x81);
    EXPECT_EQ(lun1.status, scsi::kGood);
    ASSERT_FALSE(lun1.data_in.empty());
    EXPECT_EQ(lun1.data_in[0], 0x7F);

    for (const auto& cdb : {std::vector<uint8_t>{uint8_t(Op::Inquiry), 0x01, 0x00, 0, 36, 0},    // EVPD
                            std::vector<uint8_t>{uint8_t(Op::Inquiry), 0x00, 0x80, 0, 36, 0}}) {  // page code without EVPD
        const Outcome o = run(cdb);
        EXPECT_EQ(o.status, scsi::kCheckCondition);
        EXPECT_TRUE(o.data_in.empty());
        EXPECT_EQ(sense()[12], scsi::kAscInvalidFieldInCdb);
    }

    DiskConfig cfg;
    cfg.unit_attention = true;
    make(cfg);
    EXPECT_EQ(run({uint8_t(Op::Inquiry), 0, 0, 0, 36, 0}).status, scsi::kGood);
    EXPECT_EQ(run(kTestUnitReady).status, scsi::kCheckCondition);  // the unit attention is still there
    EXPECT_EQ(sense()[2], scsi::kUnitAttention);
}

// READ CAPACITY (10): the last block address and the block length, both as the settings make them.
TEST_F(DiskTest, ReadCapacityGivesTheLastBlockAndTheBlockLength) {
    const Outcome standard = run({uint8_t(Op::ReadCapacity10), 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(standard.status, scsi::kGood);
    EXPECT_EQ(standard.data_in, (std::vector<uint8_t>{0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));

    DiskConfig cfg;
    cfg.capacity_blocks = 100;
    cfg.block_size = 4096;
    make(cfg);
    const std::vector<uint8_t> small{0x00, 0x00, 0x00, 99, 0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(run({uint8_t(Op::ReadCapacity10), 0, 0, 0, 0, 0, 0, 0, 0, 0}).data_in, small);
    EXPECT_EQ(run({uint8_t(Op::ReadCapacity10), 0, 0, 0, 0, 50, 0, 0, 0x01, 0}).data_in, small);  // PMI: no delay before the end

    struct Refused {
        const char* what;
        std::vector<uint8_t> cdb;
        uint8_t asc;
    };
    const Refused refused[] = {
        {"a block address without PMI", {uint8_t(Op::ReadCapacity10), 0, 0, 0, 0, 50, 0, 0, 0x00, 0}, scsi::kAscInvalidFieldInCdb},
        {"PMI past the last block", {uint8_t(Op::ReadCapacity10), 0, 0, 0, 0, 100, 0, 0, 0x01, 0}, scsi::kAscLbaOutOfRange},
        {"relative addressing", {uint8_t(Op::ReadCapacity10), 0x01, 0, 0, 0, 0, 0, 0, 0x00, 0}, scsi::kAscInvalidFieldInCdb},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(c.cdb);
        EXPECT_EQ(o.status, scsi::kCheckCondition);
        EXPECT_TRUE(o.data_in.empty());
        EXPECT_EQ(sense()[12], c.asc);
    }
}

// Every data phase of the medium counts in the unit's block size, and its blocks are that long.
TEST_F(DiskTest, BlockSizeSetsTheDataPhaseAndTheBlocksOfTheMedium) {
    for (const uint32_t size : {256u, 1024u, 16384u}) {
        SCOPED_TRACE(size);
        DiskConfig cfg;
        cfg.block_size = size;
        cfg.capacity_blocks = 8;
        make(cfg);
        const auto data = pattern(3 * size, 0x61);
        const Outcome w = run({uint8_t(Op::Write10), 0, 0, 0, 0, 4, 0, 0, 3, 0}, data);  // Write (10), blocks 4-6
        EXPECT_EQ(w.status, scsi::kGood);
        EXPECT_EQ(w.data_out_taken, 3 * size);
        const MemoryUnit* unit = disk->memory_unit();
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->block(5), std::vector<uint8_t>(data.begin() + size, data.begin() + 2 * size));
        EXPECT_EQ(unit->allocated_blocks(), 3u);
        const Outcome r = run({uint8_t(Op::Read6), 0, 0, 3, 4, 0});  // Read (6), blocks 3-6
        ASSERT_EQ(r.data_in.size(), 4 * size);
        EXPECT_EQ(std::vector<uint8_t>(r.data_in.begin(), r.data_in.begin() + size), std::vector<uint8_t>(size, 0));
        EXPECT_EQ(std::vector<uint8_t>(r.data_in.begin() + size, r.data_in.end()), data);
        EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 6, 3, 0}).status, scsi::kCheckCondition);  // blocks 6-8: past the end
    }
}

// The faults of the bus side, each as the initiator meets it on the cable.
TEST_F(DiskTest, IgnoreAtnGoesOnToTheCommandAfterTheIdentify) {
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        DiskConfig cfg;
        cfg.ignore_atn = ignore;
        make(cfg);
        ASSERT_TRUE(select(kBoard, true));
        cur().write_byte(0x80);  // ATN still up: the initiator has a message to send
        EXPECT_EQ(cur().phase(), ignore ? Phase::Command : Phase::MsgOut);
        bus.reset(kBoard);
    }
}

TEST_F(DiskTest, StayConnectedAsksForAnotherCommandAfterCommandComplete) {
    DiskConfig cfg;
    cfg.stay_connected = true;
    make(cfg);
    ASSERT_TRUE(select(kBoard, false));
    for (uint8_t b : kTestUnitReady) cur().write_byte(b);
    EXPECT_EQ(cur().read_byte(), scsi::kGood);
    EXPECT_EQ(cur().read_byte(), scsi::kCommandComplete);
    ASSERT_EQ(cur().phase(), Phase::Command);  // BSY kept
    for (uint8_t b : std::vector<uint8_t>{uint8_t(Op::Read6), 0, 0, 0, 1, 0}) cur().write_byte(b);
    EXPECT_EQ(cur().phase(), Phase::DataIn);  // and it runs what comes
    bus.reset(kBoard);
    EXPECT_EQ(cur().phase(), Phase::BusFree);
}

TEST_F(DiskTest, SaveOnlySendsSaveDataPointersThenTheDataWithoutDisconnecting) {
    DiskConfig cfg;
    cfg.save_only = true;
    make(cfg);
    const Outcome o = run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}, {}, 0xC0);
    EXPECT_EQ(o.phases, (std::vector<Phase>{Phase::MsgOut, Phase::Command, Phase::MsgIn, Phase::DataIn, Phase::Status,
                                            Phase::MsgIn, Phase::BusFree}));
    EXPECT_EQ(o.messages, (std::vector<uint8_t>{scsi::kSaveDataPointers, scsi::kCommandComplete}));
    EXPECT_EQ(o.data_in.size(), 512u);
    EXPECT_EQ(board.reselections, 0);
}

// Reselection faults: an identify byte with bit 7 clear; the other data phase than the command's,
// whose bytes never touch the medium.
class DiskReselectionFaultTest : public DiskDisconnectTest {};

TEST_F(DiskReselectionFaultTest, BadIdentifyHasBitSevenClear) {
    DiskConfig cfg;
    cfg.bad_identify = true;
    make(cfg);
    start({uint8_t(Op::Read6), 0, 0, 0, 1, 0});
    ASSERT_TRUE(wait_for_reselection());
    ASSERT_EQ(cur().phase(), Phase::MsgIn);
    EXPECT_EQ(cur().read_byte(), 0x00);
}

TEST_F(DiskReselectionFaultTest, WrongDataPhaseNeverReachesTheMedium) {
    DiskConfig cfg;
    cfg.wrong_data_phase = true;
    make(cfg);
    std::array<uint8_t, 512> block{};
    block.fill(0x3C);
    disk->set_block(0, block);

    start({uint8_t(Op::Read6), 0, 0, 0, 1, 0});  // a read: Data Out, whose bytes are dropped
    ASSERT_TRUE(wait_for_reselection());
    EXPECT_EQ(cur().read_byte(), 0x80);
    Outcome read;
    serve(read, std::vector<uint8_t>(512, 0x99));
    EXPECT_EQ(read.phases.front(), Phase::DataOut);
    EXPECT_EQ(read.data_out_taken, 512u);
    EXPECT_EQ(read.status, scsi::kCheckCondition);
    EXPECT_EQ(disk->block(0), block);

    start({uint8_t(Op::Write6), 0, 0, 0, 1, 0});  // a write: Data In, nothing of the medium
    ASSERT_TRUE(wait_for_reselection());
    EXPECT_EQ(cur().read_byte(), 0x80);
    Outcome write;
    serve(write);
    EXPECT_EQ(write.phases.front(), Phase::DataIn);
    EXPECT_EQ(write.data_in, std::vector<uint8_t>(512, 0xFF));
    EXPECT_EQ(write.status, scsi::kCheckCondition);
    EXPECT_EQ(disk->block(0), block);
}

TEST_F(DiskSdtrTest, ReplyValuesOfAFaultyTargetWhateverWasAsked) {
    struct Case {
        int reply_offset, reply_period_ns;
        uint8_t factor, offset;
        uint8_t reply_factor, reply_offset_byte;
    };
    const Case cases[] = {
        {20, -1, 0x32, 8, 0x32, 20},   // a larger offset than asked
        {-1, 48, 0x19, 8, 0x0C, 8},    // a shorter period than asked (48 ns)
        {255, 0, 0x32, 15, 0x00, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.reply_offset << " " << c.reply_period_ns);
        DiskConfig cfg;
        cfg.reply_offset = c.reply_offset;
        cfg.reply_period_ns = c.reply_period_ns;
        make(cfg);
        EXPECT_EQ(negotiate(c.factor, c.offset),
                  (std::vector<uint8_t>{0x01, 0x03, 0x01, c.reply_factor, c.reply_offset_byte}));
        EXPECT_EQ(disk->agreement(kBoard).offset, c.reply_offset_byte);  // what it believes it agreed
        pad_test_unit_ready();
    }
}

TEST_F(DiskSdtrTest, RejectAfterAgreesTheGivenNumberOfTimesInTheRun) {
    DiskConfig cfg;
    cfg.reject_sdtr_after = 2;
    make(cfg);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(negotiate(0x32, 8), (std::vector<uint8_t>{0x01, 0x03, 0x01, 0x32, 8})) << k;
        pad_test_unit_ready();
    }
    EXPECT_EQ(negotiate(0x32, 8), (std::vector<uint8_t>{scsi::kMessageReject}));
    EXPECT_EQ(disk->agreement(kBoard).offset, 0);
    pad_test_unit_ready();
    bus.reset(kBoard);  // a reset does not start the count again
    clock.advance(100'000);
    EXPECT_EQ(negotiate(0x32, 8), (std::vector<uint8_t>{scsi::kMessageReject}));
    pad_test_unit_ready();
}

// The unit's faults: a read whose data end early, with the failing block in the sense; sense data
// whose additional length says 0.
TEST_F(DiskTest, ShortReadEndsTheDataWithMediumErrorAtTheFailingBlock) {
    struct Case {
        int short_read;
        std::vector<uint8_t> cdb;
        size_t bytes;
        uint32_t failing_block;
    };
    const Case cases[] = {
        {700, {uint8_t(Op::Read10), 0, 0, 0, 0, 10, 0, 0, 2, 0}, 700, 11},
        {0, {uint8_t(Op::Read6), 0, 0, 10, 1, 0}, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.short_read);
        DiskConfig cfg;
        cfg.short_read = c.short_read;
        make(cfg);
        const Outcome o = run(c.cdb);
        EXPECT_EQ(o.data_in.size(), c.bytes);
        EXPECT_EQ(o.status, scsi::kCheckCondition);
        const auto s = sense();
        ASSERT_EQ(s.size(), 18u);
        EXPECT_EQ(s[0], 0xF0);  // valid information
        EXPECT_EQ(s[2], scsi::kMediumError);
        EXPECT_EQ(s[12], scsi::kAscUnrecoveredReadError);
        EXPECT_EQ(uint32_t(s[3]) << 24 | uint32_t(s[4]) << 16 | uint32_t(s[5]) << 8 | s[6], c.failing_block);
        // Reads within the limit and writes are whole.
        EXPECT_EQ(run({uint8_t(Op::Write6), 0, 0, 0, 2, 0}, pattern(1024, 1)).status, scsi::kGood);
    }
    DiskConfig cfg;
    cfg.short_read = 512;
    make(cfg);
    EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 0, 1, 0}).status, scsi::kGood);
}

// A write-protected medium: the write's data phase runs whole, then CHECK CONDITION, DATA PROTECT,
// write protected; the block keeps what an earlier write left there and reads back good.
TEST_F(DiskTest, WriteProtectedMediumTakesTheDataKeepsNoneAndReadsGood) {
    struct Case {
        int after;                     // write-protect-after (0: write-protect)
        std::vector<uint8_t> on_block; // what block 10 reads after the refused write
    };
    const Case cases[] = {{1, pattern(512, 0x10)}, {0, std::vector<uint8_t>(512, 0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        DiskConfig cfg;
        cfg.write_protect_after = c.after;
        make(cfg);
        if (c.after == 1) {
            EXPECT_EQ(run({uint8_t(Op::Write6), 0, 0, 10, 1, 0}, pattern(512, 0x10)).status, scsi::kGood);
        }
        bus.reset(kBoard);  // a reset lifts no protection
        clock.advance(100'000);
        const Outcome refused = run({uint8_t(Op::Write10), 0, 0, 0, 0, 10, 0, 0, 1, 0}, pattern(512, 0x77));
        EXPECT_EQ(refused.data_out_taken, 512u);
        EXPECT_EQ(refused.status, scsi::kCheckCondition);
        const auto s = sense();
        ASSERT_EQ(s.size(), 18u);
        EXPECT_EQ(s[2], scsi::kDataProtect);
        EXPECT_EQ(s[12], scsi::kAscWriteProtected);
        const Outcome read = run({uint8_t(Op::Read6), 0, 0, 10, 1, 0});
        EXPECT_EQ(read.status, scsi::kGood);
        EXPECT_EQ(read.data_in, c.on_block);
        EXPECT_EQ(run({uint8_t(Op::Write6), 0, 0, 11, 1, 0}, pattern(512, 0x20)).status, scsi::kCheckCondition);
        EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 11, 1, 0}).data_in, std::vector<uint8_t>(512, 0));
    }
}

TEST_F(DiskTest, ZeroSenseLengthSendsEighteenBytesThatAnnounceNoMore) {
    DiskConfig cfg;
    cfg.zero_sense_length = true;
    make(cfg);
    run({uint8_t(Op::ModeSense6), 0, 0, 0, 0, 0});
    const auto s = sense();
    ASSERT_EQ(s.size(), 18u);
    EXPECT_EQ(s[7], 0);
    EXPECT_EQ(s[12], scsi::kAscInvalidOpcode);
}

TEST_F(DiskTest, DetachesFromTheBusWhenDestroyed) {
    disk.reset();
    EXPECT_FALSE(board.select(kDiskId, false, 1'000'000));
    EXPECT_TRUE(clock.idle());
}

}  // namespace
}  // namespace bench
