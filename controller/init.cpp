// Start-up of the controller and the program state, and the copy of the setup record into the chip.
#include "program/qs4.h"
#include "controller/regs.h"

namespace qs4 {

namespace {

// Revision codes of the chips that run from a 40 MHz input clock; the first also does fast SCSI.

// Clock Conversion Factor for a 40 MHz input clock (the value 0 stands for 8).
constexpr uint32_t kClockFactor40MHz = 0;

}  // namespace

void Qs4::init() {
    // The DMA buffer is obtained once; a later init (entry 'R') keeps it, so its address stays put.
    if (dmabyte.is_null()) {
        dmabyte = host_.malloc(kDmaBufferBytes);
        if (dmabyte.is_null()) {
            printf("\nNo memory for the %lu-byte DMA buffer: the test program cannot run.\n",
                   static_cast<unsigned long>(kDmaBufferBytes));
            return;  // run() sees the missing buffer and stops before the menu
        }
    }
    cdb = host_.data_area(kCdbBufBytes);

    parms.tid = 0;
    parms.mid = 6;
    parms.atn = 'y';
    parms.msg_byte = 0x80;
    parms.sync_offset = 0;
    offset_agreed = 0;
    parms.sync_period = 5;
    parms.blksize = 512;
    parms.blkcount = 1;
    parms.timeout = 153;
    parms.parity = 'n';
    parms.clock = 0;
    parms.burst = 'n';
    parms.detail = 'y';
    parms.FASTclk = 'n';
    parms.FAST_SCSI = 'n';
    parms.REQ_ACK = 0;
    parms.TCT = 'n';
    parms.ANE = 'n';
    parms.T8 = 'n';
    parms.DMA = 'n';
    // parms.ESRB is not part of the defaults: no operation uses it.

    outportb(reg::kCommand, reg::kCmdResetChip);
    outportb(reg::kCommand, reg::kCmdNopDma);

    // With Configuration 2 bit 6 set, TC High/ID shows the chip's revision code after a DMA NOP.
    outportb(reg::kConfig2, reg::kCfg2ReadId);
    outportb(reg::kCommand, reg::kCmdNopDma);
    RCB = inportb(reg::kTcHighId);
    outportb(reg::kConfig2, 0x00);

    switch (RCB) {
    case reg::kRevision11:
        parms.clock = kClockFactor40MHz;
        parms.FASTclk = 'y';
        parms.FAST_SCSI = 'y';
        break;
    case reg::kRevision91:
    case reg::kRevisionA2:
        parms.clock = kClockFactor40MHz;
        parms.FASTclk = 'y';
        break;
    default:
        break;  // unknown revision: the 25 MHz defaults stay
    }

    fillbuff('n', 0);
    load_regs();
    initIBMdma(dmabyte, byte_count, 'w');
}

void Qs4::load_regs() {
    outportb(reg::kClockFactor, uint8_t(parms.clock));
    outportb(reg::kTimeout, uint8_t(parms.timeout));

    // Start count only: it becomes the current count with the next command that has the DMA bit.
    byte_count = uint16_t(parms.blksize * parms.blkcount);
    outportb(reg::kTcLow, uint8_t(byte_count & 0xFF));
    outportb(reg::kTcMid, uint8_t(byte_count >> 8));

    outportb(reg::kDestId, uint8_t(parms.tid));
    outportb(reg::kSyncPeriod, uint8_t(parms.sync_period));
    outportb(reg::kSyncOffset, uint8_t((parms.REQ_ACK << 4) | parms.sync_offset));

    config1_image = uint8_t(parms.mid);
    if (is_yes(parms.parity)) config1_image |= reg::kCfg1Parity;
    outportb(reg::kConfig1, config1_image);

    config2_image = 0;
    outportb(reg::kConfig2, config2_image);

    // Composed here, written to the chip only by the transfers that need it.
    config3_image = 0;
    if (is_yes(parms.T8)) config3_image |= reg::kCfg3T8;
    if (is_yes(parms.burst)) config3_image |= reg::kCfg3Burst;
    if (is_yes(parms.FAST_SCSI)) config3_image |= reg::kCfg3FastScsi;
    if (is_yes(parms.FASTclk)) config3_image |= reg::kCfg3FastClk;

    // Fast SCSI needs active negation; the setting stays on once forced.
    if (is_yes(parms.FAST_SCSI)) parms.ANE = 'y';

    config4_image = 0;
    if (is_yes(parms.TCT)) config4_image |= reg::kCfg4Tct;
    if (is_yes(parms.ANE)) config4_image |= reg::kCfg4Ane;
    outportb(reg::kConfig4, config4_image);
}

}  // namespace qs4
