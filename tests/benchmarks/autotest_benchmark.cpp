// The program's heaviest load: one whole pass of the automatic test on the standard bench, and the
// transfer-counter self-test alone. Each run reports the bench time the work stands for (what the
// card would have needed), the wall time it took here and their ratio, the project's speed figure.
//
// The pass runs three ways: over the scripted test host in this process, and as build/qs4 itself with
// its keys from a pseudo-terminal (where engineers run it) and from a pipe. The program's own report
// on standard error gives the bench and wall time of those two, the kernel its peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/test_host.h"
#include "tests/benchmarks/harness.h"
#include "tests/program/bench_rig.h"
#include "tests/program/settled_bench.h"

namespace qs4::benchmarks {
namespace {

// The program tests' rig, ports unlogged; its SettledBench is the test host's idea of a wait for ever.
struct Board : qs4::testing::BasicRig<qs4::testing::SettledBench> {
    Board() : BasicRig({}, {.log_ports = false}) {}
};

double ns_since(std::chrono::steady_clock::time_point t0) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Bench time and wall time of each run, in nanoseconds: the counters are their medians.
struct Runs {
    std::vector<double> bench_ns;
    std::vector<double> wall_ns;
    std::vector<double> ratio;

    void add(double bench, double wall) {
        bench_ns.push_back(bench);
        wall_ns.push_back(wall);
        ratio.push_back(wall > 0 ? bench / wall : 0);
    }
    void report(benchmark::State& state, const char* bench_name) const {
        std::vector<double> bench_s, wall_s;
        for (double ns : bench_ns) bench_s.push_back(ns / 1e9);
        for (double ns : wall_ns) wall_s.push_back(ns / 1e9);
        state.counters[bench_name] = median(bench_s);
        set_median(state, "wall_s", wall_s);
        set_median(state, "ratio", ratio);
    }
};

// One pass over the test host: stopped by a key typed once the second pass's screen is up, and q.
void AutomaticTestPassTestHost(benchmark::State& state) {
    Runs runs;
    for (auto _ : state) {
        state.PauseTiming();
        auto board = std::make_unique<Board>();
        board->h.keys_when("\n\n" + pass_count_line(1), "x");
        board->h.keys_when("space bar to continue or q to quit", "q");
        const uint64_t v0 = board->b.now_ns();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        try {
            board->q.test_driver();
        } catch (const EndOfInput&) {
            state.SkipWithError("the automatic test waited for a key that never came");
            break;
        }
        const double wall = ns_since(t0);

        state.PauseTiming();
        runs.add(double(board->b.now_ns() - v0), wall);
        board.reset();
        state.ResumeTiming();
    }
    runs.report(state, "bench_s");
}
BENCHMARK(AutomaticTestPassTestHost)->Name("AutomaticTestPass/test_host")->Unit(benchmark::kMillisecond);

// The screen up to the end of the first pass shows no failure.
bool first_pass_clean(const ProgramChild& child, size_t end) {
    const std::string first = child.screen().substr(0, end);
    return first.find("FAIL") == std::string::npos && first.find("ERROR") == std::string::npos;
}

// build/qs4: '4', a key once the second pass's screen is up, q for the prompt it gets, q at the menu.
// At a terminal each key goes when the screen asks for it; a pipe has them all at once, and the program
// shows the ones typed ahead to its waits for the controller only after 120 s of bench time without a
// key read (the automatic test's waits never find the hardware idle), that is in the second pass.
void AutomaticTestPassProgram(benchmark::State& state, ProgramChild::Keys keys) {
    const bool terminal = keys == ProgramChild::Keys::Terminal;
    Runs runs;
    std::vector<double> user_s, system_s;
    double peak_rss = 0;
    for (auto _ : state) {
        ProgramChild child(keys);
        if (!child.started()) {
            state.SkipWithError("could not start the program");
            return;
        }
        const char* failed = nullptr;
        size_t first_pass_end = 0;
        if (terminal) {
            if (!child.expect(kMenuPrompt, 10)) failed = "no main menu";
            child.send("4");
            if (!failed && !child.expect(pass_count_line(1), 60)) failed = "the first pass did not end";
            first_pass_end = child.expected_end();
            child.send("x");
            if (!failed && !child.expect("space bar to continue or q to quit", 60)) failed = "the key did not stop the pass";
            child.send("q");
            if (!failed && !child.expect(kMenuPrompt, 10)) failed = "no main menu after the test";
            child.send("q");
        } else {
            child.send("4xqq");
            child.end_keys();
        }
        if (!child.finish(60) && !failed) failed = "the program did not end";
        if (!terminal && !failed) {
            if (!child.expect(pass_count_line(1), 0)) failed = "the first pass did not end";
            first_pass_end = child.expected_end();
            if (!failed && !child.expect("space bar to continue or q to quit", 0)) failed = "the key did not stop the pass";
        }
        ProgramChild::Report report;
        if (!failed && child.exit_status() != 0) failed = "the program's exit status was not 0";
        if (!failed && !first_pass_clean(child, first_pass_end)) failed = "the first pass failed";
        if (!failed && !child.report(report)) failed = "no bench report on standard error";
        if (failed) {
            state.SkipWithError(failed);
            return;
        }
        state.SetIterationTime(report.wall_s);
        runs.add(report.bench_s * 1e9, report.wall_s * 1e9);
        user_s.push_back(child.user_s());
        system_s.push_back(child.system_s());
        peak_rss = std::max(peak_rss, child.peak_rss_mib());
    }
    runs.report(state, "bench_s");
    state.counters["peak_rss_mib"] = peak_rss;
    // Processor time of the whole run: with wall_s it tells how much the machine's load held it back,
    // and how much went to system calls.
    state.counters["user_s"] = median(user_s);
    state.counters["sys_s"] = median(system_s);
}
BENCHMARK_CAPTURE(AutomaticTestPassProgram, terminal, ProgramChild::Keys::Terminal)
    ->Name("AutomaticTestPass/qs4_terminal")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AutomaticTestPassProgram, piped, ProgramChild::Keys::Pipe)
    ->Name("AutomaticTestPass/qs4_piped")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two boards on one cable, both programs in build/qs4: the first runs the automatic test against the
// second in target mode (its setup My ID 7, Target ID 6), keys from a pipe; the x shows after 120 s of
// bench time. On as many processors as the machine gives, and on one alone: every board runs on the
// program's one thread, so one core must do as well.
void TwoBoardsProgram(benchmark::State& state, bool one_core) {
    const int cpu = one_core ? one_cpu() : -1;
    if (one_core && cpu < 0) {
        state.SkipWithError("no processor to pin the program to");
        return;
    }
    const std::vector<std::string> options = {"--no-peer", "--no-disk", "0", "--board", "--board-keys", "sm7\\rt6\\rqt"};
    Runs runs;
    std::vector<double> peak_rss;
    for (auto _ : state) {
        ProgramChild child(ProgramChild::Keys::Pipe, options, cpu);
        if (!child.started()) {
            state.SkipWithError("could not start the program");
            return;
        }
        child.send("st7\rq4xqq");
        child.end_keys();
        const char* failed = nullptr;
        ProgramChild::Report report;
        if (!child.finish(120)) failed = "the program did not end";
        else if (child.exit_status() != 0) failed = "the program's exit status was not 0";
        else if (!child.expect(pass_count_line(1), 0)) failed = "the first pass did not end";
        else if (!first_pass_clean(child, child.expected_end())) failed = "the first pass failed";
        else if (!child.report(report)) failed = "no bench report on standard error";
        if (failed) {
            state.SkipWithError(failed);
            return;
        }
        state.SetIterationTime(report.wall_s);
        runs.add(report.bench_s * 1e9, report.wall_s * 1e9);
        peak_rss.push_back(child.peak_rss_mib());
    }
    runs.report(state, "bench_s");
    state.counters["peak_rss_mib"] = *std::max_element(peak_rss.begin(), peak_rss.end());
    if (one_core) state.counters["cpu"] = cpu;
}
BENCHMARK_CAPTURE(TwoBoardsProgram, many_cores, false)
    ->Name("TwoBoards/qs4_piped")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TwoBoardsProgram, one_core, true)
    ->Name("TwoBoards/qs4_piped_one_core")
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The transfer-counter test, all 65535 counts, over the test host.
void TransferCounterTestHost(benchmark::State& state) {
    Board board;
    Runs runs;
    for (auto _ : state) {
        const uint64_t v0 = board.b.now_ns();
        const auto t0 = std::chrono::steady_clock::now();
        board.q.x_count_test();
        const double wall = ns_since(t0);
        runs.add(double(board.b.now_ns() - v0), wall);
        if (board.q.test_error) {
            state.SkipWithError("the transfer-counter test failed");
            return;
        }
        board.h.clear_transcript();
    }
    runs.report(state, "card_s");
}
BENCHMARK(TransferCounterTestHost)->Name("TransferCounterTest/test_host")->Unit(benchmark::kMicrosecond);

// The same through the terminal host, its screen a pseudo-terminal.
void TransferCounterTerminal(benchmark::State& state) {
    TerminalRig rig;
    if (!rig.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    Runs runs;
    for (auto _ : state) {
        const uint64_t v0 = rig.bench().now_ns();
        const auto t0 = std::chrono::steady_clock::now();
        rig.program().x_count_test();
        const double wall = ns_since(t0);
        runs.add(double(rig.bench().now_ns() - v0), wall);
        if (rig.program().test_error) {
            state.SkipWithError("the transfer-counter test failed");
            return;
        }
    }
    runs.report(state, "card_s");
}
BENCHMARK(TransferCounterTerminal)->Name("TransferCounterTest/terminal_host")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qs4::benchmarks
