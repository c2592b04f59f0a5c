// A second QS420 board on the bench's cable, running its own copy of the program in a thread of its
// own: its keys come from a script, its screen goes to a file or is kept for the report. The bench's
// scheduler gives the two programs their turns on the one virtual clock (bench/scheduler.h).
#pragma once

#include <string>
#include <thread>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/board_host.h"

namespace qs4 {

class SecondBoard {
public:
    // The bench must have been built with a second board.
    SecondBoard(bench::Bench& bench, const std::string& keys, const std::string& screen_path);
    ~SecondBoard();
    SecondBoard(const SecondBoard&) = delete;
    SecondBoard& operator=(const SecondBoard&) = delete;

    // Its program starts; it takes its first turn when the first board's program gives one.
    void start();
    // Ends the run: the second program is stopped wherever it waits, and its thread is joined. Call it
    // from the first board's thread, once the first program has ended.
    void stop();

    BoardHost& host() { return host_; }
    Qs4& program() { return program_; }
    // Lines for the bench report: how the program ended, and its last screen when it has no file.
    std::string report() const;

private:
    void run();

    bench::Bench& bench_;
    BenchPlatform platform_;
    BoardHost host_;
    Qs4 program_;
    std::thread thread_;
    std::string ended_;  // how its program ended
    bool has_screen_file_;
};

}  // namespace qs4
