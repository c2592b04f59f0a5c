// The initiator's phase primitives: selection with the CDB in the FIFO, the Message In exchanges a
// target may insert (Save Data Pointers, Disconnect and the reselection), the data phase by DMA or by
// programmed I/O in 16-byte FIFO loads, and the closing status and message phases.
//
// Every step writes its command and calls isr with the phase that command must end in; after each
// check the step returns at once when scsi_error is set. Nothing here retries or resets the bus: the
// main menu recovers the chip after a failed command.
#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"
#include "scsi/steps.h"

namespace qs4 {

using namespace reg;
using namespace scsi;

bool data_length_refused(Qs4& q, uint32_t len) {
    // The DMA buffer holds the longest transfer the setup allows; a zero length would make the
    // transfer counter count 65536 (a zero start count) and run far past the buffer.
    constexpr uint32_t kLongest = Qs4::kDmaBufferBytes - 1;
    if (len != 0 && len <= kLongest) return false;
    if (len == 0)
        q.printf("\nTransfer length 0 bytes: command not sent");
    else
        q.printf("\nTransfer length %lu bytes is more than the %lu-byte buffer: command not sent",
               static_cast<unsigned long>(len), static_cast<unsigned long>(kLongest));
    // No data moved, so the command has failed like one that a step of it failed: the automatic test
    // counts it as a failure and the main menu recovers the chip.
    q.scsi_error = 1;
    q.pause_flag = 1;
    return true;
}

void Qs4::select(int cdb_len) {
    scsi_error = 0;
    // The FIFO holds 16 bytes; the CDB buffer is 16 bytes long.
    if (cdb_len < 0) cdb_len = 0;
    const bool atn = is_yes(parms.atn);
    const int room = atn ? kFifoDepth - 1 : kFifoDepth;
    if (cdb_len > room) cdb_len = room;
    if (atn) {
        if (verbose()) printf("\nSelection with ATN ... ");
        outportb(kCommand, kCmdFlushFifo);
        outportb(kFifo, uint8_t(parms.msg_byte));
        for (int k = 0; k < cdb_len; ++k) outportb(kFifo, peekb(cdb + k));
        outportb(kCommand, kCmdSelectAtn);
    } else {
        if (verbose()) printf("\nSelection without ATN ... ");
        outportb(kCommand, kCmdFlushFifo);
        for (int k = 0; k < cdb_len; ++k) outportb(kFifo, peekb(cdb + k));
        outportb(kCommand, kCmdSelect);
    }
}

void Qs4::DATA_DRIVER(char rw, int cdb_len, uint16_t data_len) {
    pause_flag = 1;
    if (data_length_refused(*this, data_len)) return;
    select(cdb_len);
    isr(rw == 'w' ? 0 : 1);
    if (scsi_error) return;
    while ((status & kStatPhaseMask) == kPhaseMsgIn) {
        Message_In(rw);
        if (scsi_error) return;
    }
    data_phase(*this, rw, data_len);
    if (scsi_error) return;
    command_end(*this);
}

void data_phase(Qs4& q, char rw, uint16_t len) {
    if (is_yes(q.parms.DMA) || rw == 'r') {
        q.dma_xfer_data(q.dmabyte, len, rw);
        q.isr(2);
    } else {
        q.nonDMA_xfer_data(q.dmabyte, len, rw);
    }
}

void command_end(Qs4& q) {
    q.cmdcomp();
    q.isr(3);
    if (q.scsi_error) return;
    q.message();
    q.isr(4);
}

void Qs4::nonDMA_xfer_data(FarPtr start_addrs, uint16_t count, char rw) {
    if (rw != 'w') {
        printf("\nERROR! non-DMA Data In not supported !");
        scsi_error = 1;
        return;
    }
    if (verbose()) printf("\nnon-DMA Data Out ... ");
    uint16_t out_count = 0;
    uint8_t chunk[kFifoDepth];
    do {
        if (count - out_count > kFifoDepth) {
            peek_block(start_addrs + out_count, chunk, kFifoDepth);
            for (int k = 0; k < kFifoDepth; ++k) outportb(kFifo, chunk[k]);
            out_count = uint16_t(out_count + kFifoDepth);
            outportb(kCommand, kCmdTransferInfo);
            isr(20);
        } else {
            const uint16_t fifo_count = uint16_t(count - out_count);
            peek_block(start_addrs + out_count, chunk, fifo_count);
            for (int k = 0; k < fifo_count; ++k) outportb(kFifo, chunk[k]);
            out_count = uint16_t(out_count + fifo_count);
            outportb(kCommand, kCmdTransferInfo);
            isr(out_count == byte_count ? 21 : 7);
        }
        if (scsi_error) return;
    } while (out_count < count);
}

void Qs4::cmdcomp() {
    if (verbose()) printf("\nStatus and Message ... ");
    outportb(kCommand, kCmdFlushFifo);
    outportb(kCommand, kCmdInitiatorComplete);
}

void Qs4::message() {
    outportb(kCommand, kCmdFlushFifo);
    outportb(kCommand, kCmdMessageAccepted);
}

void Qs4::Message_In(char rw) {
    if (verbose()) printf("\nMessage In ... ");
    outportb(kCommand, kCmdTransferInfo);
    isr(8);
    if (scsi_error) return;
    if (temp1 == kMsgSaveDataPointers) {
        if (verbose()) printf(" ... Save Data Pointers");
        if (verbose()) printf("\nclear ACK ...");
        outportb(kCommand, kCmdMessageAccepted);
        isr(9);
        return;
    }
    if (temp1 == kMsgDisconnect) {
        if (verbose()) printf(" ... Disconnect Message");
        outportb(kCommand, kCmdMessageAccepted);
        isr(4);
        if (scsi_error) return;
        outportb(kCommand, kCmdEnableSelection);
        isr(10);
        if (scsi_error) return;
        isr(rw == 'r' ? 11 : 12);
        return;
    }
    printf(" ... received unsupported message = %02X hex", temp1);
    scsi_error = 1;
}

}  // namespace qs4
