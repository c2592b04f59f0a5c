// What stands behind the ports and the memory: the simulated bench (wired in by main) or, on a PC with
// the card, real port I/O and real conventional memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "host/host.h"

namespace qs4 {

// What a program waits for when only the rest of a shared bench can bring it.
enum class Wait : uint8_t {
    Interrupt,  // its controller raises an interrupt
    Key,        // the same, or the whole bench stands still (a typed-ahead key then shows)
    Never,      // for good (its keys have run out): the end of the run ends it
};
// What ended the wait.
enum class WaitEnd : uint8_t { Interrupt, Still, Time };
inline constexpr uint64_t kNoMoment = UINT64_MAX;

class Platform {
public:
    virtual ~Platform() = default;
    virtual uint8_t io_read(uint16_t port) = 0;
    virtual void io_write(uint16_t port, uint8_t value) = 0;
    virtual uint8_t mem_read(uint32_t physical) = 0;
    virtual void mem_write(uint32_t physical, uint8_t value) = 0;
    // Runs of bytes at consecutive physical addresses.
    virtual void mem_read_block(uint32_t physical, uint8_t* out, size_t n) {
        for (size_t k = 0; k < n; ++k) out[k] = mem_read(physical + uint32_t(k));
    }
    virtual void mem_write_block(uint32_t physical, const uint8_t* in, size_t n) {
        for (size_t k = 0; k < n; ++k) mem_write(physical + uint32_t(k), in[k]);
    }
    // Let `ms` milliseconds pass (the hardware goes on working meanwhile).
    virtual void delay_ms(unsigned ms) = 0;
    // True when the hardware has nothing scheduled: a wait for it alone would last for ever.
    virtual bool idle() const = 0;
    // Time of the hardware in nanoseconds (virtual on the bench).
    virtual uint64_t now_ns() const = 0;
    // Let `ns` nanoseconds pass: what a keyboard check costs the program (the hardware goes on).
    virtual void pass_ns(uint64_t ns) { (void)ns; }

    // Programs whose hardware is shared with other programs (other boards on the same cable).
    // The controller has nothing under way and no interrupt waiting, and other programs share the
    // hardware: only they (or a key) can change what this program sees of it. On hardware of its own:
    // false.
    virtual bool quiet() const { return false; }
    // The program steps aside until `what` happens or the hardware's time reaches `until_ns`
    // (kNoMoment: no moment), while the other programs go on, and learns what ended the wait. On
    // hardware of its own nothing else can act: it ends at once as a standstill, and a wait for good
    // ends the program's input (EndOfInput).
    virtual WaitEnd wait(Wait what, uint64_t until_ns) {
        (void)until_ns;
        if (what == Wait::Never) throw EndOfInput{};
        return WaitEnd::Still;
    }
    // A direct route to the ports (empty: none; port accesses then take io_read and io_write).
    virtual Host::PortRoute port_route() { return {}; }
};

// Host services that go to a Platform: ports, memory, delay, the one allocation and the clock. The
// console and the keyboard are the subclass's.
//
// The clock is the PC's real-time clock: a local date and time of day, set once (to the wall clock's
// when the host is made, or to a given moment) and from then on moved by the platform's time. On the
// bench that is bench time, so the automatic test's elapsed time is what the card would have needed
// and the same keys give the same screen.
class PlatformHost : public Host {
public:
    explicit PlatformHost(Platform& platform);

    // Typed-ahead keys (a pipe's, a script's) show after this much hardware time without a key read:
    // long enough for a whole pass of the automatic test (about 71 s of bench time) to run.
    static constexpr uint64_t kTypeaheadGateNs = 120'000'000'000ULL;

    // Local time counted in seconds from 1970-01-01 00:00:00, every day 86400 of them (no time zone, no
    // daylight saving: the date and time the real-time clock holds).
    static int64_t wall_clock_local_seconds();
    // The clock shows `local_seconds` now and runs on with the platform's time.
    void start_clock(int64_t local_seconds);

    void getdate(Date& d) override;
    void gettime(Time& t) override;
    int32_t time() override;  // the local seconds above, kept to 32 bits

    uint8_t inportb(uint16_t port) override { return platform_.io_read(port); }
    void outportb(uint16_t port, uint8_t value) override { platform_.io_write(port, value); }
    void delay(unsigned ms) override {
        if (platform_.idle()) delayed_while_idle_ = true;
        platform_.delay_ms(ms);
    }
    uint8_t peekb(FarPtr p) override { return platform_.mem_read(p.physical()); }
    void pokeb(FarPtr p, uint8_t value) override { platform_.mem_write(p.physical(), value); }
    // In at most two runs: up to the end of the segment, and from its start after the offset wraps.
    void peek_block(FarPtr p, uint8_t* out, size_t n) override {
        while (n > 0) {
            const size_t run = std::min<size_t>(n, 0x10000u - p.off);
            platform_.mem_read_block(p.physical(), out, run);
            out += run;
            n -= run;
            p = p + int(run);
        }
    }
    void poke_block(FarPtr p, const uint8_t* in, size_t n) override {
        while (n > 0) {
            const size_t run = std::min<size_t>(n, 0x10000u - p.off);
            platform_.mem_write_block(p.physical(), in, run);
            in += run;
            n -= run;
            p = p + int(run);
        }
    }

    // Conventional memory map of the program: its data area at 1000:0000, the DMA buffer at 2000:0000.
    // 0x20000 is 128 KiB aligned and even, so a buffer of up to 128 KiB never crosses the block that
    // channel 5's page register selects.
    static constexpr FarPtr kDataArea{0x1000, 0x0000};
    static constexpr FarPtr kDmaBuffer{0x2000, 0x0000};
    static constexpr uint32_t kDmaBlockBytes = 0x20000;

    FarPtr malloc(uint32_t size) override {
        if (allocated_ || size == 0 || size > kDmaBlockBytes) return FarPtr{};
        allocated_ = true;
        return kDmaBuffer;
    }
    FarPtr data_area(uint32_t size) override {
        return size <= 0x10000 ? kDataArea : FarPtr{};
    }

    Platform& platform() { return platform_; }

protected:
    // A keyboard check that found no key, as kbhit makes it: it costs a keyboard check's worth of
    // hardware time (so a loop that only asks the keyboard still lets the hardware run) and tells
    // whether the program is now waiting on idle hardware, a wait that nothing but a key can end.
    // "Idle" alone is not enough: right after an interrupt the chip has nothing scheduled, yet the
    // program is still busy reading registers and asks the keyboard once more on the way. It waits
    // when it lets time pass on idle hardware (a delay), or asks the keyboard many times in a row while
    // the hardware stays idle.
    bool keyboard_check_waits() {
        platform_.pass_ns(kKeyboardCheckNs);
        if (!platform_.idle()) {
            delayed_while_idle_ = false;
            idle_checks_ = 0;
            return false;
        }
        if (idle_checks_ < kIdleChecks) ++idle_checks_;
        return delayed_while_idle_ || idle_checks_ >= kIdleChecks;
    }
    // On hardware shared with other programs, a check that found no key to show: true once the
    // program has asked its keyboard this many times in a row while its controller had nothing under
    // way. It then waits on the rest of the bench (a polling loop, not the one check an interrupt check
    // makes after its snapshot), and steps aside (Platform::wait) rather than poll.
    bool waits_on_others() {
        if (!platform_.quiet()) {
            quiet_checks_ = 0;
            return false;
        }
        if (++quiet_checks_ < kQuietChecks) return false;
        quiet_checks_ = 0;
        return true;
    }
    // A key was read: the next wait starts afresh.
    void key_taken() {
        delayed_while_idle_ = false;
        idle_checks_ = 0;
        quiet_checks_ = 0;
    }

    static constexpr uint64_t kKeyboardCheckNs = 1'000;  // one BIOS keyboard status check
    static constexpr int kIdleChecks = 64;                // checks in a row on idle hardware that wait
    static constexpr int kQuietChecks = 4;                // checks in a row on a quiet controller that wait

private:
    // The clock's reading: local seconds and hundredths.
    void clock_now(int64_t& seconds, unsigned& hundredths) const;

    Platform& platform_;
    int64_t clock_start_s_ = 0;
    uint64_t clock_start_ns_ = 0;  // the platform's time when the clock was set
    bool allocated_ = false;
    bool delayed_while_idle_ = false;
    int idle_checks_ = 0;
    int quiet_checks_ = 0;
};

}  // namespace qs4
