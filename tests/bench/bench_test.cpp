// The assembled bench: ports reach the chip and the DMA controller, and the end-of-run report.
#include <gtest/gtest.h>

#include "bench/bench.h"

namespace bench {
namespace {

// Builds the whole bench and works it from the outside, through port reads and writes, to check
// that each access reaches the right device and that the effects show in the chip, the bus and the
// report.
TEST(Bench, PortsReachTheChipAndTheDmaControllerAndOthersReadFF) {
    Bench b;
    b.io_write(0x103, 0x02);  // Reset Chip
    b.io_write(0x103, 0x80);
    b.io_write(0x108, 0x16);  // Configuration 1: ID 6, parity
    EXPECT_EQ(b.io_read(0x108), 0x16);
    EXPECT_EQ(b.chip().own_id(), 6);
    // Loading the ID must also move the chip on the bus, not just change its register.
    EXPECT_EQ(b.bus().id_of(&b.chip()), 6);
    b.io_write(0x8B, 0x02);
    EXPECT_EQ(b.dma().page(), 0x02);
    EXPECT_EQ(b.io_read(0x8B), 0x02);
    EXPECT_EQ(b.io_read(0x300), 0xFF) << "nobody decodes it";
}

TEST(Bench, ResetScsiBusCommandResetsTheCableAndInterrupts) {
    Bench b;
    b.io_write(0x103, 0x02);
    b.io_write(0x103, 0x80);
    b.io_write(0x108, 0x06);
    b.io_write(0x103, 0x03);
    // Status is read before 0x105, because reading the interrupt register clears the pending
    // interrupt.
    EXPECT_EQ(b.io_read(0x104) & 0x80, 0x80);
    EXPECT_EQ(b.io_read(0x105), 0x80);
}

TEST(Bench, ReportGivesVirtualAndWallTimeAndThePeersCounts) {
    Bench b;
    b.delay_ms(1500);
    const std::string r = b.report(0.5);
    EXPECT_NE(r.find("virtual time 1.500 s"), std::string::npos) << r;
    EXPECT_NE(r.find("wall time 0.500 s"), std::string::npos) << r;
    // 1.5 s of virtual time over the 0.5 s passed in gives 3.0.
    EXPECT_NE(r.find("virtual/wall 3.0"), std::string::npos) << r;
    EXPECT_NE(r.find(b.peer()->report()), std::string::npos) << r;

    BenchConfig no_peer;
    no_peer.peer.present = false;
    Bench quiet(no_peer);
    EXPECT_EQ(quiet.peer(), nullptr);
    EXPECT_EQ(quiet.report(0.0).find('\n'), quiet.report(0.0).size() - 1) << "one line without a peer";
}

}  // namespace
}  // namespace bench
