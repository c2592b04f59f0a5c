// The program over the test host on the simulated bench, as most program tests drive it: the bench
// that command-line options set up; run an operation until it returns or waits for a key that never
// comes, a SCSI menu command, the screen, the DMA buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/options.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/test_host.h"

namespace qs4::testing {

// The bench that these command-line options set up.
inline bench::BenchConfig bench_options(std::vector<std::string> args) {
    args.insert(args.begin(), "qs4");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    bench::BenchConfig c;
    const bench::OptionsResult r = bench::parse_options(int(argv.size()), argv.data(), c);
    EXPECT_TRUE(r.ok) << r.error;
    return c;
}

// An incrementing pattern of `n` bytes from `start`.
inline std::vector<uint8_t> pattern(uint8_t start, int n) {
    std::vector<uint8_t> v;
    for (int k = 0; k < n; ++k) v.push_back(uint8_t(start + k));
    return v;
}

struct BenchRig {
    bench::Bench b;
    BenchPlatform p{b};
    TestHost h{p};
    Qs4 q{h};
    bool ended_waiting = false;

    explicit BenchRig(const bench::BenchConfig& config = {}) : b(config) {
        q.init();
        h.clear_transcript();
        h.clear_port_log();
    }
    // Runs `f` until it returns, or until it waits for a key the script will never give.
    template <typename F>
    void run(F f) {
        try {
            f();
        } catch (const EndOfInput&) {
            ended_waiting = true;
        }
    }
    void menu(const std::string& keys) {
        h.keys(keys);
        run([&] { q.entry_scsi_menu(); });
    }
    const std::string& out() const { return h.transcript(); }
    bool clean() const { return out().find("ERROR") == std::string::npos && q.scsi_error == 0 && !ended_waiting; }
    // The DMA buffer: an incrementing fill from `start`, and `n` bytes of it from offset `from`.
    void fill(uint8_t start, int n) {
        for (int k = 0; k < n; ++k) q.pokeb(q.dmabyte + k, uint8_t(start + k));
    }
    std::vector<uint8_t> buffer(int from, int n) {
        std::vector<uint8_t> v;
        for (int k = 0; k < n; ++k) v.push_back(q.peekb(q.dmabyte + from + k));
        return v;
    }
    std::vector<uint8_t> buffer(int n) { return buffer(0, n); }
};

}  // namespace qs4::testing
