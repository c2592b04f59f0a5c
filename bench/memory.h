// The PC's conventional memory: 1 MiB, reached by physical address. The DMA model and the program's
// far pointers both go through it; nothing outside the array is ever touched.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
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
    // Runs of bytes; the part beyond the array reads 0xFF and is not written.
    void read_block(uint32_t physical, uint8_t* out, size_t n) const {
        const size_t inside = physical < kSize ? std::min<size_t>(n, kSize - physical) : 0;
        if (inside) std::memcpy(out, bytes_.data() + physical, inside);
        if (inside < n) std::memset(out + inside, 0xFF, n - inside);
    }
    void write_block(uint32_t physical, const uint8_t* in, size_t n) {
        const size_t inside = physical < kSize ? std::min<size_t>(n, kSize - physical) : 0;
        if (inside) std::memcpy(bytes_.data() + physical, in, inside);
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace bench
