// What a run writes beside the screen, as qs4 and qs4_soak report it: a failed write of the listing,
// the waveform or another board's screen file is said once on the standard error as it happens (that
// file ends there, the run goes on); at the end the record is flushed, and the waveform's save file
// and the command summary are written. lost() says whether any of them lost output (the run then
// ends with status 1).
#pragma once

#include <string>

#include "bench/bench.h"
#include "wiring/board_program.h"

namespace qs4 {

class RunOutputs {
public:
    // `program` names the program in its messages ("qs4").
    RunOutputs(bench::Bench& bench, const char* program);
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // Another board's screen file, `path` as its option named it.
    void watch(BoardProgram& board, const std::string& path);
    // Once every program has ended: the listing and the waveform hold the whole run, the save file
    // and the summary are written.
    void finish();
    bool lost() const { return lost_; }

private:
    bench::Bench& bench_;
    std::string program_;
    bool lost_ = false;
};

}  // namespace qs4
