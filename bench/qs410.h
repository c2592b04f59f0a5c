// PLACEHOLDER: the QS410 chip model (replaced by its owner).
#pragma once
#include <cstdint>
#include "bench/at_dma.h"
#include "bench/clock.h"
#include "bench/config.h"
#include "bench/scsi_bus.h"

namespace bench {

class Qs410 : public ScsiInitiator, public SelectionListener {
public:
    Qs410(Clock& clock, ScsiBus& bus, DmaChannel& dma, const ChipConfig& config, const Timings& timings)
        : clock_(clock), bus_(bus), dma_(dma), config_(config), timings_(timings) {}
    uint8_t read(uint8_t) { return 0; }
    void write(uint8_t, uint8_t) {}
    bool reselected(int, ScsiTarget*) override { return false; }
    bool selected(int, bool) override { return false; }

private:
    Clock& clock_;
    ScsiBus& bus_;
    DmaChannel& dma_;
    ChipConfig config_;
    Timings timings_;
};

}  // namespace bench
