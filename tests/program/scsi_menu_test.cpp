// The SCSI command menu over a scripted chip: the menu text, hex code entry, the CDB of each command,
// the arguments handed to the negotiation, unsupported codes, Test Unit Ready and Request Sense.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program/scsi_chip_script.h"

namespace qs4::testing {
namespace {

using namespace reg;
using Bytes = std::vector<uint8_t>;

// Works from the log of FIFO writes, which keeps its bytes even after a flush. The first logged
// byte is the identify message (0x80 here), so the CDB starts at index 1; at least one byte must
// have been written before this is called.
Bytes fifo_cdb(const ScriptedProgram& s) {  // the CDB as loaded for the selection, without identify
    return Bytes(s.chip.fifo_writes.begin() + 1, s.chip.fifo_writes.end());
}

// Ends without a line break because the transfer mode follows on the same line; the menu test
// appends it, padded to twelve characters in both modes.
const std::string kMenu =
    "\f\n****************************** SCSI Command Menu *****************************\n"
    "\n  00 ............................. Test Unit Ready"
    "\n  03 ............................. Request Sense"
    "\n  08 ............................. Read"
    "\n  0a ............................. Write"
    "\n  28 ............................. Extended Read"
    "\n  2a ............................. Extended Write"
    "\n  50 ...Synchronous Negotiation... ";

TEST(ScsiMenu, ShowsTheMenuAndTheTransferMode) {
    // Offset 0 selects the asynchronous label and a non-zero offset the synchronous one. Code 51
    // matches no command, so the call ends without a selection and the transcript holds just the
    // menu and the echoed code.
    for (uint32_t offset : {0u, 8u}) {
        ScriptedProgram s;
        s.q.parms.sync_offset = offset;
        s.host.keys("51\n");
        s.run([&] { s.q.scsi_menu(); });
        EXPECT_EQ(s.out(), kMenu + (offset ? "Synchronous " : "Asynchronous") + "\n\n ? 51\r\n");
        EXPECT_EQ(s.commands(), Bytes{kCmdNopDma});
        EXPECT_EQ(s.q.cmd_error, 1);
    }
}

TEST(ScsiMenu, HexCodesBuildTheirCdbs) {
    struct Case {
        const char* keys;
        Bytes cdb;
    } cases[] = {
        {"8\n", {0x08, 0x00, 0x01, 0x00, 0x2C, 0x00}},
        {"08\n", {0x08, 0x00, 0x01, 0x00, 0x2C, 0x00}},
        {"0008\n", {0x08, 0x00, 0x01, 0x00, 0x2C, 0x00}},
        {"0a\n", {0x0A, 0x00, 0x01, 0x00, 0x2C, 0x00}},
        {"A\n", {0x0A, 0x00, 0x01, 0x00, 0x2C, 0x00}},
        {"28\n", {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00}},
        {"2a\n", {0x2A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00}},
        {"3\n", {0x03, 0x00, 0x00, 0x00, 0xFF, 0x00}},
        {"0\n", {0, 0, 0, 0, 0, 0}},
        {"zz\n", {0, 0, 0, 0, 0, 0}},  // not a number: the code stays 0, Test Unit Ready
    };
    for (const Case& c : cases) {
        ScriptedProgram s;
        s.q.parms.detail = 'n';
        // 300 is 0x012C, which needs two bytes. The six-byte CDBs have a one-byte length and carry
        // 0x2C, while the ten-byte ones carry 0x01 0x2C.
        s.q.parms.blkcount = 300;
        s.q.byte_count = 512;
        // A non-zero filler shows up in the comparison if the command leaves a CDB byte unset;
        // sixteen bytes cover the longest CDB here, which has ten.
        for (int k = 0; k < 16; ++k) s.q.pokeb(s.q.cdb + k, 0xEE);
        s.host.keys(c.keys);
        s.run([&] { s.q.scsi_menu(); });  // the selection waits for ever: nothing scripted
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(s.q.cmd_error, 0);
        EXPECT_EQ(fifo_cdb(s), c.cdb);
        // With no interrupt scripted the wait after the selection ends the call, so the selection
        // has to be the last command written.
        EXPECT_EQ(s.commands().back(), kCmdSelectAtn);
    }
}

TEST(ScsiMenu, NegotiationGetsThePeriodInNanoseconds) {
    // The period of 5 is in clocks: 5 x 40 ns = 200 ns, or 5 x 25 ns = 125 ns with the fast clock.
    // The message carries units of 4 ns, so 200 / 4 = 50 (0x32) and 125 / 4 = 31.25, cut to 31
    // (0x1F).
    const std::pair<char, uint8_t> cases[] = {{'n', 0x32}, {'y', 0x1F}};  // 200 ns, 125 ns
    for (auto [fastclk, factor] : cases) {
        ScriptedProgram s;
        s.q.parms.detail = 'n';
        s.q.parms.FASTclk = fastclk;
        s.q.parms.sync_period = 5;
        s.q.parms.sync_offset = 8;
        s.host.keys("50\n");
        s.run([&] { s.q.scsi_menu(); });
        EXPECT_NE(s.out().find("\n\nSynchronous Negotiation"), std::string::npos);
        // The identify byte comes first, then the extended message: 0x01, length 3, code 1 for
        // synchronous transfer, the period factor and the offset of 8.
        EXPECT_EQ(s.chip.fifo_writes, (Bytes{0x80, 0x01, 0x03, 0x01, factor, 0x08}));
    }
}

TEST(ScsiMenu, UnsupportedCodeIsReportedAndPauses) {
    ScriptedProgram s;
    // Set beforehand so that the zero expected below has to come from the menu entry clearing it.
    s.q.scsi_error = 1;
    s.host.keys("12\n");
    s.run([&] { s.q.entry_scsi_menu(); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.q.cmd_error, 1);
    EXPECT_EQ(s.q.pause_flag, 1);
    EXPECT_EQ(s.out().substr(s.out().size() - 27), "\r\n\n   Unsupported Command !");
    EXPECT_EQ(s.commands(), Bytes{kCmdNopDma}) << "nothing is sent";
}

TEST(TestUnitReady, ShowsItsTitleInEveryModeAndGoesStraightToStatus) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    // Each entry answers one command that raises an interrupt. The first already shows phase 3
    // (status), so no data transfer is expected between selection and completion.
    s.chip.script({{.status = 0x83, .intstat = 0x18}, {.status = 0x87, .intstat = 0x08, .bytes = {0, 0}},
                   {.status = 0x80, .intstat = 0x20}});
    s.run([&] { s.q.tur(); });
    EXPECT_EQ(s.out(), "\nTest Unit Ready Command\n");
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.q.pause_flag, 1);
    // The count includes an interrupt raised but not yet acknowledged, so zero means the program
    // also read Interrupt Status for the last one.
    EXPECT_EQ(s.chip.irqs_left(), 0u);
}

TEST(RequestSense, TakesEightBytesThenTheExtendedReply) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    s.host.keys("3\n");
    // The second entry ends the eight-byte transfer still in phase 1 (data in), which leaves room
    // for another transfer; the third ends that one in the status phase.
    s.chip.script({{.status = 0x81, .seq = 4, .intstat = 0x18}, {.status = 0x81, .intstat = 0x10},
                   {.status = 0x93, .intstat = 0x10}, {.status = 0x87, .intstat = 0x08, .bytes = {0, 0}},
                   {.status = 0x80, .intstat = 0x20}});
    // The scripted chip moves no data into memory, so the length has to be in the buffer before
    // the call. Byte 7 of sense data is the additional length.
    s.q.pokeb(s.q.dmabyte + 7, 10);  // what the first transfer would have brought: 10 more bytes
    s.run([&] { s.q.scsi_menu(); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.chip.irqs_left(), 0u);
    EXPECT_NE(s.out().find("\nRequest Sense  (display buffer memory to see sense data)\nextended reply"),
              std::string::npos);
    // The second transfer has to start just behind the first eight bytes, or it would overwrite
    // the header that gave its length.
    EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical() + 8);
}

}  // namespace
}  // namespace qs4::testing
