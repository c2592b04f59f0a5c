// What the speed benchmarks share: the program as a child process on a pseudo-terminal or behind
// pipes, the program's terminal host in this process on a pseudo-terminal, and the median of samples.
//
// The child is build/qs4 itself, driven like an engineer drives it: keys typed once the screen shows
// what they answer, the bench's report read from its standard error, its CPU time and peak memory
// taken from the kernel.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/terminal_host.h"

namespace qs4::benchmarks {

// The middle value (the mean of the two middle ones for an even count); 0 for none. A median keeps
// the odd run that the machine's other work slowed down from moving the figure.
double median(std::vector<double> samples);

// A figure of several runs as counters: `name` the median, `name_min` the smallest and `name_spread`
// the largest less the smallest, so that a reader sees how much the machine's load moved it.
void set_median(benchmark::State& state, const std::string& name, const std::vector<double>& samples);

// Seconds of wall time on the steady clock.
double wall_now_s();

// The first line of a pass screen of the automatic test, as the program prints it.
std::string pass_count_line(unsigned long pass);

// The menu's prompt: the main menu is up and waits for its key.
inline constexpr std::string_view kMenuPrompt = "\n ? ";

// build/qs4 in a child process, its keys from a pseudo-terminal (as at an engineer's terminal) or from
// a pipe, its screen read back here. Standard error goes to a pipe of its own: the bench's report.
class ProgramChild {
public:
    enum class Keys { Terminal, Pipe };

    // `cpu` >= 0: the child runs on that processor only (as `taskset -c CPU` would start it).
    ProgramChild(Keys keys, const std::vector<std::string>& options = {}, int cpu = -1);
    ~ProgramChild();  // a child still running is killed
    ProgramChild(const ProgramChild&) = delete;
    ProgramChild& operator=(const ProgramChild&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads the screen until `text` appears after the end of the text expected last. False when it has
    // not come within `timeout_s` of wall time, or the program has ended without it.
    bool expect(std::string_view text, double timeout_s);
    // Where the text expected last ends in screen().
    size_t expected_end() const { return matched_; }
    void send(std::string_view keys);
    // The end of the keyboard input: the key pipe closes (nothing on a terminal).
    void end_keys();
    // Reads the screen for `seconds` of wall time.
    void read_for(double seconds);
    // CPU time (user and system) the child has used so far, in seconds; negative if unknown.
    double cpu_s() const;
    // Reads until the program ends, killing it after `timeout_s`. True when it ended by itself.
    bool finish(double timeout_s);

    // After finish: the exit status (128 + the signal for a signal) and the peak resident set: the
    // program's own high-water mark (VmHWM), read while it ran. (The kernel's ru_maxrss of a child
    // keeps the forked parent's mark across the exec and can over-report.)
    int exit_status() const { return exit_status_; }
    double peak_rss_mib() const { return double(peak_rss_kib_) / 1024.0; }
    // After finish: the processor time of the whole run, in the program and in the kernel for it.
    double user_s() const { return double(usage_.ru_utime.tv_sec) + double(usage_.ru_utime.tv_usec) / 1e6; }
    double system_s() const { return double(usage_.ru_stime.tv_sec) + double(usage_.ru_stime.tv_usec) / 1e6; }

    // On a terminal the line ends come back as "\r\n".
    const std::string& screen() const { return screen_; }
    const std::string& errors() const { return errors_; }

    // The bench's report: "bench: virtual time X s, wall time Y s, virtual/wall Z".
    struct Report {
        double bench_s = 0;
        double wall_s = 0;
        double ratio = 0;
    };
    bool report(Report& r) const;

private:
    // Reads what comes within `timeout_ms`; false once both the screen and standard error have closed.
    bool pump(int timeout_ms);
    // The child's VmHWM now, kept when it is the largest yet.
    void sample_peak();
    void close_fd(int& fd);

    pid_t pid_ = -1;
    bool pty_ = false;
    int keys_fd_ = -1;    // the terminal's master side, or the key pipe's write end
    int screen_fd_ = -1;  // the terminal's master side, or the screen pipe's read end
    int err_fd_ = -1;
    std::string screen_;
    std::string errors_;
    size_t matched_ = 0;
    bool reaped_ = false;
    int exit_status_ = -1;
    struct rusage usage_ {};
    long peak_rss_kib_ = 0;
};

// A processor this process may run on, for a child pinned to one (the last of them, which a
// machine's other work uses least often); -1 when none can be told.
int one_cpu();

// The program with its terminal host in this process, standard input and output on the slave side of a
// pseudo-terminal while the rig lives (a thread reads the master side away), as at a terminal. The
// process's own standard input and output come back when it goes.
class TerminalRig {
public:
    TerminalRig();
    ~TerminalRig();
    TerminalRig(const TerminalRig&) = delete;
    TerminalRig& operator=(const TerminalRig&) = delete;

    bool ok() const { return program_ != nullptr; }
    bench::Bench& bench() { return *bench_; }
    Qs4& program() { return *program_; }

private:
    void drain();

    int master_ = -1;
    int slave_ = -1;
    int saved_in_ = -1;
    int saved_out_ = -1;
    bool out_was_terminal_ = false;
    std::atomic<bool> stop_{false};
    std::thread drainer_;
    std::unique_ptr<bench::Bench> bench_;
    std::unique_ptr<BenchPlatform> platform_;
    std::unique_ptr<TerminalHost> host_;
    std::unique_ptr<Qs4> program_;
};

}  // namespace qs4::benchmarks
