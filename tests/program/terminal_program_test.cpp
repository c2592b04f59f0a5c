// build/qs4 itself: how it ends at a terminal (a pseudo-terminal) and in a pipe, and what it does with
// an output file that cannot be written. Each ending restores the terminal, prints the bench's report
// and gives the conventional exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/bench/vcd_parser.h"
#include "tests/listing.h"
#include "tests/program/pty_helpers.h"
#include "tests/program_run.h"
#include "tests/text_match.h"

namespace {

using qs4::testing::is_raw;
using qs4::testing::is_sane;
using qs4::testing::read_until;

using qs4::testing::exit_code;
using qs4::testing::read_rest;

struct Ended {
    int code = -1;
    bool raw_while_running = false;
    bool restored = false;
    std::string output;  // screen and standard error, as the terminal got them
};

// The program at a terminal, at its main menu; then `end` ends it.
template <typename End>
Ended run_at_terminal(const std::vector<std::string>& args, End end) {
    Ended e;
    qs4::testing::Child c(qs4::testing::qs4_at_terminal(args));
    const int master = c.screen_fd();
    if (!read_until(master, e.output, "\r\n\r\n ? ")) return e;  // the child is killed
    e.raw_while_running = is_raw(master);
    end(c.pid(), master, e.output);
    read_rest(master, e.output);
    e.code = c.reap();
    e.restored = is_sane(master);
    return e;
}

TEST(TerminalProgram, SignalsAndTheirKeysEndWithTheReportAndTheirStatus) {
    const struct {
        const char* what;
        const char* key;  // typed at the terminal, or null: the signal is sent
        int sig;
        int code;
    } cases[] = {
        {"Ctrl-C", "\x03", 0, 130},      {"Ctrl-\\", "\x1c", 0, 131},  {"SIGTERM", nullptr, SIGTERM, 143},
        {"SIGHUP", nullptr, SIGHUP, 129}, {"SIGQUIT", nullptr, SIGQUIT, 131},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ended e = run_at_terminal({"--no-peer"}, [&](pid_t pid, int master, std::string&) {
            if (c.key) {
                ASSERT_EQ(write(master, c.key, 1), 1);
            } else {
                kill(pid, c.sig);
            }
        });
        EXPECT_TRUE(e.raw_while_running);
        EXPECT_TRUE(e.restored);
        EXPECT_EQ(e.code, c.code);
        const size_t report = e.output.find("bench: virtual time");
        EXPECT_NE(report, std::string::npos) << e.output;
        // The last line of the screen was ended before the report.
        EXPECT_EQ(e.output.substr(report - 2, 2), "\r\n") << e.output;
    }
}

// Ctrl-C after a command: the listing and the waveform both end with its last events.
TEST(TerminalProgram, TheTraceIsCompleteWhenASignalEndsTheProgram) {
    char name[] = "/tmp/qs4_traceXXXXXX";
    close(mkstemp(name));
    const std::string vcd_name = std::string(name) + ".vcd";
    const Ended e = run_at_terminal({"--no-peer", "--trace", name, "--vcd", vcd_name},
                                    [](pid_t, int master, std::string& out) {
        ASSERT_EQ(write(master, "e0\r", 3), 3);  // Test Unit Ready to target 0
        ASSERT_TRUE(read_until(master, out, "hit any key")) << out;
        ASSERT_EQ(write(master, "\x03", 1), 1);
    });
    EXPECT_EQ(e.code, 130);
    const std::string text = text_match::read_file(name);
    const std::string vcd_text = text_match::read_file(vcd_name);
    unlink(name);
    unlink(vcd_name.c_str());
    EXPECT_NE(text.find("board 6   SELECTION of ID 0, ATN"), std::string::npos) << text;
    // The last two lines: the target's bus free and the chip's disconnect interrupt that ends the command.
    const std::vector<listing::Line> lines = listing::parse(text);
    ASSERT_GE(lines.size(), 2u) << text;
    const listing::Line& bus_free = lines[lines.size() - 2];
    EXPECT_EQ(bus_free.who, "disk 0") << text;
    EXPECT_EQ(bus_free.event.rfind("BUS FREE", 0), 0u) << text;
    EXPECT_EQ(lines.back().who, "board 6") << text;
    EXPECT_EQ(lines.back().event.rfind("chip interrupt 20 (disconnect)", 0), 0u) << text;
    const uint64_t bus_free_ns = bus_free.time_ns;

    const bench::testing::Vcd v = bench::testing::parse_vcd(vcd_text);
    EXPECT_EQ(v.error, "") << vcd_text;
    ASSERT_EQ(v.names.size(), 18u);
    ASSERT_FALSE(v.edges("BSY", false).empty());
    EXPECT_EQ(v.edges("BSY", false).back(), bus_free_ns) << "the waveform's last bus free is the listing's";
    EXPECT_GE(v.end_ns, bus_free_ns);
    for (const std::string& line : v.names) EXPECT_FALSE(v.at(line, v.end_ns)) << line;
}

// `qs4 | head -3`, then a key that prints: the pipe is closed, SIGPIPE ends the program.
TEST(TerminalProgram, AClosedOutputPipeEndsTheProgramWithTheTerminalRestored) {
    int master = -1;
    const pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    if (shell == 0) {
        int screen[2];
        if (pipe(screen) != 0) _exit(90);
        const pid_t program = fork();
        if (program == 0) {
            dup2(screen[1], STDOUT_FILENO);
            close(screen[0]);
            close(screen[1]);
            qs4::testing::exec_program(QS4_PROGRAM, {"--no-peer"});
        }
        close(screen[1]);
        std::string head;
        char c;
        for (int lines = 0; lines < 3 && read(screen[0], &c, 1) == 1;)  // head -3
            if (c == '\n') ++lines;
        close(screen[0]);
        std::printf("head is gone\n");
        std::fflush(stdout);
        int status = 0;
        waitpid(program, &status, 0);
        _exit(exit_code(status));
    }
    std::string out;
    ASSERT_TRUE(read_until(master, out, "head is gone\r\n")) << out;
    for (int tries = 0; !is_raw(master) && tries < 10'000; ++tries) usleep(1000);
    EXPECT_TRUE(is_raw(master));
    ASSERT_EQ(write(master, "B", 1), 1);  // echoed, then "Invalid response": the screen is written
    read_rest(master, out);
    int status = 0;
    waitpid(shell, &status, 0);
    EXPECT_EQ(exit_code(status), 141);
    EXPECT_TRUE(is_sane(master));
    EXPECT_NE(out.find("bench: virtual time"), std::string::npos) << out;
    close(master);
}

// The program with keys and options, standard output and standard error into files.
struct PipedRun {
    int code = -1;
    std::string screen;
    std::string errors;
};

PipedRun run_piped(const std::string& keys, const std::vector<std::string>& args, const char* screen_path = nullptr) {
    const qs4::testing::KeysFile in(keys);
    qs4::testing::Launch l = qs4::testing::qs4(args);
    l.in_path = in.path();
    if (screen_path) l.out_path = screen_path;
    const qs4::testing::Ran ran = qs4::testing::run_to_end(l);
    PipedRun r;
    r.code = ran.code;
    if (!screen_path) r.screen = ran.out;
    r.errors = ran.errors;
    return r;
}

size_t lines_of(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

TEST(TerminalProgram, AnOutputFileThatCannotBeWrittenStopsItBeforeItStarts) {
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--trace", "/dev/full"}, "qs4: --trace /dev/full: No space left on device\n"},
        {{"--trace", "/tmp"}, "qs4: --trace /tmp: Is a directory\n"},
        {{"--trace", "/nonexistent/dir/trace.txt"}, "qs4: --trace /nonexistent/dir/trace.txt: No such file or directory\n"},
        {{"--vcd", "/dev/full"}, "qs4: --vcd /dev/full: No space left on device\n"},
        {{"--board", "--board-screen", "/tmp"}, "qs4: --board-screen /tmp: Is a directory\n"},
        {{"--report", "/nonexistent/dir/report.json"},
         "qs4: --report /nonexistent/dir/report.json: No such file or directory\n"},
        {{"--summary", "/dev/full"}, "qs4: --summary /dev/full: No space left on device\n"},
        {{"--summary", "/nonexistent/dir/s.csv"}, "qs4: --summary /nonexistent/dir/s.csv: No such file or directory\n"},
        // The waveform's GTKWave save file goes beside it, and must be writable too.
        {{"--vcd", "/tmp"}, "qs4: --vcd /tmp: Is a directory\n"},
    };
    for (const auto& c : cases) {
        const PipedRun r = run_piped("q", c.args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_EQ(r.errors, c.says);
        EXPECT_EQ(r.screen, "");  // nothing ran
    }
}

// The waveform's GTKWave save file goes beside it when the program ends: another output of that name
// would be lost, so the program does not start.
TEST(TerminalProgram, NoOtherOutputMayBeTheWaveformsSaveFile) {
    char dir[] = "/tmp/qs4_saveXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string vcd = std::string(dir) + "/bus.vcd", save = std::string(dir) + "/bus.gtkw";
    for (const char* option : {"--trace", "--summary", "--report"}) {
        const PipedRun r = run_piped("q", {"--vcd", vcd, option, save});
        EXPECT_EQ(r.code, 2) << option;
        EXPECT_EQ(r.errors, std::string("qs4: ") + option + " " + save + " is the GTKWave save file of --vcd " + vcd +
                                "; each needs its own\n");
        EXPECT_EQ(r.screen, "");
    }
    unlink(vcd.c_str());
    unlink(save.c_str());
    rmdir(dir);
}

TEST(TerminalProgram, BadOptionsAreOneLineAndStatusTwo) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--chip", "0x11"}, {"--peer-id", "6"}, {"--help", "--frobnicate"}, {"--no-peer", "--peer-id", "3"}}) {
        const PipedRun r = run_piped("q", args);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_EQ(r.errors.rfind("qs4: ", 0), 0u) << r.errors;
        EXPECT_EQ(lines_of(r.errors), 1u) << r.errors;
        EXPECT_EQ(r.screen, "");
    }
}

TEST(TerminalProgram, HelpAndVersionGoToStandardOutput) {
    const PipedRun help = run_piped("", {"-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.screen.rfind("Usage: qs4 [OPTION]...\n", 0), 0u) << help.screen;
    EXPECT_EQ(help.errors, "");
    const PipedRun version = run_piped("", {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.screen.rfind("qs4 ", 0), 0u) << version.screen;
    const PipedRun full = run_piped("", {"--help"}, "/dev/full");
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.errors.find("No space left on device"), std::string::npos) << full.errors;
}

TEST(TerminalProgram, AScreenThatCannotBeWrittenEndsItWithStatusOne) {
    const PipedRun r = run_piped("q", {}, "/dev/full");
    EXPECT_EQ(r.code, 1);
    const std::string lost = "qs4: cannot write the screen to standard output: No space left on device\n";
    EXPECT_EQ(r.errors.rfind(lost, 0), 0u) << r.errors;
    EXPECT_EQ(r.errors.find(lost, 1), std::string::npos) << r.errors;  // once
}

TEST(TerminalProgram, TheSameKeysAndStartTimeGiveTheSameScreen) {
    // One automatic-test pass, stopped at the second pass's header; the clock follows bench time.
    const std::vector<std::string> args = {"--start-time", "2026-12-22 23:59:30"};
    const PipedRun first = run_piped("4 q", args);
    const PipedRun second = run_piped("4 q", args);
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.screen, second.screen);
    EXPECT_NE(first.screen.find("current loop  12/23/2026  at 00:00"), std::string::npos) << first.screen;
    EXPECT_NE(first.screen.find("0 days  0 hours  1 minutes"), std::string::npos);
    EXPECT_EQ(first.screen.find('\t'), std::string::npos);  // the screen's own columns, not the terminal's tabs
}

TEST(TerminalProgram, PipedTheScreensLastLineIsEndedBeforeTheReport) {
    // The main menu's prompt is the last thing on the screen; `2>&1` puts the report right behind it.
    const PipedRun r = run_piped("q", {});
    EXPECT_EQ(r.code, 0);
    ASSERT_FALSE(r.screen.empty());
    EXPECT_EQ(r.screen.back(), '\n') << r.screen.substr(r.screen.size() - std::min<size_t>(r.screen.size(), 40));
    EXPECT_EQ(r.errors.rfind("bench: virtual time", 0), 0u) << r.errors;
}

TEST(TerminalProgram, TheReportAsJsonHoldsTheFiguresOfTheReportOnStandardError) {
    // Target mode with the peer sending its script until the piped 'q' shows (after 120 s of bench time).
    char dir[] = "/tmp/qs4_reportXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/report.json";
    const PipedRun r = run_piped("tq", {"--peer-gap", "100000", "--chip", "91", "--no-disk", "2", "--report", path});
    const std::string text = text_match::read_file(path);
    std::remove(path.c_str());
    rmdir(dir);
    EXPECT_EQ(r.code, 0) << r.errors;
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << text;

    unsigned commands = 0, good = 0, check = 0, miscompare = 0, aborted = 0, errors = 0;
    double bench_s = 0;
    ASSERT_EQ(std::sscanf(r.errors.c_str(), "bench: virtual time %lf s", &bench_s), 1) << r.errors;
    const size_t peer = r.errors.find("peer initiator ID 0: ");
    ASSERT_NE(peer, std::string::npos) << r.errors;
    ASSERT_EQ(std::sscanf(r.errors.c_str() + peer,
                          "peer initiator ID 0: %u commands, %u good, %u check, %u miscompare, %u aborted, %u errors",
                          &commands, &good, &check, &miscompare, &aborted, &errors),
              6)
        << r.errors;
    EXPECT_GT(commands, 100u);
    EXPECT_NEAR(report["bench_time_s"].get<double>(), bench_s, 0.0005);
    EXPECT_GT(report["wall_time_s"].get<double>(), 0.0);
    EXPECT_EQ(report["peer"]["commands"], commands);
    EXPECT_EQ(report["peer"]["good"], good);
    EXPECT_EQ(report["peer"]["check"], check);
    EXPECT_EQ(report["peer"]["miscompare"], miscompare);
    EXPECT_EQ(report["peer"]["aborted"], aborted);
    EXPECT_EQ(report["peer"]["errors"], errors);
    EXPECT_EQ(report["exit_status"], 0);
    // The settings it ran with, the options' and the defaults'.
    const nlohmann::json& settings = report["settings"];
    EXPECT_EQ(settings["chip"]["revision"], "91");
    EXPECT_EQ(settings["peer"]["gap_us"], 100000);
    EXPECT_EQ(settings["peer"]["script"], "default");
    ASSERT_EQ(settings["disks"].size(), 1u);
    EXPECT_EQ(settings["disks"][0]["id"], 0);
    EXPECT_EQ(settings["disks"][0]["block_size"], 512);
    EXPECT_TRUE(settings["trace"].is_null());
}

}  // namespace
