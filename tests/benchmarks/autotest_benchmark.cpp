// Speed of the simulated bench under the program's heaviest load: one whole pass of the automatic
// test on the standard bench, and the transfer-counter self-test alone. Besides the wall time each run
// reports the bench's virtual time for the same work (what the card would have needed) and the ratio
// virtual / wall, the project's speed figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench.h"
#include "console/bench_platform.h"
#include "console/qs4.h"
#include "host/test_host.h"
#include "tests/program/settled_bench.h"

namespace {

struct Board {
    Board() : b(bench::BenchConfig{}), p(b), h(p), q(h) {
        h.log_ports(false);
        q.init();
    }
    bench::Bench b;
    qs4::testing::SettledBench p;  // the test host's idea of a wait for ever, as in the program tests
    qs4::TestHost h;
    qs4::Qs4 q;
};

void report(benchmark::State& state, double virtual_ns, double wall_ns) {
    state.counters["virtual_ms"] = benchmark::Counter(virtual_ns / 1e6, benchmark::Counter::kAvgIterations);
    state.counters["virtual/wall"] = benchmark::Counter(wall_ns > 0 ? virtual_ns / wall_ns : 0);
}

// One pass: the run is stopped by a key typed once the second pass's screen is up, and q.
void BM_AutomaticTestPass(benchmark::State& state) {
    double virtual_ns = 0;
    double wall_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto board = std::make_unique<Board>();
        char line[64];
        std::snprintf(line, sizeof line, "\n\npass count      = %12lu d", 1ul);
        board->h.keys_when(line, "x");
        board->h.keys_when("space bar to continue or q to quit", "q");
        const uint64_t v0 = board->b.now_ns();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        try {
            board->q.test_driver();
        } catch (const qs4::EndOfInput&) {
            state.SkipWithError("the automatic test waited for a key that never came");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        virtual_ns += double(board->b.now_ns() - v0);
        wall_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        board.reset();
        state.ResumeTiming();
    }
    report(state, virtual_ns, wall_ns);
}
BENCHMARK(BM_AutomaticTestPass)->Unit(benchmark::kMillisecond);

void BM_TransferCounterTest(benchmark::State& state) {
    Board board;
    double virtual_ns = 0;
    double wall_ns = 0;
    for (auto _ : state) {
        const uint64_t v0 = board.b.now_ns();
        const auto t0 = std::chrono::steady_clock::now();
        board.q.x_count_test();
        const auto t1 = std::chrono::steady_clock::now();
        virtual_ns += double(board.b.now_ns() - v0);
        wall_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        board.h.clear_transcript();
    }
    report(state, virtual_ns, wall_ns);
}
BENCHMARK(BM_TransferCounterTest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
