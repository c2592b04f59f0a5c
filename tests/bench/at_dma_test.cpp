// Channel 5 of the second 8237 and its page register, programmed through the ports as the program
// programs them.
#include <gtest/gtest.h>

#include "bench/at_dma.h"
#include "bench/memory.h"

namespace bench {
namespace {

// Drives one 16-bit DMA channel purely through port writes, then moves data by hand with the word
// and byte calls and checks what landed in memory. The fixture gives each test a fresh memory and
// controller, so nothing carries over between cases. Tests call program() first, since it leaves
// the channel unmasked with address, page, count and mode loaded.
class AtDmaTest : public ::testing::Test {
protected:
    // The program's order: clear request, mask, flip-flop, address low/high, page, flip-flop,
    // count low/high, mode, unmask.
    void program(uint32_t physical, uint32_t bytes, uint8_t mode) {
        dma.write(0xD2, 0x01);
        dma.write(0xD4, 0x05);
        // Clearing the flip-flop makes the next write to 0xC4 the low byte; left in the other
        // state, the two address halves would swap.
        dma.write(0xD8, 0x00);
        // The channel counts in words, so address bits 1 to 16 go here: 0x12350 becomes 0x91A8,
        // sent as A8 then 91.
        dma.write(0xC4, uint8_t(physical >> 1));
        dma.write(0xC4, uint8_t(physical >> 9));
        // Bit 16 of the address is sent twice, as bit 0 here and as bit 15 of the word address.
        dma.write(0x8B, uint8_t(physical >> 16));
        dma.write(0xD8, 0x00);
        dma.write(0xC6, uint8_t(bytes >> 1));
        dma.write(0xC6, uint8_t(bytes >> 9));
        dma.write(0xD6, mode);
        dma.write(0xD4, 0x01);
    }
    // Declared before the controller because members are built in order and the controller is
    // constructed from it.
    Memory memory;
    AtDma dma{memory};
};

TEST_F(AtDmaTest, FlipFlopTakesLowByteThenHighByte) {
    program(0x12350, 512, 0x45);
    EXPECT_EQ(dma.curr_addr(), 0x91A8);  // 0x12350 >> 1
    EXPECT_EQ(dma.page(), 0x01);
    EXPECT_EQ(dma.curr_count(), 256);
    EXPECT_EQ(dma.curr_physical(), 0x12350u);
    dma.write(0xD8, 0);
    EXPECT_EQ(dma.read(0xC4), 0xA8) << "reads go through the same flip-flop";
    EXPECT_EQ(dma.read(0xC4), 0x91);
}

TEST_F(AtDmaTest, ChannelPerformsCountPlusOneTransfersThenStops) {
    program(0x20000, 7, 0x45);  // 7 bytes are programmed as a count of 3: ready for 4 words
    int words = 0;
    // The bound of 10 ends the loop even if terminal count never comes.
    while (dma.is_ready_to_memory() && words < 10) {
        // Word k carries k in both bytes, so the fourth is 0x0303 and fills 0x20006 and 0x20007.
        dma.write_word(uint16_t(0x0100 * words + words));
        ++words;
    }
    EXPECT_EQ(words, 4);
    EXPECT_TRUE(dma.has_reached_terminal_count());
    EXPECT_EQ(memory.read(0x20000), 0x00);
    EXPECT_EQ(memory.read(0x20007), 0x03);
    EXPECT_EQ(memory.read(0x20008), 0x00) << "nothing beyond the last transfer";
    EXPECT_EQ(dma.read(0xD0) & 0x02, 0x02) << "status shows terminal count once";
    EXPECT_EQ(dma.read(0xD0) & 0x02, 0x00);
}

TEST_F(AtDmaTest, WordAddressWrapsInsideThe128KiBBlockWithoutCarryingIntoThePage) {
    program(0x3FFFE, 4, 0x45);  // last word of the block 0x20000-0x3FFFF
    // The word address starts at 0xFFFF and steps to 0x0000, which with page 3 gives 0x20000, not
    // 0x40000.
    dma.write_word(0xBBAA);
    dma.write_word(0xDDCC);
    EXPECT_EQ(memory.read(0x3FFFE), 0xAA);
    EXPECT_EQ(memory.read(0x3FFFF), 0xBB);
    EXPECT_EQ(memory.read(0x20000), 0xCC) << "wrapped to the start of the same block";
    EXPECT_EQ(memory.read(0x40000), 0x00);
    EXPECT_EQ(dma.page(), 0x03);
}

struct ReadinessCase {
    const char* name;
    uint8_t mode;
    bool masked;
    bool to_memory, from_memory;
};

class AtDmaReadiness : public AtDmaTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(AtDmaReadiness, ChannelIsReadyOnlyUnmaskedAndForItsDirection) {
    const ReadinessCase& c = GetParam();
    program(0x20000, 512, c.mode);
    if (c.masked) dma.write(0xD4, 0x05);
    EXPECT_EQ(dma.is_ready_to_memory(), c.to_memory);
    EXPECT_EQ(dma.is_ready_from_memory(), c.from_memory);
}

// Mode bits 2-3 give the direction, 01 to memory and 10 from it; bits 0-1 pick the channel. 0x4A
// selects number 2, so channel 5 gets no direction.
INSTANTIATE_TEST_SUITE_P(Modes, AtDmaReadiness,
                         ::testing::Values(ReadinessCase{"single_write", 0x45, false, true, false},
                                           ReadinessCase{"demand_write", 0x05, false, true, false},
                                           ReadinessCase{"single_read", 0x49, false, false, true},
                                           ReadinessCase{"demand_read", 0x09, false, false, true},
                                           ReadinessCase{"masked", 0x45, true, false, false},
                                           ReadinessCase{"other_channel_mode_ignored", 0x4A, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtDmaTest, ReadWordTakesLowByteFromTheEvenAddressAndLoneByteLeavesItsPartner) {
    memory.write(0x20000, 0x34);
    memory.write(0x20001, 0x12);
    program(0x20000, 2, 0x49);
    EXPECT_EQ(dma.read_word(), 0x1234);
    // A marker in the odd byte: a full word write would overwrite 0x77.
    memory.write(0x20001, 0x77);
    program(0x20000, 2, 0x45);
    dma.write_low_byte(0x99);
    EXPECT_EQ(memory.read(0x20000), 0x99);
    EXPECT_EQ(memory.read(0x20001), 0x77);
}

TEST_F(AtDmaTest, TransferNeverReachesBeyondOneMebibyte) {
    program(0xFFFFE, 4, 0x45);
    dma.write_word(0x1122);
    EXPECT_EQ(memory.read(0xFFFFE), 0x22);
    program(0x1000000 - 2, 4, 0x45);  // page 0xFE: far above the array
    dma.write_word(0x3344);           // ignored by the memory, no crash
    // Cut to 20 bits, 0xFFFFFE would be 0xFFFFE, so a wrapped write would show here as 0x44.
    EXPECT_EQ(memory.read(0x0FFFFE), 0x22);
}

}  // namespace
}  // namespace bench
