// The host of a second board's program: its keys come from a script given on the command line and its
// screen goes to a file (readable with `tail -f` while the bench runs) as a terminal would get it, and
// the page on its screen is kept, so that its last page can be shown when the run ends. What the host
// keeps is what the card's screen holds (its last 25 lines): a board that writes for a whole night
// (target mode counting its commands) costs no more memory than one that has just started.
//
// The keys are typed ahead, as keys from a pipe are for the first board: a wait on the controller sees
// them only when the program waits on idle hardware (the whole bench stands still), or when it has gone
// a long while (the same 120 s of hardware time) without reading a key. When the script has no key
// left, the program waits for one for good: the board keeps whatever it was doing (target mode, say)
// until the run ends. A program that polls a controller with nothing under way steps aside until the
// controller interrupts (or, with a key left, until the bench stands still or the key's gate opens), so
// a board that waits to be selected costs nothing while the other boards work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "host/platform.h"
#include "host/screen.h"

namespace qs4 {

// Where a board's screen text goes besides the page the host keeps: a file (the wiring gives a
// bounded one). The text is as a terminal gets it on standard output: tabs as spaces, a line that
// reaches column 80 ended there, a cleared screen as "\f\n".
class ScreenSink {
public:
    virtual ~ScreenSink() = default;
    virtual void write(std::string_view screen_text) = 0;
    // What is gathered goes out now.
    virtual void flush() = 0;
};

class BoardHost : public PlatformHost {
public:
    // A bound for what a test keeps of the transcript: far more than any test writes, far less than a
    // night of target mode.
    static constexpr size_t kTranscriptLimit = 16u << 20;

    // `sink` null: the screen goes nowhere but to the page (shown in the report at the end).
    BoardHost(Platform& platform, std::string keys, ScreenSink* sink = nullptr);
    BoardHost(const BoardHost&) = delete;
    BoardHost& operator=(const BoardHost&) = delete;

    // The page on the screen now (at most its last 25 lines), as the card's 80-column screen shows it.
    std::string screen() const { return page_.text(); }
    // For a test that reads back what a board wrote: from now on everything is kept as well, each
    // clear screen as '\f', up to `limit_bytes` (what comes after is not kept).
    void keep_transcript(size_t limit_bytes = kTranscriptLimit) {
        keep_transcript_ = true;
        transcript_limit_ = limit_bytes;
    }
    const std::string& transcript() const { return transcript_; }
    size_t keys_left() const { return keys_.size(); }
    // Writes out what the screen file has gathered.
    void flush();

    void write_text(std::string_view text) override;
    void clrscr() override;
    int getch() override;
    int getche() override;
    int kbhit() override;
    std::string read_line() override;

private:
    int next_key();
    void keep(std::string_view text);

    std::deque<char> keys_;
    ScreenSink* sink_;
    ScreenColumns columns_;
    ScreenPage page_;
    std::string rendered_;  // scratch: the screen text of one write
    bool keep_transcript_ = false;
    size_t transcript_limit_ = 0;
    std::string transcript_;
    bool key_shown_ = false;
    uint64_t last_key_ns_;
};

}  // namespace qs4
