// The speed benchmarks' main: every benchmark runs, each printed with its counters as plain numbers
// (a ratio as a ratio, times in seconds or nanoseconds), then one table of the figures against their
// goals, with the machine's load average before and after, since a busy machine slows every figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the registered benchmarks through a reporter that prints each run as it finishes and keeps
// a copy, then sets the kept figures against a fixed table of goals. Each table row names a
// benchmark and one of its counters; after the runs, print_table looks the pair up, formats the
// value and judges it by the row's kind of goal. The link between rows and benchmarks is by text
// alone, so renaming a benchmark or a counter means changing its rows too. The load average is
// read on both sides of the runs, outside the measured work.
enum class Goal { AtLeast, AtMost, Linear, Paced, None };

// The format must take exactly one double, and it also prints the minimum and the spread.
// goal_text is only displayed, while goal and bound decide the verdict, so they have to be changed
// together. The bound counts for AtLeast and AtMost alone; the other kinds use the constants below
// or no limit, and their rows hold 0.
struct Row {
    const char* figure;
    const char* benchmark;  // the benchmark's name
    const char* counter;
    const char* format;     // printf format of the value
    const char* goal_text;
    Goal goal;
    double bound;
};

// A slope ratio this close to 1 is a straight line: the larger transfers cost per byte what the
// smaller ones do.
constexpr double kLinearLow = 0.75;
// About 1 / 0.75, so a slope ratio and its inverse are treated nearly alike.
constexpr double kLinearHigh = 1.33;
// A paced run's bench time over wall time, as a share of its factor: at most the factor (a last
// millisecond's worth may run ahead), and not much less.
constexpr double kPacedLow = 0.95;
constexpr double kPacedHigh = 1.01;

// Rows print in this order, and a figure that starts with two spaces belongs to the row above it.
// One benchmark may serve several rows through different counters. A percent sign is doubled in
// the format, which printf interprets, but single in the goal text, which is printed as an
// argument.
constexpr Row kRows[] = {
    {"Transfer-counter test, card time / wall time, terminal host", "TransferCounterTest/terminal_host", "ratio",
     "%.0fx", "at least 500x", Goal::AtLeast, 500},
    {"  the same over the test host", "TransferCounterTest/test_host", "ratio", "%.0fx", "-", Goal::None, 0},
    {"Automatic-test pass, bench time / wall time, at a terminal", "AutomaticTestPass/qs4_terminal", "ratio",
     "%.0fx", "at least 1000x", Goal::AtLeast, 1000},
    {"Automatic-test pass, bench time / wall time, piped", "AutomaticTestPass/qs4_piped", "ratio", "%.0fx",
     "at least 1000x", Goal::AtLeast, 1000},
    {"  the same over the test host", "AutomaticTestPass/test_host", "ratio", "%.0fx", "-", Goal::None, 0},
    {"Two boards: automatic test against target mode, piped", "TwoBoards/qs4_piped", "ratio", "%.0fx",
     "at least 1000x", Goal::AtLeast, 1000},
    {"  the same on one core (the program pinned to one CPU)", "TwoBoards/qs4_piped_one_core", "ratio", "%.0fx",
     "at least 1000x", Goal::AtLeast, 1000},
    {"One port access through the host into the chip model", "PortAccess/terminal_host", "ns_per_access",
     "%.1f ns", "at most 5 ns", Goal::AtMost, 5},
    {"One stack switch between boards' programs (coroutine)", "CoroutineSwitch/resume_suspend", "ns_per_switch",
     "%.1f ns", "-", Goal::None, 0},
    {"One byte of a data phase, DMA read", "DataPhase/dma_read", "ns_per_byte", "%.1f ns", "at most 3 ns",
     Goal::AtMost, 3},
    {"  bench time of that byte on the cable", "DataPhase/dma_read", "bench_ns_per_byte", "%.0f ns", "-", Goal::None, 0},
    {"One byte of a data phase, DMA write", "DataPhase/dma_write", "ns_per_byte", "%.1f ns", "at most 3 ns",
     Goal::AtMost, 3},
    {"  bench time of that byte on the cable", "DataPhase/dma_write", "bench_ns_per_byte", "%.0f ns", "-", Goal::None, 0},
    {"One byte of a data phase, FIFO write", "DataPhase/fifo_write", "ns_per_byte", "%.1f ns", "at most 3 ns",
     Goal::AtMost, 3},
    {"  bench time of that byte on the cable", "DataPhase/fifo_write", "bench_ns_per_byte", "%.0f ns", "-", Goal::None,
     0},
    {"Paced at the card's speed (--pace 1), bench/wall per factor", "Paced/card_transfer_counter", "pace_share",
     "%.3f", "0.95-1.01", Goal::Paced, 0},
    {"  processor time of that run", "Paced/card_transfer_counter", "cpu_percent", "%.1f %%", "at most 5 %",
     Goal::AtMost, 5},
    {"Paced at 100x (--pace 100), bench/wall per factor", "Paced/hundred_automatic_test", "pace_share", "%.3f",
     "0.95-1.01", Goal::Paced, 0},
    {"Idle CPU at the main menu", "IdleCpu/main_menu", "cpu_percent", "%.2f %%", "at most 1 %", Goal::AtMost, 1},
    {"Idle CPU in target mode without a peer", "IdleCpu/target_no_peer", "cpu_percent", "%.2f %%", "at most 1 %",
     Goal::AtMost, 1},
    {"Peak RSS, automatic-test pass at a terminal", "AutomaticTestPass/qs4_terminal", "peak_rss_mib", "%.1f MiB",
     "at most 16 MB", Goal::AtMost, 16},
    {"Peak RSS, automatic-test pass piped", "AutomaticTestPass/qs4_piped", "peak_rss_mib", "%.1f MiB",
     "at most 16 MB", Goal::AtMost, 16},
    {"Peak RSS, two boards", "TwoBoards/qs4_piped", "peak_rss_mib", "%.1f MiB", "at most 16 MB", Goal::AtMost, 16},
    {"Growth with size, DMA read 1/4/16 KiB (slope ratio)", "DataPhase/dma_read", "slope_ratio", "%.2f",
     "linear (about 1)", Goal::Linear, 0},
    {"Growth with size, FIFO write 1/4/16 KiB (slope ratio)", "DataPhase/fifo_write", "slope_ratio", "%.2f",
     "linear (about 1)", Goal::Linear, 0},
    {"Automatic-test pass piped, extra wall per line of --trace", "TraceCost/listing", "ns_per_line",
     "%.0f ns", "at most 500 ns", Goal::AtMost, 500},
    {"  the same as a share of the pass without it", "TraceCost/listing", "extra_percent", "%.0f %%", "-",
     Goal::None, 0},
    {"  the listing of the pass", "TraceCost/listing", "trace_mib", "%.1f MiB", "at most 64 MB", Goal::AtMost, 64},
    {"  extra wall time with --vcd (to its 64 MB limit)", "TraceCost/waveform", "extra_percent", "%.0f %%", "-",
     Goal::None, 0},
    {"  extra wall time with both", "TraceCost/both", "extra_percent", "%.0f %%", "-", Goal::None, 0},
    {"  extra wall time with --trace-only cable", "TraceCost/cable_only", "extra_percent", "%.0f %%", "-",
     Goal::None, 0},
    {"  its listing", "TraceCost/cable_only", "trace_mib", "%.1f MiB", "-", Goal::None, 0},
    {"  extra wall time with a listing stopped at its 1 MB bound", "TraceCost/stopped", "extra_percent", "%.0f %%",
     "at most 15 %", Goal::AtMost, 15},
};

// The console output with every counter as a plain number, and the runs kept for the table.
class FiguresReporter : public benchmark::ConsoleReporter {
public:
    // Without the tabular option the base class prints the header once, not again whenever the set
    // of counters changes.
    FiguresReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        // Aggregates over repetitions are left out of the kept runs, so the table shows measured
        // runs only. The base class still gets them all and calls PrintHeader and PrintRunData
        // below.
        for (const Run& r : reports)
            if (r.run_type == Run::RT_Iteration) runs_.push_back(r);
        ConsoleReporter::ReportRuns(reports);
    }

    void print_table(const double (&load_before)[3], const double (&load_after)[3]) const {
        // A median's minimum and spread (largest less smallest) stand beside it where the runs gave them.
        std::printf("\n%-58s %14s  %-18s %-4s %s\n", "Figure", "value", "goal", "met", "min, spread");
        std::printf("%s\n", std::string(124, '-').c_str());
        for (const Row& row : kRows) {
            const Run* run = find(row.benchmark);
            std::string value = "not run";
            std::string range;
            const char* met = "-";
            if (run && run->error_occurred) {
                value = "failed";
            } else if (run) {
                auto c = run->counters.find(row.counter);
                // A run that lacks the row's counter keeps the text "not run", the same as a
                // benchmark that was filtered out.
                if (c != run->counters.end()) {
                    const double v = c->second.value;
                    char text[48];
                    std::snprintf(text, sizeof text, row.format, v);
                    value = text;
                    met = goal_met(row, v) ? "yes" : "no";
                    // goal_met answers true for a row without a goal, so the "yes" is taken back
                    // here.
                    if (row.goal == Goal::None) met = "-";
                    auto lo = run->counters.find(std::string(row.counter) + "_min");
                    auto spread = run->counters.find(std::string(row.counter) + "_spread");
                    // The range needs both counters, which set_median writes together; a benchmark
                    // that sets a plain counter leaves the column empty.
                    if (lo != run->counters.end() && spread != run->counters.end()) {
                        char a[48], b[48];
                        std::snprintf(a, sizeof a, row.format, lo->second.value);
                        std::snprintf(b, sizeof b, row.format, spread->second.value);
                        range = std::string(a) + ", " + b;
                    }
                }
            }
            std::printf("%-58s %14s  %-18s %-4s %s\n", row.figure, value.c_str(), row.goal_text, met, range.c_str());
        }
        std::printf("\nLoad average (1, 5, 15 min) before: %.2f %.2f %.2f, after: %.2f %.2f %.2f; %u cores\n",
                    load_before[0], load_before[1], load_before[2], load_after[0], load_after[1], load_after[2],
                    std::thread::hardware_concurrency());
        // The table says only "failed", so the messages follow it, including those of benchmarks
        // that have no row.
        for (const Run& r : runs_)
            if (r.error_occurred) std::printf("%s failed: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
    }

protected:
    void PrintHeader(const Run&) override {
        auto& os = GetOutputStream();
        os << std::string(114, '-') << "\n";
        char line[160];
        std::snprintf(line, sizeof line, "%-60s %14s %10s  %s\n", "Benchmark", "wall/iteration", "iterations",
                      "counters");
        os << line << std::string(114, '-') << "\n";
    }

    void PrintRunData(const Run& r) override {
        auto& os = GetOutputStream();
        char line[256];
        // A failed run has no usable time or counters, so its message takes their place.
        if (r.error_occurred) {
            std::snprintf(line, sizeof line, "%-60s ERROR: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
            os << line;
            return;
        }
        // The time and its unit fill 11 + 1 + 2 = 14 columns, the width of the "wall/iteration"
        // heading; a change to one needs the same change in the other.
        std::snprintf(line, sizeof line, "%-60s %11.4g %-2s %10lld ", r.benchmark_name().c_str(),
                      r.GetAdjustedRealTime(), benchmark::GetTimeUnitString(r.time_unit),
                      static_cast<long long>(r.iterations));
        os << line;
        for (const auto& [name, counter] : r.counters) {
            std::snprintf(line, sizeof line, " %s=%.4g", name.c_str(), counter.value);
            os << line;
        }
        os << "\n";
    }

private:
    // Limits are inclusive and the unrounded value is compared: 5.04 against at most 5 prints as
    // "5.0 ns" and still gets "no". A NaN fails every comparison, so it never meets a limit.
    static bool goal_met(const Row& row, double v) {
        switch (row.goal) {
        case Goal::AtLeast: return v >= row.bound;
        case Goal::AtMost: return v <= row.bound;
        case Goal::Linear: return v >= kLinearLow && v <= kLinearHigh;
        case Goal::Paced: return v >= kPacedLow && v <= kPacedHigh;
        case Goal::None: return true;
        }
        return false;
    }

    // Compares the bare function name, because the full name also carries suffixes such as
    // "/iterations:1/manual_time". With repetitions the last run wins. The pointer leads into
    // runs_ and holds only until another run is added.
    const Run* find(const char* name) const {
        const Run* found = nullptr;
        for (const Run& r : runs_)
            if (r.run_name.function_name == name) found = &r;
        return found;
    }

    std::vector<Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
    // A program that has ended must not end the benchmarks when a key is sent to it.
    signal(SIGPIPE, SIG_IGN);
    // Standard input, output and error open (on /dev/null if need be, as under CI without input), so
    // that no pseudo-terminal opened later lands on one of them.
    for (int fd = 0; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return 1;
    double load_before[3] = {0, 0, 0};
    double load_after[3] = {0, 0, 0};
    // NAN shows in the table as "nan", so an unknown load is not taken for an idle machine.
    if (getloadavg(load_before, 3) != 3) load_before[0] = load_before[1] = load_before[2] = NAN;

    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is a mistyped
    // option, and the program stops before the long runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FiguresReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Read before the table is printed, so that it reflects the load during the runs.
    if (getloadavg(load_after, 3) != 3) load_after[0] = load_after[1] = load_after[2] = NAN;
    reporter.print_table(load_before, load_after);
    benchmark::Shutdown();
    // A missed goal or a failed benchmark shows in the table and does not change the exit status.
    return 0;
}
