// Synchronous negotiation: the SCSI-2 Synchronous Data Transfer Request extended message.
//
// Select with ATN and Stop leaves the target in Message Out with the five SDTR bytes still in the FIFO;
// Transfer Information sends them, and the target's reply is taken byte by byte, each acknowledged with
// Message Accepted. A reply within the chip's limits goes into the setup record and, through load_regs,
// into the Synchronous Offset and Transfer Period Registers. A target that then asks for a command gets
// a Test Unit Ready made of Transfer Pad zero bytes, so the connection ends normally.
#include <cstring>

#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"

namespace qs4 {

using namespace reg;
using namespace scsi;

namespace {
// The Synchronous Offset Register keeps the offset in bits 3-0 and the REQ/ACK timing in bits 7-4: an
// offset of 16 would load offset 0 and change the timing nibble, so 15 is the largest agreement kept.
constexpr uint8_t kMaxOffset = 15;
constexpr int kSdtrBytes = 5;
constexpr uint32_t kNsPerFactor = 4;           // SCSI-2 period factor: units of 4 ns
constexpr uint32_t kMinPeriod25MHzNs = 200;    // 5 cycles of 40 ns
constexpr uint32_t kMinPeriod40MHzNs = 100;    // 4 cycles of 25 ns
constexpr uint32_t kFastScsiBelowNs = 200;     // above 5.0 MB/s
constexpr uint8_t kPeriodRegisterMask = 0x1F;
}  // namespace

static void close_negotiation(Qs4& q, const char* title);

void Qs4::sync_nego(uint16_t period, uint16_t offset) {
    pause_flag = 1;
    SDTR_out[0] = kMsgExtended;
    SDTR_out[1] = kExtendedSdtrLength;
    SDTR_out[2] = kExtendedSdtr;
    SDTR_out[3] = uint8_t(period / kNsPerFactor);
    SDTR_out[4] = uint8_t(offset);

    sdtr_rejected = 0;
    if (verbose()) printf("\n\nSelect with ATN and stop ... ");
    // A selection starts a new command, as in select: a failure left from the command before must not
    // end this one after its first step (in the automatic test the next case starts here).
    scsi_error = 0;
    outportb(kCommand, kCmdFlushFifo);
    outportb(kFifo, uint8_t(parms.msg_byte));
    for (int k = 0; k < kSdtrBytes; ++k) outportb(kFifo, SDTR_out[k]);
    outportb(kCommand, kCmdSelectAtnStop);
    isr(16);
    if (scsi_error) return;

    if (verbose()) printf("\nSDTR message ... ");
    outportb(kCommand, kCmdTransferInfo);
    isr(17);
    if (scsi_error) return;

    if (verbose()) printf("\nMessage in ... ");
    outportb(kCommand, kCmdFlushFifo);
    do {
        outportb(kCommand, kCmdTransferInfo);
        isr(18);  // the byte stays in the FIFO
        // Acknowledged even after a failed check; the chip's next interrupt (or a key, left pending)
        // ends the wait.
        outportb(kCommand, kCmdMessageAccepted);
        while (!kbhit() && !(inportb(kStatus) & kStatInterrupt)) {
        }
        intstat = inportb(kIntStatus);
    } while (!scsi_error && (inportb(kStatus) & kStatPhaseMask) == kPhaseMsgIn);

    // The whole reply, whatever the checks said. Bytes of an earlier reply must not pass for a part of
    // this one, and a FIFO count above the 16 that SDTR_in holds is read out but not stored.
    std::memset(SDTR_in, 0, sizeof SDTR_in);
    fifo_flags = inportb(kFifoFlags) & kFifoCountMask;
    for (int k = 0; k < fifo_flags; ++k) {
        const uint8_t b = inportb(kFifo);
        if (k < int(sizeof SDTR_in)) SDTR_in[k] = b;
        if (verbose()) printf("%02Xh ", b);
    }
    if (scsi_error) return;

    if (SDTR_in[0] == kMsgExtended && SDTR_in[1] == kExtendedSdtrLength && SDTR_in[2] == kExtendedSdtr) {
        if (verbose()) {
            printf("\n  SDTR message received ");
            for (int k = 1; k <= 4; ++k) printf(" %02X", SDTR_in[k]);
        }
        if (SDTR_in[4] > kMaxOffset) {
            printf("\n  ERROR!  Synchronous Offset out of range");
            scsi_error = 1;
            return;
        }
        // Stored before the period is judged: the target has agreed to this offset all the same.
        parms.sync_offset = SDTR_in[4];
        offset_agreed = 1;
        const uint32_t p = uint32_t(SDTR_in[3]) * kNsPerFactor;
        uint32_t cycles = 0;
        if (parms.FASTclk == 'n') {
            if (p < kMinPeriod25MHzNs) {
                printf("\nERROR! Synchronous Period too small");
                printf("\n  200ns is the smallest permisible period with a 25MHz clock");
                printf("\n  period = %d ns", int(p));
                scsi_error = 1;
                return;
            }
            cycles = SDTR_in[3] / 10;  // p / 40 ns
        } else {
            if (p < kMinPeriod40MHzNs) {
                printf("\nERROR! Synchronous Period too small");
                printf("\n  100ns minimum with a 40MHz clock");
                printf("\n  period = %d ns", int(p));
                scsi_error = 1;
                return;
            }
            if (p < kFastScsiBelowNs) parms.FAST_SCSI = 'y';
            cycles = ((p * 10) / 25 + 5) / 10;  // p / 25 ns, halves upward
        }
        parms.sync_period = cycles & kPeriodRegisterMask;
        load_regs();
        if (verbose()) {
            printf("\n  Period: %dnS   Offset: %d", int(p), int(SDTR_in[4]));
            printf("\n  Synchronous Transfer Period Register set to: %d", int(parms.sync_period));
            printf("\n  Synchronous Offset Register set to: %d\n", int(parms.sync_offset));
        }
        if ((inportb(kStatus) & kStatPhaseMask) == kPhaseCommand) close_negotiation(*this, "\n\nTest Unit Ready");
        return;
    }
    if (SDTR_in[0] == kMsgReject) {
        if (verbose()) printf("Message Reject");
        // A target that rejects the request transfers asynchronously (SCSI-2): an offset left from an
        // earlier agreement would make the next data phase run synchronously against it and fail.
        parms.sync_offset = 0;
        offset_agreed = 0;
        load_regs();
        if (verbose()) printf("\n  Synchronous Offset Register set to: 0 (asynchronous)");
        // The target now asks for the command that the selection did not carry. Left there it would
        // keep the bus and the chip would refuse the next selection: the same padded Test Unit Ready
        // as after an accepted reply ends the connection. The negotiation has failed all the same.
        const bool holds_bus = (inportb(kStatus) & kStatPhaseMask) == kPhaseCommand;
        const bool bus_free = intstat & kIntDisconnect;  // the target left at once after the reject
        if (holds_bus) close_negotiation(*this, "\n\nTest Unit Ready");
        if (verbose()) {
            if (holds_bus && !scsi_error)
                printf("\nSynchronous negotiation FAILED (Message Reject); the bus is released\n");
            else
                printf("\nSynchronous negotiation FAILED (Message Reject)\n");
        }
        // The refusal alone, with no step of the exchange failed: the automatic test may excuse it.
        sdtr_rejected = (!scsi_error && (holds_bus || bus_free)) ? 1 : 0;
        scsi_error = 1;
    }
}

// A target in the Command phase after the negotiation gets a Test Unit Ready made of Transfer Pad zero
// bytes (the counter holds byte_count from the last register load; six bytes form the CDB), then the
// status and message phases, so that the connection ends with a disconnect. `title` is its verbose
// heading.
static void close_negotiation(Qs4& q, const char* title) {
    if (q.verbose()) q.printf("%s\n\nCommand Out ... ", title);
    q.outportb(kCommand, kCmdFlushFifo);
    q.outportb(kCommand, kCmdTransferPadDma);
    q.isr(19);
    if (q.scsi_error) return;
    q.cmdcomp();
    q.outportb(kCommand, kCmdNopDma);
    q.isr(3);
    if (q.scsi_error) return;
    q.message();
    q.isr(4);
}

}  // namespace qs4
