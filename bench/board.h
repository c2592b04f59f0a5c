// A QS420 board in its PC/AT: conventional memory, channel 5 of the AT DMA controller, and the QS410
// chip at ports 0x100-0x10F on the bench's cable. What the program on that PC reaches through its
// ports, its memory and its delays.
//
//   program --ports--> port bus --> QS410 model (0x100-0x10F)
//                               \-> AT DMA model (0xC4 0xC6 0xD2 0xD4 0xD6 0xD8, page 0x8B)
//   QS410 <--DREQ/DACK--> AT DMA <--> memory;  QS410 <--SCSI bus--> the other devices
//
// Every port access costs one ISA I/O cycle of virtual time; a delay lets time pass. The board's time is
// the clock's: with several boards, each board's program takes its turns through the scheduler
// (bench/scheduler.h), and a board runs only while its time is the clock's.
#pragma once

#include <cstdint>

#include "bench/at_dma.h"
#include "bench/clock.h"
#include "bench/config.h"
#include "bench/memory.h"
#include "bench/qs410.h"
#include "bench/scheduler.h"
#include "bench/scsi_bus.h"

namespace bench {

class Board {
public:
    Board(Clock& clock, ScsiBus& bus, const ChipConfig& chip, const Timings& timings, int index,
          Scheduler* scheduler);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Port bus: ports nobody decodes read 0xFF. The chip's ports are decoded first, inline; the DMA
    // controller's out of line.
    // The common case, a chip register the program reads or writes most while nothing falls due on
    // the clock (and no other board has something to do first), takes no call at all; everything else
    // goes out of line.
    uint8_t io_read(uint16_t port) {
        if (clock_.advance_quick(timings_.port_access_ns)) [[likely]] {
            uint8_t value;
            if (uint16_t(port - kChipBase) <= kChipLast - kChipBase &&
                chip_.read_quick(uint8_t(port - kChipBase), value)) [[likely]]
                return value;
            return decode_read(port);
        }
        return io_read_slow(port);
    }
    void io_write(uint16_t port, uint8_t value) {
        if (clock_.advance_quick(timings_.port_access_ns)) [[likely]] {
            if (uint16_t(port - kChipBase) <= kChipLast - kChipBase &&
                chip_.write_quick(uint8_t(port - kChipBase), value)) [[likely]]
                return;
            decode_write(port, value);
            return;
        }
        io_write_slow(port, value);
    }
    void delay_ms(unsigned ms) { advance(uint64_t(ms) * 1'000'000); }
    void pass_ns(uint64_t ns) { advance(ns); }

    // Nothing on the bench will change unless a program acts: no event scheduled, and every other
    // board's program waits as well.
    bool idle() const;
    // The board's time: the moment its program's last operation took effect (the clock's, since only
    // the board whose turn it is runs).
    uint64_t now_ns() const { return clock_.now_ns(); }

    // Other boards share the bench (their programs take turns with this one's).
    bool shares_bench() const { return scheduler_ != nullptr; }
    // Other boards share the bench, and this one's chip has nothing under way and no interrupt
    // waiting: only another device can change what its program sees of it.
    bool quiet() const { return scheduler_ && chip_.is_quiet() && !chip_.interrupt_pending(); }
    // The program steps aside until `what` (or until `until_ns` of bench time) and learns what ended
    // the wait; a wait for an interrupt that is already pending ends at once. Without other boards
    // nothing else can act: the wait ends at once as a standstill (a wait for good throws
    // std::logic_error). With them, a wait ends with BenchStopped when the run ends.
    Woken wait(WaitFor what, uint64_t until_ns);

    int index() const { return index_; }
    Memory& memory() { return memory_; }
    AtDma& dma() { return dma_; }
    Qs410& chip() { return chip_; }
    const Qs410& chip() const { return chip_; }

private:
    static constexpr uint16_t kChipBase = 0x100;
    static constexpr uint16_t kChipLast = 0x10F;
    static void on_interrupt(void* self);
    // The clock's events up to the access (or the other boards' turns), then the decode.
    [[gnu::noinline]] uint8_t io_read_slow(uint16_t port);
    [[gnu::noinline]] void io_write_slow(uint16_t port, uint8_t value);
    // The decode of an access whose moment has come.
    [[gnu::noinline]] uint8_t decode_read(uint16_t port);
    [[gnu::noinline]] void decode_write(uint16_t port, uint8_t value);

    void advance(uint64_t ns) {
        if (clock_.advance_quick(ns)) [[likely]]
            return;
        if (scheduler_)
            scheduler_->advance(index_, ns);
        else
            clock_.advance(ns);
    }

    Clock& clock_;
    Timings timings_;
    int index_;
    Scheduler* scheduler_;
    Memory memory_;
    AtDma dma_;
    Qs410 chip_;
};

}  // namespace bench
