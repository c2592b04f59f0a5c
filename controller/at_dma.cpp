// The DMA buffer and AT DMA channel 5: test patterns, the 8237 programming, and a DMA data phase.
//
// Channel 5 is a 16-bit channel: its address register holds a word address (physical address / 2) and
// the page register supplies bits 23-17. The word address does not carry into the page, so a transfer
// stays inside one 128 KiB block. The 8237 moves one word more than its programmed count.
#include <algorithm>

#include "program/qs4.h"
#include "controller/regs.h"

namespace qs4 {

void Qs4::fillbuff(uint8_t pattern, uint16_t start) {
    byte_count = uint16_t(parms.blksize * parms.blkcount);
    const uint8_t first = uint8_t(start);
    if (pattern != 'i' && pattern != 'd' && pattern != 'j' && pattern != 'n') return;  // the buffer stays
    // The pattern goes into memory a few hundred bytes at a time.
    uint8_t chunk[512];
    for (uint32_t at = 0; at < byte_count; at += sizeof chunk) {
        const uint32_t n = std::min<uint32_t>(sizeof chunk, byte_count - at);
        // One loop per pattern: the choice is made once per chunk, not per byte.
        switch (pattern) {
        case 'i':
            for (uint32_t k = 0; k < n; ++k) chunk[k] = uint8_t(first + at + k);
            break;
        case 'd':
            for (uint32_t k = 0; k < n; ++k) chunk[k] = uint8_t(first - (at + k));
            break;
        case 'j':  // 00 at even offsets, FF at odd
            for (uint32_t k = 0; k < n; ++k) chunk[k] = ((at + k) & 1) ? 0xFF : 0x00;
            break;
        default:
            std::fill(chunk, chunk + n, uint8_t(0x7F));
            break;
        }
        poke_block(dmabyte + int(at), chunk, n);
    }
}

void Qs4::calc_abs_adrs(FarPtr ptr) {
    seg = ptr.seg;
    off = ptr.off;
    abs_adrs = (seg << 4) + off;
    msB = uint8_t((abs_adrs >> 16) & 0xFF);  // page register
    mdB = uint8_t((abs_adrs >> 9) & 0xFF);   // word address, high byte
    lsB = uint8_t((abs_adrs >> 1) & 0xFF);   // word address, low byte
}

void Qs4::initIBMdma(FarPtr start_addrs, uint32_t numbytes, char rw) {
    calc_abs_adrs(start_addrs);
    outportb(atdma::kRequest, atdma::kClearRequestCh5);
    outportb(atdma::kSingleMask, atdma::kMaskCh5);
    outportb(atdma::kClearFlipFlop, 0x00);
    outportb(atdma::kCh5Address, lsB);
    outportb(atdma::kCh5Address, mdB);
    outportb(atdma::kCh5Page, msB);
    outportb(atdma::kClearFlipFlop, 0x00);
    // Word count = bytes / 2, not reduced by one: the extra word the 8237 moves covers an odd last
    // byte, and the controller's own counter decides how many bytes really move.
    outportb(atdma::kCh5Count, uint8_t((numbytes >> 1) & 0xFF));
    outportb(atdma::kCh5Count, uint8_t((numbytes >> 9) & 0xFF));
    const bool to_memory = rw == 'r';
    uint8_t mode;
    if (is_yes(parms.burst))
        mode = to_memory ? atdma::kModeDemandWrite : atdma::kModeDemandRead;
    else
        mode = to_memory ? atdma::kModeSingleWrite : atdma::kModeSingleRead;
    outportb(atdma::kMode, mode);
    outportb(atdma::kSingleMask, atdma::kUnmaskCh5);
}

void Qs4::dma_xfer_data(FarPtr start_addrs, uint16_t count, char rw) {
    if (is_yes(parms.detail)) printf(rw == 'w' ? "\nData Out ... " : "\nData In ... ");
    initIBMdma(start_addrs, count, rw);
    // Only the low and middle counter bytes: a DMA data phase moves at most 0xFFFF bytes.
    outportb(reg::kTcLow, uint8_t(count & 0xFF));
    outportb(reg::kTcMid, uint8_t(count >> 8));
    outportb(reg::kCommand, reg::kCmdTransferInfoDma);
}

}  // namespace qs4
