// Soak: the automatic test on the default bench for a given number of passes, as an engineer leaves it
// running overnight. Prints the passes, the failed passes, the bench time (what the card would have
// needed) and the wall time; exits 1 when a pass failed.
//
//   qs4_soak PASSES [bench options]
//
// The program runs from its main menu ('4'). A failing case's prompt is answered with the space bar so
// that the run goes on, and the pass is counted as failed; a run that ends after a failure is started
// again. A wait on idle hardware, which only a key could end, gets a key (the interrupt check then
// prints its keyboard dump) and counts as a failure too, so the soak never hangs.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/platform.h"

namespace {

constexpr std::string_view kPassCount = "\n\npass count      = ";
constexpr std::string_view kPrompt = "space bar to continue or q to quit";
constexpr std::string_view kRunEnd = "All tests complete";
constexpr int kFailuresShown = 3;
constexpr int64_t kDefaultStart = 1'797'931'800;  // 2026-12-22 09:30:00, as local seconds

// Stops the program once the passes asked for are done (unwinds as at the end of the keyboard input).
struct Done {};

class SoakHost : public qs4::PlatformHost {
public:
    SoakHost(qs4::Platform& platform, uint64_t passes) : PlatformHost(platform), target_(passes) {}

    uint64_t passes() const { return passes_; }
    uint64_t failures() const { return failures_; }

    void write_text(std::string_view text) override {
        if (text.starts_with(kPassCount)) {
            // The header of the next pass: the one before it is complete.
            const unsigned long n = std::strtoul(std::string(text.substr(kPassCount.size())).c_str(), nullptr, 10);
            if (n > 0) end_pass();
            if (passes_ >= target_) throw Done{};
        }
        screen_.append(text);
        // The prompt and the run's end are each printed whole by one printf.
        if (text.find(kPrompt) != std::string_view::npos) prompt_ = true;
        if (text.find(kRunEnd) != std::string_view::npos) end_pass();  // the last case of the pass failed
    }
    void clrscr() override { screen_.clear(); }

    int getch() override { return key(); }
    int getche() override { return key(); }
    int kbhit() override {
        if (stuck_) return 1;  // pressed, not yet read
        if (!keyboard_check_waits()) return 0;
        // Nothing but a key can end this wait: press one, and count the pass as failed.
        stuck_ = true;
        return 1;
    }
    std::string read_line() override { return ""; }

private:
    int key() {
        key_taken();
        if (stuck_) {
            // The key pressed for a stuck wait is the one read next.
            stuck_ = false;
            failed_ = true;
            return 'x';
        }
        const bool prompt = prompt_;
        prompt_ = false;
        if (prompt) {
            failed_ = true;
            return ' ';
        }
        if (passes_ >= target_) throw Done{};
        return '4';  // the main menu, or "hit any key" after a run ended
    }

    void end_pass() {
        ++passes_;
        const bool error_text = screen_.find("FAIL") != std::string::npos || screen_.find("ERROR") != std::string::npos;
        if (failed_ || error_text) {
            ++failures_;
            if (failures_ <= kFailuresShown)
                std::fprintf(stderr, "soak: pass %" PRIu64 " failed:\n%s\n\n", passes_, screen_.c_str());
        }
        failed_ = false;
    }

    uint64_t target_;
    uint64_t passes_ = 0;
    uint64_t failures_ = 0;
    bool failed_ = false;  // the pass under way had a failure prompt or a stuck wait
    bool stuck_ = false;   // a key pressed for a stuck wait, not yet read
    bool prompt_ = false;  // the failure prompt was printed and not yet answered
    std::string screen_;   // since the last clear screen: one pass
};

}  // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long long passes = argc >= 2 ? std::strtoull(argv[1], &end, 10) : 0;
    if (argc < 2 || *end != '\0' || passes == 0) {
        std::fprintf(stderr, "usage: qs4_soak PASSES [bench options]   (automatic-test passes on the bench)\n");
        return 2;
    }
    bench::BenchConfig config;
    const bench::OptionsResult options = bench::parse_options(argc - 1, argv + 1, config);
    if (!options.ok || options.help) {
        std::fprintf(stderr, "qs4_soak: %s\n%s", options.error.c_str(), bench::options_help().c_str());
        return 2;
    }
    const auto wall_start = std::chrono::steady_clock::now();
    bench::Bench bench(config);
    qs4::BenchPlatform platform(bench);
    SoakHost host(platform, passes);
    // The clock follows the bench's time from a fixed moment (or the one --start-time gives), so that
    // every soak prints the same elapsed days, hours and minutes.
    host.start_clock(config.has_start_time ? config.start_time : kDefaultStart);
    qs4::Qs4 program(host);
    try {
        program.run();
    } catch (const Done&) {
    } catch (const qs4::EndOfInput&) {
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("soak: %" PRIu64 " passes, %" PRIu64 " failed, bench time %.1f s, wall time %.1f s, max resident %ld KiB\n",
                host.passes(), host.failures(), double(bench.now_ns()) / 1e9, wall, usage.ru_maxrss);
    if (host.passes() < passes) {
        std::printf("soak: the program stopped after %" PRIu64 " of %llu passes\n", host.passes(), passes);
        return 1;
    }
    return host.failures() == 0 ? 0 : 1;
}
