// The program on the simulated bench: bench options from the command line, the bench behind the
// terminal host, the main menu until 'q' or the end of the keyboard input, then the bench's report.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "bench/bench_error.h"
#include "console/bench_platform.h"
#include "console/qs4.h"
#include "host/terminal_host.h"

int main(int argc, char** argv) {
    bench::BenchConfig config;
    bench::OptionsResult options = bench::parse_options(argc, argv, config);
    if (options.help) {
        std::fputs(bench::options_help().c_str(), stdout);
        return 0;
    }
    if (!options.ok) {
        std::fprintf(stderr, "qs4: %s\n", options.error.c_str());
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
    qs4::BenchPlatform platform(bench);
    int exit_status = 0;
    {
        qs4::TerminalHost host(platform);  // raw keyboard until it goes out of scope
        qs4::Qs4 program(host);
        try {
            program.run();
        } catch (const qs4::EndOfInput&) {
            // The keyboard input ended: leave as after 'q'.
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    std::fputs(bench.report(wall).c_str(), stderr);
    return exit_status;
}
