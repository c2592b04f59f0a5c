// The files a run writes, checked before anything runs: the listing, the waveform, each other board's
// screen, the summary, the report (and the soak's results), and the save file beside the waveform. Each is created (or emptied) at once, so that one that
// cannot be written stops the run before it starts: a directory, a path that cannot be created, a
// device that takes no data (an empty write already fails on a full one), a FIFO that nobody reads
// (its open would otherwise wait for a reader for ever). Two options that name one file (the same
// path, or two names of one file: a link, "./f" and "f") contradict each other: one output would be
// lost in the other.
//
// A FIFO stays open here until the object goes, so that its reader does not see the end of the data
// between the check and the run's own open of it, nor before the run's last write (the report, at the
// end).
#pragma once

#include <string>
#include <vector>

#include "bench/config.h"

namespace qs4 {

struct OutputFile {
    std::string option;  // "--trace"
    std::string path;    // empty: not asked for
    // Set for a file written beside another output, named by no option of its own: the GTKWave save
    // file beside --vcd's waveform (this is the waveform's path).
    std::string beside;
};

// The bench's own outputs, as the options named them.
std::vector<OutputFile> bench_outputs(const bench::BenchConfig& config);

class OutputFiles {
public:
    OutputFiles() = default;
    ~OutputFiles();
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;

    // Checks and creates every output: empty when all can be written, else one line that names the
    // option (without the program's name).
    std::string open(const std::vector<OutputFile>& outputs);

private:
    std::vector<int> held_;
};

}  // namespace qs4
