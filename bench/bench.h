// The simulated bench, assembled: a QS420 board (QS410 chip at ports 0x100-0x10F) in a PC/AT with its
// DMA controller and conventional memory, a SCSI cable with disks and a peer initiator, and the virtual
// clock that runs it all.
//
//   program --ports--> port bus --> QS410 model (0x100-0x10F)
//                               \-> AT DMA model (0xC4 0xC6 0xD2 0xD4 0xD6 0xD8, page 0x8B)
//   QS410 <--DREQ/DACK--> AT DMA <--> memory;  QS410 <--SCSI bus--> disks, peer initiator
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/at_dma.h"
#include "bench/clock.h"
#include "bench/config.h"
#include "bench/disk.h"
#include "bench/memory.h"
#include "bench/options.h"  // the command line: parse_options, options_help
#include "bench/peer.h"
#include "bench/qs410.h"
#include "bench/scsi_bus.h"

namespace bench {

class Bench {
public:
    explicit Bench(const BenchConfig& config = {});
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Port bus: every access costs one ISA I/O cycle of virtual time, then reaches the chip or the DMA
    // controller. Ports nobody decodes read 0xFF.
    uint8_t io_read(uint16_t port);
    void io_write(uint16_t port, uint8_t value);

    void delay_ms(unsigned ms) { clock_.advance(uint64_t(ms) * 1'000'000); }
    bool idle() const { return clock_.idle(); }
    uint64_t now_ns() const { return clock_.now_ns(); }

    Memory& memory() { return memory_; }
    Clock& clock() { return clock_; }
    AtDma& dma() { return dma_; }
    Qs410& chip() { return chip_; }
    ScsiBus& bus() { return bus_; }
    DiskTarget* disk(int id);
    PeerInitiator* peer() { return peer_.get(); }
    const BenchConfig& config() const { return config_; }

    // The short report printed on standard error when the program ends.
    std::string report(double wall_seconds) const;

private:
    BenchConfig config_;
    Memory memory_;
    Clock clock_;
    ScsiBus bus_;
    AtDma dma_;
    Qs410 chip_;
    std::vector<std::unique_ptr<DiskTarget>> disks_;
    std::unique_ptr<PeerInitiator> peer_;
};

}  // namespace bench
