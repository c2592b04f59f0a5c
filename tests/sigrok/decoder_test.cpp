// The SCSI decoder on cables drawn edge by edge: a whole exchange read the same in either polarity,
// each bus rule it watches broken once (and kept once, where keeping it is the point), the messages,
// CDBs and status bytes by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/sigrok/cable.h"
#include "tests/sigrok/sigrok_run.h"

namespace sigrok_test {
namespace {

using Strings = std::vector<std::string>;

// Draws the cable's VCD into a temporary directory, decodes it there and returns the annotations.
// They are held in memory, so they outlive the directory, which goes when this function returns. A
// failed run is recorded with EXPECT, not ASSERT: the caller still gets a Decoded, perhaps with
// empty rows, and its own checks go on.
Decoded decode_cable(const Cable& c, const std::string& options) {
    TempDir dir;
    const std::string path = dir.file("cable.vcd");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. A named stream would still be open, perhaps with text in its buffer, when sigrok-cli
    // reads the path below.
    std::ofstream(path) << c.vcd();
    Decoded d = decode(path, options, dir.path);
    EXPECT_EQ(d.failure, "");
    return d;
}

// Bytes as two upper-case digits with single spaces between, the form the expected item texts use:
// {0x01, 0x03} gives "01 03", and an empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Room for the longest piece: a space, two digits and the terminating zero.
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

// ID 7 selects ID 2 with ATN and sends its messages: the identify byte and any more.
void select_target(Cable& c, const std::vector<uint8_t>& message_out) {
    // Releasing every line but RST first lets this follow whatever was drawn before on the same
    // cable, so tests can chain several commands.
    c.bus_free();
    // This also stores 7 as the winner, which select() then puts on DB beside the target's ID: 84h
    // for IDs 7 and 2.
    c.arbitrate({7});
    c.select(2, true);
    // ATN, asserted during the selection, stays so through this phase; Cable::phase() releases it
    // when the next different phase is entered.
    c.phase(kMessageOut);
    c.bytes(message_out);
}

// ... and its CDB (the Command phase is entered for the bytes a test draws itself when `cdb` is empty).
void start_command(Cable& c, const std::vector<uint8_t>& message_out, const std::vector<uint8_t>& cdb) {
    select_target(c, message_out);
    c.phase(kCommand);
    // With an empty CDB this draws nothing, and the cable is left settled in the Command phase
    // with REQ and ACK released, ready for a test's own edges.
    c.bytes(cdb);
}

// Its end: status, COMMAND COMPLETE, bus free.
void finish_command(Cable& c, uint8_t status = 0x00) {
    // phase() sets MSG, C/D and I/O afresh, so this may follow any information phase. The closing
    // bus_free() releases BSY and whatever a test has left asserted, except RST.
    c.phase(kStatus);
    c.byte(status);
    c.phase(kMessageIn);
    c.byte(0x00);
    c.bus_free();
}

// READ (10) of one block at LBA 0: the length is in bytes 7 and 8, here 00 01. The tests send far
// fewer data bytes than a block, as their checks concern the handshakes and not the amount of
// data.
const std::vector<uint8_t> kRead10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
// Extended message (01h) of length 3, code 01h (SDTR), period 32h and offset 4. The period counts
// in units of 4 ns, so 32h = 50 gives 200 ns. Sent by the target in answer to the initiator's same
// SDTR, it completes the agreement.
const std::vector<uint8_t> kSdtr200ns4 = {0x01, 0x03, 0x01, 0x32, 0x04};

// The parameter is true for an active-low cable, and goes unchanged to the Cable constructor.
class Polarity : public ::testing::TestWithParam<bool> {};

// Arbitration between two IDs, a Read (6) with disconnect and reselection, data, status, the end:
// the same phases, bytes and items on a cable that is active low (as a real one) and on a file that
// writes 1 for asserted.
TEST_P(Polarity, AWholeExchangeReadsTheSameEitherWay) {
    const bool active_low = GetParam();
    Cable c(active_low);
    c.bus_free();
    // Both IDs are on DB at first (84h); ID 7 wins as the highest and DB2 is released before SEL
    // is asserted, so the decoder has to gather the contenders before the losers let go.
    c.arbitrate({7, 2});
    c.select(2, true);
    c.phase(kMessageOut);
    c.byte(0xC0);
    c.phase(kCommand);
    // The block address is 00 01 00, that is 256, and the length byte is 1.
    c.bytes({0x08, 0x00, 0x01, 0x00, 0x01, 0x00});
    c.phase(kMessageIn);
    c.bytes({0x02, 0x04});
    c.bus_free();
    // The target arbitrates alone this time, so the winner becomes 2 and the select() below runs
    // from ID 2 to ID 7. Its last argument asserts I/O, which is what tells a reselection from a
    // selection.
    c.arbitrate({2});
    c.select(7, false, true);
    c.phase(kMessageIn);
    c.byte(0x80);
    c.phase(kDataIn);
    c.bytes({0x11, 0x22, 0x33, 0x44});
    finish_command(c);

    // The active-low cable is decoded with no options at all, so this also checks that active low
    // is the decoder's default.
    const Decoded d = decode_cable(c, active_low ? "" : "polarity=active-high");
    // The list ends with MESSAGE IN although finish_command() releases the bus: a bus free that
    // lasts to the end of the capture is not expected as an entry. The earlier one, after the
    // disconnect, is listed because an arbitration follows it.
    EXPECT_EQ(d.row("phases"), (Strings{"BUS FREE", "ARBITRATION won by ID 7 (IDs arbitrating: 7 2)",
                                        "SELECTION of ID 2 by ID 7, ATN", "MESSAGE OUT phase", "COMMAND phase",
                                        "MESSAGE IN phase", "BUS FREE", "ARBITRATION won by ID 2 (IDs arbitrating: 2)",
                                        "RESELECTION of ID 7 by ID 2", "MESSAGE IN phase", "DATA IN phase",
                                        "STATUS phase", "MESSAGE IN phase"}));
    EXPECT_EQ(d.row("items"), (Strings{"MESSAGE OUT C0: IDENTIFY LUN 0, may disconnect",
                                       "COMMAND 08 00 01 00 01 00: READ (6) LBA 256, 1 block",
                                       "MESSAGE IN 02: SAVE DATA POINTERS", "MESSAGE IN 04: DISCONNECT",
                                       "MESSAGE IN 80: IDENTIFY LUN 0", "DATA IN: 4 bytes", "STATUS 00: GOOD",
                                       "MESSAGE IN 00: COMMAND COMPLETE"}));
    EXPECT_EQ(d.row("bytes"),
              (Strings{"MESSAGE OUT C0", "COMMAND 08", "COMMAND 00", "COMMAND 01", "COMMAND 00", "COMMAND 01",
                       "COMMAND 00", "MESSAGE IN 02", "MESSAGE IN 04", "MESSAGE IN 80", "DATA IN 11", "DATA IN 22",
                       "DATA IN 33", "DATA IN 44", "STATUS 00", "MESSAGE IN 00"}));
    EXPECT_EQ(d.row("warnings"), Strings{});
}

// Bool() gives false and true, and the function turns them into readable test name endings.
INSTANTIATE_TEST_SUITE_P(Cable, Polarity, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ActiveLow" : "ActiveHigh"; });

// Synchronous data: each byte of Data In is the one on DB at its REQ's leading edge, each of Data
// Out the one at its ACK's, with the REQs running ahead of the ACKs as the offset lets them.
TEST(Decoder, SynchronousBytesAreTakenOnTheirOwnEdges) {
    Cable c;
    // IDENTIFY, then the initiator's SDTR with offset 8. The target's equal answer in the Message
    // In phase below makes the agreement that the synchronous bursts rely on.
    select_target(c, {0x80, 0x01, 0x03, 0x01, 0x32, 0x08});
    c.phase(kMessageIn);
    c.bytes({0x01, 0x03, 0x01, 0x32, 0x08});
    c.phase(kCommand);
    c.bytes(kRead10);
    c.phase(kDataIn);
    // With 8 REQs ahead, the first ACK comes 1520 ns into the burst, after the eighth REQ at 1420
    // ns. DB then already holds 17h, so a decoder that took Data In at the ACK would read the
    // first byte as 17 instead of 10.
    c.synchronous({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}, 8);
    c.phase(kDataOut);
    // The reverse case: the sixth REQ comes at 1020 ns and the first byte is put on DB only at
    // 1100 ns. At every REQ edge DB still holds 17h from the burst before, so bytes taken at REQ
    // would be wrong.
    c.synchronous({0x20, 0x21, 0x22, 0x23, 0x24, 0x25}, 6);
    finish_command(c);
    const Decoded d = decode_cable(c, "");
    Strings data;
    // Only rows that start with DATA are kept; the message, command and status bytes around them
    // are covered by other tests.
    for (const std::string& b : d.row("bytes"))
        if (b.rfind("DATA", 0) == 0) data.push_back(b);
    EXPECT_EQ(data, (Strings{"DATA IN 10", "DATA IN 11", "DATA IN 12", "DATA IN 13", "DATA IN 14", "DATA IN 15",
                             "DATA IN 16", "DATA IN 17", "DATA OUT 20", "DATA OUT 21", "DATA OUT 22", "DATA OUT 23",
                             "DATA OUT 24", "DATA OUT 25"}));
    const Strings items = d.row("items");
    // The offset in the text is the agreed one, not the depth reached: the Data Out burst runs
    // only 6 ahead and is still expected to say 8.
    EXPECT_NE(std::find(items.begin(), items.end(), "DATA IN: 8 bytes, synchronous, agreed offset 8"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "DATA OUT: 6 bytes, synchronous, agreed offset 8"), items.end());
    EXPECT_EQ(d.row("warnings"), Strings{});
}

// Each rule the decoder watches, broken on a cable (or kept, where the point is that it stays quiet).
TEST(Decoder, WarnsOfWhatBreaksTheBusRules) {
    // Each case draws on a fresh cable and lists the exact warnings in order, so an extra or
    // repeated warning fails as well as a missing one. The last field may be left out and then
    // keeps the DBP line in the file.
    const struct {
        const char* name;
        std::function<void(Cable&)> draw;
        Strings warnings;
        bool parity_line = true;
    } cases[] = {
        {"phase change while REQ is asserted",
         [](Cable& c) {
             start_command(c, {0x80}, {0, 0, 0, 0, 0, 0});
             c.phase(kStatus);
             c.data(0x00);
             // This REQ never gets an ACK, and the phase lines change while it is still asserted,
             // which breaks two rules at once and gives two warnings. It is released only after
             // the new phase has settled, so that the handshake of the next byte is a proper one.
             c.set(kReq, true);
             c.wait(Cable::kSettle);
             c.phase(kMessageIn);
             c.set(kReq, false);
             c.wait(Cable::kSettle);
             c.byte(0x00);
             c.bus_free();
         },
         {"phase changed while REQ is asserted", "phase ended with 1 REQ not acknowledged"}},
        {"ACK without REQ",
         [](Cable& c) {
             start_command(c, {0x80}, {0, 0, 0, 0, 0, 0});
             c.phase(kStatus);
             // An ACK pulse before any REQ of this phase. The status byte that follows is a normal
             // handshake, so the stray pulse alone accounts for the warning.
             c.set(kAck, true);
             c.wait(Cable::kStep);
             c.set(kAck, false);
             c.wait(Cable::kStep);
             c.byte(0x00);
             c.phase(kMessageIn);
             c.byte(0x00);
             c.bus_free();
         },
         {"ACK without REQ"}},
        {"ACK after the REQ of an interlocked byte has gone",
         [](Cable& c) {
             start_command(c, {0x80}, {});
             // The first of six CDB bytes is drawn by hand: REQ has been gone for one step when
             // ACK arrives. Unlike the case above, a REQ is waiting for this ACK, hence the longer
             // warning text. The five zeros that follow complete a TEST UNIT READY.
             c.set(kReq, true);
             c.wait(Cable::kStep);
             c.set(kReq, false);
             c.data(0x00);
             c.wait(Cable::kStep);
             c.set(kAck, true);
             c.wait(Cable::kStep);
             c.set(kAck, false);
             c.wait(Cable::kStep);
             c.bytes({0, 0, 0, 0, 0});
             finish_command(c);
         },
         {"ACK without REQ (REQ released before ACK)"}},
        {"more REQs outstanding than the agreed offset",
         [](Cable& c) {
             select_target(c, {0x80, 0x01, 0x03, 0x01, 0x32, 0x04});
             c.phase(kMessageIn);
             c.bytes(kSdtr200ns4);
             c.phase(kCommand);
             c.bytes(kRead10);
             c.phase(kDataIn);
             // The fifth REQ comes at 820 ns and the first ACK at 920 ns, so 5 are outstanding
             // against an offset of 4. Each later REQ brings the count back to 5, yet the warning
             // is expected once for the phase.
             c.synchronous({1, 2, 3, 4, 5, 6, 7, 8}, 5);
             finish_command(c);
         },
         {"5 REQs outstanding, more than the agreed offset 4"}},
        {"REQs outstanding up to the agreed offset",
         [](Cable& c) {
             select_target(c, {0x80, 0x01, 0x03, 0x01, 0x32, 0x04});
             c.phase(kMessageIn);
             c.bytes(kSdtr200ns4);
             c.phase(kCommand);
             c.bytes(kRead10);
             c.phase(kDataIn);
             // The same burst with one REQ less ahead: the first ACK at 720 ns falls between the
             // fourth REQ (620 ns) and the fifth (820 ns), so the count reaches 4 and never passes
             // it.
             c.synchronous({1, 2, 3, 4, 5, 6, 7, 8}, 4);
             finish_command(c);
         },
         {}},
        {"asynchronous after the target rejects the SDTR",
         [](Cable& c) {
             select_target(c, {0x80, 0x01, 0x03, 0x01, 0x32, 0x04});
             c.phase(kMessageIn);
             // MESSAGE REJECT in place of an SDTR answer: there is no agreement, and the decoder
             // must hold the data phase to interlocked handshakes.
             c.byte(0x07);
             c.phase(kCommand);
             c.bytes(kRead10);
             c.phase(kDataIn);
             // With 2 ahead, the second REQ (220 ns) precedes the first ACK (320 ns), and the
             // first REQ was released at 120 ns. That breaks both interlocking rules; each warning
             // is expected once, though the pattern repeats for later bytes.
             c.synchronous({1, 2, 3, 4}, 2);
             finish_command(c);
         },
         {"REQ before the ACK of the byte before (asynchronous transfer)", "ACK without REQ (REQ released before ACK)"}},
        {"asynchronous after a bus reset",
         [](Cable& c) {
             // A reset puts the transfer mode back to asynchronous, so from here the decoder knows
             // the mode without seeing any message. The next case draws the same burst without the
             // reset and must stay quiet.
             c.reset_pulse();
             start_command(c, {0x80}, kRead10);
             c.phase(kDataIn);
             c.synchronous({1, 2, 3, 4}, 2);
             finish_command(c);
         },
         {"REQ before the ACK of the byte before (asynchronous transfer)", "ACK without REQ (REQ released before ACK)"}},
        {"no agreement seen: the capture may start after one",
         [](Cable& c) {
             start_command(c, {0x80}, kRead10);
             c.phase(kDataIn);
             c.synchronous({1, 2, 3, 4}, 2);
             finish_command(c);
         },
         {}},
        {"a message phase is interlocked whatever the agreement",
         [](Cable& c) {
             select_target(c, {0x80, 0x01, 0x03, 0x01, 0x32, 0x04});
             c.phase(kMessageIn);
             c.bytes(kSdtr200ns4);
             c.phase(kCommand);
             c.bytes({0, 0, 0, 0, 0, 0});
             c.phase(kStatus);
             c.byte(0x00);
             c.phase(kMessageIn);
             // Two REQs ahead would be within the agreed offset of 4 in a data phase. The warning
             // text says "phase" here, where the data phase cases say "transfer".
             c.synchronous({0x00, 0x08}, 2);
             c.bus_free();
         },
         {"REQ before the ACK of the byte before (asynchronous phase)", "ACK without REQ (REQ released before ACK)"}},
        {"parity error",
         [](Cable& c) {
             start_command(c, {0x80}, {});
             // 08h has one bit set, so odd parity wants DBP released; the wrong parity asserts it,
             // which is the DBP 1 of the warning. The remaining bytes complete a READ (6) of one
             // block.
             c.byte(0x08, false);
             c.bytes({0, 0, 0, 1, 0});
             finish_command(c);
         },
         {"parity error: DB 08 with DBP 1"}},
        {"no DBP line: parity is not checked",
         [](Cable& c) {
             start_command(c, {0x80}, {});
             // The same wrong byte as in the case before, but the cable leaves DBP out of the
             // file, so there is nothing to check it against.
             c.byte(0x08, false);
             c.bytes({0, 0, 0, 1, 0});
             finish_command(c);
         },
         {},
         false},
        {"reserved phase",
         [](Cable& c) {
             start_command(c, {0x80}, {0, 0, 0, 0, 0, 0});
             // MSG is asserted with C/D and I/O released. No byte is transferred, so entering the
             // phase is enough for the warning.
             c.phase(kReservedPhase);
             finish_command(c);
         },
         {"reserved phase: MSG asserted with C/D released"}},
        {"REQs left unanswered at a phase change",
         [](Cable& c) {
             start_command(c, {0x80}, kRead10);
             c.phase(kDataIn);
             // Two REQ pulses with no ACK. Neither an agreement nor a reset has been drawn, so the
             // second REQ is not itself a warning; the count is reported when the phase ends.
             for (uint8_t v : {1, 2}) {
                 c.data(v);
                 c.set(kReq, true);
                 c.wait(Cable::kStep);
                 c.set(kReq, false);
                 c.wait(Cable::kStep);
             }
             finish_command(c);
         },
         {"phase ended with 2 REQs not acknowledged"}},
    };
    // Without DBP the channels are assigned by name, as PulseView does; sigrok-cli would otherwise
    // take the file's channels in order and find an eighteenth, empty one.
    std::string by_name;
    // Every entry carries its own leading colon, so the string can be appended straight after the
    // polarity option: "polarity=active-low:bsy=BSY:sel=SEL" and so on.
    for (const char* ch : {"bsy=BSY", "sel=SEL", "rst=RST", "atn=ATN", "msg=MSG", "cd=CD", "io=IO", "req=REQ", "ack=ACK"})
        by_name += std::string(":") + ch;
    for (int b = 0; b < 8; ++b) by_name += ":db" + std::to_string(b) + "=DB" + std::to_string(b);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Cable c(true, k.parity_line);
        k.draw(c);
        const Decoded d = decode_cable(c, k.parity_line ? "" : "polarity=active-low" + by_name);
        EXPECT_EQ(d.row("warnings"), k.warnings);
        // A decoder that produced nothing would satisfy the cases that expect no warnings;
        // requiring items shows that the cable was really read.
        EXPECT_FALSE(d.row("items").empty());
    }
}

// A selection nobody answers, and a bus reset in the middle of a command.
TEST(Decoder, SelectionTimeOutAndBusReset) {
    Cable c;
    c.bus_free();
    c.arbitrate({7});
    // SEL stays asserted for 250 us after BSY is released and nobody answers. DB holds 88h, the
    // IDs 7 and 3, from which the decoder names both devices.
    c.select_unanswered(3);
    // start_command() frees the bus again right after this; the two stretches run together and are
    // expected as a single BUS FREE.
    c.bus_free();
    start_command(c, {0x80}, {0x08, 0, 0, 0, 1, 0});
    c.phase(kDataIn);
    c.bytes({1, 2});
    c.reset_pulse();
    // The arbitration ends the bus free that follows the reset, so that it appears in the list of
    // phases.
    c.arbitrate({7});
    const Decoded d = decode_cable(c, "");
    EXPECT_EQ(d.row("phases"),
              (Strings{"BUS FREE", "ARBITRATION won by ID 7 (IDs arbitrating: 7)",
                       "SELECTION of ID 3 by ID 7: no answer (selection time-out)", "BUS FREE",
                       "ARBITRATION won by ID 7 (IDs arbitrating: 7)", "SELECTION of ID 2 by ID 7, ATN",
                       "MESSAGE OUT phase", "COMMAND phase", "DATA IN phase", "RST: bus reset", "BUS FREE",
                       "ARBITRATION won by ID 7 (IDs arbitrating: 7)"}));
    // The reset cuts the data phase off after two bytes, and they are still expected as an item.
    // No status or COMMAND COMPLETE follows.
    EXPECT_EQ(d.row("items"), (Strings{"MESSAGE OUT 80: IDENTIFY LUN 0", "COMMAND 08 00 00 00 01 00: READ (6) LBA 0, 1 block",
                                       "DATA IN: 2 bytes"}));
}

// The messages of SCSI-2 by name, with their arguments; a message cut off by a phase change.
TEST(Decoder, NamesEachMessage) {
    // All these messages are sent back to back in one phase, so the decoder has to find each one's
    // end from its bytes: an extended message has 2 bytes plus its length byte, so 01 02 55 00 is
    // 4 long. The incomplete one must stay last, or the next message's bytes would be taken as its
    // missing two.
    const struct {
        std::vector<uint8_t> bytes;
        const char* text;
    } messages[] = {
        {{0x80}, "IDENTIFY LUN 0"},
        {{0xC3}, "IDENTIFY LUN 3, may disconnect"},
        {{0xA1}, "IDENTIFY LUN 1, target routine"},
        {{0x01, 0x03, 0x01, 0x19, 0x0F}, "SDTR period 100 ns, offset 15"},
        {{0x01, 0x03, 0x01, 0x32, 0x00}, "SDTR period 200 ns, offset 0 (asynchronous)"},
        {{0x01, 0x02, 0x01, 0x32}, "SDTR of length 2 (3 expected)"},
        {{0x01, 0x02, 0x03, 0x01}, "WDTR 16-bit transfers"},
        {{0x01, 0x02, 0x03, 0x07}, "WDTR width exponent 07h (reserved)"},
        {{0x01, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}, "MODIFY DATA POINTER by -2"},
        {{0x01, 0x02, 0x55, 0x00}, "extended message 55h, 4 bytes"},
        {{0x00}, "COMMAND COMPLETE"},
        {{0x02}, "SAVE DATA POINTERS"},
        {{0x03}, "RESTORE POINTERS"},
        {{0x04}, "DISCONNECT"},
        {{0x06}, "ABORT"},
        {{0x07}, "MESSAGE REJECT"},
        {{0x08}, "NO OPERATION"},
        {{0x09}, "MESSAGE PARITY ERROR"},
        {{0x0C}, "BUS DEVICE RESET"},
        {{0x20, 0x05}, "SIMPLE QUEUE TAG 05h"},
        {{0x23, 0x01}, "IGNORE WIDE RESIDUE 01h"},
        {{0x2A, 0x01}, "reserved two-byte message 2Ah 01h"},
        {{0x55}, "unknown message 55h"},
        {{0x01, 0x03, 0x01}, "incomplete message"},  // the phase changes before its last two bytes
    };
    Cable c;
    start_command(c, {0x80}, {0, 0, 0, 0, 0, 0});
    c.phase(kMessageIn);
    Strings wanted = {"MESSAGE OUT 80: IDENTIFY LUN 0", "COMMAND 00 00 00 00 00 00: TEST UNIT READY"};
    for (const auto& m : messages) {
        c.bytes(m.bytes);
        wanted.push_back("MESSAGE IN " + hex(m.bytes) + ": " + m.text);
    }
    // The phase change cuts off the last message, and the status byte shows that decoding goes on
    // properly after it.
    c.phase(kStatus);
    c.byte(0x00);
    wanted.push_back("STATUS 00: GOOD");
    const Decoded d = decode_cable(c, "");
    EXPECT_EQ(d.row("items"), wanted);
}

// CDBs by name with their block address, length and flags, whatever their group; and the status
// bytes by name.
TEST(Decoder, NamesEachCommandAndStatus) {
    // Each CDB gets a Command phase of its own, so short ones and those of unknown length may
    // stand anywhere in the table. Some values sit on an edge: a length byte of 0 in READ (6)
    // means 256 blocks, and 1F FF FF is the highest 21-bit address, as the top three bits of byte
    // 1 are the LUN (20h gives LUN 1).
    const struct {
        std::vector<uint8_t> cdb;
        const char* text;
    } commands[] = {
        {{0x00, 0, 0, 0, 0, 0}, "TEST UNIT READY"},
        {{0x08, 0x00, 0x01, 0x00, 0x00, 0x00}, "READ (6) LBA 256, 256 blocks"},
        {{0x0A, 0x1F, 0xFF, 0xFF, 0x01, 0x00}, "WRITE (6) LBA 2097151, 1 block"},
        {{0x28, 0x00, 0x00, 0x12, 0x34, 0x56, 0x00, 0x00, 0x02, 0x00}, "READ (10) LBA 1193046, 2 blocks"},
        {{0x2A, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00}, "WRITE (10) LBA 16, 256 blocks, FUA"},
        {{0xA8, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}, "READ (12) LBA 1, 4 blocks"},
        {{0x03, 0x00, 0x00, 0x00, 0x12, 0x00}, "REQUEST SENSE allocation length 18"},
        {{0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}, "INQUIRY allocation length 255, EVPD page 80h"},
        {{0x1A, 0x00, 0x3F, 0x00, 0xC0, 0x00}, "MODE SENSE (6) allocation length 192, page 3Fh"},
        {{0x1B, 0x00, 0x00, 0x00, 0x02, 0x00}, "START STOP UNIT eject"},
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "READ CAPACITY"},
        {{0x08, 0x00, 0x00, 0x00, 0x01, 0x01}, "READ (6) LBA 0, 1 block, link"},
        {{0x08, 0x20, 0x00, 0x00, 0x01, 0x00}, "READ (6) LBA 0, 1 block, LUN 1 in the CDB"},
        {{0x60, 0x00}, "reserved group 3 opcode 60h"},
        {{0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "vendor-specific opcode C1h"},
        {{0x28, 0x00, 0x00}, "READ (10) 3 bytes of 10"},
    };
    const struct {
        uint8_t status;
        const char* text;
    } statuses[] = {{0x00, "GOOD"},       {0x02, "CHECK CONDITION"},      {0x08, "BUSY"},
                    {0x18, "RESERVATION CONFLICT"}, {0x28, "TASK SET FULL"}, {0x40, "TASK ABORTED"},
                    {0x3E, "reserved status"}};
    Cable c;
    Strings cdbs, named;
    size_t k = 0;
    for (const auto& cmd : commands) {
        start_command(c, {0x80}, cmd.cdb);
        // The statuses are dealt out in turn, starting over after the last: 16 commands over 7
        // statuses use each at least twice. With fewer commands than statuses, some would go
        // untested.
        const auto& s = statuses[k++ % std::size(statuses)];
        finish_command(c, s.status);
        cdbs.push_back("COMMAND " + hex(cmd.cdb) + ": " + cmd.text);
        char st[64];
        std::snprintf(st, sizeof st, "STATUS %02X: %s", s.status, s.text);
        named.push_back(st);
    }
    const Decoded d = decode_cable(c, "");
    Strings got_cdbs, got_status;
    for (const std::string& i : d.row("items")) {
        // The match must be at the start of the text, since "MESSAGE IN 00: COMMAND COMPLETE" also
        // contains the word.
        if (i.rfind("COMMAND", 0) == 0) got_cdbs.push_back(i);
        if (i.rfind("STATUS", 0) == 0) got_status.push_back(i);
    }
    EXPECT_EQ(got_cdbs, cdbs);
    EXPECT_EQ(got_status, named);
}

}  // namespace
}  // namespace sigrok_test
