// Special controller paths: a CDB fetched from memory by DMA for the selection, transfers whose data
// start at an odd buffer address (the AT channel moves words from even addresses, so the odd bytes go
// through the FIFO, or through the FIFO Bottom Register and residual mode for synchronous reads), and
// the misaligned scatter read on the chip revisions that have ESRB.
#include <cctype>

#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"
#include "scsi/steps.h"

namespace qs4 {

using namespace reg;
using namespace scsi;

namespace {
constexpr uint32_t kScatterBlocks = 3;
constexpr uint32_t kScatterBlockBytes = 512;
constexpr uint16_t kScatterDmaBytes = 0x1FE;  // the 510 bytes between a block's first and last byte
constexpr uint16_t kOddByteShortest = 4;      // one byte, an even middle part of at least two, one byte
constexpr uint16_t kOddByteLongest = Qs4::kDmaBufferBytes - 1;  // offsets 1 to byte_count in the buffer
}  // namespace

static void ask_read_or_write(Qs4& q) {
    do {
        q.printf("\nread or write ? ");
        q.looprw = char(std::tolower(q.getche()));
    } while (q.looprw != 'r' && q.looprw != 'w');
}

void Qs4::entry_dma_cdb() {
    ask_read_or_write(*this);
    DMA_CDB(looprw);
}

void Qs4::entry_odd_byte() {
    printf("\nOdd-byte and Misaligned Boundry test\n");
    ask_read_or_write(*this);
    write_rw_cdb6(*this, looprw);
    pause_flag = 1;
    odd_byte(looprw, 6);
}

void Qs4::entry_scatter_read() {
    printf("\nOdd-byte and Misaligned Boundry during scatter\n");
    esrb();
}

void Qs4::DMA_CDB(char rw) {
    pause_flag = 1;
    if (data_length_refused(*this, byte_count)) return;
    const uint8_t op = rw == 'r' ? kOpRead6 : kOpWrite6;
    // LUN 0, block 0x123456, the block count as transfer length, control byte 0x9A.
    const uint8_t cdb6[6] = {op, 0x12, 0x34, 0x56, uint8_t(parms.blkcount), 0x9A};
    scsi_error = 0;  // a selection starts a new command, as in select
    if (is_yes(parms.atn)) {
        if (verbose()) printf("\n\nDMA Select with ATN ... ");
        pokeb(cdb, uint8_t(parms.msg_byte));
        for (int k = 0; k < 6; ++k) pokeb(cdb + 1 + k, cdb6[k]);
        initIBMdma(cdb, 7, 'w');
        outportb(kTcLow, 7);
        outportb(kTcMid, 0);
        outportb(kCommand, kCmdSelectAtnDma);
    } else {
        if (verbose()) printf("\n\nDMA Select without ATN ... ");
        for (int k = 0; k < 6; ++k) pokeb(cdb + k, cdb6[k]);
        initIBMdma(cdb, 6, 'w');
        outportb(kTcLow, 6);
        outportb(kTcMid, 0);
        outportb(kCommand, kCmdSelectDma);
    }
    isr(rw == 'w' ? 14 : 15);
    if (scsi_error) return;
    while ((status & kStatPhaseMask) == kPhaseMsgIn) {
        outportb(kCommand, kCmdNopDma);
        outportb(kCommand, kCmdFlushFifo);
        Message_In(rw);
        if (scsi_error) return;
    }
    data_phase(*this, rw, byte_count);
    if (scsi_error) return;
    command_end(*this);
}

void Qs4::odd_byte(char rw, int cdb_len) {
    pause_flag = 1;
    // One byte, an even middle part by DMA from an even address, one byte: the length must be even and
    // at least 4, and offset byte_count must lie inside the buffer. The line ends, because the
    // automatic test's reason follows it without a line break of its own.
    if (byte_count % 2 != 0 || byte_count < kOddByteShortest || byte_count > kOddByteLongest) {
        printf("\nOdd-byte length %u refused: even, 4 to %u bytes\n", unsigned(byte_count), unsigned(kOddByteLongest));
        scsi_error = 1;  // refused: a failed command, as in data_length_refused
        return;
    }
    const bool sync_read = parms.sync_offset > 0 && rw == 'r';
    if (sync_read) {
        outportb(kConfig2, uint8_t(config2_image | kCfg2Bit7));
        outportb(kConfig3, uint8_t(config3_image | kCfg3Residual));
        if (verbose()) printf("\n\nspecial Synchronous case");
    }
    select(cdb_len);
    isr(rw == 'w' ? 0 : 1);
    if (scsi_error) return;
    while ((status & kStatPhaseMask) == kPhaseMsgIn) {
        Message_In(rw);
        if (scsi_error) return;
    }
    const uint16_t middle = uint16_t(byte_count - 2);
    if (rw == 'w') {
        if (verbose()) printf("\nData Out ... ");
        outportb(kFifo, peekb(dmabyte + 1));
        outportb(kCommand, kCmdTransferInfo);
        isr(7);
        if (scsi_error) return;
        if (verbose()) printf("complete, first byte");
        if (is_yes(parms.DMA)) {
            dma_xfer_data(dmabyte + 2, middle, rw);
            isr(7);
        } else {
            nonDMA_xfer_data(dmabyte + 2, middle, rw);
        }
        if (scsi_error) return;
        if (verbose()) printf("complete, DMA %d bytes", int(middle));
        if (verbose()) printf("\nData Out ... ");
        outportb(kTcLow, 1);
        outportb(kCommand, kCmdNopDma);
        outportb(kFifo, peekb(dmabyte + byte_count));
        outportb(kCommand, kCmdTransferInfo);
        isr(21);
        if (scsi_error) return;
        if (verbose()) printf(", last byte");
    } else if (!sync_read) {
        if (verbose()) printf("\nData In ... ");
        outportb(kCommand, kCmdFlushFifo);
        outportb(kCommand, kCmdTransferInfo);
        isr(7);
        if (scsi_error) return;
        pokeb(dmabyte + 1, inportb(kFifo));
        if (verbose()) printf("complete, first byte");
        dma_xfer_data(dmabyte + 2, middle, rw);
        isr(7);
        if (scsi_error) return;
        if (verbose()) printf("complete, DMA %d bytes", int(middle));
        if (verbose()) printf("\nData In ... ");
        outportb(kCommand, kCmdFlushFifo);
        outportb(kCommand, kCmdTransferInfo);
        isr(2);
        if (scsi_error) return;
        pokeb(dmabyte + byte_count, inportb(kFifo));
        if (verbose()) printf(", last byte");
    } else {
        // The word transfer starts at the even address with the FIFO Bottom byte, so offset 0 gets its
        // own value back and the data land from offset 1; residual mode keeps the odd last byte.
        outportb(kFifoBottom, peekb(dmabyte));
        dma_xfer_data(dmabyte, uint16_t(byte_count + 1), rw);
        isr(13);
        if (scsi_error) return;
        printf("\nData In ... complete, last byte = %02X", inportb(kFifo));
        outportb(kCommand, kCmdNopDma);
    }
    command_end(*this);
}

void Qs4::esrb() {
    pause_flag = 1;
    test_error = 0;
    if (verbose()) printf("\nMisaligned scatter/gather test");
    if (parms.blkcount != kScatterBlocks) {
        printf("\n  ERROR! block count = %d; must be 3.", int(parms.blkcount));
        test_error = 1;
    }
    // A read refused for its setup or the chip sends nothing: no failed step, so no recovery and no
    // bus reset. A setup error leaves its verdict in test_error (which the automatic test reads); the
    // chip-revision error only says so.
    if (RCB != kRevision11 && RCB != kRevisionA2) {
        printf("\n  ERROR! wrong version of chip.  RCB = %02X,", RCB);
        printf("\n         ESRB only exists in versions 11 and A2");
        return;
    }
    if (parms.blksize != kScatterBlockBytes) {
        printf("\n  ERROR! block size = %d; must be 512.", int(parms.blksize));
        test_error = 1;
    }
    if (parms.sync_offset == 0) {
        printf("\n  ERROR! synchronous offset = 0; must be synchronous (1-15)");
        test_error = 2;
    }
    if (test_error != 0) {
        printf("\n  make corrections in (s)etup menu");
        if (test_error == 2) printf(", then (e)xecute a SCSI command\n  for Synchronous Negotiation\n");
        return;
    }

    const uint8_t read6[6] = {kOpRead6, 0x00, 0x01, 0x00, uint8_t(parms.blkcount), 0x00};
    for (int k = 0; k < 6; ++k) pokeb(cdb + k, read6[k]);
    select(6);
    isr(1);
    if (scsi_error) return;
    while ((status & kStatPhaseMask) == kPhaseMsgIn) {
        Message_In('r');
        if (scsi_error) return;
    }
    outportb(kConfig4, uint8_t(config4_image | kCfg4Esrb));
    outportb(kConfig3, uint8_t(config3_image | kCfg3Residual));

    // Per block: its first byte alone through the FIFO, 510 bytes by DMA to an even address with a
    // count of 511, and the block's last byte left behind in the FIFO as the residual byte.
    struct Piece {
        const char* first_label;  // the single first byte
        uint16_t first_at;
        const char* dma_label;    // the 510-byte DMA piece
        uint16_t dma_at;
        int16_t dma_phase;
        const char* last_label;   // the residual byte
        uint16_t last_at;
    };
    static const Piece kBlocks[3] = {
        {"\nData In, byte 1 ......... ", 1, "\nData In, byte 2-511 ..... ", 2, 23,
         "\nData In, byte 512 ....... ", 512},
        {"\nData In, byte 513 ....... ", 513, "\nData In, byte 514-1023 ... ", 514, 23,
         "\nData In, byte 1024 ....... ", 1024},
        {"\nData In, byte 1025 ....... ", 1025, "\nData In, byte 1025-1534 ... ", 1026, 24,
         "\nData In; byte 1536 ........ ", 0},
    };
    for (const Piece& piece : kBlocks) {
        if (verbose()) printf("%s", piece.first_label);
        outportb(kTcMid, 0);
        outportb(kTcLow, 1);
        outportb(kCommand, kCmdTransferInfoDma);
        isr(23);
        if (scsi_error) return;
        pokeb(dmabyte + piece.first_at, inportb(kFifo));

        if (verbose()) printf("%s", piece.dma_label);
        outportb(kTcMid, 0x01);
        outportb(kTcLow, 0xFF);
        initIBMdma(dmabyte + piece.dma_at, kScatterDmaBytes, 'r');
        outportb(kCommand, kCmdTransferInfoDma);
        isr(piece.dma_phase);
        if (scsi_error) return;

        if (verbose()) printf("%s", piece.last_label);
        pokeb(dmabyte + piece.last_at, inportb(kFifo));
        if (verbose()) printf("complete");
    }
    command_end(*this);
}

}  // namespace qs4
