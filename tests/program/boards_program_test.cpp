// build/qs4 with several boards on the cable, the first one's keys from a pipe through the terminal
// host: the screens and the trace depend on the keys alone, however the pipe delivers them; boards
// that all wait on idle hardware see it at once; two initiators and a board in target mode share the
// cable with a disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/program/pty_helpers.h"
#include "tests/text_match.h"

namespace {

// How the pipe delivers the keys: all at once, or `chunk` bytes at a time with `pause_us` between.
struct Pacing {
    size_t chunk;
    useconds_t pause_us;
};

struct ProgramRun {
    int code = -1;
    std::string screen, errors, trace;
    std::vector<std::string> board_screens;
};

// build/qs4 with `args`, its keys written into a pipe as `pacing` says; the trace and the other boards'
// screens (one per `--board-screen @N`, replaced by a file of this run) are read back.
ProgramRun run_program(std::vector<std::string> args, const std::string& keys, Pacing pacing) {
    static int serial = 0;
    const std::string stem = "/tmp/qs4_boards_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    std::vector<std::string> screens;
    for (auto& a : args) {
        if (a.size() == 2 && a[0] == '@') {
            a = stem + "_board" + a[1];
            screens.push_back(a);
        }
    }
    const std::string trace = stem + "_trace", out = stem + "_out", err = stem + "_err";
    args.insert(args.end(), {"--trace", trace});
    int in[2];
    if (pipe(in) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        std::vector<char*> argv;
        std::string program = QS4_PROGRAM;
        argv.push_back(program.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    for (size_t at = 0; at < keys.size(); at += pacing.chunk) {
        const size_t n = std::min(pacing.chunk, keys.size() - at);
        if (write(in[1], keys.data() + at, n) != ssize_t(n)) break;
        if (pacing.pause_us) usleep(pacing.pause_us);
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ProgramRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.screen = text_match::read_file(out);
    r.errors = text_match::read_file(err);
    r.trace = text_match::read_file(trace);
    for (const auto& s : screens) r.board_screens.push_back(text_match::read_file(s));
    for (const auto& f : screens) unlink(f.c_str());
    for (const auto& f : {trace, out, err}) unlink(f.c_str());
    return r;
}

// The bench time the report gives, in seconds.
double bench_seconds(const std::string& errors) {
    double s = -1;
    const size_t at = errors.find("bench: virtual time ");
    if (at != std::string::npos) std::sscanf(errors.c_str() + at, "bench: virtual time %lf", &s);
    return s;
}

const std::vector<std::string> kTwoBoards = {"--start-time", "2026-01-02 03:04:05", "--no-peer", "--no-disk", "0",
                                             "--board", "--board-keys", "sm7\\rt6\\rqt", "--board-screen", "@1"};

TEST(BoardsProgram, PipedKeysGiveTheSameScreensAndTraceHoweverThePipeDeliversThem) {
    // Against the second board in target mode, with disconnect and reselection; a pass of the
    // automatic test shows its screen after 120 s of bench time (the x).
    const std::string keys = "st7\ric0\rqe2a\r e28\r e0\r 4xqq";
    const ProgramRun at_once = run_program(kTwoBoards, keys, {keys.size(), 0});
    ASSERT_EQ(at_once.code, 0) << at_once.errors;
    EXPECT_NE(at_once.trace.find("board 7   RESELECTION of ID 6"), std::string::npos);
    EXPECT_EQ(text_match::count_of(at_once.screen, "Status and Message ... good"), 3u) << at_once.screen;
    ASSERT_EQ(at_once.board_screens.size(), 1u);
    EXPECT_NE(at_once.board_screens[0].find("ReSelect ... complete"), std::string::npos);
    for (const Pacing p : {Pacing{1, 3'000}, Pacing{5, 40'000}}) {
        SCOPED_TRACE(std::to_string(p.chunk) + " bytes at a time");
        const ProgramRun paced = run_program(kTwoBoards, keys, p);
        EXPECT_EQ(paced.code, 0);
        EXPECT_EQ(paced.screen, at_once.screen);
        EXPECT_EQ(paced.trace, at_once.trace);
        EXPECT_EQ(paced.board_screens, at_once.board_screens);
    }
}

TEST(BoardsProgram, BoardsThatAllWaitOnIdleHardwareShowTheirKeysAtOnce) {
    // Both boards in target mode with nobody to select them, each with a key typed ahead: the bench
    // stands still, so the keys show without the 120 s that keys wait for while hardware works.
    const ProgramRun r = run_program({"--no-peer", "--board", "--board-keys", "sm5\\rqtb"}, "tq", {2, 0});
    EXPECT_EQ(r.code, 0) << r.errors;
    const double bench_s = bench_seconds(r.errors);
    EXPECT_GE(bench_s, 0.0) << r.errors;
    EXPECT_LT(bench_s, 1.0) << r.errors;
    EXPECT_NE(r.screen.find("Target Mode"), std::string::npos);
}

TEST(BoardsProgram, TwoInitiatorsAndATargetModeBoardShareTheCableWithTheDisks) {
    // Board 6 (the first) runs commands against board 5 in target mode, which disconnects and reselects
    // it; board 4 runs its own against the disks at 0 and 2, which reselect it, and against board 5
    // without disconnect. Their selections and reselections interleave on the cable.
    const std::vector<std::string> args = {
        "--start-time", "2026-01-02 03:04:05", "--no-peer",
        "--board", "--board-id", "4", "--board-keys", "st0\\ric0\\rqe2a\\r e28\\r st2\\rqe2a\\r e28\\r st5\\ri80\\rqe0\\r e28\\r ",
        "--board-screen", "@1",
        "--board", "--board-id", "5", "--board-keys", "st6\\rqt", "--board-screen", "@2"};
    // The first board ends with the transfer-counter test: the others finish meanwhile.
    const std::string keys = "st5\ric0\rqe2a\r e28\r e0\r e3\r x q";
    const ProgramRun r = run_program(args, keys, {keys.size(), 0});
    ASSERT_EQ(r.code, 0) << r.errors;
    ASSERT_EQ(r.board_screens.size(), 2u);
    const std::string& second = r.board_screens[0];
    const std::string& third = r.board_screens[1];
    EXPECT_EQ(text_match::count_of(r.screen, "Status and Message ... good"), 4u) << r.screen;
    EXPECT_EQ(text_match::count_of(second, "Status and Message ... good"), 6u) << second;
    for (const std::string* s : {&r.screen, &second})
        for (const char* bad : {"ERROR", "Timeout\n", "Timeout,", "Keyboard hit"}) EXPECT_EQ(s->find(bad), std::string::npos) << bad;
    EXPECT_NE(third.find("number IO's =        6 h"), std::string::npos) << third;  // 4 + 2 commands served
    EXPECT_TRUE(text_match::in_order(r.trace, {
        "board 6   SELECTION of ID 5, ATN", "board 4   SELECTION of ID 0, ATN", "board 5   RESELECTION of ID 6",
        "disk 0    RESELECTION of ID 4", "disk 2    RESELECTION of ID 4", "board 4   SELECTION of ID 5, ATN",
    })) << r.trace.substr(0, 4000);
    EXPECT_NE(r.errors.find("second board ID 4"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("third board ID 5"), std::string::npos) << r.errors;
    // And the same again.
    const ProgramRun again = run_program(args, keys, {1, 1'000});
    EXPECT_EQ(again.trace, r.trace);
    EXPECT_EQ(again.board_screens, r.board_screens);
}

TEST(BoardsProgram, WhileTheFirstBoardWaitsAtATerminalTheOthersGoOn) {
    // The second board resets the bus (the first board's chip then holds an interrupt while its
    // program waits at the main menu for a key) and runs the transfer-counter test; the first board's
    // engineer types nothing until that has passed.
    const std::string screen_file = "/tmp/qs4_boards_terminal_" + std::to_string(getpid());
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string program = QS4_PROGRAM;
        std::vector<std::string> args = {program, "--no-peer", "--board", "--board-keys", "Rx ", "--board-screen", screen_file};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::string out;
    ASSERT_TRUE(qs4::testing::read_until(master, out, "\r\n\r\n ? ")) << out;
    bool passed = false;
    for (int tries = 0; tries < 2000 && !passed; ++tries) {  // a safety net of 20 s for a broken build
        passed = text_match::read_file(screen_file).find("Testing Transfer Counter ................. pass") !=
                 std::string::npos;
        if (!passed) usleep(10'000);
    }
    EXPECT_TRUE(passed) << text_match::read_file(screen_file);
    ASSERT_EQ(write(master, "q", 1), 1);
    std::string rest;
    qs4::testing::read_until(master, rest, "second board ID 6");
    int status = 0;
    if (!passed) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
    close(master);
    unlink(screen_file.c_str());
}

TEST(BoardsProgram, EveryBoardRunsOnTheProgramsOneThread) {
    // Three boards, one in target mode, the first at a terminal: the process has one thread, so the
    // boards' turns are the scheduler's alone (and no ThreadSanitizer run is owed; a thread added to
    // the program makes this test fail and asks for one).
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string program = QS4_PROGRAM;
        std::vector<std::string> args = {program, "--no-peer", "--board", "--board-keys", "sm7\\rt6\\rqt",
                                         "--board", "--board-keys", "sm5\\rqx"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::string out;
    ASSERT_TRUE(qs4::testing::read_until(master, out, "\r\n\r\n ? ")) << out;
    const std::string status = text_match::read_file("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("\nThreads:\t1\n"), std::string::npos) << status;
    ASSERT_EQ(write(master, "q", 1), 1);
    qs4::testing::read_until(master, out, "third board ID");
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << out;
    close(master);
}

}  // namespace
