// What the bus trace costs: one whole automatic-test pass of build/qs4 (keys `4xqq` from a pipe, as in
// AutomaticTestPass/qs4_piped) with the listing on a file, the waveform on a file, or both, each run
// right after the same pass without them, so that both see the same load on the machine. The figures
// are the medians of the wall times, the extra time in percent and per line of the listing, and the
// size of the files (the waveform reaches its 64 MB limit within the pass; past it, it costs nothing).
// Two more forms of the listing: cable only (without the chips' and devices' lines), and bounded at
// 1 MB, which it reaches early in the pass: from then on the record builds nothing for it.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/benchmarks/harness.h"

namespace qs4::benchmarks {
namespace {

double file_mib(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) / (1024.0 * 1024.0) : 0;
}

// The lines of the listing.
double line_count(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    double lines = 0;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        for (size_t k = 0; k < n; ++k) lines += buf[k] == '\n';
    std::fclose(f);
    return lines;
}

// One piped pass with `options`: its wall time from the program's report, or a negative time with
// `failed` set.
double pass_wall_s(const std::vector<std::string>& options, const char*& failed) {
    ProgramChild child(ProgramChild::Keys::Pipe, options);
    if (!child.started()) {
        failed = "could not start the program";
        return -1;
    }
    child.send("4xqq");
    child.end_keys();
    ProgramChild::Report report;
    if (!child.finish(60)) failed = "the program did not end";
    else if (child.exit_status() != 0) failed = "the program's exit status was not 0";
    else if (!child.report(report)) failed = "no bench report on standard error";
    return failed ? -1 : report.wall_s;
}

enum class Listing { Full, CableOnly, Stopped };

void TraceCost(benchmark::State& state, bool listing, bool waveform, Listing form = Listing::Full) {
    char dir[] = "/tmp/qs4_trace_benchXXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string trace = std::string(dir) + "/trace.txt", vcd = std::string(dir) + "/bus.vcd";
    std::vector<std::string> options;
    if (listing) options.insert(options.end(), {"--trace", trace});
    if (waveform) options.insert(options.end(), {"--vcd", vcd});
    if (form == Listing::CableOnly) options.insert(options.end(), {"--trace-only", "cable"});
    if (form == Listing::Stopped) options.insert(options.end(), {"--trace-limit", "1"});
    std::vector<double> off, on, extra, per_line;
    double trace_mib = 0, vcd_mib = 0;
    const char* failed = nullptr;
    for (auto _ : state) {
        const double without = pass_wall_s({}, failed);
        const double with = failed ? 0 : pass_wall_s(options, failed);
        if (failed) break;
        off.push_back(without);
        on.push_back(with);
        extra.push_back(without > 0 ? (with / without - 1) * 100 : 0);
        trace_mib = file_mib(trace);
        vcd_mib = file_mib(vcd);
        if (listing && !waveform && form == Listing::Full) {
            const double lines = line_count(trace);
            per_line.push_back(lines > 0 ? (with - without) * 1e9 / lines : 0);
        }
        state.SetIterationTime(with);
    }
    unlink(trace.c_str());
    unlink(vcd.c_str());
    unlink((std::string(dir) + "/bus.gtkw").c_str());  // the waveform's save file
    rmdir(dir);
    if (failed) {
        state.SkipWithError(failed);
        return;
    }
    set_median(state, "wall_off_s", off);
    set_median(state, "wall_on_s", on);
    set_median(state, "extra_percent", extra);
    if (listing) state.counters["trace_mib"] = trace_mib;
    if (!per_line.empty()) set_median(state, "ns_per_line", per_line);
    if (waveform) state.counters["vcd_mib"] = vcd_mib;
}
BENCHMARK_CAPTURE(TraceCost, listing, true, false)
    ->Name("TraceCost/listing")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TraceCost, waveform, false, true)
    ->Name("TraceCost/waveform")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TraceCost, cable_only, true, false, Listing::CableOnly)
    ->Name("TraceCost/cable_only")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TraceCost, stopped, true, false, Listing::Stopped)
    ->Name("TraceCost/stopped")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TraceCost, both, true, true)
    ->Name("TraceCost/both")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs4::benchmarks
