// The two costs under every figure: one port access from the program through its host into the chip
// model, and one byte of a data phase between the disk and the DMA buffer, by DMA and through the FIFO.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/bench.h"
#include "bench/coroutine.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "controller/regs.h"
#include "host/test_host.h"
#include "tests/benchmarks/harness.h"
#include "tests/program/bench_rig.h"

namespace qs4::benchmarks {
namespace {

// A Status read and a start-count write, through the program's calls to its host: the terminal host
// over the bench, as the program runs at a terminal. Neither starts anything in the chip.
void PortAccess(benchmark::State& state) {
    TerminalRig rig;
    if (!rig.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    Qs4& q = rig.program();
    uint8_t value = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        value = q.inportb(reg::kStatus);
        benchmark::DoNotOptimize(value);
        q.outportb(reg::kTcLow, value);
    }
    const double wall_ns =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    state.counters["ns_per_access"] = wall_ns / (2.0 * double(state.iterations()));
}
BENCHMARK(PortAccess)->Name("PortAccess/terminal_host");

// A board's turn handed over and back: the bench's thread resumes a coroutine that suspends at once,
// two stack switches per iteration (Boost.Context's fcontext, as the boards' turns use it).
void CoroutineSwitch(benchmark::State& state) {
    bool done = false;
    bench::Coroutine* self = nullptr;
    bench::Coroutine board([&] {
        while (!done) self->suspend();
    });
    self = &board;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) board.resume();
    const double wall_ns =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    state.counters["ns_per_switch"] = wall_ns / (2.0 * double(state.iterations()));
    done = true;
    board.resume();  // the body ends: a coroutine that started must finish before it goes
}
BENCHMARK(CoroutineSwitch)->Name("CoroutineSwitch/resume_suspend");

enum class Path { DmaRead, DmaWrite, FifoWrite };

// Whole Read (6) and Write (6) commands of 1, 4 and 16 KiB to the disk at ID 0 through the program's
// DATA_DRIVER, one of each size per iteration so that a change in the machine's load hits all three.
// The test host stands in for the terminal (its keyboard checks cost no system call, so the keyboard
// does not hide the data path), port logging off. Per byte is the slope between 4 and 16 KiB, which
// leaves out the command's fixed cost (selection, status, message, the disk's access time);
// slope_ratio is that slope over the one between 1 and 4 KiB: 1 when the time grows linearly.
void DataPhase(benchmark::State& state, Path path) {
    testing::BenchRig rig({}, {.log_ports = false});
    bench::Bench& b = rig.b;
    TestHost& h = rig.h;
    Qs4& q = rig.q;
    q.parms.detail = 'n';
    q.parms.DMA = path == Path::FifoWrite ? 'n' : 'y';
    q.parms.blksize = 512;
    q.load_regs();

    constexpr uint32_t kBlocks[3] = {2, 8, 32};
    // The blocks read back hold data.
    q.parms.blkcount = kBlocks[2];
    q.fillbuff('i', 0);
    q.EXSCSI('w');
    if (q.scsi_error) {
        state.SkipWithError("the write before the reads failed");
        return;
    }
    const char rw = path == Path::DmaRead ? 'r' : 'w';
    std::vector<double> wall_ns[3];
    std::vector<double> bench_ns[3];
    std::vector<double> per_byte_runs;  // the slope of each iteration
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            q.parms.blkcount = kBlocks[k];
            q.byte_count = uint16_t(q.parms.blksize * kBlocks[k]);
            const uint64_t v0 = b.now_ns();
            const auto t0 = std::chrono::steady_clock::now();
            q.EXSCSI(rw);
            wall_ns[k].push_back(double(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
            bench_ns[k].push_back(double(b.now_ns() - v0));
            if (q.scsi_error) {
                state.SkipWithError("a command failed");
                return;
            }
            h.clear_transcript();
        }
        const double bytes = double((kBlocks[2] - kBlocks[1]) * 512);
        per_byte_runs.push_back((wall_ns[2].back() - wall_ns[1].back()) / bytes);
    }
    // The last read brought the 16 KiB written at the start back.
    if (path == Path::DmaRead) {
        q.check_buf(0);
        if (q.test_error) {
            state.SkipWithError("the data read back differs from the data written");
            return;
        }
    }
    double t[3];
    double v[3];
    double bytes[3];
    for (int k = 0; k < 3; ++k) {
        t[k] = median(wall_ns[k]);
        v[k] = median(bench_ns[k]);
        bytes[k] = double(kBlocks[k] * 512);
    }
    const double per_byte = (t[2] - t[1]) / (bytes[2] - bytes[1]);
    const double per_byte_small = (t[1] - t[0]) / (bytes[1] - bytes[0]);
    // Wall time per byte (the median of each iteration's slope, with its minimum and spread) beside
    // the bench time a byte stands for on the cable: their ratio is the data phase's speed figure.
    set_median(state, "ns_per_byte", per_byte_runs);
    const double bench_per_byte = (v[2] - v[1]) / (bytes[2] - bytes[1]);
    state.counters["bench_ns_per_byte"] = bench_per_byte;
    state.counters["ratio"] = per_byte > 0 ? bench_per_byte / per_byte : 0;
    state.counters["slope_ratio"] = per_byte_small > 0 ? per_byte / per_byte_small : 0;
    state.counters["us_1KiB"] = t[0] / 1e3;
    state.counters["us_4KiB"] = t[1] / 1e3;
    state.counters["us_16KiB"] = t[2] / 1e3;
}
BENCHMARK_CAPTURE(DataPhase, dma_read, Path::DmaRead)->Name("DataPhase/dma_read")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DataPhase, dma_write, Path::DmaWrite)->Name("DataPhase/dma_write")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DataPhase, fifo_write, Path::FifoWrite)
    ->Name("DataPhase/fifo_write")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qs4::benchmarks
