// Processor time of build/qs4 at a terminal while it waits: at the main menu, and in target mode with
// no initiator on the cable, as a percentage of one core over a window of wall time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/benchmarks/harness.h"

namespace qs4::benchmarks {
namespace {

constexpr double kSettleS = 0.2;  // after the screen is up, before the window opens
constexpr double kWindowS = 2.0;

// Starts the program with `options`, types `keys` at the menu, waits for `shown` (if any), measures,
// then types `leave`, which must end the program.
void IdleCpu(benchmark::State& state, std::vector<std::string> options, const char* keys, const char* shown,
             const char* leave) {
    for (auto _ : state) {
        ProgramChild child(ProgramChild::Keys::Terminal, options);
        if (!child.started() || !child.expect(kMenuPrompt, 10)) {
            state.SkipWithError("no main menu");
            return;
        }
        child.send(keys);
        if (*shown && !child.expect(shown, 10)) {
            state.SkipWithError("the screen did not come up");
            return;
        }
        child.read_for(kSettleS);
        const double cpu0 = child.cpu_s();
        const double wall0 = wall_now_s();
        child.read_for(kWindowS);
        const double cpu1 = child.cpu_s();
        const double wall1 = wall_now_s();
        child.send(leave);
        if (!child.finish(10) || child.exit_status() != 0 || cpu0 < 0 || cpu1 < 0) {
            state.SkipWithError("the program did not leave cleanly");
            return;
        }
        state.SetIterationTime(wall1 - wall0);
        state.counters["cpu_percent"] = 100.0 * (cpu1 - cpu0) / (wall1 - wall0);
        state.counters["window_s"] = wall1 - wall0;
    }
}
BENCHMARK_CAPTURE(IdleCpu, main_menu, std::vector<std::string>{}, "", "", "q")
    ->Name("IdleCpu/main_menu")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
// Any key leaves target mode; the menu's q then quits.
BENCHMARK_CAPTURE(IdleCpu, target_no_peer, std::vector<std::string>{"--no-peer"}, "t", "hit any key to Exit", " q")
    ->Name("IdleCpu/target_no_peer")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qs4::benchmarks
