// Soak: the automatic test on the bench for a given number of passes, as an engineer leaves the card
// running overnight. Says how far it is while it runs; prints the passes, the failed passes, the bench
// time (what the card would have needed), the wall time and the memory used; writes the results as
// JUnit XML and as JSON when asked. Exits 1 when a pass failed (qs4_soak --help has the rest).
//
//   qs4_soak PASSES [--junit FILE] [--json FILE] [--progress N] [bench options]
//
// The program runs from its main menu ('4'). A failing case's prompt is answered with the space bar so
// that the run goes on, and the pass is counted as failed; a run that ends after a failure is started
// again. A wait on idle hardware, which only a key could end, gets a key (the interrupt check then
// prints its keyboard dump) and counts as a failure too, so the soak never hangs.
//
// Progress goes to the standard error: at a terminal one line that is rewritten a few times a second,
// to a pipe or a file a line every N passes and at least every few seconds. Ctrl-C (SIGINT), SIGTERM
// and SIGHUP end the run where it is: the result files hold the passes completed, and the exit status
// is 128 + the signal. The same signal again ends it at once.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_error.h"
#include "bench/report_json.h"
#include "host/platform.h"
#include "program/qs4.h"
#include "tests/soak/soak_options.h"
#include "tests/soak/soak_report.h"
#include "wiring/bench_platform.h"
#include "wiring/board_program.h"
#include "wiring/output_files.h"
#include "wiring/run_outputs.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassCount = "\n\npass count      = ";
constexpr std::string_view kPrompt = "space bar to continue or q to quit";
constexpr std::string_view kRunEnd = "All tests complete";
constexpr int kFailuresShown = 3;
constexpr int64_t kDefaultStart = 1'797'931'800;  // 2026-12-22 09:30:00, as local seconds

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- Signals: the run ends, its whole passes are written out ----

volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal) { g_stop_signal = signal; }

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESETHAND;  // a second one ends the soak at once
    sigemptyset(&sa.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);
}

// Unwinds the program: the passes asked for are done, or a signal asked to stop.
struct Done {};

// ---- Progress on the standard error ----

class Progress {
public:
    Progress(uint64_t requested, uint64_t every_passes)
        : terminal_(isatty(STDERR_FILENO) == 1), requested_(requested), every_(every_passes), start_(Clock::now()),
          last_(start_) {}

    // After each pass. At a terminal the line is rewritten about 5 times a second; elsewhere a line
    // every `every_` passes, or after a pass that ends 5 s or more after the last line (none with
    // every_ 0). The rate has three significant digits, so that a paced run's shows too.
    void pass_done(uint64_t passes, uint64_t failed, double bench_s) {
        const auto now = Clock::now();
        const double since = std::chrono::duration<double>(now - last_).count();
        if (terminal_) {
            if (since < 0.2 && passes < requested_) return;
        } else {
            if (every_ == 0) return;
            if (passes % every_ != 0 && since < 5.0) return;
        }
        last_ = now;
        const double wall = std::chrono::duration<double>(now - start_).count();
        std::fprintf(stderr, "%ssoak: %" PRIu64 " of %" PRIu64 " passes, %" PRIu64 " failed, bench time %.1f s, %.3g passes/s%s",
                     terminal_ ? "\r" : "", passes, requested_, failed, bench_s, wall > 0 ? double(passes) / wall : 0.0,
                     terminal_ ? "\033[K" : "\n");
        std::fflush(stderr);
        shown_ = true;
    }
    // Before other text on the standard error, and at the end: the terminal's line is taken away.
    void clear() {
        if (!terminal_ || !shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool terminal_;
    uint64_t requested_;
    uint64_t every_;
    Clock::time_point start_;
    Clock::time_point last_;
    bool shown_ = false;
};

// ---- The passes, as they end ----

class Results {
public:
    Results(uint64_t requested, uint64_t progress_every, soak::JunitWriter& junit, soak::JsonSummary& json)
        : progress_(requested, progress_every), junit_(junit), json_(json) {}

    uint64_t passes() const { return passes_; }
    uint64_t failed() const { return failed_; }
    Progress& progress() { return progress_; }

    void pass_done(soak::PassResult pass, double bench_s) {
        ++passes_;
        if (pass.failed) {
            ++failed_;
            if (failed_ <= kFailuresShown) {
                progress_.clear();
                std::fprintf(stderr, "soak: pass %" PRIu64 " failed:\n%s\n\n", pass.pass, pass.screen.c_str());
            }
        }
        if (junit_.is_open()) junit_.add(pass);
        json_.add(pass);
        progress_.pass_done(passes_, failed_, bench_s);
    }

private:
    Progress progress_;
    soak::JunitWriter& junit_;
    soak::JsonSummary& json_;
    uint64_t passes_ = 0;
    uint64_t failed_ = 0;
};

// The program's keyboard and screen: keys for the menus and prompts, the pass and its cases read off
// the text the program prints.
class SoakHost : public qs4::PlatformHost {
public:
    SoakHost(qs4::Platform& platform, uint64_t passes, Results& results)
        : PlatformHost(platform), target_(passes), results_(results) {}

    void write_text(std::string_view text) override {
        check_stop();
        if (text.starts_with(kPassCount)) {
            // The header of the next pass: the one before it is complete (its screen was cleared for
            // this one).
            const unsigned long n = std::strtoul(std::string(text.substr(kPassCount.size())).c_str(), nullptr, 10);
            if (n > 0) end_pass(last_screen_);
            if (results_.passes() >= target_) throw Done{};
        }
        if (const char* title = soak::case_title(text)) begin_case(title);
        screen_.append(text);
        // The prompt and the run's end are each printed whole by one printf.
        if (text.find(kPrompt) != std::string_view::npos) {
            prompt_ = true;
            end_case(true);
        } else if (in_case_) {
            case_text_.append(text);
        }
        if (text.find(kRunEnd) != std::string_view::npos) end_pass(screen_);  // the last case failed
    }
    void clrscr() override {
        last_screen_ = std::move(screen_);
        screen_.clear();
    }

    int getch() override { return key(); }
    int getche() override { return key(); }
    int kbhit() override {
        check_stop();
        if (stuck_) return 1;  // pressed, not yet read
        if (!keyboard_check_waits()) return 0;
        // Nothing but a key can end this wait: press one, and count the pass as failed.
        stuck_ = true;
        return 1;
    }
    std::string read_line() override { return ""; }

private:
    void check_stop() {
        if (g_stop_signal) [[unlikely]]
            throw Done{};
    }

    int key() {
        check_stop();
        key_taken();
        if (stuck_) {
            // The key pressed for a stuck wait is the one read next.
            stuck_ = false;
            failed_ = true;
            return 'x';
        }
        const bool prompt = prompt_;
        prompt_ = false;
        if (prompt) return ' ';
        if (results_.passes() >= target_) throw Done{};
        return '4';  // the main menu, or "hit any key" after a run ended
    }

    void begin_case(const char* title) {
        end_case(false);
        in_case_ = true;
        case_text_.clear();
        case_name_ = title;
        case_wall_ = Clock::now();
        case_bench_ns_ = platform().now_ns();
    }

    // The case under way ends: `prompted`, the driver's failure prompt followed it.
    void end_case(bool prompted) {
        if (!in_case_) return;
        in_case_ = false;
        soak::CaseResult c;
        c.name = case_name_;
        c.wall_s = seconds_since(case_wall_);
        c.bench_s = double(platform().now_ns() - case_bench_ns_) / 1e9;
        c.failed = prompted || case_text_.find("FAIL") != std::string::npos ||
                   case_text_.find("ERROR") != std::string::npos;
        if (c.failed) {
            c.screen = soak::screen_text(case_text_);
            const auto last_line = c.screen.rfind('\n');
            c.message = c.screen.substr(last_line == std::string::npos ? 0 : last_line + 1);
            c.message.erase(0, c.message.find_first_not_of(' '));
        }
        pass_.cases.push_back(std::move(c));
    }

    void end_pass(const std::string& screen) {
        end_case(false);
        pass_.pass = results_.passes() + 1;
        pass_.failed = failed_;
        for (const auto& c : pass_.cases) pass_.failed = pass_.failed || c.failed;
        if (pass_.failed) pass_.screen = soak::screen_text(screen);
        results_.pass_done(std::move(pass_), double(platform().now_ns()) / 1e9);
        pass_ = {};
        failed_ = false;
    }

    uint64_t target_;
    Results& results_;
    bool failed_ = false;  // the pass under way had a stuck wait
    bool stuck_ = false;   // a key pressed for a stuck wait, not yet read
    bool prompt_ = false;  // the failure prompt was printed and not yet answered
    std::string screen_;       // since the last clear screen
    std::string last_screen_;  // the screen before that one: the pass that just ended
    soak::PassResult pass_;    // the pass under way, its cases so far
    bool in_case_ = false;
    std::string case_name_;
    std::string case_text_;
    Clock::time_point case_wall_;
    uint64_t case_bench_ns_ = 0;
};

std::string local_now_iso8601() {
    const std::time_t now = std::time(nullptr);
    struct tm fields {};
    localtime_r(&now, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const soak::SoakArgs args = soak::parse_soak_args(argc, argv);
    if (args.help || args.version) {
        std::fputs((args.help ? soak::soak_help() : soak::soak_version()).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!args.ok) {
        std::fprintf(stderr, "qs4_soak: %s\n", args.error.c_str());
        return 2;
    }
    std::vector<char*> bench_argv;
    for (const std::string& a : args.bench_args) bench_argv.push_back(const_cast<char*>(a.c_str()));
    bench::BenchConfig config;
    const bench::OptionsResult options = bench::parse_options(int(bench_argv.size()), bench_argv.data(), config);
    if (options.help || options.version) {
        std::fputs((options.help ? soak::soak_help() : soak::soak_version()).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (!options.ok) {
        std::fprintf(stderr, "qs4_soak: %s\n", options.error.c_str());
        return 2;
    }
    if (!config.keys.empty()) {
        std::fprintf(stderr, "qs4_soak: --keys: the soak types the program's keys itself\n");
        return 2;
    }

    // Every output file is made before anything runs, so that one that cannot be written (a
    // directory, a path that cannot be created, a full device, a FIFO that nobody reads), or two names
    // of one file, stop the soak at once.
    std::vector<qs4::OutputFile> outputs = {{"--junit", args.junit_path, {}}, {"--json", args.json_path, {}}};
    for (qs4::OutputFile& o : qs4::bench_outputs(config)) outputs.push_back(std::move(o));
    qs4::OutputFiles output_files;
    if (const std::string error = output_files.open(outputs); !error.empty()) {
        std::fprintf(stderr, "qs4_soak: %s\n", error.c_str());
        return 2;
    }
    soak::JunitWriter junit;
    if (!args.junit_path.empty()) {
        if (const std::string error = junit.open(args.junit_path); !error.empty()) {
            std::fprintf(stderr, "qs4_soak: --junit %s: %s\n", args.junit_path.c_str(), error.c_str());
            return 2;
        }
    }

    const std::string started = local_now_iso8601();
    const auto wall_start = Clock::now();
    std::unique_ptr<bench::Bench> built;
    try {
        built = std::make_unique<bench::Bench>(config);
    } catch (const bench::BenchError& e) {  // a device that cannot be used: nothing runs
        std::fprintf(stderr, "qs4_soak: %s\n", e.what());
        return 2;
    }
    bench::Bench& bench = *built;
    bench.set_interrupt_check([] { return g_stop_signal != 0; });  // a wait for a real target ends at once
    qs4::BenchPlatform platform(bench);
    soak::JsonSummary json;
    Results results(args.passes, args.progress_every, junit, json);
    SoakHost host(platform, args.passes, results);
    // The clock follows the bench's time from a fixed moment (or the one --start-time gives), so that
    // every soak prints the same elapsed days, hours and minutes.
    const int64_t start = config.has_start_time ? config.start_time : kDefaultStart;
    host.start_clock(start);
    // The other boards' programs, with their keys, as qs4 runs them (a board in target mode serving
    // the first one's automatic test, say); each starts at its first turn.
    qs4::RunOutputs run_outputs(bench, "qs4_soak");
    std::vector<std::unique_ptr<qs4::BoardProgram>> others;
    for (size_t k = 0; k < config.boards.size(); ++k) {
        others.push_back(std::make_unique<qs4::BoardProgram>(bench, int(k) + 1, config.boards[k]));
        qs4::BoardProgram& board = *others.back();
        board.host().start_clock(start);
        run_outputs.watch(board, config.boards[k].screen_path);
        board.start();
    }
    qs4::Qs4 program(host);
    catch_stop_signals();
    try {
        program.run();
    } catch (const Done&) {
    } catch (const qs4::EndOfInput&) {
    }
    if (!others.empty()) others.front()->stop();  // every other board's program, wherever it waits
    for (auto& board : others) board->host().flush();
    const int stop_signal = g_stop_signal;
    results.progress().clear();
    const double wall = seconds_since(wall_start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    soak::RunSummary run;
    run.passes = results.passes();
    run.passes_requested = args.passes;
    run.failed = results.failed();
    run.interrupted = stop_signal != 0;
    run.bench_s = double(bench.now_ns()) / 1e9;
    run.wall_s = wall;
    run.max_resident_kib = usage.ru_maxrss;
    run.started = started;
    run.bench_options.assign(args.bench_args.begin() + 1, args.bench_args.end());
    run.settings = bench::settings_json(config);
    run_outputs.finish();
    bool written = !run_outputs.lost();
    if (junit.is_open()) {
        if (const std::string error = junit.finish(run); !error.empty()) {
            std::fprintf(stderr, "qs4_soak: --junit %s: %s\n", args.junit_path.c_str(), error.c_str());
            written = false;
        }
    }
    for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--json", &args.json_path}, {"--report", &config.report_path}}) {
        if (path->empty()) continue;
        const nlohmann::ordered_json j = path == &args.json_path ? json.finish(run) : bench::report_json(bench, wall);
        if (const std::string error = bench::write_json_file(*path, j); !error.empty()) {
            std::fprintf(stderr, "qs4_soak: %s %s: %s\n", option, path->c_str(), error.c_str());
            written = false;
        }
    }
    for (const auto& board : others) std::fprintf(stderr, "%s\n", board->report().c_str());

    std::printf("soak: %" PRIu64 " passes, %" PRIu64 " failed, bench time %.1f s, wall time %.1f s, max resident %ld KiB\n",
                run.passes, run.failed, run.bench_s, wall, usage.ru_maxrss);
    if (stop_signal != 0) {
        std::printf("soak: stopped by signal %d after %" PRIu64 " of %" PRIu64 " passes\n", stop_signal, run.passes,
                    args.passes);
        return 128 + stop_signal;
    }
    const bool stopped_early = run.passes < args.passes;
    if (stopped_early)
        std::printf("soak: the program stopped after %" PRIu64 " of %" PRIu64 " passes\n", run.passes, args.passes);
    // A real target lost during the run: the failures after it are not the board's doing.
    if (!bench.failed_devices().empty()) return 3;
    return !stopped_early && run.failed == 0 && written ? 0 : 1;
}
