// Host services: everything the bench-test program takes from the machine it runs on.
//
// The program reaches the board, the screen, the keyboard, the clock and memory only through this
// interface, so the same program code can drive a real card (real port I/O) or the simulated bench.
// Two implementations exist: the terminal host (host/terminal_host.h) for an engineer at a terminal or
// keys from a pipe, and the test host (host/test_host.h) with scripted keys and a captured screen.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs4 {

// A real-mode far pointer: 16-bit segment and 16-bit offset. Physical address = segment * 16 + offset.
// Arithmetic changes the offset only (it wraps inside the segment, as on the PC).
struct FarPtr {
    uint16_t seg = 0;
    uint16_t off = 0;

    constexpr uint32_t physical() const { return (uint32_t(seg) << 4) + off; }
    constexpr bool is_null() const { return seg == 0 && off == 0; }
    constexpr FarPtr operator+(int n) const { return FarPtr{seg, uint16_t(off + n)}; }
    constexpr bool operator==(const FarPtr&) const = default;
};

struct Date {  // as the DOS getdate fills it
    uint16_t da_year = 0;
    uint8_t da_mon = 0;
    uint8_t da_day = 0;
};

struct Time {  // as the DOS gettime fills it
    uint8_t ti_hour = 0;
    uint8_t ti_min = 0;
    uint8_t ti_sec = 0;
    uint8_t ti_hund = 0;
};

// Thrown by the keyboard services when the keyboard input has ended (a pipe that closed): the program
// unwinds to main, which restores the terminal and exits with status 0.
struct EndOfInput {};

// Thrown by any host service once a signal has asked the program to end (Ctrl-C, Ctrl-\, SIGTERM,
// SIGHUP, a closed output pipe): the program unwinds to main, which ends the screen, writes out what
// the bench recorded and exits with status 128 + signal.
struct Interrupted {
    int signal;
};

// Thrown by the console services when the screen could not be written (the output is a full disk, a
// device that refuses it): the reason has been reported; main exits with status 1.
struct ScreenLost {};

class Host {
public:
    virtual ~Host() = default;

    // Port access: one byte, absolute port number. Reads may have side effects in the hardware.
    virtual uint8_t inportb(uint16_t port) = 0;
    virtual void outportb(uint16_t port, uint8_t value) = 0;

    // The program's port accesses. A host whose hardware offers a direct route to its ports (plain
    // functions, no layers in between) lets them go straight there while nothing asks for the host's
    // attention (a signal to act on); otherwise they take inportb and outportb.
    struct PortRoute {
        uint8_t (*read)(void* hardware, uint16_t port) = nullptr;
        void (*write)(void* hardware, uint16_t port, uint8_t value) = nullptr;
        void* hardware = nullptr;
    };
    uint8_t port_in(uint16_t port) {
        if (route_.read && !*attention_) return route_.read(route_.hardware, port);
        return inportb(port);
    }
    void port_out(uint16_t port, uint8_t value) {
        if (route_.write && !*attention_) route_.write(route_.hardware, port, value);
        else outportb(port, value);
    }

    // Console output. Text is already formatted; "\n" starts a new line, "\t" moves to the next tab stop
    // (every 8 columns), "\r" returns to the start of the line, "\b" moves one column left.
    virtual void write_text(std::string_view text) = 0;
    virtual void clrscr() = 0;

    // Keyboard. getch waits for one key without echo; getche echoes it; kbhit tests without consuming.
    virtual int getch() = 0;
    virtual int getche() = 0;
    virtual int kbhit() = 0;
    // One line of input ended by Enter, echoed and editable with backspace; the line end is not included.
    // Overlong lines are cut to a bounded length and the rest is discarded.
    virtual std::string read_line() = 0;

    // Clock.
    virtual void getdate(Date& d) = 0;
    virtual void gettime(Time& t) = 0;
    virtual int32_t time() = 0;  // seconds since a fixed epoch
    virtual void delay(unsigned ms) = 0;
    // A counted pause: an empty loop of `steps` steps, as long as the processor takes to count them.
    // The program reaches no port meanwhile, so the hardware's time does not move for it. A PC spins;
    // a host whose hardware goes on only when the program reaches it has nothing to wait for.
    virtual void empty_loop(uint32_t steps) { spin(steps); }

    // Memory. The one allocation: a block of conventional memory for the DMA buffer (null on failure).
    virtual FarPtr malloc(uint32_t size) = 0;
    // The program's data area in conventional memory (where the CDB buffer lives), at least `size` bytes.
    virtual FarPtr data_area(uint32_t size) = 0;
    virtual uint8_t peekb(FarPtr p) = 0;
    virtual void pokeb(FarPtr p, uint8_t value) = 0;
    // `n` bytes from `p` on, the offset wrapping inside the segment as with peekb and pokeb one by one.
    virtual void peek_block(FarPtr p, uint8_t* out, size_t n) {
        for (size_t k = 0; k < n; ++k) out[k] = peekb(p + int(k));
    }
    virtual void poke_block(FarPtr p, const uint8_t* in, size_t n) {
        for (size_t k = 0; k < n; ++k) pokeb(p + int(k), in[k]);
    }

    // Counts `steps` empty steps; the empty asm keeps the compiler from dropping the loop.
    static void spin(uint32_t steps) {
        for (uint32_t n = 0; n < steps; ++n) asm volatile("");
    }

protected:
    // A host that must see every port access itself (to log it) keeps the route empty.
    void set_port_route(const PortRoute& route) { route_ = route; }
    // The flag the host's signal handlers raise; while it is set, port accesses go through the host.
    void set_attention_flag(const volatile std::sig_atomic_t* flag) { attention_ = flag; }

private:
    static inline const volatile std::sig_atomic_t kNoAttention = 0;
    PortRoute route_{};
    const volatile std::sig_atomic_t* attention_ = &kNoAttention;
};

}  // namespace qs4
