// The waveform: its header, what each event of the record draws on the eighteen lines (arbitration,
// selection, the answer, phases, asynchronous and synchronous handshakes, ACK held, parity, bus free,
// RST), changes strictly in time order when the record reports a run after events inside it, the size
// limit and a write that fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bus_record.h"
#include "bench/vcd_writer.h"
#include "tests/bench/bus_events.h"
#include "tests/bench/vcd_parser.h"
#include "tests/text_match.h"

namespace bench {
namespace {

using testing::CableEvents;
using testing::parse_vcd;
using testing::Vcd;

struct Waveform : ::testing::Test {
    Waveform() { vcd.capture(); }
    Vcd done() {
        record.flush();
        Vcd v = parse_vcd(vcd.text());
        EXPECT_EQ(v.error, "") << vcd.text();
        return v;
    }
    BusRecord record;
    VcdWriter vcd{record};
    CableEvents cable{record};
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
// DB with ATN, releases BSY; the destination answers with BSY and SEL goes.
TEST_F(Waveform, ArbitrationSelectionAndTheTargetsAnswer) {
    cable.arbitration(10'000, 6, 0x41);
    cable.selection(15'000, 6, 2, true);
    cable.answered(17'000, 2, 6);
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
}

TEST_F(Waveform, AReselectionAssertsIoAndATimeOutReleasesTheLines) {
    cable.arbitration(1000, 0, 0x01, "disk");
    cable.selection(6000, 0, 6, false, true, "disk");
    cable.answered(6000, 6, 0, "board");
    cable.phase(6000, Phase::MsgIn, 0);
    cable.bus_free(50'000);
    cable.arbitration(60'000, 6, 0x40);
    cable.selection(65'000, 6, 5, true);
    cable.timed_out(300'000, 6, 5);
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
    uint64_t t = 1000;
    for (const auto& c : cases) cable.phase(t += 1000, c.phase);
    const Vcd v = done();
    t = 1000;
    for (const auto& c : cases) {
        t += 1000;
        EXPECT_EQ(v.at("MSG", t), c.msg) << phase_name(c.phase);
        EXPECT_EQ(v.at("CD", t), c.cd) << phase_name(c.phase);
        EXPECT_EQ(v.at("IO", t), c.io) << phase_name(c.phase);
    }
}

// Asynchronous: each byte within its byte time, REQ up, ACK up, REQ down, ACK down, the byte on DB (with
// its parity) at ACK's rise; in an in phase the target puts it there before REQ, in an out phase the
// initiator answers REQ with it.
TEST_F(Waveform, AsynchronousBytesInEitherDirection) {
    for (const Phase p : {Phase::DataIn, Phase::Command}) {
        SCOPED_TRACE(phase_name(p));
        BusRecord record;
        VcdWriter vcd(record);
        vcd.capture();
        CableEvents cable(record);
        const std::vector<uint8_t> bytes = {0x28, 0x00, 0xFF, 0x01, 0x80};
        cable.phase(1000, p);
        cable.bytes(2000, p, bytes, is_in_phase(p) ? 0 : 6, is_in_phase(p) ? "disk" : "board", 1000);
        cable.phase(20'000, Phase::Status);
        record.flush();
        const Vcd v = parse_vcd(vcd.text());
        ASSERT_EQ(v.error, "");
        const auto req_up = v.edges("REQ", true), req_down = v.edges("REQ", false);
        const auto ack_up = v.edges("ACK", true), ack_down = v.edges("ACK", false);
        ASSERT_EQ(req_up.size(), bytes.size());
        ASSERT_EQ(req_down.size(), bytes.size());
        ASSERT_EQ(ack_up.size(), bytes.size());
        ASSERT_EQ(ack_down.size(), bytes.size());
        for (size_t k = 0; k < bytes.size(); ++k) {
            const uint64_t start = 2000 + k * 1000;
            EXPECT_GE(req_up[k], start);
            EXPECT_LT(req_up[k], ack_up[k]);
            EXPECT_LT(ack_up[k], req_down[k]);
            EXPECT_LT(req_down[k], ack_down[k]);
            EXPECT_LE(ack_down[k], start + 1000);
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
    cable.phase(49'000, Phase::DataIn);
    cable.bytes(t0, Phase::DataIn, bytes, 0, "disk", period, offset);
    cable.phase(t0 + bytes.size() * period, Phase::Status);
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

// The chip holds ACK on a Message In byte until Message Accepted: ACK stays up, REQ comes down.
TEST_F(Waveform, AckHeldOnAMessageByteUntilItIsReleased) {
    cable.phase(1000, Phase::MsgIn);
    cable.bytes(2000, Phase::MsgIn, {0x02});
    cable.ack_held(3000);
    cable.interrupt(3000, 0x08, 0x87, 0);
    cable.ack_released(12'000);
    cable.bytes(12'000, Phase::MsgIn, {0x04});  // the next byte goes on without a hold
    cable.bus_free(20'000);
    const Vcd v = done();
    const auto ack_up = v.edges("ACK", true), ack_down = v.edges("ACK", false);
    ASSERT_EQ(ack_up.size(), 2u);
    ASSERT_EQ(ack_down.size(), 2u);
    EXPECT_LT(ack_up[0], 3000u);
    EXPECT_EQ(ack_down[0], 12'000u);
    EXPECT_FALSE(v.at("REQ", 11'999));
    EXPECT_LT(ack_down[1], 13'000u);
}

// ATN dropped before the last byte of a Message Out is raised while the run goes and reported before
// it; the record holds it until the run, and the file stays in time order.
TEST_F(Waveform, AtnDroppedInsideARunIsDrawnInOrder) {
    cable.atn(500, true);
    cable.phase(1000, Phase::MsgOut);
    record.begin_run();
    cable.atn(4000, false);
    cable.bytes(2000, Phase::MsgOut, {0x01, 0x03, 0x01}, 6, "board");
    cable.phase(5000, Phase::MsgIn);
    const Vcd v = done();
    const auto atn_down = v.edges("ATN", false);
    const auto ack = v.edges("ACK", true);
    ASSERT_EQ(atn_down.size(), 1u);
    ASSERT_EQ(ack.size(), 3u);
    EXPECT_EQ(atn_down[0], 4000u);
    EXPECT_LT(atn_down[0], ack[2]) << "before the last byte's ACK";
    EXPECT_GT(atn_down[0], ack[1]);
    EXPECT_EQ(v.db(ack[2]), 0x01);
}

TEST_F(Waveform, AParityFaultDrivesDbpWrong) {
    cable.phase(1000, Phase::DataIn);
    cable.bytes(2000, Phase::DataIn, {0x00, 0x07}, 0, "disk", 1000, 0, true);
    const Vcd v = done();
    const auto ack = v.edges("ACK", true);
    ASSERT_EQ(ack.size(), 2u);
    EXPECT_FALSE(v.at("DBP", ack[0]));  // 0x00 takes DBP up; the fault leaves it down
    EXPECT_TRUE(v.at("DBP", ack[1]));
}

TEST_F(Waveform, BusFreeReleasesEverythingAndRstIsAPulse) {
    cable.select(1000, 6, 0);
    cable.phase(6000, Phase::Command);
    cable.bytes(7000, Phase::Command, {0x12}, 6, "board");
    cable.fault(8000);
    cable.bus_free(9000);
    cable.reset(20'000, 25'000);
    cable.reset(30'000, 25'000);  // again while RST is up: it stays up until the later end
    cable.note(70'000, "after");
    const Vcd v = done();
    for (const std::string& n : v.names) EXPECT_FALSE(v.at(n, 9000)) << n;
    EXPECT_TRUE(v.at("REQ", 8500)) << "the fault's REQ that no ACK answers";
    const auto rst_up = v.edges("RST", true), rst_down = v.edges("RST", false);
    ASSERT_EQ(rst_up.size(), 1u);
    ASSERT_EQ(rst_down.size(), 1u);
    EXPECT_EQ(rst_up[0], 20'000u);
    EXPECT_EQ(rst_down[0], 55'000u);
    EXPECT_EQ(v.end_ns, 70'000u) << "the waveform runs to the last moment of the record";
}

using text_match::read_file;

TEST(WaveformFile, StopsWithAClosingCommentInsideTheLimit) {
    char name[] = "/tmp/qs4_vcd_limitXXXXXX";
    close(mkstemp(name));
    const uint64_t limit = 8192;
    {
        BusRecord record;
        VcdWriter vcd(record);
        ASSERT_TRUE(vcd.open(name, limit));
        CableEvents cable(record);
        cable.phase(1000, Phase::DataIn);
        std::vector<uint8_t> bytes(2000);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k * 7);
        cable.bytes(2000, Phase::DataIn, bytes);
        cable.bus_free(3'000'000);
        record.flush();
        EXPECT_TRUE(vcd.limit_reached());
        EXPECT_FALSE(vcd.failed());
    }
    const std::string text = read_file(name);
    unlink(name);
    EXPECT_LE(text.size(), limit);
    EXPECT_GT(text.size(), limit / 2);
    const Vcd v = parse_vcd(text);
    EXPECT_EQ(v.error, "");
    ASSERT_EQ(v.comments.size(), 1u);
    EXPECT_NE(v.comments[0].find("trace limit of 8192 bytes reached"), std::string::npos) << v.comments[0];
    EXPECT_EQ(text.substr(text.size() - 5), "$end\n");
}

TEST(WaveformFile, AFailedWriteIsReportedOnce) {
    BusRecord record;
    VcdWriter vcd(record);
    ASSERT_TRUE(vcd.open("/dev/full"));
    std::vector<std::string> reports;
    vcd.on_write_error([&](const std::string& reason) { reports.push_back(reason); });
    CableEvents cable(record);
    for (int k = 0; k < 20'000; ++k) cable.phase(uint64_t(k) * 1000, k % 2 ? Phase::DataIn : Phase::DataOut);
    record.flush();
    record.flush();
    EXPECT_TRUE(vcd.failed());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "No space left on device");
}

}  // namespace
}  // namespace bench
