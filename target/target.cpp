// Target mode: the board answers another initiator on the cable as a one-buffer loopback device.
//
// The chip's selection response takes the bus ID byte, the identify message (only when the initiator
// selected with ATN) and the CDB into the FIFO by itself; this loop takes them out, serves the command
// against the start of the DMA buffer and ends it with the status byte and Command Complete. An initiator
// that keeps ATN after its identify gets its message taken by serv_ATN (a synchronous data transfer
// request is the only one answered). Every chip command is judged by isr with the target phases 52-57.
#include <cstdint>

#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"

namespace qs4 {

using namespace scsi;

static void take_command(Qs4& q);
static void case_AA(Qs4& q);
static void target_data_phase(Qs4& q, char rw);

namespace {

constexpr uint8_t kMsgIdentifyNoDisconnect = 0x80;

// The board's sense data, always the same fixed-format eight bytes: current error, ILLEGAL REQUEST,
// information 000041FFh, no additional sense bytes.
constexpr uint8_t kSense[8] = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
constexpr int kAllocationLengthByte = 4;  // of the 6-byte Request Sense CDB
constexpr uint8_t kSenseForZeroAllocation = 4;  // SCSI-2: an allocation length of 0 asks for four bytes

// The DMA buffer holds 16384 data bytes (plus the one the odd-byte transfer needs), and the chip's
// counter is loaded with 16 bits only: a data phase longer than this is never started.
constexpr uint32_t kMaxDataBytes = 16384;

}  // namespace

static bool transfer_fits(const Qs4& q, uint32_t blocks) {
    const uint64_t bytes = uint64_t(q.parms.blksize) * blocks;
    return bytes != 0 && bytes <= kMaxDataBytes;
}

static void refuse_transfer(Qs4& q, uint32_t blocks) {
    q.printf("\n  ERROR! transfer of %lu blocks of %lu bytes does not fit the buffer\n",
           (unsigned long)blocks, (unsigned long)q.parms.blksize);
    q.statbyte = kStatusCheckCondition;
}

void Qs4::entry_target_mode() {
    target_mode();
    if (scsi_error) {
        printf("\n\nhit any key to continue");
        temp = char(getch());
    }
}

void Qs4::target_mode() {
    clrscr();
    printf("\n\n     Target Mode\nhit any key to Exit\n\n");

    for (;;) {
        outportb(reg::kCommand, reg::kCmdEnableSelection);

        // Poll the keyboard and the interrupt bit, without pause: a selection is served at once.
        for (;;) {
            if (kbhit()) {
                temp = char(getch());
                return;
            }
            if (inportb(reg::kStatus) & reg::kStatInterrupt) break;
        }

        status = inportb(reg::kStatus);
        seq = inportb(reg::kSeqStep) & reg::kSeqMask;
        intstat = inportb(reg::kIntStatus);
        fifo_flags = inportb(reg::kFifoFlags) & reg::kFifoCountMask;

        if (intstat & reg::kIntScsiReset) {
            printf("\n SCSI Reset Detected");
            // The reset ended the synchronous agreement: the initiator transfers asynchronously until it
            // negotiates again, and so must the board. An offset the operator typed stays.
            if (offset_agreed) parms.sync_offset = 0;
            offset_agreed = 0;
            load_regs();
        } else if (!(intstat & (reg::kIntSelected | reg::kIntSelectedAtn | reg::kIntReselected))) {
            printf("\nInterrupt detected, but not Selection or Reselection");
            printf("\n  Status Register    = %02X", status);
            printf("\n  Interrupt Register = %02X", intstat);
            printf("\n  Sequence Step      = %02X", seq);
            printf("\n  FIFO Flags         = %02X", fifo_flags);
            printf("\n  Command Register   = %02X", inportb(reg::kCommand));
            scsi_error = 1;
            return;
        } else {
            if (is_yes(parms.detail)) {
                if (intstat & reg::kIntSelected)
                    printf("\n\nSelected");
                else if (intstat & reg::kIntSelectedAtn)
                    printf("\n\nSelected with ATN");
                else
                    printf("\n\nReselected");
            }

            if ((status & reg::kStatPhaseMask) == reg::kPhaseMsgOut &&
                intstat == (reg::kIntBusService | reg::kIntSelectedAtn)) {
                // The initiator still asserts ATN after its identify: a message before the command.
                serv_ATN();
                if (scsi_error) return;
            } else if (!(status & reg::kStatValidGroup)) {
                printf("\n  group 2, 3 or 4 Reserved Command ! ");
                for (uint16_t n = 0; n < fifo_flags; ++n) printf(" %02X", inportb(reg::kFifo));
                scsi_error = 1;
                temp = char(getch());
                return;
            } else {
                take_command(*this);
                if (scsi_error) return;

                // Status and message phase, then bus free.
                outportb(reg::kCommand, reg::kCmdFlushFifo);
                outportb(reg::kFifo, uint8_t(statbyte));
                outportb(reg::kFifo, kMsgCommandComplete);
                if (is_yes(parms.detail)) printf("\nStatus and Message ... ");
                outportb(reg::kCommand, reg::kCmdTerminateSequence);
                isr(54);
                if (scsi_error) return;
                ++iocount;
                printf("%cnumber IO's = %8lX h    %12lu d", 13, (unsigned long)iocount, (unsigned long)iocount);
            }
        }

        // A key that came while the command ran ends target mode; it stays for the main menu.
        if (kbhit()) return;
    }
}

// Takes the bus ID, the identify message and the CDB out of the FIFO and runs the command. Leaves
// `statbyte` for the status phase, or `scsi_error` set when a step failed.
static void take_command(Qs4& q) {
    q.bus_ID = q.inportb(reg::kFifo);
    // A selection without ATN carries no identify message: the first byte after the bus ID is the
    // CDB's. Such an initiator cannot grant disconnect privilege.
    const bool has_identify = !((q.intstat & reg::kIntSelected) && !(q.intstat & reg::kIntSelectedAtn));
    q.ID_msg = has_identify ? q.inportb(reg::kFifo) : kMsgIdentifyNoDisconnect;

    q.fifo_flags = q.inportb(reg::kFifoFlags) & reg::kFifoCountMask;
    for (uint16_t n = 0; n < q.fifo_flags; ++n) {
        const uint8_t b = q.inportb(reg::kFifo);
        if (n < Qs4::kCdbBufBytes) q.pokeb(q.cdb + n, b);
    }
    const uint16_t cdb_len = q.fifo_flags < Qs4::kCdbBufBytes ? q.fifo_flags : uint16_t(Qs4::kCdbBufBytes);
    auto cdb_byte = [&q](int n) { return q.peekb(q.cdb + n); };

    const uint8_t opcode = cdb_byte(0);

    if (cdb_byte(5) == 0xAA) {
        case_AA(q);
        return;
    }

    switch (opcode) {
    case kOpTestUnitReady:
        q.Ttest_ready();
        break;
    case kOpRequestSense:
        q.Trqsense();
        break;
    case kOpRead6:
    case kOpWrite6:
    case kOpRead10:
    case kOpWrite10: {
        const bool six = opcode == kOpRead6 || opcode == kOpWrite6;
        const uint32_t blocks = six ? cdb_byte(4) : uint32_t(cdb_byte(7)) * 256 + cdb_byte(8);
        // Refused lengths (0 bytes, or more than the buffer) never reach the setup record: the fills and
        // the buffer display run over block size x block count bytes of the 16384-byte buffer.
        if (!transfer_fits(q, blocks)) {
            refuse_transfer(q, blocks);
            break;
        }
        q.parms.blkcount = blocks;
        if (opcode == kOpRead6 || opcode == kOpRead10)
            q.Tread();
        else
            q.Twrite();
        break;
    }
    default:
        q.printf("\n unsupported command");
        for (uint16_t n = 0; n < cdb_len; ++n) q.printf("%02X ", cdb_byte(n));
        // Not done, so not GOOD (the status of the command before would report it as done): CHECK
        // CONDITION, and the sense says ILLEGAL REQUEST.
        q.statbyte = kStatusCheckCondition;
        break;
    }
}

// A CDB whose byte 5 is 0xAA: three lone Data In bytes from the FIFO with short pauses between them,
// unchecked, then the board waits for a key. That key aborts the status phase, so target mode ends.
static void case_AA(Qs4& q) {
    q.printf("\n\nOrlen Testing\n\n");
    const uint8_t blocks = q.peekb(q.cdb + 4);
    if (transfer_fits(q, blocks)) q.parms.blkcount = blocks;  // a count the buffer holds, as in take_command
    if (q.ID_msg & kIdentifyDisconnectPrivilege) {
        q.dis_resel();
        if (q.scsi_error) return;
    }
    q.outportb(reg::kFifo, 0x00);
    q.outportb(reg::kCommand, reg::kCmdSendData);
    q.empty_loop(185);
    q.outportb(reg::kFifo, 0x00);
    q.outportb(reg::kCommand, reg::kCmdSendData);
    q.empty_loop(20);
    q.outportb(reg::kFifo, 0x00);
    q.outportb(reg::kCommand, reg::kCmdSendData);
    while (!q.kbhit()) {
    }
}

void Qs4::serv_ATN() {
    const bool verbose = is_yes(parms.detail);
    if (verbose) printf("\nMessage Out ... ");
    do {
        outportb(reg::kCommand, reg::kCmdReceiveMessage);
        isr(57);
    } while (!scsi_error && (intstat & reg::kIntBusService));
    if (scsi_error) return;

    if (verbose) printf("complete");
    fifo_flags = inportb(reg::kFifoFlags) & reg::kFifoCountMask;
    // Nothing of an earlier message may pass for part of this one.
    for (uint8_t& b : SDTR_in) b = 0;
    for (uint16_t n = 0; n < fifo_flags; ++n) {
        const uint8_t b = inportb(reg::kFifo);
        if (n < sizeof SDTR_in) SDTR_in[n] = b;
    }
    const uint16_t received = fifo_flags < sizeof SDTR_in ? fifo_flags : uint16_t(sizeof SDTR_in);

    if (SDTR_in[2] != 0x01 || SDTR_in[3] != 0x03 || SDTR_in[4] != 0x01) {
        printf("\n  ERROR! Unsupported Message ");
        for (uint16_t n = 0; n < received; ++n) printf("%02X ", SDTR_in[n]);
        scsi_error = 1;
        return;
    }

    const int period = 4 * SDTR_in[5];
    const int offset = SDTR_in[6];
    if (verbose) {
        printf("\n  SDTR Message received");
        for (int n = 2; n <= 6; ++n) printf(" %02X", SDTR_in[n]);
        printf("\n  Period = %d  Offset = %d", period, offset);
    }
    if (offset > 16) {
        printf("\n  ERROR! Offset out of range (zero minimum 16 maximum)");
        scsi_error = 1;
        return;
    }
    // The board offers offset 8, but never more than the initiator asked for: a larger offset than
    // the initiator can take would overrun it.
    const uint32_t reply_offset = offset < 8 ? uint32_t(offset) : 8u;

    uint32_t cycles = 0;
    if (is_yes(parms.FASTclk)) {  // 40 MHz: 25 ns a cycle, rounded to the nearest cycle
        if (period < 100 || period > 1000) {
            scsi_error = 1;
            return;
        }
        if (period < 200) parms.FAST_SCSI = 'y';
        cycles = uint32_t((period * 10 / 25 + 5) / 10);
    } else {  // 25 MHz: 40 ns a cycle, rounded down
        if (period < 200 || period > 1000) {
            printf("\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n");
            outportb(reg::kCommand, reg::kCmdFlushFifo);
            outportb(reg::kFifo, kMsgReject);
            outportb(reg::kCommand, reg::kCmdSendMessage);
            if (verbose) printf("\nReject SDTR Message ... ");
            isr(55);
            if (verbose) printf("\nDisconnect\n");
            outportb(reg::kCommand, reg::kCmdDisconnect);
            // A rejected request leaves both sides asynchronous.
            parms.sync_offset = 0;
            offset_agreed = 0;
            load_regs();
            return;
        }
        cycles = uint32_t(period / 40);
    }
    parms.sync_offset = reply_offset;
    offset_agreed = 1;
    parms.sync_period = cycles & 0x1F;

    if (verbose) {
        printf("\n  Synchronous Transfer Period register set to %d", int(parms.sync_period));
        printf("\n  Synchronous Offset register set to %d", int(parms.sync_offset));
        printf("\nMessage In; SDTR message ... ");
    }
    SDTR_out[0] = SDTR_in[2];
    SDTR_out[1] = SDTR_in[3];
    SDTR_out[2] = SDTR_in[4];
    SDTR_out[3] = SDTR_in[5];
    SDTR_out[4] = uint8_t(parms.sync_offset);
    for (int n = 0; n < 5; ++n) outportb(reg::kFifo, SDTR_out[n]);
    outportb(reg::kCommand, reg::kCmdSendMessage);
    isr(55);
    if (scsi_error) return;

    if (verbose) printf("\nDisconnnect\n");
    outportb(reg::kCommand, reg::kCmdDisconnect);
    load_regs();
}

void Qs4::Ttest_ready() {
    printf("\nTest Unit Ready");
    outportb(reg::kCommand, reg::kCmdFlushFifo);
    statbyte = 0x00;
}

void Qs4::Trqsense() {
    outportb(reg::kCommand, reg::kCmdFlushFifo);
    // Never more than the initiator allocated for them: the Data In phase ends at the allocation length.
    const uint8_t allocation = peekb(cdb + kAllocationLengthByte);
    const int n = allocation == 0 ? kSenseForZeroAllocation
                                  : (allocation < sizeof kSense ? allocation : int(sizeof kSense));
    for (int k = 0; k < n; ++k) outportb(reg::kFifo, kSense[k]);
    if (is_yes(parms.detail)) printf("\nRequest Sense Data In ... ");
    outportb(reg::kCommand, reg::kCmdSendData);
    isr(52);
    statbyte = scsi_error ? kStatusCheckCondition : 0x00;
}

// The data phase of a Read or Write: `rw` 'w' sends the buffer (Data In), 'r' receives into it.
static void target_data_phase(Qs4& q, char rw) {
    // The transfer length must fit the buffer before anything moves; the dispatch checks it too.
    if (!transfer_fits(q, q.parms.blkcount)) {
        refuse_transfer(q, q.parms.blkcount);
        return;
    }
    if (q.ID_msg & kIdentifyDisconnectPrivilege) {
        q.dis_resel();
        if (q.scsi_error) return;
    }
    if (is_yes(q.parms.detail)) q.printf(rw == 'w' ? "\nData In ... " : "\nData Out ... ");
    q.byte_count = uint16_t(q.parms.blksize * q.parms.blkcount);
    q.initIBMdma(q.dmabyte, q.byte_count, rw);
    q.outportb(reg::kCommand, reg::kCmdFlushFifo);
    q.outportb(reg::kTcLow, uint8_t(q.byte_count & 0xFF));
    q.outportb(reg::kTcMid, uint8_t(q.byte_count >> 8));
    if (rw == 'w') {
        q.outportb(reg::kCommand, reg::kCmdNopDma);  // loads the counter
        q.outportb(reg::kCommand, reg::kCmdSendDataDma);
    } else {
        q.outportb(reg::kCommand, reg::kCmdReceiveDataDma);  // loads the counter itself
    }
    q.isr(53);
    q.statbyte = q.scsi_error ? kStatusCheckCondition : 0x00;
}

void Qs4::Tread() { target_data_phase(*this, 'w'); }

void Qs4::Twrite() { target_data_phase(*this, 'r'); }

void Qs4::dis_resel() {
    const bool verbose = is_yes(parms.detail);
    if (verbose) printf("\nMessage In: Save Data pointers and Disconnect Message ... ");
    outportb(reg::kCommand, reg::kCmdFlushFifo);
    outportb(reg::kFifo, kMsgSaveDataPointers);
    outportb(reg::kFifo, kMsgDisconnect);
    outportb(reg::kCommand, reg::kCmdDisconnectSequence);
    isr(54);
    if (scsi_error) return;

    empty_loop(31968);

    if (verbose) printf("\n\nReSelect ... ");
    outportb(reg::kFifo, kMsgIdentifyNoDisconnect);
    outportb(reg::kCommand, reg::kCmdReselect);
    isr(56);
}

}  // namespace qs4
