#include "bench/board.h"

#include <stdexcept>

namespace bench {

Board::Board(Clock& clock, ScsiBus& bus, const ChipConfig& chip, const Timings& timings, int index,
             Scheduler* scheduler)
    : clock_(clock), timings_(timings), index_(index), scheduler_(scheduler), dma_(memory_),
      chip_(clock, bus, dma_, chip, index) {
    chip_.set_interrupt_hook(&Board::on_interrupt, this);
}

void Board::on_interrupt(void* self) {
    Board* b = static_cast<Board*>(self);
    if (b->scheduler_) b->scheduler_->hardware_changed(b->index_);
}

bool Board::idle() const {
    if (!clock_.idle()) return false;
    return !scheduler_ || scheduler_->others_waiting(index_);
}

void Board::wait_for_hardware() {
    if (scheduler_ && !chip_.interrupt_pending()) scheduler_->wait_for_hardware(index_);
}

void Board::wait_forever() {
    if (scheduler_) scheduler_->wait_forever(index_);
    throw std::logic_error("a board without others waited for good");
}

void Board::leave() {
    if (scheduler_) scheduler_->leave(index_);
}

void Board::rejoin() {
    if (scheduler_) scheduler_->rejoin(index_);
}

}  // namespace bench
