// The program over the test host on the simulated bench, as the program tests, the real-target tests and
// the benchmarks drive it: the bench that command-line options set up; run an operation until it returns
// or waits for a key that never comes, a SCSI menu command, the screen, the DMA buffer.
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

// What a rig sets up around the program's init: port logging, the views of the cable kept in memory
// (before anything goes on the cable), and, on a platform with a deadline (SettledBench), the bench time
// after which the hardware counts as idle, from the end of the init.
struct RigSetup {
    bool log_ports = true;
    bool capture_trace = false;
    bool capture_vcd = false;
    uint64_t deadline_ns = 0;  // 0: none
};

// The bench, the platform the program reaches it through (BenchPlatform, SettledBench or one derived
// from them), the test host and the program on it, initialised, with an empty transcript.
template <typename Platform = BenchPlatform>
struct BasicRig {
    bench::Bench b;
    Platform p{b};
    TestHost h{p};
    Qs4 q{h};
    bool ended_waiting = false;

    explicit BasicRig(const bench::BenchConfig& config = {}, const RigSetup& setup = {}) : b(config) {
        if (setup.capture_trace) b.trace().capture();
        if (setup.capture_vcd) b.vcd().capture();
        if (!setup.log_ports) h.log_ports(false);
        q.init();
        if constexpr (requires { p.set_deadline_ns(uint64_t{}); }) {
            if (setup.deadline_ns) p.set_deadline_ns(b.now_ns() + setup.deadline_ns);
        }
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
    // One of the program's entries (a menu's command) with these keys.
    void entry(void (Qs4::*e)(), const std::string& keys) {
        h.keys(keys);
        run([&] { (q.*e)(); });
    }
    const std::string& out() const { return h.transcript(); }
    bool clean() const { return out().find("ERROR") == std::string::npos && q.scsi_error == 0 && !ended_waiting; }
    // The DMA buffer: an incrementing fill from `start`, or `data` at offset `at`; `n` bytes of it from
    // offset `from`.
    void fill(uint8_t start, int n) {
        for (int k = 0; k < n; ++k) q.pokeb(q.dmabyte + k, uint8_t(start + k));
    }
    void fill(const std::vector<uint8_t>& data, int at = 0) {
        for (size_t k = 0; k < data.size(); ++k) q.pokeb(q.dmabyte + int(at + k), data[k]);
    }
    std::vector<uint8_t> buffer(int from, int n) {
        std::vector<uint8_t> v;
        for (int k = 0; k < n; ++k) v.push_back(q.peekb(q.dmabyte + from + k));
        return v;
    }
    std::vector<uint8_t> buffer(int n) { return buffer(0, n); }
};

using BenchRig = BasicRig<BenchPlatform>;

}  // namespace qs4::testing
