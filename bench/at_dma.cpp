/*
 * Models one 16-bit DMA channel from two sides. Port writes program the page, address, count, mode
 * and mask, while the word and block methods move data between a device and memory. Both sides
 * share the current address and count, which every transfer advances through step(). A transfer
 * runs only while the channel is unmasked, short of terminal count and programmed for that
 * direction, so a program sets up the registers before it unmasks.
 */
#include "bench/at_dma.h"

#include <algorithm>

namespace bench {

// Replaces one half of the base, then copies the whole base into the current register. With base
// 0x1234 and current advanced to 0x1300, writing low byte 0x10 makes both 0x1210, so progress in
// the other half is lost too.
void AtDma::write_through_flip_flop(uint16_t& base, uint16_t& current, uint8_t value) {
    if (flip_flop_high_) base = uint16_t((base & 0x00FF) | (uint16_t(value) << 8));
    else base = uint16_t((base & 0xFF00) | value);
    current = base;
    flip_flop_high_ = !flip_flop_high_;
}

// Shares its toggle with the writes and with the other 16-bit register, so an odd number of
// accesses swaps the halves of the next pair until the flip-flop is cleared.
uint8_t AtDma::read_through_flip_flop(uint16_t value) {
    uint8_t b = flip_flop_high_ ? uint8_t(value >> 8) : uint8_t(value);
    flip_flop_high_ = !flip_flop_high_;
    return b;
}

uint8_t AtDma::read(uint16_t port) {
    switch (port) {
        case kPagePort: return page_;
        case kAddressPort: return read_through_flip_flop(curr_addr_);
        case kCountPort: return read_through_flip_flop(curr_count_);
        case kStatusPort: {
            uint8_t s = uint8_t((terminal_count_seen_ ? 0x02 : 0) | (request_ ? 0x20 : 0));
            // Only the status bit is dropped; terminal_count_ stays set and keeps the channel
            // stopped.
            terminal_count_seen_ = false;
            return s;
        }
        default: return 0xFF;
    }
}

void AtDma::write(uint16_t port, uint8_t value) {
    switch (port) {
        case kPagePort: page_ = value; break;
        case kAddressPort: write_through_flip_flop(base_addr_, curr_addr_, value); break;
        case kCountPort:
            write_through_flip_flop(base_count_, curr_count_, value);
            terminal_count_ = false;  // a new count: the channel can run again
            break;
        case kRequestPort:
            // Bits 0-1 pick the channel and bit 2 is the new state: 0x05 sets the request, 0x01
            // clears it, and 0x06 is for another channel and is ignored.
            if ((value & 0x03) == kChannel) request_ = (value & 0x04) != 0;
            break;
        case kSingleMaskPort:
            if ((value & 0x03) == kChannel) masked_ = (value & 0x04) != 0;
            break;
        case kModePort:
            if ((value & 0x03) == kChannel) mode_ = value;
            break;
        case kClearFlipFlopPort: flip_flop_high_ = false; break;
        case kMasterClearPort:
            // Page, mode, address and count survive a master clear, but the channel stays masked
            // until a mask port opens it.
            flip_flop_high_ = false;
            masked_ = true;
            request_ = false;
            terminal_count_ = terminal_count_seen_ = false;
            break;
        case kClearMasksPort: masked_ = false; break;
        case kAllMasksPort: masked_ = (value & (1u << kChannel)) != 0; break;
        default: break;
    }
}

void AtDma::step() {
    curr_addr_ = (mode_ & kModeDecrement) ? uint16_t(curr_addr_ - 1) : uint16_t(curr_addr_ + 1);
    // The test sees the count before the decrement: a count of 2 passes 2, 1, 0 and stops on the
    // third transfer, leaving 0xFFFF.
    if (curr_count_-- == 0) {  // count + 1 transfers: terminal count when it rolls under zero
        terminal_count_ = terminal_count_seen_ = true;
        if (mode_ & kModeAutoInit) {
            curr_addr_ = base_addr_;
            curr_count_ = base_count_;
            terminal_count_ = false;
        }
    }
}

void AtDma::write_word(uint16_t value) {
    if (!is_ready_to_memory()) return;
    const uint32_t a = curr_physical();
    memory_.write(a, uint8_t(value));
    memory_.write(a + 1, uint8_t(value >> 8));
    step();
}

void AtDma::write_low_byte(uint8_t value) {
    if (!is_ready_to_memory()) return;
    memory_.write(curr_physical(), value);
    step();
}

uint16_t AtDma::read_word() {
    // Nothing steps here, and 0xFFFF can also be real data, so a caller has to check readiness
    // first.
    if (!is_ready_from_memory()) return 0xFFFF;
    const uint32_t a = curr_physical();
    const uint16_t w = uint16_t(memory_.read(a) | (uint16_t(memory_.read(a + 1)) << 8));
    step();
    return w;
}

size_t AtDma::block_words(size_t words) const {
    if (!is_active() || (mode_ & kModeDecrement)) return 0;
    // Widened before adding 1, so a count of 0xFFFF gives 65536 words instead of 0.
    size_t n = std::min<size_t>(words, size_t(curr_count_) + 1);
    return std::min<size_t>(n, 0x10000u - curr_addr_);  // the word address wraps inside the block
}

// Needs 1 or more words, within what block_words() allowed. The last one goes through step() so
// that terminal count and reload are handled in one place: address 0x0100 and count 9 with 10
// words become 0x0109 and 0, then step() gives 0x010A and terminal count.
void AtDma::step_block(size_t words) {
    // Same as `words` single steps of an incrementing channel that does not reach the wrap.
    curr_addr_ = uint16_t(curr_addr_ + words - 1);
    curr_count_ = uint16_t(curr_count_ - (words - 1));
    step();
}

size_t AtDma::write_words(const uint8_t* bytes, size_t words) {
    size_t done = 0;
    // A second round follows when a block ended at the address wrap or auto-initialise reloaded
    // the channel.
    while (done < words && is_ready_to_memory()) {
        const size_t n = block_words(words - done);
        // For a ready channel, zero means a decrementing address, which the base class moves word
        // by word.
        if (n == 0) return done + DmaChannel::write_words(bytes + 2 * done, words - done);
        memory_.write_block(curr_physical(), bytes + 2 * done, 2 * n);
        step_block(n);
        done += n;
    }
    return done;
}

size_t AtDma::read_words(uint8_t* bytes, size_t words) {
    size_t done = 0;
    while (done < words && is_ready_from_memory()) {
        const size_t n = block_words(words - done);
        if (n == 0) return done + DmaChannel::read_words(bytes + 2 * done, words - done);
        memory_.read_block(curr_physical(), bytes + 2 * done, 2 * n);
        step_block(n);
        done += n;
    }
    return done;
}

}  // namespace bench
