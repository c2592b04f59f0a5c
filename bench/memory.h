// The PC's conventional memory: 1 MiB, reached by physical address. The DMA model and the program's
// far pointers both go through it; nothing outside the array is ever touched.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

class Memory {
public:
    static constexpr uint32_t kSize = 1u << 20;

    Memory() : bytes_(kSize, 0) {}

    uint8_t read(uint32_t physical) const { return physical < kSize ? bytes_[physical] : 0xFF; }
    void write(uint32_t physical, uint8_t value) {
        if (physical < kSize) bytes_[physical] = value;
    }
    // All of it at once, for checks that look at the whole megabyte.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace bench
