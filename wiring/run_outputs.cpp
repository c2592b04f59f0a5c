/*
 * Reports lost output on the standard error and remembers it in lost_. The constructor and watch()
 * install callbacks that speak when a write fails during the run; finish() then flushes the record
 * and deals with the save file and the summary. Read lost() after finish(), which can still set
 * it.
 */
#include "wiring/run_outputs.h"

#include <cstdio>

namespace qs4 {

RunOutputs::RunOutputs(bench::Bench& bench, const char* program) : bench_(bench), program_(program) {
    const bench::BenchConfig& config = bench.config();
    // The callback keeps `this`, so this object must stay in place while the trace can still
    // report a failure. The path is copied into the callback.
    bench.trace().on_write_error([this, path = config.trace_path](const std::string& reason) {
        std::fprintf(stderr, "%s: --trace %s: %s; the trace ends here\n", program_.c_str(), path.c_str(), reason.c_str());
        lost_ = true;
    });
    bench.vcd().on_write_error([this, path = config.vcd_path](const std::string& reason) {
        std::fprintf(stderr, "%s: --vcd %s: %s; the waveform ends here\n", program_.c_str(), path.c_str(),
                     reason.c_str());
        lost_ = true;
    });
}

void RunOutputs::watch(BoardProgram& board, const std::string& path) {
    board.on_screen_error([this, path](const std::string& reason) {
        std::fprintf(stderr, "%s: --board-screen %s: %s; the board's screen ends here\n", program_.c_str(),
                     path.c_str(), reason.c_str());
        lost_ = true;
    });
}

void RunOutputs::finish() {
    // Flushing comes first, so that a failure it causes in the save file is seen by the
    // save_error() check below.
    bench_.bus().record().flush();  // the trace, the waveform and its save file hold everything
    if (const std::string& error = bench_.vcd().save_error(); !error.empty()) {
        std::fprintf(stderr, "%s: --vcd %s: %s\n", program_.c_str(), bench_.vcd().save_path().c_str(), error.c_str());
        lost_ = true;
    }
    const std::string& summary_path = bench_.config().summary_path;
    if (!summary_path.empty()) {
        if (const std::string error = bench_.summary().write_csv(summary_path); !error.empty()) {
            std::fprintf(stderr, "%s: --summary %s: %s\n", program_.c_str(), summary_path.c_str(), error.c_str());
            lost_ = true;
        }
    }
}

}  // namespace qs4
