// isr: the one place where the program waits for the QS410 and judges what it did.
//
// Every SCSI step writes its command and calls isr(phase). isr polls the Status Register's interrupt
// bit (the board's interrupt line is not wired to a vector), with the keyboard tested first in every
// pass so an engineer can always break a wait that the target never ends. It then takes one register
// snapshot, in the order the chip's read side effects require (Interrupt Status is read third: that
// read clears the interrupt), and compares it with the row of the phase number: the initiator steps
// 0-21, 23, 24 and the target steps 52-57. A mismatch prints the row's failure dump and sets
// scsi_error; the caller stops and the main menu recovers the bus.
#include <cstring>

#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"

namespace qs4 {

namespace {

using namespace reg;
using namespace scsi;

constexpr uint16_t kNoByte = 0xFF;  // status and message byte when the FIFO did not hold exactly two
constexpr uint16_t kStatusAndMessageBytes = 2;

// How a row's success text is shown.
enum class Say : uint8_t { Verbose, Always, Silent };

// One accepted combination of register values. A field is compared under its mask; -1 means "not
// compared".
struct Accept {
    uint8_t status = 0;
    uint8_t status_mask = 0xFF;
    uint8_t intstat = 0;
    uint8_t intstat_mask = 0xFF;
    int8_t seq = -1;
    int8_t fifo = -1;
    int32_t count = -1;
};

// Failure dump layout deviations.
enum DumpFlags : uint8_t {
    kStatusNoBreak = 0x01,       // the status line starts without "\n"
    kCommandBeforeCount = 0x02,  // the command line stands between FIFO flags and transfer count
    kLabelAlways = 0x04,         // the FIFO contents label is printed also with an empty FIFO
    kFinalNewline = 0x08,        // the dump ends with "\n"
    kStatusByteLines = 0x10,     // the SCSI status and message byte lines follow the interrupt line
};

// A format from the tables below. printf's own check cannot see through a table, so the constructor
// checks it when the program is compiled: between Min and Max conversions, each %d, %02X or %04X. A
// table entry with any other conversion, or with the wrong number of them, does not compile.
template <int Min, int Max>
struct TableFormat {
    const char* text = nullptr;
    constexpr TableFormat() = default;
    consteval TableFormat(const char* s) : text(s) {
        int conversions = 0;
        for (const char* p = s; *p != '\0'; ++p) {
            if (*p != '%') continue;
            ++p;
            if (*p == '%') continue;
            if (p[0] == '0' && (p[1] == '2' || p[1] == '4') && p[2] == 'X')
                p += 2;
            else if (p[0] != 'd')
                throw "a dump format takes %d, %02X or %04X only";
            ++conversions;
        }
        if (conversions < Min || conversions > Max) throw "wrong number of values in a dump format";
    }
    constexpr bool empty() const { return text == nullptr; }
};
using HeaderFormat = TableFormat<0, 1>;  // printed with the phase number
using LineFormat = TableFormat<1, 1>;    // printed with one register value

constexpr LineFormat kFifoLine = "\n  FIFO flags         = %02X";
constexpr LineFormat kCountLine = "\n  Transfer Count     = %04X";
constexpr LineFormat kCountShort = "\n  Transfer Count   = %04X";
constexpr LineFormat kCountMid = "\n  Transfer Count    = %04X";
constexpr const char* kFifoLabel = "\n  FIFO contents = ";
constexpr LineFormat kSeqExpect4 = "\n  Sequence Step Reg  = %02X   expected 04h";
constexpr LineFormat kSeqPlain = "\n  Sequence Step Reg  = %02X";
constexpr LineFormat kSeqTarget = "\n  Sequence Step      = %02X";
constexpr LineFormat kFifoExpect0 = "\n  FIFO flags         = %02X   expected  0";
// The scatter read's pieces each end with the block's byte held back in the FIFO: without it the
// piece is one byte short, although the counter and the phase look right.
constexpr LineFormat kFifoExpect1 = "\n  FIFO flags         = %02X   expected  1";

struct PhaseRow {
    int16_t phase;
    Accept a;
    bool has_b = false;
    Accept b{};
    const char* timeout = nullptr;  // time-out text: a disconnect-only interrupt after alternative A
    const char* success = nullptr;
    Say say = Say::Verbose;
    // Failure dump.
    HeaderFormat header = "";  // printed with the phase number
    const char* status_expect = "";
    const char* int_expect = "";
    LineFormat seq_line{};
    LineFormat fifo_line = kFifoLine;
    LineFormat count_line = kCountLine;
    const char* fifo_label = kFifoLabel;
    uint8_t flags = 0;
};

constexpr const char* kTimeoutSelect = "Timeout\n\n\n\n";

// Rows 3 and 6 have their own rules in isr (status and message bytes; the sense data's extended reply);
// their entries here give the dump texts and, for 6, the complete case.
const PhaseRow kRows[] = {
    // ---- Initiator ----
    {.phase = 0, .a = {.status = 0x80, .intstat = 0x18, .seq = 4}, .has_b = true,
     .b = {.status = 0x87, .intstat = 0x18, .seq = 4}, .timeout = kTimeoutSelect, .success = "complete",
     .header = "ERROR isr(0)\n", .status_expect = "   expected 80h", .int_expect = "   expected 18h",
     .seq_line = kSeqExpect4},
    {.phase = 1, .a = {.status = 0x81, .intstat = 0x18, .seq = 4}, .has_b = true,
     .b = {.status = 0x87, .intstat = 0x18, .seq = 4}, .timeout = kTimeoutSelect, .success = "complete",
     .header = "ERROR isr(1)\n", .status_expect = "   expected 81h", .int_expect = "   expected 18h",
     .seq_line = kSeqExpect4},
    {.phase = 2, .a = {.status = 0x93, .intstat = 0x10}, .success = "complete",
     .header = "ERROR isr(2)\n", .status_expect = "   expected 93h", .int_expect = "   expected 10h"},
    {.phase = 3, .a = {.status = 0x87, .intstat = 0x08}, .success = "good",
     .header = "ERROR isr(3)\n", .status_expect = "   expected 87h", .int_expect = "   expected 08h",
     .flags = kStatusByteLines},
    {.phase = 4, .a = {.status = 0x80, .intstat = 0x20}, .success = "\nDisconnected\n",
     .header = "\nMessage Accepted Command ERROR isr(4)\n", .status_expect = "   expected 80h",
     .int_expect = "   expected 20h"},
    {.phase = 5, .a = {.status = 0x83, .intstat = 0x18}, .timeout = kTimeoutSelect, .success = "complete",
     .header = "ERROR isr(5)\n", .status_expect = "   expected 83h", .int_expect = "   expected 18h"},
    {.phase = 6, .a = {.status = 0x93, .intstat = 0x10}, .success = "complete"},
    {.phase = 7, .a = {.status = 0x80, .status_mask = 0xEE, .intstat = 0x10, .intstat_mask = 0x10},
     .say = Say::Silent, .header = "ERROR isr(7)\n", .status_expect = "   expected 100X 000X b",
     .int_expect = "   expected XXX1 XXXX b"},
    {.phase = 8, .a = {.status = 0x87, .intstat = 0x08}, .success = "complete", .header = "ERROR ! isr(8)",
     .status_expect = "    expected 87 H", .int_expect = "    expected 08 H", .flags = kCommandBeforeCount},
    {.phase = 9, .a = {.status = 0x87, .intstat = 0x10}, .success = "message accepted",
     .header = "ERROR ! isr(9)", .status_expect = "    expected 87 H", .int_expect = "    expected 10 H",
     .count_line = kCountMid, .flags = kCommandBeforeCount},
    {.phase = 10, .a = {.status = 0x87, .intstat = 0x0C}, .header = "ERROR isr(10)\n",
     .status_expect = "   expected 87h", .int_expect = "   expected 0Ch", .seq_line = kSeqPlain},
    {.phase = 11, .a = {.status = 0x81, .intstat = 0x10}, .success = "\nfunction complete",
     .header = "ERROR isr(11)\n", .status_expect = "   expected 81h", .int_expect = "   expected 10h",
     .seq_line = kSeqPlain},
    {.phase = 12, .a = {.status = 0x80, .intstat = 0x10}, .success = "\nfunction complete",
     .header = "ERROR isr(12)\n", .status_expect = "   expected 80h", .int_expect = "   expected 10h",
     .seq_line = kSeqPlain},
    {.phase = 13, .a = {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 1}, .success = "complete",
     .say = Say::Always, .header = "ERROR isr(13)\n", .status_expect = "   expected   83h",
     .int_expect = "   expected   10h", .fifo_line = "\n  FIFO flags         = %02X   expected    1",
     .count_line = "\n  Transfer Count     = %04X expected 0001", .fifo_label = "\n  FIFO contents      = ",
     .flags = kLabelAlways | kFinalNewline},
    {.phase = 14, .a = {.status = 0x90, .intstat = 0x18, .seq = 4, .count = 0}, .has_b = true,
     .b = {.status = 0x97, .intstat = 0x18, .seq = 4}, .timeout = kTimeoutSelect, .success = "complete",
     .header = "ERROR isr(14)\n", .status_expect = "   expected 90h", .int_expect = "   expected 18h",
     .seq_line = kSeqExpect4, .fifo_line = kFifoExpect0,
     .count_line = "\n  Transfer Count     = %04X   expected 0"},
    {.phase = 15, .a = {.status = 0x91, .intstat = 0x18, .seq = 4}, .has_b = true,
     .b = {.status = 0x97, .intstat = 0x18, .seq = 4}, .timeout = kTimeoutSelect, .success = "complete",
     .header = "ERROR isr(15)\n", .status_expect = "   expected 91h", .int_expect = "   expected 18h",
     .seq_line = kSeqExpect4, .fifo_line = kFifoExpect0, .fifo_label = "  FIFO contents      = ",
     .flags = kFinalNewline},
    {.phase = 16, .a = {.status = 0x86, .intstat = 0x18, .seq = 1},
     .timeout = "Timeout, cannot select device\n\n", .success = "complete", .header = "ERROR isr(16)\n",
     .status_expect = "   expected 86h", .int_expect = "   expected 18h"},
    {.phase = 17, .a = {.status = 0x87, .intstat = 0x10, .fifo = 0}, .success = "sent",
     .header = "ERROR isr(17)\n", .status_expect = "   expected 87h", .int_expect = "   expected 10h",
     .fifo_line = kFifoExpect0},
    {.phase = 18, .a = {.status = 0x87, .intstat = 0x08}, .say = Say::Silent, .header = "ERROR isr(18)\n",
     .status_expect = "   expected 87h", .int_expect = "   expected 08h", .fifo_line = kFifoExpect0,
     .count_line = kCountShort, .flags = kStatusNoBreak},
    {.phase = 19, .a = {.status = 0x83, .intstat = 0x10}, .success = "complete", .header = "ERROR isr(%d)",
     .status_expect = "   expected 83h", .int_expect = "   expected 10h", .count_line = kCountShort},
    {.phase = 20, .a = {.status = 0x80, .intstat = 0x10, .fifo = 0}, .say = Say::Silent,
     .header = "ERROR isr(%d)", .status_expect = "   expected 80h", .int_expect = "   expected 10h",
     .fifo_line = "\n  FIFO flags         = %02X   expected 00 ", .count_line = kCountShort},
    {.phase = 21, .a = {.status = 0x83, .intstat = 0x10}, .success = "complete", .header = "ERROR isr(%d)",
     .status_expect = "   expected 83h", .int_expect = "   expected 10h", .count_line = kCountShort},
    {.phase = 23, .a = {.status = 0x81, .intstat = 0x10, .fifo = 1, .count = 1}, .success = "complete",
     .header = "ERROR isr(%d)", .status_expect = "   expected 81h", .int_expect = "   expected 10h",
     .fifo_line = kFifoExpect1, .count_line = "\n  Transfer Count   = %04X   expected  1"},
    {.phase = 24, .a = {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 1}, .success = "complete",
     .header = "ERROR isr(%d)", .status_expect = "   expected 83h", .int_expect = "   expected 10h",
     .fifo_line = kFifoExpect1, .count_line = "\n  Transfer Count   = %04X   expected  1"},
    // ---- Target ----
    {.phase = 52, .a = {.status = 0x90, .status_mask = 0xFE, .intstat = 0x08}, .success = "complete",
     .header = "ERROR ! isr(%d)", .status_expect = "    expected 90 H", .int_expect = "    expected 08 H",
     .count_line = kCountShort},
    {.phase = 53, .a = {.status = 0x90, .status_mask = 0xF8, .intstat = 0x08}, .success = "complete",
     .header = "ERROR ! isr(%d)", .status_expect = "    expected 90 H", .int_expect = "    expected 08 H",
     .count_line = kCountShort},
    {.phase = 54, .a = {.status = 0, .status_mask = 0, .intstat = 0x28, .seq = 2},
     .success = "good\nDisconnected", .header = "ERROR !  isr(%d)", .status_expect = "",
     .int_expect = "    expected 28 H", .seq_line = "\n  Sequence Step      = %02X    expected 02 H"},
    {.phase = 55, .a = {.status = 0x87, .status_mask = 0xEF, .intstat = 0x08}, .success = "complete",
     .header = "ERROR ! isr(%d)", .status_expect = "    expected 87 or 97 H",
     .int_expect = "    expected 08 H"},
    {.phase = 56, .a = {.status = 0, .status_mask = 0, .intstat = 0x08}, .timeout = "  Time Out",
     .success = "complete", .header = "ERROR!  isr(%d)", .status_expect = "    expected 97 or 87 H",
     .int_expect = "    expected 08 H", .seq_line = kSeqTarget, .count_line = kCountMid,
     .fifo_label = "  FIFO contents = "},
    {.phase = 57, .a = {.status = 0x86, .status_mask = 0xEF, .intstat = 0x08, .intstat_mask = 0xEF},
     .say = Say::Silent, .header = "ERROR!  isr(%d)", .status_expect = "    expected 86H",
     .int_expect = "    expected 18H or 08H", .seq_line = kSeqTarget, .count_line = kCountMid,
     .fifo_label = "  FIFO contents = "},
};

const PhaseRow* find_row(int16_t phase) {
    for (const PhaseRow& row : kRows)
        if (row.phase == phase) return &row;
    return nullptr;
}

bool matches(const Accept& a, uint16_t status, uint16_t intstat, uint16_t seq, uint16_t fifo_flags,
             uint16_t x_count) {
    return (status & a.status_mask) == a.status && (intstat & a.intstat_mask) == a.intstat &&
           (a.seq < 0 || seq == uint16_t(a.seq)) && (a.fifo < 0 || fifo_flags == uint16_t(a.fifo)) &&
           (a.count < 0 || x_count == uint32_t(a.count));
}

}  // namespace

static void failure_dump(Qs4& q, int16_t phase);
static void keyboard_dump(Qs4& q, int16_t phase);

void Qs4::isr(int16_t phase) {
    // Wait: keyboard first, then the interrupt bit, then one millisecond.
    for (;;) {
        if (kbhit()) break;
        if (inportb(kStatus) & kStatInterrupt) break;
        delay(1);
    }

    // Snapshot.
    status = inportb(kStatus);
    seq = inportb(kSeqStep) & kSeqMask;
    intstat = inportb(kIntStatus);
    fifo_flags = inportb(kFifoFlags) & kFifoCountMask;
    const uint8_t mid = inportb(kTcMid);
    const uint8_t low = inportb(kTcLow);
    x_count = uint16_t(mid * 256 + low);

    // A key wins over whatever the chip reported; the interrupt has been cleared by the snapshot.
    if (kbhit()) {
        temp = char(getch());
        keyboard_dump(*this, phase);
        scsi_error = 1;
        pause_flag = 1;
        return;
    }

    const PhaseRow* row = find_row(phase);
    if (row == nullptr) {
        printf("\nInput argument error to isr().  phase = %d", phase);
        scsi_error = 1;
        return;
    }

    // Bytes or notes taken before the comparison.
    switch (phase) {
    case 3:
        if (fifo_flags == kStatusAndMessageBytes) {
            statbyte = inportb(kFifo);
            msg = inportb(kFifo);
        } else {
            statbyte = kNoByte;
            msg = kNoByte;
        }
        break;
    case 7:
        if (status & kStatParityError) printf("Parity ERROR isr(7)");
        break;
    case 10:
        temp1 = inportb(kFifo);  // the ID bits of both devices
        temp2 = inportb(kFifo);  // the reselecting target's Identify message
        break;
    default:
        break;
    }

    bool ok = matches(row->a, status, intstat, seq, fifo_flags, x_count);
    if (phase == 6 && !ok) {
        // The target has more sense data than the first eight bytes: byte 7 says how many.
        printf("extended reply");
        const uint8_t more = peekb(dmabyte + kSenseLengthByte);
        if (more == 0) {
            // Nothing announced: a start count of 0 would make the counter run for 65536 bytes, past
            // the buffer and the channel's programmed length. Judge what the chip shows as row 2 does.
            failure_dump(*this, 2);
            scsi_error = 1;
            return;
        }
        dma_xfer_data(dmabyte + kSenseFirstBytes, more, 'r');
        isr(2);
        return;
    }
    if (!ok && row->timeout != nullptr && intstat == kIntDisconnect) {
        printf("%s", row->timeout);
        scsi_error = 1;
        return;
    }
    if (!ok && row->has_b) ok = matches(row->b, status, intstat, seq, fifo_flags, x_count);
    if (phase == 3 && ok) {
        if (statbyte == kStatusCheckCondition && msg == kMsgCommandComplete) {
            printf("status = 02 CHECK CONDITION");
            return;
        }
        ok = statbyte == kStatusGood && msg == kMsgCommandComplete;
    }
    if (phase == 10 && ok) ok = (temp2 & kMsgIdentify) != 0;

    if (!ok) {
        failure_dump(*this, phase);
        scsi_error = 1;
        return;
    }

    // Success.
    if (phase == 10) {
        outportb(kCommand, kCmdMessageAccepted);
        if (verbose()) printf("\nReSelected by device %02X  ID Message = %02X", temp1, temp2);
        return;
    }
    if (row->success != nullptr &&
        (row->say == Say::Always || (row->say == Say::Verbose && verbose())))
        printf("%s", row->success);
    switch (phase) {
    case 2:
    case 6:
        outportb(kCommand, kCmdNopDma);
        break;
    case 8:
        temp1 = inportb(kFifo);
        break;
    default:
        break;
    }
}

static void register_lines(Qs4& q, bool with_command) {
    if (with_command) q.printf("\n  Command Register   = %02X", q.inportb(kCommand));
    q.printf("\n  Config 1 register  = %02X", q.inportb(kConfig1));
    q.printf("\n  Config 2 register  = %02X", q.inportb(kConfig2));
    q.printf("\n  Config 3 register  = %02X", q.inportb(kConfig3));
    q.printf("\n  Config 4 register  = %02X", q.inportb(kConfig4));
}

static void failure_dump(Qs4& q, int16_t phase) {
    const PhaseRow& row = *find_row(phase);
    q.printf(row.header.text, phase);
    q.printf((row.flags & kStatusNoBreak) ? "  Status Register    = %02X%s" : "\n  Status Register    = %02X%s",
           q.status, row.status_expect);
    if (q.status & kStatParityError) q.printf("  PARITY ERROR");
    q.printf("\n  Interrupt Register = %02X%s", q.intstat, row.int_expect);
    if (!row.seq_line.empty()) q.printf(row.seq_line.text, q.seq);
    if (row.flags & kStatusByteLines) {
        q.printf("\n  Status Byte        = %02X   expected 00", q.statbyte);
        q.printf("\n  Message Byte       = %02X   expected 00", q.msg);
    }
    q.printf(row.fifo_line.text, q.fifo_flags);
    const bool command_first = (row.flags & kCommandBeforeCount) != 0;
    if (command_first) q.printf("\n  Command Register   = %02X", q.inportb(kCommand));
    q.printf(row.count_line.text, q.x_count);
    register_lines(q, !command_first);
    if (q.fifo_flags != 0 || (row.flags & kLabelAlways)) {
        q.printf("%s", row.fifo_label);
        for (int k = 0; k < q.fifo_flags; ++k) q.printf("%02X ", q.inportb(kFifo));
    }
    if (row.flags & kFinalNewline) q.printf("\n");
}

static void keyboard_dump(Qs4& q, int16_t phase) {
    q.printf("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(%d)", phase);
    q.printf("\n  Status Register    = %02X", q.status);
    if (q.status & kStatParityError) q.printf("  PARITY ERROR");
    q.printf("\n  Interrupt Register = %02X", q.intstat);
    q.printf("\n  Sequence Step Reg  = %02X", q.seq);
    q.printf("\n  FIFO flags         = %02X", q.fifo_flags);
    q.printf("\n  Transfer Count     = %04X", q.x_count);
    register_lines(q, true);
    if (q.fifo_flags != 0) {
        q.printf("\n  FIFO contents = ");
        for (int k = 0; k < q.fifo_flags; ++k) q.printf(" %02X", q.inportb(kFifo));
    }
    q.printf("\nCDB =");
    for (int k = 0; k < Qs4::kCdbBufBytes; ++k) q.printf(" %02X", q.peekb(q.cdb + k));
}

}  // namespace qs4
