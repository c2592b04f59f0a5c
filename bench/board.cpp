#include "bench/board.h"

#include <stdexcept>

namespace bench {

Board::Board(Clock& clock, ScsiBus& bus, const ChipConfig& chip, const Timings& timings, int index,
             Scheduler* scheduler)
    : clock_(clock), timings_(timings), index_(index), scheduler_(scheduler), dma_(memory_),
      chip_(clock, bus, dma_, chip, index) {
    chip_.set_interrupt_hook(&Board::on_interrupt, this);
}

uint8_t Board::io_read_slow(uint16_t port) {
    advance(timings_.port_access_ns);
    return decode_read(port);
}

void Board::io_write_slow(uint16_t port, uint8_t value) {
    advance(timings_.port_access_ns);
    decode_write(port, value);
}

uint8_t Board::decode_read(uint16_t port) {
    if (uint16_t(port - kChipBase) <= kChipLast - kChipBase) return chip_.read(uint8_t(port - kChipBase));
    if (dma_.decodes(port)) return dma_.read(port);
    return 0xFF;
}

void Board::decode_write(uint16_t port, uint8_t value) {
    if (uint16_t(port - kChipBase) <= kChipLast - kChipBase) {
        chip_.write(uint8_t(port - kChipBase), value);
    } else if (dma_.decodes(port)) {
        dma_.write(port, value);
        chip_.dma_channel_changed();  // DREQ is still up: a waiting transfer gets its DACK now
    }
}

void Board::on_interrupt(void* self) {
    Board* b = static_cast<Board*>(self);
    if (b->scheduler_) b->scheduler_->interrupt(b->index_);
}

bool Board::idle() const {
    if (!clock_.idle()) return false;
    return !scheduler_ || scheduler_->others_waiting(index_);
}

Woken Board::wait(WaitFor what, uint64_t until_ns) {
    if (!scheduler_) {
        if (what == WaitFor::Never) throw std::logic_error("a board without others waited for good");
        return Woken::Still;
    }
    // A wait for the chip's interrupt that has already come is over (a wait for a key that a new
    // interrupt would also end, at a prompt say, is not: that one is not what it waits for).
    if (what == WaitFor::Interrupt && chip_.interrupt_pending()) return Woken::Interrupt;
    return scheduler_->wait(index_, what, until_ns);
}

}  // namespace bench
