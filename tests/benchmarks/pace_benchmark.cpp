// build/qs4 held to a pace (--pace FACTOR): how near bench time over wall time comes to the factor
// (at most it, and not much less), and the processor time the held-back run takes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/benchmarks/harness.h"

namespace qs4::benchmarks {
namespace {

// Piped `keys` with `--pace factor`; the figures: bench time over wall time as a share of the factor,
// and the run's processor time as a percentage of its wall time.
void Paced(benchmark::State& state, double factor, const char* keys) {
    std::vector<double> share, cpu;
    for (auto _ : state) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", factor);
        ProgramChild child(ProgramChild::Keys::Pipe, {"--pace", text});
        if (!child.started()) {
            state.SkipWithError("could not start the program");
            return;
        }
        child.send(keys);
        child.end_keys();
        ProgramChild::Report report;
        if (!child.finish(300) || child.exit_status() != 0 || !child.report(report) || report.wall_s <= 0) {
            state.SkipWithError("the program did not end with its report");
            return;
        }
        state.SetIterationTime(report.wall_s);
        share.push_back(report.ratio / factor);
        cpu.push_back(100.0 * (child.user_s() + child.system_s()) / report.wall_s);
        state.counters["bench_s"] = report.bench_s;
    }
    set_median(state, "pace_share", share);
    set_median(state, "cpu_percent", cpu);
}
// The transfer-counter test as fast as the card (0.33 s), and an automatic-test pass and a part of the
// next (120 s of bench time) at a hundred times the card.
BENCHMARK_CAPTURE(Paced, card, 1.0, "x q")
    ->Name("Paced/card_transfer_counter")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Paced, hundred, 100.0, "4xqq")
    ->Name("Paced/hundred_automatic_test")
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qs4::benchmarks
