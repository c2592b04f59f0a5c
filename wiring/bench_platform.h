// The bench behind the program's Platform interface: main and the tests wire the two together here.
// A platform stands for one board of the bench (the first, unless told otherwise).
#pragma once

#include "bench/bench.h"
#include "host/platform.h"

namespace qs4 {

// Passes the program's port, memory, delay and clock calls straight to one bench board, held by
// reference, so the board must outlive this object. Built from a bench, it takes board 0. Two
// calls do more than forward: wait() translates between the program's wait and wake kinds and the
// bench's, and port_route() offers the same port access through plain functions.
class BenchPlatform : public Platform {
public:
    explicit BenchPlatform(bench::Bench& b) : board_(b.board(0)) {}
    explicit BenchPlatform(bench::Board& board) : board_(board) {}
    uint8_t io_read(uint16_t port) override { return board_.io_read(port); }
    void io_write(uint16_t port, uint8_t value) override { board_.io_write(port, value); }
    uint8_t mem_read(uint32_t physical) override { return board_.memory().read(physical); }
    void mem_write(uint32_t physical, uint8_t value) override { board_.memory().write(physical, value); }
    void mem_read_block(uint32_t physical, uint8_t* out, size_t n) override {
        board_.memory().read_block(physical, out, n);
    }
    void mem_write_block(uint32_t physical, const uint8_t* in, size_t n) override {
        board_.memory().write_block(physical, in, n);
    }
    void delay_ms(unsigned ms) override { board_.delay_ms(ms); }
    bool idle() const override { return board_.idle(); }
    uint64_t now_ns() const override { return board_.now_ns(); }
    void pass_ns(uint64_t ns) override { board_.pass_ns(ns); }
    bool quiet() const override { return board_.quiet(); }
    WaitEnd wait(Wait what, uint64_t until_ns) override {
        // A board that does not share its bench takes the base class's wait; only a sharing one
        // goes on to the board's own wait. There, anything but Interrupt or Key becomes Never.
        if (!board_.shares_bench()) return Platform::wait(what, until_ns);
        const bench::WaitFor w = what == Wait::Interrupt ? bench::WaitFor::Interrupt
                                 : what == Wait::Key     ? bench::WaitFor::Key
                                                         : bench::WaitFor::Never;
        switch (board_.wait(w, until_ns)) {
        case bench::Woken::Interrupt: return WaitEnd::Interrupt;
        case bench::Woken::Still: return WaitEnd::Still;
        case bench::Woken::Time: return WaitEnd::Time;
        }
        return WaitEnd::Still;
    }

    // The static functions get the board back from the untyped third member, so port accesses made
    // this way skip the virtual io_read and io_write. The route is valid only while the board
    // exists.
    Host::PortRoute port_route() override { return {&read_board, &write_board, &board_}; }

    bench::Board& board() { return board_; }

private:
    static uint8_t read_board(void* board, uint16_t port) { return static_cast<bench::Board*>(board)->io_read(port); }
    static void write_board(void* board, uint16_t port, uint8_t value) {
        static_cast<bench::Board*>(board)->io_write(port, value);
    }

    bench::Board& board_;
};

}  // namespace qs4
