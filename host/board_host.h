// The host of a second board's program: its keys come from a script given on the command line and its
// screen goes to a file (readable with `tail -f` while the bench runs), or is only kept, so that its
// last page can be shown when the run ends.
//
// The keys are typed ahead, as keys from a pipe are for the first board: a wait on the controller sees
// them only when the program waits on idle hardware (the whole bench stands still), or when it has gone
// a long while (the same 120 s of hardware time) without reading a key. When the script has no key
// left, the program waits for one for good: the board keeps whatever it was doing (target mode, say)
// until the run ends. A program that polls a controller with nothing under way steps aside until the
// controller interrupts (or, with a key left, until the bench stands still or the key's gate opens), so
// a board that waits to be selected costs nothing while the other boards work.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "host/platform.h"

namespace qs4 {

class BoardHost : public PlatformHost {
public:
    // `screen_path` empty: the screen is kept in memory only.
    BoardHost(Platform& platform, std::string keys, const std::string& screen_path);
    ~BoardHost() override;
    BoardHost(const BoardHost&) = delete;
    BoardHost& operator=(const BoardHost&) = delete;

    // False when the screen file could not be opened, or a write to it failed (disk full): the file
    // then ends there. `on_error` hears of the failure once, with the reason.
    bool screen_ok() const { return (screen_path_.empty() || file_ != nullptr) && !write_failed_; }
    void on_write_error(std::function<void(const std::string&)> on_error) { on_error_ = std::move(on_error); }
    // The page written since the last clear screen, rendered as the card's 80-column screen shows it.
    std::string screen() const;
    // Everything written so far, each clear screen as '\f'.
    const std::string& transcript() const { return transcript_; }
    size_t keys_left() const { return keys_.size(); }
    // Writes out what the file has buffered.
    void flush();

    void write_text(std::string_view text) override;
    void clrscr() override;
    int getch() override;
    int getche() override;
    int kbhit() override;
    std::string read_line() override;

private:
    int next_key();
    void write_failed(int error);

    std::deque<char> keys_;
    std::string screen_path_;
    std::FILE* file_ = nullptr;
    bool write_failed_ = false;
    std::function<void(const std::string&)> on_error_;
    std::string page_;  // the text since the last clear screen
    std::string transcript_;
    bool key_shown_ = false;
    uint64_t last_key_ns_;
};

}  // namespace qs4
