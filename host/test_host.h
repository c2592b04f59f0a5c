// The test host: scripted keys, the screen captured as text, every port access logged in order, and
// a fixed clock (or, when made so, the platform's clock as the terminal host has it). Tests put it
// between the program and the bench (or any other Platform).
//
// Keys are taken as a terminal sends them (host/keys.h): a scripted escape sequence is one key.
//
// When the program waits for a key that the script will never give (no key queued, or only keys that
// wait for a text that has not appeared) while it waits on idle hardware (see PlatformHost), the wait
// could never end: the keyboard services then throw EndOfInput, as at the end of a piped input, and
// the test goes on after the program's call returns. On a bench shared with other boards that is when
// the whole bench stands still.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"

namespace qs4 {

struct PortAccess {
    bool is_write;
    uint16_t port;
    uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

// The clock a test host shows: fixed (moved only by advance_clock), or following the platform's time
// from the moment set_clock gives (from 2026-12-22 09:30:00 until then).
enum class TestClock { Fixed, FollowsPlatform };

class TestHost : public PlatformHost {
public:
    explicit TestHost(Platform& platform, TestClock clock = TestClock::Fixed);

    // ---- Script ----
    // Queue keys that are available at once (after the keys queued before them).
    void keys(std::string_view k);
    // Queue keys that become available only once the output written after the previous release
    // contains `text`.
    void keys_when(std::string_view text, std::string_view k);
    // Number of scripted keys not yet read.
    size_t keys_left() const;

    // ---- Screen ----
    // Everything written since the start (or the last clear_transcript), with each clrscr as '\f'.
    const std::string& transcript() const { return transcript_; }
    void clear_transcript();
    // The text since the last clrscr as the card's 80-column screen shows it (host/screen.h): '\r'
    // returns to the line start and overwrites, '\b' moves left, '\t' goes to the next multiple of 8
    // columns, column 80 wraps. Lines joined with '\n'.
    std::string screen() const;
    int clrscr_count() const { return clrscr_count_; }

    // ---- Ports ----
    const std::vector<PortAccess>& port_log() const { return port_log_; }
    void clear_port_log() { port_log_.clear(); }
    // While ports are logged, every access goes through the host; without, straight to the hardware.
    void log_ports(bool on) {
        logging_ = on;
        set_port_route(on ? PortRoute{} : platform().port_route());
    }
    // The accesses to ports in [first, last], in order.
    std::vector<PortAccess> port_log_between(uint16_t first, uint16_t last) const;

    // ---- Clock ----
    // The date and time shown now, and the seconds clock (a following clock counts its seconds from
    // the date and time instead, as the terminal host does).
    void set_clock(const Date& d, const Time& t, int32_t seconds);
    // Moves the seconds clock and the time of day on (dates roll over at midnight).
    void advance_clock(int32_t seconds);

    // ---- Host ----
    uint8_t inportb(uint16_t port) override;
    void outportb(uint16_t port, uint8_t value) override;
    void write_text(std::string_view text) override;
    void clrscr() override;
    int getch() override;
    int getche() override;
    int kbhit() override;
    std::string read_line() override;
    void getdate(Date& d) override;
    void gettime(Time& t) override;
    int32_t time() override;

private:
    struct Pending {
        std::string wait_for;  // empty: no condition
        std::string keys;
    };
    // Moves gated keys whose text has appeared into the ready queue; true if a key is ready.
    bool release();
    // Waits for a ready key; throws EndOfInput when none can ever come.
    int next_key();

    std::deque<char> ready_;
    std::deque<Pending> pending_;
    std::string transcript_;
    size_t search_from_ = 0;  // where the text of the next gated release is looked for
    size_t searched_to_ = 0;  // the transcript up to here holds no match for it (only new text is searched)
    std::vector<PortAccess> port_log_;
    bool logging_ = true;
    int clrscr_count_ = 0;
    TestClock clock_;
    Date date_{2026, 12, 22};
    Time time_of_day_{9, 30, 0, 0};
    int32_t seconds_ = 1'798'450'200;
};

}  // namespace qs4
