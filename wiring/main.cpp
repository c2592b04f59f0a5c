// The program on the simulated bench: bench options from the command line, the bench behind the
// terminal host, the main menu until 'q', the end of the keyboard input or a signal, then the bench's
// report.
//
// Exit status: 0 after 'q' or the end of the keys; 1 when the screen or an output file lost output;
// 2 for a bad option, an output file that cannot be written or a disk whose real target cannot be
// used (nothing has run then); 3 when a bench device failed during the run (a real target lost: what
// the program showed after it is not the board's doing), before 1; 128 + N after signal N (130
// Ctrl-C, 131 Ctrl-\, 129 SIGHUP, 141 a closed output pipe, 143 SIGTERM).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_error.h"
#include "bench/report_json.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "wiring/board_program.h"
#include "wiring/output_files.h"
#include "wiring/run_outputs.h"
#include "host/terminal_host.h"

namespace {

constexpr int kDeviceFailed = 3;  // a bench device failed during the run

}  // namespace

int main(int argc, char** argv) {
    bench::BenchConfig config;
    const bench::OptionsResult options = bench::parse_options(argc, argv, config);
    if (!options.ok) {
        std::fprintf(stderr, "qs4: %s\n", options.error.c_str());
        return 2;
    }
    if (options.help || options.version) {
        const std::string text = options.help ? bench::options_help() : bench::version_text();
        if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "qs4: cannot write to standard output: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    // Every output file is made before the bench runs, so that one that cannot be written (or two
    // options naming one file) stops the program before it starts.
    qs4::OutputFiles outputs;
    if (const std::string error = outputs.open(qs4::bench_outputs(config)); !error.empty()) {
        std::fprintf(stderr, "qs4: %s\n", error.c_str());
        return 2;
    }

    const auto wall_start = std::chrono::steady_clock::now();
    std::unique_ptr<bench::Bench> built;
    try {
        built = std::make_unique<bench::Bench>(config);
    } catch (const bench::BenchError& e) {  // a device that cannot be reached: the program does not start
        std::fprintf(stderr, "qs4: %s\n", e.what());
        return 2;
    }
    bench::Bench& bench = *built;
    // A signal ends a wait for a real target at once, not after its time-out.
    bench.set_interrupt_check(&qs4::TerminalHost::ending_requested);
    qs4::RunOutputs run_outputs(bench, "qs4");
    qs4::BenchPlatform platform(bench);
    // The other boards' programs: each starts at its first turn, which the first board's program gives.
    std::vector<std::unique_ptr<qs4::BoardProgram>> others;
    for (size_t k = 0; k < config.boards.size(); ++k) {
        const bench::BoardConfig& b = config.boards[k];
        others.push_back(std::make_unique<qs4::BoardProgram>(bench, int(k) + 1, b));
        qs4::BoardProgram& board = *others.back();
        if (config.has_start_time) board.host().start_clock(config.start_time);
        run_outputs.watch(board, b.screen_path);
        board.start();
    }
    int exit_status = 0;
    {
        qs4::TerminalHost host(platform);  // raw keyboard and signal handling until it goes out of scope
        if (config.has_start_time) host.start_clock(config.start_time);
        host.type_ahead(config.keys);
        qs4::Qs4 program(host);
        try {
            try {
                program.run();
            } catch (const qs4::EndOfInput&) {
                // The keyboard input ended: leave as after 'q'.
            }
            host.finish();
        } catch (const qs4::Interrupted& stop) {
            exit_status = 128 + stop.signal;
        } catch (const qs4::ScreenLost&) {
            exit_status = 1;  // reported by the host
        }
    }  // the last line ended, the terminal as it was
    if (!others.empty()) others.front()->stop();  // every other board's program, wherever it waits
    for (auto& board : others) board->host().flush();
    run_outputs.finish();
    const std::vector<std::string> failed_devices = bench.failed_devices();
    // A failed device comes before lost output (a lost screen included); a signal before both.
    if ((exit_status == 0 || exit_status == 1) && !failed_devices.empty()) exit_status = kDeviceFailed;
    if (exit_status == 0 && run_outputs.lost()) exit_status = 1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::fputs(bench.report(wall).c_str(), stderr);
    for (const auto& board : others) std::fprintf(stderr, "%s\n", board->report().c_str());
    if (!config.report_path.empty()) {
        nlohmann::ordered_json report = bench::report_json(bench, wall);
        nlohmann::ordered_json boards = nlohmann::ordered_json::array();
        for (const auto& board : others) boards.push_back(board->report());
        report["boards"] = boards;
        report["failed_devices"] = failed_devices;
        report["exit_status"] = exit_status;
        if (const std::string error = bench::write_json_file(config.report_path, report); !error.empty()) {
            std::fprintf(stderr, "qs4: --report %s: %s\n", config.report_path.c_str(), error.c_str());
            if (exit_status == 0) exit_status = 1;
        }
    }
    return exit_status;
}
