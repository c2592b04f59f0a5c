// Another QS420 board on the bench's cable (the second, third, ...), running its own copy of the
// program: its keys come from a script, its screen goes to a file (bounded by the bench's trace
// limit) and its last page is kept for the report. The
// program runs as a coroutine on the bench's one thread; the bench's scheduler gives every board's
// program its turns on the one virtual clock (bench/scheduler.h).
#pragma once

#include <functional>
#include <string>

#include "bench/bench.h"
#include "host/board_host.h"
#include "program/qs4.h"
#include "wiring/bench_platform.h"
#include "wiring/screen_file.h"

namespace qs4 {

class BoardProgram {
public:
    // Board `index` (1 or more) of a bench built with that many boards. A bus ID in the configuration
    // is typed into the program's setup first (My ID), as an engineer starting that board would. Its
    // screen file is opened here (bounded by the bench's trace limit); screen_ok() says whether it
    // could be.
    BoardProgram(bench::Bench& bench, int index, const bench::BoardConfig& config);
    ~BoardProgram();
    BoardProgram(const BoardProgram&) = delete;
    BoardProgram& operator=(const BoardProgram&) = delete;

    // Its program starts; it takes its first turn when the first board's program gives one.
    void start();
    // Ends the run: every board's program still under way is stopped wherever it waits. Called on
    // the first board's stack once the first program has ended (and by the destructor).
    void stop();

    BoardHost& host() { return host_; }
    // False when the screen file could not be opened, or a write to it failed (the file ends there).
    bool screen_ok() const { return (!has_screen_file_ || screen_opened_) && !screen_file_.failed(); }
    // Hears once of the screen file's first failed write, with the reason.
    void on_screen_error(std::function<void(const std::string&)> on_error) {
        screen_file_.on_write_error(std::move(on_error));
    }
    Qs4& program() { return program_; }
    // Lines for the bench report: how the program ended, and its last screen when it has no file.
    std::string report() const;

private:
    void run();

    bench::Bench& bench_;
    int index_;
    BenchPlatform platform_;
    ScreenFile screen_file_;
    bool has_screen_file_;
    bool screen_opened_ = false;
    BoardHost host_;
    Qs4 program_;
    std::string ended_;  // how its program ended
};

}  // namespace qs4
