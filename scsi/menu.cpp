// The SCSI command menu (main menu 'e'): one operation code typed in hex, its CDB built from the
// setup record, and the command run through the initiator primitives. Also Test Unit Ready, Request
// Sense with its extended reply, and the loop read/write test (main menu 'l') that copies blocks from
// target 0 to target 2.
#include <cstring>
#include <initializer_list>

#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"
#include "scsi/steps.h"

namespace qs4 {

using namespace reg;
using namespace scsi;

namespace {
constexpr uint8_t kOpSyncNegotiation = 0x50;  // the menu's own code: not a SCSI opcode
constexpr uint8_t kLoopTargetA = 0;
constexpr uint8_t kLoopTargetB = 2;
}  // namespace

// Any rw other than 'r' builds a write. Only the low byte of blkcount is sent: 256 goes out as 0,
// which a six-byte Read or Write takes as 256 blocks.
void write_rw_cdb6(Qs4& q, char rw) {
    // Logical block 256 of LUN 0, the block count as transfer length, control byte 0.
    const uint8_t bytes[6] = {rw == 'r' ? kOpRead6 : kOpWrite6, 0x00, 0x01, 0x00, uint8_t(q.parms.blkcount),
                              0x00};
    for (int k = 0; k < 6; ++k) q.pokeb(q.cdb + k, bytes[k]);
}

void Qs4::scsi_menu() {
    scsi_error = 0;
    cmd_error = 0;
    // If scanf stores nothing, this 0 stands and the switch runs Test Unit Ready.
    scsicmd = 0;
    std::strcpy(synch_string, parms.sync_offset > 0 ? "Synchronous " : "Asynchronous");
    outportb(kCommand, kCmdNopDma);

    clrscr();
    printf("\n****************************** SCSI Command Menu *****************************\n");
    printf("\n  00 ............................. Test Unit Ready");
    printf("\n  03 ............................. Request Sense");
    printf("\n  08 ............................. Read");
    printf("\n  0a ............................. Write");
    printf("\n  28 ............................. Extended Read");
    printf("\n  2a ............................. Extended Write");
    printf("\n  50 ...Synchronous Negotiation... %s", synch_string);
    printf("\n\n ? ");
    scanf("%x", scsicmd);

    const uint8_t n = uint8_t(parms.blkcount);
    const uint8_t h = uint8_t(parms.blkcount >> 8);
    // Writes only the bytes listed, so the CDB length given to the call that follows must match
    // the list.
    auto put_cdb = [this](std::initializer_list<uint8_t> bytes) {
        int k = 0;
        for (uint8_t b : bytes) pokeb(cdb + k++, b);
    };
    switch (scsicmd) {
    case kOpTestUnitReady:
        tur();
        break;
    case kOpRequestSense:
        // Byte 4 allows the target up to 255 sense bytes; rqsense expects this CDB to be in place
        // already.
        put_cdb({kOpRequestSense, 0x00, 0x00, 0x00, 0xFF, 0x00});
        printf("\nRequest Sense  (display buffer memory to see sense data)\n");
        rqsense(6);
        break;
    case kOpRead6:
    case kOpWrite6:
        write_rw_cdb6(*this, scsicmd == kOpRead6 ? 'r' : 'w');
        DATA_DRIVER(scsicmd == kOpRead6 ? 'r' : 'w', 6, byte_count);
        break;
    case kOpRead10:
    case kOpWrite10:
        // Bytes 2-5 give block 256, as in the six-byte form; bytes 7-8 carry the count high byte
        // first, so 300 blocks go out as 01 2C.
        put_cdb({uint8_t(scsicmd), 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, h, n, 0x00});
        DATA_DRIVER(scsicmd == kOpRead10 ? 'r' : 'w', 10, byte_count);
        break;
    case kOpSyncNegotiation: {
        printf("\n\nSynchronous Negotiation");
        // sync_period counts chip clock cycles, but sync_nego wants nanoseconds: 5 cycles of 40 ns
        // make 200, sent as period factor 50.
        const uint32_t ns_per_cycle = is_yes(parms.FASTclk) ? 25 : 40;
        sync_nego(uint16_t(parms.sync_period * ns_per_cycle), uint16_t(parms.sync_offset));
        break;
    }
    default:
        cmd_error = 1;
        break;
    }
}

void Qs4::entry_scsi_menu() {
    scsi_menu();
    if (cmd_error) {
        printf("\n   Unsupported Command !");
        pause_flag = 1;
    }
}

void Qs4::tur() {
    pause_flag = 1;
    printf("\nTest Unit Ready Command\n");
    for (int k = 0; k < 6; ++k) pokeb(cdb + k, 0x00);
    select(6);
    isr(5);
    // A failed step ends the command here, since command_end needs a target that has reached its
    // status phase.
    if (scsi_error) return;
    command_end(*this);
}

void Qs4::rqsense(int cdb_len) {
    pause_flag = 1;
    select(cdb_len);
    isr(1);
    if (scsi_error) return;
    // Eight bytes reach just far enough to include byte 7, the additional length: 0A there means
    // 10 more, 18 in all.
    dma_xfer_data(dmabyte, kSenseFirstBytes, 'r');
    isr(6);
    if (scsi_error) return;
    command_end(*this);
}

void Qs4::loop_rw_test() {
    fillbuff('i', 0);
    looprw = 'r';
    parms.tid = kLoopTargetB;
    load_regs();
    tur();
    // Target 0 must come last: the loop switches target and direction together before each
    // transfer, so this start pairs writes with target 2 and reads with target 0. The first turn
    // writes the filled buffer to target 2, the next reads target 0. Changing only one start value
    // would write to target 0.
    parms.tid = kLoopTargetA;
    load_regs();
    tur();
    clrscr();
    printf("Loop Read/Write Test...");
    do {
        if (parms.tid == kLoopTargetA)
            parms.tid = kLoopTargetB;
        else if (parms.tid == kLoopTargetB)
            parms.tid = kLoopTargetA;
        looprw = looprw == 'r' ? 'w' : 'r';
        write_rw_cdb6(*this, looprw);
        // The chip must have the new target ID before DATA_DRIVER selects.
        load_regs();
        DATA_DRIVER(looprw, 6, byte_count);
    } while (!kbhit() && !scsi_error);
}

}  // namespace qs4
