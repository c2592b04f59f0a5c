// Channel 5 of the PC/AT's second 8237 DMA controller, with its page register.
//
// Ports (the second controller decodes every even address of 0xC0-0xDF):
//   0xC4  channel 5 base/current word address, two byte accesses through the byte-pointer flip-flop
//   0xC6  channel 5 base/current word count (the channel performs count + 1 transfers)
//   0xD0  status (read): bit 1 = channel 5 reached terminal count, bit 5 = channel 5 request
//   0xD2  request register      0xD4  single mask register      0xD6  mode register
//   0xD8  clear byte-pointer flip-flop      0xDA  master clear      0xDC  clear all masks
//   0xDE  write all mask bits
//   0x8B  channel 5 page register: address bits 23-17 (bit 0 is not used by a 16-bit channel)
//
// The channel moves 16-bit words: physical address = (page & 0xFE) << 16 | word address << 1. The
// word address counts in 16 bits and never carries into the page, so a transfer wraps inside its
// 128 KiB block. Memory beyond the 1 MiB array is never touched (Memory ignores it).
//
// The device on DREQ/DACK (the QS410) sees the channel through DmaChannel: it moves data only while
// the channel is ready for the direction it needs; otherwise it waits, exactly as on real hardware
// with a channel that is masked, programmed for the other direction, or has run out of count.
//
// Not modelled: channels other than 5, auto-initialise reload beyond restarting the count and address,
// verify transfers (they move nothing), cascade mode, priorities.
#pragma once

#include <cstdint>

#include "bench/memory.h"

namespace bench {

// Channel 5 as the device on its DREQ/DACK lines sees it.
class DmaChannel {
public:
    virtual ~DmaChannel() = default;
    // Unmasked, programmed for a write transfer (device to memory) and count left.
    virtual bool is_ready_to_memory() const = 0;
    // Unmasked, programmed for a read transfer (memory to device) and count left.
    virtual bool is_ready_from_memory() const = 0;
    // One transfer into memory: a whole word, or a lone low byte (the high byte of the word is left
    // as it was). Each is one transfer of the channel's count.
    virtual void write_word(uint16_t value) = 0;
    virtual void write_low_byte(uint8_t value) = 0;
    // One transfer out of memory: the word at the current address (low byte at the even address).
    virtual uint16_t read_word() = 0;

    // Transfers the channel can still make now (0 while it is not ready).
    virtual uint32_t words_left() const = 0;
    // Runs of transfers, for speed: up to `words` words (two bytes each, low byte first) while the
    // channel stays ready; the number moved. The same as that many single transfers.
    virtual size_t write_words(const uint8_t* bytes, size_t words) {
        size_t k = 0;
        for (; k < words && is_ready_to_memory(); ++k) write_word(uint16_t(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
        return k;
    }
    virtual size_t read_words(uint8_t* bytes, size_t words) {
        size_t k = 0;
        for (; k < words && is_ready_from_memory(); ++k) {
            const uint16_t w = read_word();
            bytes[2 * k] = uint8_t(w);
            bytes[2 * k + 1] = uint8_t(w >> 8);
        }
        return k;
    }
};

class AtDma : public DmaChannel {
public:
    static constexpr uint16_t kPagePort = 0x8B;
    static constexpr uint16_t kAddressPort = 0xC4;
    static constexpr uint16_t kCountPort = 0xC6;
    static constexpr uint16_t kStatusPort = 0xD0;
    static constexpr uint16_t kRequestPort = 0xD2;
    static constexpr uint16_t kSingleMaskPort = 0xD4;
    static constexpr uint16_t kModePort = 0xD6;
    static constexpr uint16_t kClearFlipFlopPort = 0xD8;
    static constexpr uint16_t kMasterClearPort = 0xDA;
    static constexpr uint16_t kClearMasksPort = 0xDC;
    static constexpr uint16_t kAllMasksPort = 0xDE;

    // Mode register fields.
    static constexpr uint8_t kModeTypeMask = 0x0C;
    static constexpr uint8_t kModeTypeWrite = 0x04;  // device to memory
    static constexpr uint8_t kModeTypeRead = 0x08;   // memory to device
    static constexpr uint8_t kModeAutoInit = 0x10;
    static constexpr uint8_t kModeDecrement = 0x20;
    static constexpr uint8_t kChannel = 1;  // channel 5 is channel 1 of the second controller

    explicit AtDma(Memory& memory) : memory_(memory) {}

    bool decodes(uint16_t port) const { return port == kPagePort || (port >= 0xC0 && port <= 0xDF); }
    uint8_t read(uint16_t port);
    void write(uint16_t port, uint8_t value);

    bool is_ready_to_memory() const override { return is_active() && transfer_type() == kModeTypeWrite; }
    bool is_ready_from_memory() const override { return is_active() && transfer_type() == kModeTypeRead; }
    void write_word(uint16_t value) override;
    void write_low_byte(uint8_t value) override;
    uint16_t read_word() override;
    uint32_t words_left() const override { return is_active() ? uint32_t(curr_count_) + 1 : 0; }
    size_t write_words(const uint8_t* bytes, size_t words) override;
    size_t read_words(uint8_t* bytes, size_t words) override;

    // State, for tests and the register view.
    bool is_masked() const { return masked_; }
    bool has_reached_terminal_count() const { return terminal_count_; }
    uint16_t curr_addr() const { return curr_addr_; }
    uint16_t curr_count() const { return curr_count_; }
    uint8_t page() const { return page_; }
    uint8_t mode() const { return mode_; }
    bool is_single_mode() const { return (mode_ & 0xC0) == 0x40; }
    bool is_demand_mode() const { return (mode_ & 0xC0) == 0x00; }
    uint32_t curr_physical() const { return (uint32_t(page_ & 0xFE) << 16) | (uint32_t(curr_addr_) << 1); }

private:
    bool is_active() const { return !masked_ && !terminal_count_; }
    uint8_t transfer_type() const { return mode_ & kModeTypeMask; }
    // The byte-pointer flip-flop: low byte first, then high byte; every access toggles it.
    void write_through_flip_flop(uint16_t& base, uint16_t& current, uint8_t value);
    uint8_t read_through_flip_flop(uint16_t value);
    void step();  // after one transfer: next address, one count less, terminal count after count + 1
    // Words that can move as one block from here: count left, and no wrap of the word address.
    size_t block_words(size_t words) const;
    void step_block(size_t words);  // `words` transfers at once (an incrementing channel)

    Memory& memory_;
    bool flip_flop_high_ = false;
    uint16_t base_addr_ = 0, curr_addr_ = 0;
    uint16_t base_count_ = 0, curr_count_ = 0;
    uint8_t page_ = 0;
    uint8_t mode_ = 0;
    bool masked_ = true;
    bool request_ = false;
    bool terminal_count_ = false;
    bool terminal_count_seen_ = false;  // status bit, cleared when the status is read
};

}  // namespace bench
