// PLACEHOLDER: the AT DMA model (replaced by its owner).
#pragma once
#include <cstdint>
#include "bench/memory.h"

namespace bench {

// Channel 5 as the device on its DREQ/DACK lines sees it.
class DmaChannel {
public:
    virtual ~DmaChannel() = default;
};

class AtDma : public DmaChannel {
public:
    explicit AtDma(Memory& memory) : memory_(memory) {}
    bool decodes(uint16_t port) const { return port == 0x8B || (port >= 0xC0 && port <= 0xDF); }
    uint8_t read(uint16_t) { return 0xFF; }
    void write(uint16_t, uint8_t) {}

private:
    Memory& memory_;
};

}  // namespace bench
