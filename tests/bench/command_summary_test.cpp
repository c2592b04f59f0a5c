// The command summary: commands counted by target and operation code from the cable alone, through a
// disconnection and reselection, a target that stays connected, a connection that drops and RST; the
// time from selection to bus free, the data moved and its rate; the sense that a REQUEST SENSE fetched
// after each CHECK CONDITION; the report's table and the CSV.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bus_record.h"
#include "bench/command_summary.h"
#include "tests/bench/bus_events.h"

namespace bench {
namespace {

using testing::CableEvents;

struct Summary : ::testing::Test {
    // One connection from the selection at `t`: the CDB, data of `data` bytes in `phase` (none if 0),
    // a status byte, COMMAND COMPLETE and bus free, a microsecond apart.
    uint64_t command(uint64_t t, int initiator, int target, std::vector<uint8_t> cdb, uint8_t status,
                     Phase phase = Phase::DataIn, size_t data = 0, std::vector<uint8_t> bytes = {}) {
        cable.select(t, initiator, target);
        t += 5000;
        cable.phase(t += 1000, Phase::Command, target);
        cable.bytes(t += 1000, Phase::Command, cdb, initiator, "board");
        if (data) {
            cable.phase(t += 10'000, phase, target);
            if (bytes.empty()) bytes.assign(data, 0x5A);
            const bool in = phase == Phase::DataIn;
            cable.bytes(t += 1000, phase, bytes, in ? target : initiator, in ? "disk" : "board");
            t += data * 1000;
        }
        cable.phase(t += 1000, Phase::Status, target);
        cable.bytes(t += 1000, Phase::Status, {status}, target);
        cable.phase(t += 1000, Phase::MsgIn, target);
        cable.bytes(t += 1000, Phase::MsgIn, {0x00}, target);
        cable.bus_free(t += 1000, target);
        return t;
    }
    const CommandSummary::Row* row(int target, uint8_t opcode) {
        rows = summary.rows();
        for (const auto& r : rows)
            if (r.target == target && r.opcode == opcode) return &r;
        return nullptr;
    }

    BusRecord record;
    CommandSummary summary{record};
    CableEvents cable{record};
    std::vector<CommandSummary::Row> rows;
};

const std::vector<uint8_t> kTur = {0x00, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kRead6 = {0x08, 0, 0, 0, 1, 0};
const std::vector<uint8_t> kSense = {0x03, 0, 0, 0, 18, 0};

// Each command from its selection to the bus free that ends it; the rows by target, then code.
TEST_F(Summary, CountsAndTimesByTargetAndOperationCode) {
    // Selections 5 us after the arbitration: each of these lasts from there to its bus free.
    const uint64_t end1 = command(0, 6, 0, kTur, 0x00);
    const uint64_t end2 = command(100'000, 6, 0, kTur, 0x00, Phase::DataIn, 20);  // a TUR with data: 20 us more
    command(200'000, 6, 2, {0x0A, 0, 0, 0, 1, 0}, 0x08, Phase::DataOut, 64);        // BUSY
    const uint64_t end4 = command(400'000, 7, 2, kRead6, 0x02, Phase::DataIn, 100);
    record.flush();
    const auto table = summary.rows();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].target, 0);
    EXPECT_EQ(table[0].opcode, 0x00);
    EXPECT_EQ(table[1].opcode, 0x08);
    EXPECT_EQ(table[2].opcode, 0x0A);

    const auto* tur = row(0, 0x00);
    ASSERT_NE(tur, nullptr);
    EXPECT_EQ(tur->who, "disk 0");
    EXPECT_EQ(tur->count, 2u);
    EXPECT_EQ(tur->good, 2u);
    EXPECT_EQ(tur->max_ns, end2 - 105'000);
    EXPECT_EQ(tur->total_ns, (end1 - 5000) + (end2 - 105'000));
    EXPECT_EQ(tur->bytes, 20u);
    EXPECT_DOUBLE_EQ(tur->rate_mb_s(), 1.0);  // 20 bytes in 20 us of data phase

    const auto* write = row(2, 0x0A);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->other, 1u) << "BUSY is neither GOOD nor CHECK CONDITION";
    EXPECT_EQ(write->bytes, 64u);
    const auto* read = row(2, 0x08);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->check, 1u);
    EXPECT_EQ(read->max_ns, end4 - 405'000);
    EXPECT_EQ(summary.unfinished(), 0u);
}

// A read that disconnects after its CDB and comes back by reselection is one command, from its
// selection to the bus free after its status; its data rate is that of its data phase alone.
TEST_F(Summary, ACommandThatDisconnectsEndsAfterItsReselection) {
    cable.select(0, 6, 0);
    cable.phase(6000, Phase::Command);
    cable.bytes(7000, Phase::Command, kRead6, 6, "board");
    cable.phase(20'000, Phase::MsgIn);
    cable.bytes(21'000, Phase::MsgIn, {0x02, 0x04});  // SAVE DATA POINTERS, DISCONNECT
    cable.bus_free(23'000);
    EXPECT_EQ(summary.unfinished(), 1u);
    // Meanwhile another initiator's command to the same target.
    command(100'000, 7, 0, kTur, 0x00);
    cable.arbitration(2'000'000, 0, 0x01, "disk");
    cable.selection(2'005'000, 0, 6, false, true, "disk");
    cable.answered(2'005'000, 6, 0, "board");
    cable.bytes(2'006'000, Phase::MsgIn, {0x80});
    cable.phase(2'007'000, Phase::DataIn);
    cable.bytes(2'008'000, Phase::DataIn, std::vector<uint8_t>(512, 1), 0, "disk", 200, 8);  // 102.4 us
    cable.phase(2'200'000, Phase::Status);
    cable.bytes(2'201'000, Phase::Status, {0x00});
    cable.bytes(2'202'000, Phase::MsgIn, {0x00});
    cable.bus_free(2'203'000);
    record.flush();
    const auto* read = row(0, 0x08);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->count, 1u);
    EXPECT_EQ(read->good, 1u);
    EXPECT_EQ(read->max_ns, 2'203'000u - 5000);
    EXPECT_EQ(read->bytes, 512u);
    EXPECT_DOUBLE_EQ(read->rate_mb_s(), 5.0);
    ASSERT_NE(row(0, 0x00), nullptr);
    EXPECT_EQ(row(0, 0x00)->count, 1u);
    EXPECT_EQ(summary.unfinished(), 0u);
}

// The ends a command can meet on the cable besides COMMAND COMPLETE and bus free.
TEST_F(Summary, OtherEndsOfACommand) {
    // A target that stays connected after COMMAND COMPLETE and takes another CDB: two commands, the
    // first ending at its COMMAND COMPLETE.
    cable.select(0, 6, 0);
    cable.bytes(7000, Phase::Command, kTur, 6, "board");
    cable.bytes(9000, Phase::Status, {0x00});
    cable.bytes(10'000, Phase::MsgIn, {0x00});
    cable.phase(12'000, Phase::Command);
    cable.bytes(13'000, Phase::Command, kTur, 6, "board");
    cable.bytes(15'000, Phase::Status, {0x02});
    cable.bytes(16'000, Phase::MsgIn, {0x00});
    cable.bus_free(17'000);
    ASSERT_NE(row(0, 0x00), nullptr);
    EXPECT_EQ(row(0, 0x00)->count, 2u);
    EXPECT_EQ(row(0, 0x00)->good, 1u);
    EXPECT_EQ(row(0, 0x00)->check, 1u);
    EXPECT_EQ(row(0, 0x00)->max_ns, 12'000u) << "bus free less the selection at 5 us";

    // A connection that ends without a status: the message's last byte (offset 4) is no DISCONNECT.
    cable.select(100'000, 6, 2);
    cable.bytes(107'000, Phase::Command, kRead6, 6, "board");
    cable.bytes(110'000, Phase::MsgIn, {0x01, 0x03, 0x01, 0x32, 0x04}, 2);
    cable.bus_free(120'000, 2);
    // RST cuts off a command under way.
    cable.select(200'000, 6, 2);
    cable.bytes(207'000, Phase::Command, kRead6, 6, "board");
    cable.reset(250'000, 25'000);
    record.flush();
    ASSERT_NE(row(2, 0x08), nullptr);
    EXPECT_EQ(row(2, 0x08)->count, 2u);
    EXPECT_EQ(row(2, 0x08)->other, 2u);
    EXPECT_EQ(row(2, 0x08)->max_ns, 45'000u);
    EXPECT_EQ(summary.unfinished(), 0u);
}

// The sense of a CHECK CONDITION is what the nexus's next REQUEST SENSE brought; another command in
// between, RST, or the end of the run leave it unfetched. Another initiator's REQUEST SENSE fetches
// nothing of it.
TEST_F(Summary, TheSenseOfEachCheckConditionByTarget) {
    const std::vector<uint8_t> illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
    uint64_t t = 0;
    for (int k = 0; k < 2; ++k) {
        t = command(t + 10'000, 6, 0, {0xC1, 0, 0, 0, 0, 0}, 0x02);
        t = command(t + 10'000, 6, 0, kSense, 0x00, Phase::DataIn, illegal.size(), illegal);
    }
    t = command(t + 10'000, 6, 0, kTur, 0x02);                                           // lost to a read
    t = command(t + 10'000, 7, 0, kSense, 0x00, Phase::DataIn, illegal.size(), illegal);  // another nexus
    t = command(t + 10'000, 6, 0, kRead6, 0x00);
    t = command(t + 10'000, 6, 2, kTur, 0x02);                                           // lost to RST
    cable.reset(t + 10'000, 25'000);
    t = command(t + 100'000, 6, 2, kTur, 0x02);                                          // short sense
    t = command(t + 10'000, 6, 2, kSense, 0x00, Phase::DataIn, 8, {0x70, 0, 0x06, 0, 0, 0, 0, 0});
    command(t + 10'000, 6, 2, kTur, 0x02);                                               // the run ends
    record.flush();
    const auto sense = summary.sense();
    ASSERT_EQ(sense.size(), 4u);
    EXPECT_EQ(sense[0].who, "disk 0");
    EXPECT_FALSE(sense[0].fetched);
    EXPECT_EQ(sense[0].count, 1u);
    EXPECT_TRUE(sense[1].fetched);
    EXPECT_EQ(sense[1].count, 2u);
    EXPECT_EQ(sense[1].key, 0x05);
    EXPECT_TRUE(sense[1].has_asc);
    EXPECT_EQ(sense[1].asc, 0x20);
    EXPECT_EQ(sense[2].target, 2);
    EXPECT_FALSE(sense[2].fetched);
    EXPECT_EQ(sense[2].count, 2u);
    EXPECT_TRUE(sense[3].fetched);
    EXPECT_EQ(sense[3].key, 0x06);
    EXPECT_FALSE(sense[3].has_asc);

    const std::string report = summary.report();
    EXPECT_NE(report.find("  disk 0         2 x  ILLEGAL REQUEST, 20h/00h Invalid command operation code\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  disk 2         2 x  not fetched"), std::string::npos) << report;
    EXPECT_NE(report.find("UNIT ATTENTION (the sense data ended before the additional sense code)"), std::string::npos)
        << report;
}

TEST_F(Summary, TheReportsTableAndTheCsv) {
    EXPECT_EQ(summary.report(), "") << "no command, no table";
    command(0, 6, 0, kRead6, 0x00, Phase::DataIn, 10);
    command(100'000, 6, 0, {0x60}, 0x02);  // a reserved group's opcode goes alone
    cable.select(200'000, 6, 2);
    cable.bytes(207'000, Phase::Command, kTur, 6, "board");  // under way when the run ends
    record.flush();
    const std::string report = summary.report();
    EXPECT_EQ(report.substr(0, report.find('\n', report.find('\n') + 1) + 1),
              "cable: commands by target and operation code\n"
              "  target   opcode command                       count    good   check   other      mean us       max us      bytes     MB/s\n");
    EXPECT_NE(report.find("  disk 0   08     READ (6)                          1       1       0       0       28.000       28.000         10    1.000\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  disk 0   60     reserved group 3 opcode 60h       1       0       1       0        7.000        7.000          0        -\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  1 command still under way when the run ended\n"), std::string::npos) << report;
    EXPECT_EQ(summary.csv(),
              "target_id,target,opcode,command,count,good,check_condition,other,mean_us,max_us,bytes,data_rate_mb_s\n"
              "0,disk 0,08,READ (6),1,1,0,0,28.000,28.000,10,1.000\n"
              "0,disk 0,60,reserved group 3 opcode 60h,1,0,1,0,7.000,7.000,0,\n");
}

}  // namespace
}  // namespace bench
