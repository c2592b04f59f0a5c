// The iSCSI unit's handling of what a real target answers, with a scripted transport in libiscsi's
// place: the login's outcomes, INQUIRY and READ CAPACITY, CHECK CONDITION with and without sense, data
// that do not fit the CDB, a connection lost in each way a transport tells, and a wait given up by the
// interrupt check. Against a real target (tgt) the same unit is run in tests/iscsi.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_error.h"
#include "bench/disk.h"
#include "bench/iscsi_unit.h"
#include "tests/bench/step_initiator.h"

namespace bench {
namespace {

using Kind = IscsiOutcome::Kind;
using scsi::Op;

constexpr const char* kUrl = "iscsi://127.0.0.1:3260/iqn.2026-01.test:disk/1";
constexpr const char* kTarget = "iqn.2026-01.test:disk";

IscsiReply good(std::vector<uint8_t> data = {}) { return {{}, scsi::kGood, std::move(data)}; }
// A CHECK CONDITION as iSCSI carries it: the SenseLength field, then the sense data.
IscsiReply check(const std::vector<uint8_t>& sense, int announced = -1) {
    const size_t n = announced < 0 ? sense.size() : size_t(announced);
    std::vector<uint8_t> segment{uint8_t(n >> 8), uint8_t(n)};
    segment.insert(segment.end(), sense.begin(), sense.end());
    return {{}, scsi::kCheckCondition, segment};
}
IscsiReply check_without_sense() { return {{}, scsi::kCheckCondition, {}}; }
IscsiReply lost(Kind kind, std::string detail = {}) { return {IscsiOutcome::failed(kind, std::move(detail)), 0, {}}; }

std::vector<uint8_t> inquiry(uint8_t byte0 = 0x00) {
    std::vector<uint8_t> d(36, ' ');
    d[0] = byte0;
    d[1] = 0;
    d[2] = 2;  // SCSI-2
    d[3] = 2;
    d[4] = 31;
    const std::string text = "BENCH   REAL DISK       0042";
    std::copy(text.begin(), text.end(), d.begin() + 8);
    return d;
}
std::vector<uint8_t> capacity(uint32_t last_lba, uint32_t block) {
    std::vector<uint8_t> d(8);
    scsi::put_be32(d.data(), last_lba);
    scsi::put_be32(d.data() + 4, block);
    return d;
}

// The target's side of the connection: answers in the order given (GOOD without data when none are
// left), and a record of what was asked of it.
class ScriptedTransport : public IscsiTransport {
public:
    struct Record {
        std::vector<std::vector<uint8_t>> cdbs;    // every CDB sent, in order
        std::vector<std::vector<uint8_t>> writes;  // the data of every write
        int logouts = 0;
        bool after_loss = false;  // a command came after a failure was reported
    };

    ScriptedTransport(Record& record, IscsiOutcome login, std::deque<IscsiReply> replies)
        : record_(record), login_(std::move(login)), replies_(std::move(replies)) {
        address_ = {"127.0.0.1:3260", kTarget, 1, false, false};
    }

    IscsiAddress address_;
    IscsiOutcome between;  // what check() says

    const IscsiAddress& address() const override { return address_; }
    IscsiOutcome login() override { return login_; }
    IscsiReply command(int, const uint8_t* cdb, size_t length, IscsiDirection direction, size_t,
                       const std::vector<uint8_t>& out) override {
        if (failed_) record_.after_loss = true;
        record_.cdbs.emplace_back(cdb, cdb + length);
        if (direction == IscsiDirection::Write) record_.writes.push_back(out);
        if (interrupted()) {
            failed_ = true;
            return lost(Kind::Interrupted);
        }
        if (replies_.empty()) return good();
        IscsiReply r = std::move(replies_.front());
        replies_.pop_front();
        failed_ = failed_ || !r.outcome.ok();
        return r;
    }
    IscsiOutcome check() override {
        failed_ = failed_ || !between.ok();
        return between;
    }
    void logout() override { ++record_.logouts; }

private:
    Record& record_;
    IscsiOutcome login_;
    std::deque<IscsiReply> replies_;
    bool failed_ = false;
};

// The answers of a good disk while the unit connects: INQUIRY, READ CAPACITY.
std::deque<IscsiReply> disk_answers(uint32_t last_lba = 0x1FFFFF, uint32_t block = 512) {
    return {good(inquiry()), good(capacity(last_lba, block))};
}

class IscsiUnitTest : public ::testing::Test {
protected:
    ScriptedTransport::Record record;
    std::vector<std::string> notices;
    ScriptedTransport* transport = nullptr;  // owned by the unit

    std::unique_ptr<IscsiUnit> make(std::deque<IscsiReply> answers, IscsiOutcome login = {}) {
        auto t = std::make_unique<ScriptedTransport>(record, std::move(login), std::move(answers));
        transport = t.get();
        return std::make_unique<IscsiUnit>(std::move(t), kUrl, "disk 3",
                                           [this](const std::string& line) { notices.push_back(line); });
    }
    // The one line a unit that cannot be used is refused with.
    std::string refusal(std::deque<IscsiReply> answers, IscsiOutcome login = {}, bool chap = false) {
        try {
            auto t = std::make_unique<ScriptedTransport>(record, std::move(login), std::move(answers));
            t->address_.chap = chap;
            IscsiUnit unit(std::move(t), kUrl, "disk 3", [this](const std::string& line) { notices.push_back(line); });
        } catch (const BenchError& e) {
            return e.what();
        }
        return "(built)";
    }
    static UnitCommand cdb(std::vector<uint8_t> bytes) {
        UnitCommand c;
        std::copy(bytes.begin(), bytes.end(), c.cdb.begin());
        c.length = bytes.size();
        return c;
    }
};

TEST_F(IscsiUnitTest, AGoodDiskIsToldOnceWithItsCapacityAndBlockSize) {
    struct Case {
        uint32_t last_lba, block;
        const char* says;
    } cases[] = {
        {0x1FFFFF, 512, "a disk of 2097152 blocks of 512 bytes (1.0 GiB)"},
        {0x7FF, 4096, "a disk of 2048 blocks of 4096 bytes (8.0 MiB); the program's setup block size must be the same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        notices.clear();
        auto unit = make(disk_answers(c.last_lba, c.block));
        EXPECT_EQ(unit->block_size(), c.block);
        EXPECT_EQ(unit->capacity_blocks(), uint64_t(c.last_lba) + 1);
        ASSERT_EQ(notices.size(), 1u);
        const std::string line = std::string("disk 3: iSCSI target ") + kUrl + ": \"BENCH REAL DISK 0042\", " + c.says;
        EXPECT_EQ(notices[0].rfind(line, 0), 0u)
            << notices[0];
        EXPECT_NE(unit->report().find("; " + std::to_string(uint64_t(c.last_lba) + 1) + " blocks of " +
                                      std::to_string(c.block) + " bytes"),
                  std::string::npos)
            << unit->report();
        EXPECT_EQ(unit->counts().sent, 0u) << "the connection's own commands are not the program's";
    }
}

// A capacity past 32 bits of block address: READ CAPACITY (10) says FFFFFFFFh, READ CAPACITY (16)
// the real one. A unit attention of the new session is taken on the way.
TEST_F(IscsiUnitTest, ReadCapacitySixteenPastThirtyTwoBits) {
    std::vector<uint8_t> sixteen(32, 0);
    scsi::put_be32(sixteen.data(), 0x1);          // last LBA 1_0000_0FFFh
    scsi::put_be32(sixteen.data() + 4, 0x00000FFF);
    scsi::put_be32(sixteen.data() + 8, 512);
    auto unit = make({check(scsi::fixed_sense({scsi::kUnitAttention, scsi::kAscPowerOnOrReset})), good(inquiry()),
                      good(capacity(0xFFFFFFFF, 512)), good(sixteen)});
    EXPECT_EQ(unit->capacity_blocks(), 0x100001000ull);
    ASSERT_EQ(record.cdbs.size(), 4u);
    EXPECT_EQ(record.cdbs[0][0], uint8_t(Op::Inquiry));
    EXPECT_EQ(record.cdbs[1][0], uint8_t(Op::Inquiry)) << "asked again after the unit attention";
    EXPECT_EQ(record.cdbs[3], (std::vector<uint8_t>{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}));
}

// Every way the login or the LUN can fail is one line that names the device, and says what failed.
TEST_F(IscsiUnitTest, AnUnusableTargetIsRefusedWithOneLine) {
    const std::string lun = std::string("LUN 1 of ") + kTarget;
    const std::string at = std::string(kTarget) + " at 127.0.0.1:3260";
    struct Case {
        const char* name;
        IscsiOutcome login;
        std::deque<IscsiReply> answers;
        bool chap;
        std::string says;
    } cases[] = {
        {"bad URL", IscsiOutcome::failed(Kind::BadUrl, "Could not parse <lun>"), {}, false,
         std::string("iSCSI URL ") + kUrl + " does not parse: Could not parse <lun> (form: iscsi://"},
        {"nobody there", IscsiOutcome::failed(Kind::NoTarget, "Connection refused"), {}, false,
         "no iSCSI target answers at 127.0.0.1:3260: Connection refused"},
        {"no CHAP user", {Kind::LoginRejected, {}, 0x0201}, {}, false,
         "target " + at + " refused the login: authentication failed (login status 0201h); no CHAP user is given"},
        {"wrong CHAP secret", {Kind::LoginRejected, {}, 0x0201}, {}, true,
         "target " + at +
             " refused the login: authentication failed (login status 0201h); the target does not take the CHAP user"},
        {"no such target", {Kind::LoginRejected, {}, 0x0203}, {}, false,
         "target " + at + " refused the login: no such target (login status 0203h)"},
        {"unknown login status", {Kind::LoginRejected, {}, 0x03FE}, {}, false,
         "target " + at + " refused the login: login status 03FEh"},
        {"target not proven", IscsiOutcome::failed(Kind::TargetNotProven, "its CHAP response does not match"), {}, true,
         "the bench refused target " + at + " (mutual CHAP): its CHAP response does not match"},
        {"login cut short", IscsiOutcome::failed(Kind::Failed), {}, false,
         "cannot log in to target " + at + ": the login did not complete"},
        {"login timed out", IscsiOutcome::failed(Kind::Timeout), {}, false,
         "cannot log in to target " + at + ": no answer within 5 s"},
        {"no such LUN (qualifier)", {}, {good(inquiry(0x7F))}, false, lun + " does not exist"},
        {"no such LUN (sense)", {}, {check(scsi::fixed_sense({scsi::kIllegalRequest, scsi::kAscLunNotSupported}))},
         false, lun + " does not exist"},
        {"not connected", {}, {good(inquiry(0x20))}, false, lun + " has no device connected (peripheral qualifier 1)"},
        {"CD-ROM", {}, {good(inquiry(0x05))}, false, lun + " is not a disk: its peripheral device type is 05h (CD/DVD)"},
        {"tape", {}, {good(inquiry(0x01))}, false, lun + " is not a disk: its peripheral device type is 01h (sequential"},
        {"INQUIRY empty", {}, {good()}, false, lun + " cannot be used: INQUIRY returns no data"},
        {"INQUIRY busy", {}, {IscsiReply{{}, scsi::kBusy, {}}}, false, lun + " cannot be used: INQUIRY ends in status 08h"},
        {"READ CAPACITY refused", {}, {good(inquiry()), check(scsi::fixed_sense({0x2, 0x04}))}, false,
         lun + " cannot be used: READ CAPACITY ends in status 02h, sense key 2h, additional sense code 04h/00h"},
        {"READ CAPACITY short", {}, {good(inquiry()), good({0, 0, 1})}, false,
         lun + " cannot be used: READ CAPACITY returns 3 bytes of 8"},
        {"block length 0", {}, {good(inquiry()), good(capacity(100, 0))}, false, lun + " reports a block length of 0"},
        {"lost while connecting", {}, {lost(Kind::Closed, "the target closed the connection")}, false,
         lun + ": the connection failed: the target closed the connection"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        const std::string m = refusal(c.answers, c.login, c.chap);
        EXPECT_EQ(m.rfind("disk 3: " + c.says, 0), 0u) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        EXPECT_TRUE(notices.empty()) << notices.front();
    }
}

std::deque<IscsiReply> then(std::deque<IscsiReply> answers, uint32_t last_lba = 0xFFFF) {
    std::deque<IscsiReply> all = disk_answers(last_lba);
    all.insert(all.end(), answers.begin(), answers.end());
    return all;
}

// A target that answers CHECK CONDITION without sense leaves nothing to report: said once, counted,
// and in the report. Sense announced longer than it came is cut to what came.
TEST_F(IscsiUnitTest, CheckConditionWithoutSenseIsToldOnce) {
    const std::vector<uint8_t> medium = scsi::fixed_sense({scsi::kMediumError, scsi::kAscUnrecoveredReadError});
    const std::vector<uint8_t> short_sense(medium.begin(), medium.begin() + 8);
    auto unit = make(then({check_without_sense(), check({}, 0), check(medium, 40), check(short_sense, 18)}));
    notices.clear();
    const UnitCommand read = cdb({uint8_t(Op::Read10), 0, 0, 0, 0, 9, 0, 0, 1, 0});
    for (int k = 0; k < 2; ++k) {
        const UnitPlan plan = unit->start(read);
        EXPECT_EQ(plan.data, UnitPlan::Data::None);
        EXPECT_EQ(plan.end.status, scsi::kCheckCondition);
        EXPECT_TRUE(plan.end.sense.empty());
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], std::string("disk 3: iSCSI target ") + kUrl +
                              " answered CHECK CONDITION without sense data (operation code 28h); the next REQUEST "
                              "SENSE goes to the target, which may report NO SENSE");
    EXPECT_EQ(unit->counts().check_without_sense, 2u);
    EXPECT_NE(unit->report().find("; 2 check condition without sense data"), std::string::npos) << unit->report();

    EXPECT_EQ(unit->start(read).end.sense, medium) << "40 announced, 18 came";
    EXPECT_EQ(unit->start(read).end.sense, short_sense);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(unit->counts().check, 4u);
    EXPECT_EQ(unit->counts().good, 0u);
}

// On the cable: nothing is held after such a CHECK CONDITION, so the initiator's REQUEST SENSE goes to
// the target and the target's own answer comes back.
TEST_F(IscsiUnitTest, RequestSenseAfterCheckConditionWithoutSenseAsksTheTarget) {
    Clock clock;
    Timings timings;
    ScsiBus bus{clock, timings};
    testing::StepInitiator board{bus, 6};
    std::vector<uint8_t> no_sense = scsi::fixed_sense({});
    DiskTarget disk(bus, DiskConfig{.id = 0}, timings, make(then({check_without_sense(), good(no_sense)})));
    auto run = [&](const std::vector<uint8_t>& bytes, std::vector<uint8_t>* data_in) {
        EXPECT_TRUE(board.select(0, true));
        board.set_atn(false);
        board.write_byte(0x80);
        for (uint8_t b : bytes) board.write_byte(b);
        int status = -1;
        for (Phase p; (p = board.phase()) != Phase::BusFree;) {
            if (p == Phase::DataIn) data_in->push_back(board.read_byte());
            else if (p == Phase::Status) status = board.read_byte();
            else if (p == Phase::MsgIn) board.read_byte();
            else ADD_FAILURE() << phase_name(p);
        }
        return status;
    };
    std::vector<uint8_t> in;
    EXPECT_EQ(run({uint8_t(Op::Read6), 0, 0, 5, 1, 0}, &in), scsi::kCheckCondition);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(run({uint8_t(Op::RequestSense), 0, 0, 0, 18, 0}, &in), scsi::kGood);
    EXPECT_EQ(in, no_sense);
    ASSERT_GE(record.cdbs.size(), 4u);
    EXPECT_EQ(record.cdbs.back()[0], uint8_t(Op::RequestSense)) << "the REQUEST SENSE went to the target";
    EXPECT_EQ(notices.size(), 2u);  // the start-up line, the missing sense
}

// A read's data phase is what the target sent, never more than the CDB asked for; a write reaches
// the target only whole.
TEST_F(IscsiUnitTest, DataPhasesFitTheCdbAndWhatTheTargetSent) {
    auto unit = make(then({good(std::vector<uint8_t>(1024, 0xA5)), good(std::vector<uint8_t>(100, 0x5A)), good({})}));
    const UnitCommand read1 = cdb({uint8_t(Op::Read6), 0, 0, 1, 1, 0});
    UnitPlan plan = unit->start(read1);
    EXPECT_EQ(plan.data, UnitPlan::Data::In);
    EXPECT_EQ(plan.length, 512u) << "1024 sent for one block";
    plan = unit->start(read1);
    EXPECT_EQ(plan.length, 100u) << "100 sent for one block";
    uint8_t bytes[4];
    unit->read_data(98, bytes, 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x5A, 0x5A, 0, 0}));
    EXPECT_EQ(unit->finish(100).status, scsi::kGood);
    plan = unit->start(read1);
    EXPECT_EQ(plan.data, UnitPlan::Data::None) << "GOOD without data: no data phase";
    EXPECT_EQ(plan.end.status, scsi::kGood);

    const UnitCommand write2 = cdb({uint8_t(Op::Write10), 0, 0, 0, 0, 7, 0, 0, 2, 0});
    plan = unit->start(write2);
    ASSERT_EQ(plan.data, UnitPlan::Data::Out);
    ASSERT_EQ(plan.length, 1024u);
    const std::vector<uint8_t> data(1024, 0x33);
    unit->write_data(0, data.data(), 1000);
    const size_t sent = record.cdbs.size();
    const UnitStatus cut = unit->finish(1000);
    EXPECT_EQ(cut.status, scsi::kCheckCondition);
    EXPECT_EQ(cut.sense[2], scsi::kAbortedCommand);
    EXPECT_EQ(record.cdbs.size(), sent) << "a write short of its data is not sent";
    unit->start(write2);
    unit->write_data(0, data.data(), 512);
    unit->write_data(512, data.data() + 512, 512);
    EXPECT_EQ(unit->finish(1024).status, scsi::kGood);
    ASSERT_EQ(record.writes.size(), 1u);
    EXPECT_EQ(record.writes[0], data);
}

// However the connection goes, the notice says once why; no command after that reaches the
// transport or is reported good, and the report and failed() say the unit is lost.
TEST_F(IscsiUnitTest, ALostConnectionIsToldOnceWithItsReason) {
    struct Case {
        const char* name;
        IscsiReply reply;  // the answer to the first command
        IscsiOutcome between;  // or what the check before it finds
        const char* reason;
    } cases[] = {
        {"reset", lost(Kind::Closed, "the connection failed: Connection reset by peer"), {},
         "the connection failed: Connection reset by peer"},
        {"closed, no detail", lost(Kind::Closed), {}, "the connection is closed"},
        {"timeout", lost(Kind::Timeout), {}, "no answer within 5 s"},
        {"libiscsi's reason", lost(Kind::Failed, "Data Digest Error"), {}, "Data Digest Error"},
        {"no reason", lost(Kind::Failed), {}, "the command failed"},
        {"found closed between commands", good(), IscsiOutcome::failed(Kind::Closed, "the target closed the connection"),
         "the target closed the connection"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = {};
        auto unit = make(then({c.reply}));
        notices.clear();
        transport->between = c.between;
        const UnitCommand tur = cdb({uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0});
        EXPECT_EQ(unit->start(tur).end.status, scsi::kCheckCondition);
        EXPECT_EQ(unit->start(tur).end.status, scsi::kCheckCondition);
        EXPECT_FALSE(unit->available());
        EXPECT_TRUE(unit->failed());
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], std::string("disk 3: iSCSI target ") + kUrl + " lost: " + c.reason +
                                  "; the disk no longer answers selection");
        EXPECT_FALSE(record.after_loss);
        EXPECT_EQ(unit->counts().network_errors, 1u);
        EXPECT_EQ(unit->counts().good, 0u);
        EXPECT_EQ(unit->report().substr(unit->report().size() - 17), "; connection lost");
        unit.reset();
        EXPECT_EQ(record.logouts, 0) << "no logout from a lost target";
    }
}

// A wait that the interrupt check gives up: the unit is gone without a notice and without a network
// error, it is not a failed device (the program is being ended), and nothing more is sent, not even
// the logout.
TEST_F(IscsiUnitTest, AnInterruptedWaitAbandonsTheCommandQuietly) {
    auto unit = make(disk_answers());
    notices.clear();
    bool ending = false;
    unit->set_interrupt_check([&] { return ending; });
    const UnitCommand tur = cdb({uint8_t(Op::TestUnitReady), 0, 0, 0, 0, 0});
    EXPECT_EQ(unit->start(tur).end.status, scsi::kGood);
    ending = true;
    EXPECT_EQ(unit->start(tur).end.status, scsi::kCheckCondition);
    EXPECT_FALSE(unit->available());
    EXPECT_FALSE(unit->failed());
    EXPECT_TRUE(unit->interrupted());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(unit->counts().network_errors, 0u);
    EXPECT_NE(unit->report().find("; a command abandoned when the program was interrupted"), std::string::npos);
    unit.reset();
    EXPECT_EQ(record.logouts, 0);

    record = {};
    unit = make(disk_answers());
    unit.reset();
    EXPECT_EQ(record.logouts, 1) << "a unit still connected logs out";
}

}  // namespace
}  // namespace bench
