// The program on the simulated bench: bench options from the command line, the bench behind the
// terminal host, the main menu until 'q', the end of the keyboard input or a signal, then the bench's
// report.
//
// Exit status: 0 after 'q' or the end of the keys; 1 when the screen or an output file lost output;
// 2 for a bad option, an output file that cannot be written or a disk whose real target cannot be
// used (nothing has run then); 3 when a bench device failed during the run (a real target lost: what
// the program showed after it is not the board's doing), before 1; 128 + N after signal N (130
// Ctrl-C, 131 Ctrl-\, 129 SIGHUP, 141 a closed output pipe, 143 SIGTERM).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "host/terminal_host.h"

namespace {

constexpr int kDeviceFailed = 3;  // a bench device failed during the run

// An output file named by an option is created (or emptied) before the bench runs, so that one that
// cannot be written stops the program before it starts: a directory, a path that cannot be created,
// a device that takes no data (an empty write already fails on a full one).
bool output_writable(const char* option, const std::string& path) {
    if (path.empty()) return true;
    int error = 0;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
    } else {
        if (write(fd, "", 0) < 0) error = errno;
        close(fd);
    }
    if (error == 0) return true;
    std::fprintf(stderr, "qs4: %s %s: %s\n", option, path.c_str(), std::strerror(error));
    return false;
}

// Two names of one file, both made by now.
bool same_file(const std::string& a, const std::string& b) {
    struct stat x {}, y {};
    return !a.empty() && !b.empty() && stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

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
    if (!output_writable("--trace", config.trace_path) || !output_writable("--vcd", config.vcd_path) ||
        !output_writable("--vcd", bench::gtkwave_save_path(config.vcd_path)) ||  // the save file beside it
        !output_writable("--summary", config.summary_path) ||
        !output_writable("--report", config.report_path))
        return 2;
    for (const bench::BoardConfig& b : config.boards)
        if (!output_writable("--board-screen", b.screen_path)) return 2;
    // The save file written beside the waveform at the end would overwrite another output there.
    const std::string save_path = bench::gtkwave_save_path(config.vcd_path);
    std::vector<std::pair<const char*, const std::string*>> outputs = {
        {"--trace", &config.trace_path}, {"--summary", &config.summary_path}, {"--report", &config.report_path}};
    for (const bench::BoardConfig& b : config.boards) outputs.emplace_back("--board-screen", &b.screen_path);
    for (const auto& [option, path] : outputs)
        if (same_file(*path, save_path)) {
            std::fprintf(stderr, "qs4: %s %s is the GTKWave save file of --vcd %s; each needs its own\n", option,
                         path->c_str(), config.vcd_path.c_str());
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
    bool output_lost = false;
    bench.trace().on_write_error([&](const std::string& reason) {
        std::fprintf(stderr, "qs4: --trace %s: %s; the trace ends here\n", config.trace_path.c_str(), reason.c_str());
        output_lost = true;
    });
    bench.vcd().on_write_error([&](const std::string& reason) {
        std::fprintf(stderr, "qs4: --vcd %s: %s; the waveform ends here\n", config.vcd_path.c_str(), reason.c_str());
        output_lost = true;
    });
    qs4::BenchPlatform platform(bench);
    // The other boards' programs: each starts at its first turn, which the first board's program gives.
    std::vector<std::unique_ptr<qs4::BoardProgram>> others;
    for (size_t k = 0; k < config.boards.size(); ++k) {
        const bench::BoardConfig& b = config.boards[k];
        others.push_back(std::make_unique<qs4::BoardProgram>(bench, int(k) + 1, b));
        qs4::BoardProgram& board = *others.back();
        if (config.has_start_time) board.host().start_clock(config.start_time);
        const std::string path = b.screen_path;
        board.host().on_write_error([&output_lost, path](const std::string& reason) {
            std::fprintf(stderr, "qs4: --board-screen %s: %s; the board's screen ends here\n", path.c_str(),
                         reason.c_str());
            output_lost = true;
        });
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
    bench.bus().record().flush();  // the trace and the waveform hold everything up to this moment
    if (const std::string& error = bench.vcd().save_error(); !error.empty()) {
        std::fprintf(stderr, "qs4: --vcd %s: %s\n", bench.vcd().save_path().c_str(), error.c_str());
        output_lost = true;
    }
    if (!config.summary_path.empty()) {
        if (const std::string error = bench.summary().write_csv(config.summary_path); !error.empty()) {
            std::fprintf(stderr, "qs4: --summary %s: %s\n", config.summary_path.c_str(), error.c_str());
            output_lost = true;
        }
    }
    const std::vector<std::string> failed_devices = bench.failed_devices();
    if (exit_status == 0 && !failed_devices.empty()) exit_status = kDeviceFailed;
    if (exit_status == 0 && output_lost) exit_status = 1;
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
