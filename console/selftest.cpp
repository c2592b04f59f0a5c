// Chip checks that need no SCSI device: the register dump, the FIFO and transfer-counter tests, the
// SRB bit of Configuration 3, and the TC High/ID register behind Configuration 2 bit 6.
#include "program/qs4.h"
#include "controller/regs.h"

namespace qs4 {

namespace {

struct DumpLine {
    uint8_t offset;
    const char* name;
    bool readable;
};

constexpr DumpLine kDumpLines[] = {
    {0x00, "Transfer Counter", true},
    {0x01, "Transfer Counter", true},
    {0x02, "FIFO", true},
    {0x03, "Command Register", true},
    {0x04, "Status Register", true},
    {0x05, "Interrupt Status Register", true},
    {0x06, "Sequence Step Register", true},
    {0x07, "FIFO Flags", true},
    {0x08, "Configuration 1 Register", true},
    {0x09, "Clock Conversion Factor", false},
    {0x0A, "Test Register", false},
    {0x0B, "Configuration 2 Register", true},
    {0x0C, "Configuration 3 Register", true},
    {0x0D, "Configuration 4 Register", true},
    {0x0E, "TC High/ID Register", true},
    {0x0F, "FIFO Bottom Register", false},
};

constexpr int kFifoDepth = 16;

}  // namespace

void Qs4::read_regs() {
    clrscr();
    printf("\n\nThe current QS410 register contents are: \n");
    // Each register is read once, when its line is printed: the FIFO line takes a byte out of the
    // FIFO and the Interrupt Status line clears a pending interrupt. Write-only registers are not read.
    for (const DumpLine& line : kDumpLines) {
        if (line.readable)
            printf("\n%02X  %-33s=   %02X", line.offset, line.name, inportb(uint16_t(reg::kBase + line.offset)));
        else
            printf("\n%02X  %-37swrite only", line.offset, line.name);
    }
    printf("\n\nHit any key to return to menu");
    temp = char(getche());
}

void Qs4::FIFO_Test() {
    printf("\n\nTesting FIFO ............................. ");
    test_error = 0;
    // Sixteen fills of the whole FIFO, together every byte value once; each byte read must come out
    // in order, with the flags counting down from 16 to 1 before it. The FIFO is not flushed first.
    for (j = 0; j < kFifoDepth; ++j) {
        for (i = 0; i < kFifoDepth; ++i) outportb(reg::kFifo, uint8_t(j * kFifoDepth + i));
        for (i = 0; i < kFifoDepth; ++i) {
            temp1 = int16_t(inportb(reg::kFifoFlags) & reg::kFifoCountMask);
            temp2 = int16_t(inportb(reg::kFifo));
            const int expected_byte = j * kFifoDepth + i;
            const int expected_flags = kFifoDepth - i;
            if (temp2 != expected_byte || temp1 != expected_flags) {
                test_error = 1;
                if (is_yes(parms.detail)) {
                    printf("\nERROR  FIFO  = %02x h  should be %02x h", temp2, expected_byte);
                    printf("\n       flags = %02d d  should be %02d d\n", temp1, expected_flags);
                }
            }
        }
    }
    printf(test_error == 1 ? "FAIL" : "pass");
}

void Qs4::x_count_test() {
    test_error = 0;
    pause_flag = 1;
    printf("\nTesting Transfer Counter ................. ");
    // Every count from 1 to 0xFFFF: loaded as start count, made current by a DMA NOP, read back
    // middle byte first. The loop ends when the 16-bit count wraps to 0.
    for (x_count = 1; x_count != 0; ++x_count) {
        outportb(reg::kTcLow, uint8_t(x_count & 0xFF));
        outportb(reg::kTcMid, uint8_t((x_count & 0xFF00) >> 8));
        outportb(reg::kCommand, reg::kCmdNopDma);
        const uint16_t high = inportb(reg::kTcMid);
        const uint16_t low = inportb(reg::kTcLow);
        temp1 = int16_t((high << 8) | low);
        if (uint16_t(temp1) != x_count) {
            test_error = 1;
            if (is_yes(parms.detail))
                printf("\nERROR  Counter value = %04X    expected %04X", unsigned(uint16_t(temp1)), unsigned(x_count));
        }
    }
    printf(test_error == 1 ? "FAIL" : "pass");
}

void Qs4::srb_test(uint8_t value) {
    outportb(reg::kConfig3, value);
    const uint8_t read_back = inportb(reg::kConfig3);
    if (value)
        printf("\nWrote SRB to 1 = %02x", read_back);
    else
        printf("\nWrote SRB to 0 = %02x", read_back);
}

void Qs4::hidden_register_test() {
    // Nothing is compared: the engineer reads the values.
    outportb(reg::kConfig2, reg::kCfg2ReadId);
    printf("\nConfig2 = %02x", inportb(reg::kConfig2));
    printf("\nHigh Byte = %02X", inportb(reg::kTcHighId));
    outportb(reg::kTcHighId, 0xAA);
    outportb(reg::kCommand, reg::kCmdNopDma);
    printf("\nHigh Byte after 0xaa write = %02X", inportb(reg::kTcHighId));
    outportb(reg::kConfig2, 0x00);
    printf("config2 after 0x00 write = %02x", inportb(reg::kConfig2));
    outportb(reg::kTcHighId, 0x55);
    outportb(reg::kCommand, reg::kCmdNopDma);
    printf("\nHigh Byte after 0x55 write = %02X", inportb(reg::kTcHighId));
    printf("\n\nhit any key to continue");
    getch();
    x_count_test();
}

}  // namespace qs4
