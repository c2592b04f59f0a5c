// The listing: the decoders (every command and message kind the bench's devices send, and those an
// analyzer must name even if nobody here sends them), the columns, whole messages in time order, data
// phases as one line, the record's time order (the size limit and a failed write: the output sinks'
// test in tests/program).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bus_record.h"
#include "bench/bus_trace.h"
#include "bench/command_summary.h"
#include "bench/scsi_codes.h"
#include "bench/vcd_writer.h"
#include "tests/bench/bus_events.h"
#include "tests/listing.h"
#include "tests/text_match.h"

namespace bench {
namespace {

using testing::CableEvents;

using listing::event_of;
using listing::lines_of;

TEST(BusTraceDecoders, EveryCommandKind) {
    const struct {
        std::vector<uint8_t> cdb;
        const char* meaning;
    } cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, "TEST UNIT READY"},
        {{0x03, 0, 0, 0, 18, 0}, "REQUEST SENSE allocation length 18"},
        {{0x08, 0x01, 0x23, 0x45, 1, 0}, "READ (6) LBA 74565, 1 block"},
        {{0x08, 0, 1, 0, 0, 0}, "READ (6) LBA 256, 256 blocks"},  // a transfer length of 0 is 256
        {{0x0A, 0, 0, 7, 3, 0}, "WRITE (6) LBA 7, 3 blocks"},
        {{0x28, 0, 0x00, 0x12, 0x34, 0x56, 0, 0, 2, 0}, "READ (10) LBA 1193046, 2 blocks"},
        {{0x2A, 0x18, 0, 0, 0, 9, 0, 0x01, 0x00, 0}, "WRITE (10) LBA 9, 256 blocks, DPO, FUA"},
        {{0x12, 0, 0, 0, 36, 0}, "INQUIRY allocation length 36"},
        {{0x12, 1, 0x80, 0, 36, 0}, "INQUIRY allocation length 36, EVPD page 80h"},
        {{0x1A, 0, 0x3F, 0, 255, 0}, "MODE SENSE (6) allocation length 255, page 3Fh"},
        {{0x08, 0, 0, 0, 1, 0xAA}, "READ (6) LBA 0, 1 block, flag, vendor bits 80h"},
        {{0x00, 0, 0, 0, 0, 0x03}, "TEST UNIT READY, link, flag"},
        {{0x60}, "reserved group 3 opcode 60h"},
        {{0x80}, "reserved group 4 opcode 80h"},
        {{0xC1, 0, 0, 0, 0, 0}, "vendor-specific opcode C1h"},
        {{0x04, 0, 0, 0, 0, 0}, "FORMAT UNIT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_cdb(c.cdb.data(), c.cdb.size()), c.meaning) << std::hex << int(c.cdb[0]);
}

TEST(BusTraceDecoders, EveryMessageKind) {
    const struct {
        std::vector<uint8_t> message;
        const char* meaning;
    } cases[] = {
        {{0x80}, "IDENTIFY LUN 0"},
        {{0xC0}, "IDENTIFY LUN 0, may disconnect"},
        {{0xC3}, "IDENTIFY LUN 3, may disconnect"},
        {{0x01, 3, 0x01, 50, 15}, "SDTR period 200 ns, offset 15"},
        {{0x01, 3, 0x01, 25, 0}, "SDTR period 100 ns, offset 0 (asynchronous)"},
        {{0x01, 2, 0x03, 1}, "WDTR 16-bit transfers"},
        {{0x01, 5, 0x00, 0, 0, 2, 0}, "MODIFY DATA POINTER by 512"},
        {{0x01, 2, 0x07, 0}, "unknown extended message 07h, 4 bytes"},
        {{0x00}, "COMMAND COMPLETE"},
        {{0x02}, "SAVE DATA POINTERS"},
        {{0x03}, "RESTORE POINTERS"},
        {{0x04}, "DISCONNECT"},
        {{0x07}, "MESSAGE REJECT"},
        {{0x08}, "NO OPERATION"},
        {{0x06}, "ABORT"},
        {{0x0C}, "BUS DEVICE RESET"},
        {{0x23, 1}, "IGNORE WIDE RESIDUE 01h"},
        {{0x14}, "unknown message 14h"},
        {{0x2C, 5}, "unknown message 2Ch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_message(c.message.data(), c.message.size()), c.meaning) << std::hex << int(c.message[0]);
        EXPECT_EQ(scsi::message_length(c.message.data(), c.message.size()), c.message.size()) << c.meaning;
    }
    // An extended message's length is known from its second byte.
    const uint8_t first[] = {0x01};
    EXPECT_EQ(scsi::message_length(first, 1), 0u);
}

TEST(BusTraceDecoders, StatusAndInterruptNames) {
    const struct {
        uint8_t status;
        const char* name;
    } statuses[] = {{0x00, "GOOD"}, {0x02, "CHECK CONDITION"}, {0x08, "BUSY"},
                    {0x18, "RESERVATION CONFLICT"}, {0x28, "TASK SET FULL"}, {0x3E, "reserved status"},
                    {0x03, "CHECK CONDITION"}};  // bit 0 is reserved
    for (const auto& s : statuses) EXPECT_EQ(std::string(status_byte_name(s.status)), s.name);
    EXPECT_EQ(decode_interrupt(0x18), "bus service, function complete");
    EXPECT_EQ(decode_interrupt(0x28), "disconnect, function complete");
    EXPECT_EQ(decode_interrupt(0x40), "illegal command");
    EXPECT_EQ(decode_interrupt(0x0C), "function complete, reselected");
    EXPECT_EQ(decode_interrupt(0x82), "SCSI reset, selected with ATN");
    EXPECT_EQ(decode_interrupt(0x00), "none");
}

// REQUEST SENSE data as the cable carries it: whole, cut by the allocation length, deferred, with an
// information field, in the descriptor format, or bytes that are no sense data at all.
TEST(BusTraceDecoders, SenseData) {
    const struct {
        std::vector<uint8_t> sense;
        const char* meaning;
    } cases[] = {
        {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0},
         "sense 70h current, ILLEGAL REQUEST, 20h/00h Invalid command operation code"},
        {{0x71, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0},
         "sense 71h deferred, UNIT ATTENTION, 29h/00h Power on, reset, or bus device reset occurred"},
        {{0xF0, 0, 0x03, 0, 0, 0x01, 0x23, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0},
         "sense 70h current, MEDIUM ERROR, 11h/00h Unrecovered read error, information 123h"},
        // The information field without the valid bit means nothing.
        {{0x70, 0, 0x03, 0, 0, 0x01, 0x23, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0},
         "sense 70h current, MEDIUM ERROR, 11h/00h Unrecovered read error"},
        {{0x70, 0, 0x07, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x27, 0x00}, "sense 70h current, DATA PROTECT, 27h/00h Write protected"},
        {{0x70, 0, 0x05, 0, 0, 0, 0, 0}, "sense 70h current, ILLEGAL REQUEST, no additional sense code sent"},
        {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24}, "sense 70h current, ILLEGAL REQUEST, ASC 24h, no qualifier sent"},
        {{0x70, 0, 0x00, 0}, "sense 70h current, NO SENSE, no additional sense code sent"},
        {{0x70, 0}, "sense 70h current, cut off before the sense key"},
        {{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}, "sense 72h current, descriptor format, ILLEGAL REQUEST, 24h/00h Invalid field in cdb"},
        {{0x70, 0, 0x0B, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x80, 0x01, 0, 0, 0, 0},
         "sense 70h current, ABORTED COMMAND, 80h/01h vendor specific ASC=80, ASCQ=01 (hex)"},
        {{0x00, 0, 0x05, 0}, "sense: response code 00h, not sense data"},
        {{}, "sense: no bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meaning);
        EXPECT_EQ(decode_sense(c.sense.data(), c.sense.size()), c.meaning);
    }
}

struct Listing : ::testing::Test {
    Listing() { trace.capture(); }
    std::vector<std::string> lines() {
        record.flush();
        return lines_of(trace.text());
    }
    BusRecord record;
    BusTrace trace{record};
    CableEvents cable{record};
};

// Time, time since the line before, who: the board, disk or peer by its ID, "board ?" before the
// chip's ID is loaded.
TEST_F(Listing, ColumnsGiveTimeDeltaAndDevice) {
    cable.chip_command(1000, 0x02, -1);
    cable.chip_command(30'500, 0xC2);
    cable.note(1'234'567'891, "a note of the peer");
    const auto l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "       time us   delta us  who       event");
    EXPECT_EQ(l[1], "         1.000     +0.000  board ?   chip command 02 Reset Chip");
    EXPECT_EQ(l[2], "        30.500    +29.500  board 6   chip command C2 Select with ATN with DMA");
    EXPECT_EQ(l[3], "   1234567.891  +1234537.391  peer 0    a note of the peer");
}

// The chip takes an SDTR reply a byte at a time, ACK held on each; the listing shows the message
// whole, at its first byte, then what the initiator did meanwhile, every line in time order.
TEST_F(Listing, AMessageThatComesByteByByteIsListedWholeAtItsFirstByte) {
    cable.phase(100'000, Phase::MsgIn);
    const uint8_t reply[] = {0x01, 0x03, 0x01, 0x32, 0x08};
    uint64_t t = 101'000;
    for (uint8_t b : reply) {
        cable.chip_command(t, 0x10);
        cable.bytes(t, Phase::MsgIn, {b});
        cable.ack_held(t + 1000);
        cable.interrupt(t + 1000, 0x08, 0x87, 0);
        cable.chip_command(t + 10'000, 0x12);
        cable.ack_released(t + 10'000);
        t += 15'000;
    }
    cable.phase(t, Phase::Command);
    const auto l = lines();
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(event_of(l[3]), "MESSAGE IN  01 03 01 32 08  SDTR period 200 ns, offset 8") << trace.text();
    EXPECT_EQ(l[3].substr(0, 14), "       101.000");
    EXPECT_EQ(event_of(l[2]), "chip command 10 Transfer Information");
    EXPECT_EQ(event_of(l[4]), "ACK held on the message byte");
    uint64_t last = 0;
    for (size_t k = 1; k < l.size(); ++k) {
        const uint64_t at = listing::time_ns_of(l[k]);
        EXPECT_GE(at, last) << l[k];
        last = at;
    }
    EXPECT_EQ(event_of(l.back()), "COMMAND phase");
}

TEST_F(Listing, AMessageCutOffByAPhaseChangeIsListedAsItCame) {
    cable.phase(1000, Phase::MsgIn);
    cable.bytes(2000, Phase::MsgIn, {0x01, 0x03});
    cable.phase(4000, Phase::MsgOut);
    cable.bytes(5000, Phase::MsgOut, {0x07}, 6, "board");
    const auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(event_of(l[2]), "MESSAGE IN  01 03  incomplete message");
    EXPECT_EQ(event_of(l[3]), "MESSAGE OUT phase");
    EXPECT_EQ(event_of(l[4]), "MESSAGE OUT  07  MESSAGE REJECT");
}

// ATN dropped with a message's last byte (a run of its own, or the last of a run) is listed after the
// whole message, at that byte's time, by the initiator.
TEST_F(Listing, AtnDroppedWithTheLastByteFollowsTheMessage) {
    for (const bool byte_by_byte : {true, false}) {
        SCOPED_TRACE(byte_by_byte ? "a byte at a time" : "one run");
        BusRecord record;
        BusTrace trace(record);
        trace.capture();
        CableEvents cable(record);
        const std::vector<uint8_t> sdtr = {0x01, 0x03, 0x01, 0x32, 0x08};
        cable.phase(1000, Phase::MsgOut);
        if (byte_by_byte) {
            for (size_t k = 0; k + 1 < sdtr.size(); ++k) cable.bytes(2000 + k * 1000, Phase::MsgOut, {sdtr[k]}, 6, "board");
            cable.message_out_dropping_atn(6000, {sdtr.back()});
        } else {
            cable.message_out_dropping_atn(2000, sdtr);
        }
        cable.phase(8000, Phase::MsgIn);
        record.flush();
        const auto l = lines_of(trace.text());
        ASSERT_EQ(l.size(), 5u) << trace.text();
        EXPECT_EQ(l[2].substr(0, 14), "         2.000");
        EXPECT_EQ(event_of(l[2]), "MESSAGE OUT  01 03 01 32 08  SDTR period 200 ns, offset 8");
        EXPECT_EQ(l[3], "         6.000     +4.000  board 6   ATN released");
        EXPECT_EQ(event_of(l[4]), "MESSAGE IN phase");
    }
}

// Several messages in one run (Save Data Pointers, Disconnect): one line each, at its own byte.
TEST_F(Listing, EachMessageOfARunHasItsLineAndTime) {
    cable.bytes(10'000, Phase::MsgIn, {0x02, 0x04});
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1].substr(0, 14), "        10.000");
    EXPECT_EQ(event_of(l[1]), "MESSAGE IN  02  SAVE DATA POINTERS");
    EXPECT_EQ(l[2].substr(0, 14), "        11.000");
    EXPECT_EQ(event_of(l[2]), "MESSAGE IN  04  DISCONNECT");
}

// A byte sent with the wrong parity is flagged on its line whatever the phase: a message or a CDB that
// carried one (a byte-at-a-time message whose later byte did, too), and not the clean message after it.
// The cable's summary counts those bytes by phase.
TEST_F(Listing, ParityErrorsOnMessageAndCommandLinesToo) {
    CommandSummary summary(record);
    cable.select(1000, 6, 0);
    cable.phase(6000, Phase::MsgOut);
    cable.bytes(7000, Phase::MsgOut, {0x80}, 6, "board", 1000, 0, true);
    cable.phase(9000, Phase::Command);
    cable.bytes(10'000, Phase::Command, {0x00, 0, 0, 0, 0, 0}, 6, "board", 1000, 0, true);
    cable.phase(20'000, Phase::MsgIn);
    cable.bytes(21'000, Phase::MsgIn, {0x01, 0x03});
    cable.bytes(23'000, Phase::MsgIn, {0x01}, 0, "disk", 1000, 0, true);
    cable.bytes(24'000, Phase::MsgIn, {0x32, 0x08});
    cable.bytes(26'000, Phase::MsgIn, {0x00});
    cable.bus_free(30'000);
    std::vector<std::string> events;
    for (const std::string& l : lines())
        for (const char* bytes_line : {"MESSAGE OUT  ", "MESSAGE IN  ", "COMMAND  "})
            if (event_of(l).rfind(bytes_line, 0) == 0) events.push_back(event_of(l));
    EXPECT_EQ(events, (std::vector<std::string>{
                          "MESSAGE OUT  80  IDENTIFY LUN 0  PARITY ERROR",
                          "COMMAND  00 00 00 00 00 00  TEST UNIT READY  PARITY ERROR",
                          "MESSAGE IN  01 03 01 32 08  SDTR period 200 ns, offset 8  PARITY ERROR",
                          "MESSAGE IN  00  COMMAND COMPLETE",
                      }));
    EXPECT_EQ(summary.parity_errors(Phase::MsgOut), 1u);
    EXPECT_EQ(summary.parity_errors(Phase::Command), 6u);
    EXPECT_EQ(summary.parity_errors(Phase::MsgIn), 1u);
    EXPECT_EQ(summary.parity_errors(Phase::DataIn), 0u);
    EXPECT_TRUE(text_match::in_order(summary.report(), {"  bytes with a parity error: COMMAND 6, MESSAGE OUT 1, MESSAGE IN 1\n"}));
}

// A data phase is one line however many runs it took: the count, the first and the last bytes.
TEST_F(Listing, ADataPhaseIsOneLineWithItsCountAndFirstAndLastBytes) {
    std::vector<uint8_t> data(1000);
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k);
    cable.bytes(0, Phase::DataIn, {data.begin(), data.begin() + 16}, 0, "disk", 200, 8);
    cable.bytes(3200, Phase::DataIn, {data.begin() + 16, data.end()}, 0, "disk", 200, 8);
    cable.phase(200'000, Phase::Status);
    cable.bytes(201'000, Phase::DataOut, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 6, "board");
    cable.bus_free(210'000);
    const auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(event_of(l[1]), "DATA IN  1000 bytes  00 01 02 03 .. E4 E5 E6 E7  synchronous, 200 ns, offset 8");
    EXPECT_EQ(event_of(l[3]), "DATA OUT  6 bytes  11 22 33 44 55 66");
    EXPECT_EQ(event_of(l[4]), "BUS FREE");
}

// The Data In of a REQUEST SENSE is decoded on its line, by the nexus that sent the CDB: a read's data
// are not, nor data after a bus reset, when no command is known.
TEST_F(Listing, TheDataOfARequestSenseAreDecodedOnTheDataLine) {
    const std::vector<uint8_t> sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
    cable.select(0, 6, 0);
    cable.bytes(10'000, Phase::Command, {0x03, 0, 0, 0, 18, 0}, 6, "board");
    cable.phase(40'000, Phase::DataIn);
    cable.bytes(41'000, Phase::DataIn, {sense.begin(), sense.begin() + 7});  // the chip's FIFO in two loads
    cable.bytes(48'000, Phase::DataIn, {sense.begin() + 7, sense.end()});
    cable.phase(70'000, Phase::Status);
    cable.bus_free(80'000);
    cable.select(100'000, 6, 0);
    cable.bytes(110'000, Phase::Command, {0x08, 0, 0, 0, 1, 0}, 6, "board");
    cable.bytes(140'000, Phase::DataIn, sense);
    cable.reset(200'000, 25'000);
    cable.bytes(300'000, Phase::DataIn, sense);
    std::vector<std::string> data;
    for (const std::string& l : lines())
        if (event_of(l).rfind("DATA IN  ", 0) == 0) data.push_back(event_of(l));
    ASSERT_EQ(data.size(), 3u) << trace.text();
    EXPECT_EQ(data[0],
              "DATA IN  18 bytes  70 00 05 00 .. 00 00 00 00  sense 70h current, ILLEGAL REQUEST, 20h/00h Invalid command "
              "operation code");
    EXPECT_EQ(data[1], "DATA IN  18 bytes  70 00 05 00 .. 00 00 00 00");
    EXPECT_EQ(data[2], "DATA IN  18 bytes  70 00 05 00 .. 00 00 00 00");
}

// Selection, reselection, time-out, ATN, RST and the chip's lines, as an engineer reads them.
TEST_F(Listing, SelectionArbitrationAndTheRestByName) {
    cable.arbitration(1000, 6, 0x41);
    cable.selection(6000, 6, 2, true);
    cable.timed_out(250'000, 6, 2);
    cable.arbitration(300'000, 0, 0x01, "disk");
    cable.selection(305'000, 0, 6, false, true, "disk");
    cable.answered(305'000, 6, 0, "board");
    cable.fault(306'000);
    cable.reset(400'000, 25'000);
    cable.interrupt(400'000, 0x80, 0x00, 0);
    const auto l = lines();
    const std::vector<std::string> expected = {
        "ARBITRATION won (IDs arbitrating: 6 0)",
        "SELECTION of ID 2, ATN",
        "SELECTION TIME-OUT: ID 2 did not answer",
        "ARBITRATION won (IDs arbitrating: 0)",
        "RESELECTION of ID 6",
        "answers ID 0 (BSY)",
        "handshakes out of step: the sides' synchronous offsets differ, the data phase stops",
        "RST asserted for 25 us: bus reset",
        "chip interrupt 80 (SCSI reset), status 00, sequence step 0",
    };
    ASSERT_EQ(l.size(), expected.size() + 1) << trace.text();
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(event_of(l[k + 1]), expected[k]);
}

// What an analyzer clipped on the cable sees: the chips' commands and interrupts and the devices' notes
// are left out (and not even built), and each delta is the time since the line shown before.
TEST_F(Listing, CableOnlyLeavesOutTheChipsAndTheDevicesNotes) {
    trace.cable_only(true);
    EXPECT_FALSE(record.wants(BusEvent::Kind::ChipCommand));
    EXPECT_FALSE(record.wants(BusEvent::Kind::Note));
    EXPECT_TRUE(record.wants(BusEvent::Kind::Arbitration));
    cable.chip_command(1000, 0x42);
    cable.arbitration(2000, 6, 0x40);
    cable.interrupt(3000, 0x18, 0x82, 4);
    cable.note(4000, "a decision of the peer");
    cable.selection(7000, 6, 0, true);
    const auto l = lines();
    ASSERT_EQ(l.size(), 3u) << trace.text();
    EXPECT_EQ(l[1], "         2.000     +0.000  board 6   ARBITRATION won (IDs arbitrating: 6)");
    EXPECT_EQ(l[2], "         7.000     +5.000  board 6   SELECTION of ID 0, ATN");
}

// Each sink takes the kinds of event it writes, and none once its file takes no more (its limit, a
// failed write): the devices then build nothing for it, and with every sink stopped nothing at all.
TEST(BusRecordKinds, TheRecordStopsWhenEverySinkHasStopped) {
    char name[] = "/tmp/qs4_trace_kindsXXXXXX";
    close(mkstemp(name));
    BusRecord record;
    struct Runs : BusRecordSink {
        int bytes = 0, others = 0;
        void event(const BusEvent& e) override { (e.kind == BusEvent::Kind::Bytes ? bytes : others)++; }
        uint32_t kinds() const override { return kind_bit(BusEvent::Kind::Bytes); }
    } runs;
    CableEvents cable(record);
    {
        BusTrace trace(record);
        ASSERT_TRUE(trace.open(name, 4096));
        record.add_sink(&runs);
        EXPECT_TRUE(record.wants(BusEvent::Kind::ChipCommand));
        EXPECT_FALSE(record.wants(BusEvent::Kind::Lines)) << "the waveform's alone";
        for (int k = 0; k < 200 && !trace.limit_reached(); ++k) {
            cable.chip_command(uint64_t(k) * 1000, 0x10);
            cable.bytes(uint64_t(k) * 1000 + 500, Phase::Status, {0x00});
        }
        ASSERT_TRUE(trace.limit_reached());
        EXPECT_FALSE(record.wants(BusEvent::Kind::ChipCommand));
        EXPECT_FALSE(record.wants(BusEvent::Kind::Note));
        EXPECT_TRUE(record.wants(BusEvent::Kind::Bytes));
        EXPECT_EQ(runs.others, 0) << "a sink sees only the kinds it takes";
        EXPECT_GT(runs.bytes, 0);
    }
    record.remove_sink(&runs);
    EXPECT_FALSE(record.enabled());
    unlink(name);

    // A write that fails stops the waveform as the limit stops the listing.
    VcdWriter vcd(record);
    ASSERT_TRUE(vcd.open("/dev/full"));
    EXPECT_TRUE(record.wants(BusEvent::Kind::Lines));
    for (int k = 0; k < 20'000 && !vcd.failed(); ++k) cable.phase(uint64_t(k) * 1000, k % 2 ? Phase::DataIn : Phase::DataOut);
    record.flush();
    EXPECT_TRUE(vcd.failed());
    EXPECT_FALSE(record.enabled());
}

// Whatever happens while a run of bytes goes (ATN dropped before its last byte, another board's chip
// command) reaches the sinks after the run, which is reported when its last handshake ends but
// stamped with its first byte's time.
TEST(BusRecordOrder, EventsRaisedDuringARunComeAfterItInTimeOrder) {
    BusRecord record;
    struct Times : BusRecordSink {
        std::vector<uint64_t> times;
        std::vector<BusEvent::Kind> kinds;
        void event(const BusEvent& e) override {
            times.push_back(e.time_ns);
            kinds.push_back(e.kind);
        }
    } sink;
    record.add_sink(&sink);
    CableEvents cable(record);
    record.begin_run();
    cable.chip_command(2500, 0x44, 7);
    cable.atn(2000, false);
    cable.bytes(0, Phase::MsgOut, {0x01, 0x03, 0x01}, 6, "board");
    cable.phase(3000, Phase::MsgIn);
    EXPECT_EQ(sink.times, (std::vector<uint64_t>{0, 2000, 2500, 3000}));
    EXPECT_EQ(sink.kinds[0], BusEvent::Kind::Bytes);

    // A run that never completes (a reset cut it off) lets the held events go.
    sink.times.clear();
    record.begin_run();
    cable.note(5000, "held");
    EXPECT_TRUE(sink.times.empty());
    record.end_run();
    EXPECT_EQ(sink.times, (std::vector<uint64_t>{5000}));
    record.remove_sink(&sink);
}

}  // namespace
}  // namespace bench
