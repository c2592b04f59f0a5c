// build/qs4 with several boards on the cable, the first one's keys from a pipe through the terminal
// host: the screens and the trace depend on the keys alone, however the pipe delivers them; boards
// that all wait on idle hardware see it at once; two initiators and a board in target mode share the
// cable with a disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/program/pty_helpers.h"
#include "tests/text_match.h"

namespace {

// How the pipe delivers the keys: all at once, or `chunk` bytes at a time with `pause_us` between.
using qs4::testing::Pacing;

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
    const std::string trace = stem + "_trace";
    args.insert(args.end(), {"--trace", trace});
    const qs4::testing::Ran ran = qs4::testing::run_to_end(qs4::testing::qs4(args), keys, pacing);
    ProgramRun r;
    r.code = ran.code;
    r.screen = ran.out;
    r.errors = ran.errors;
    r.trace = text_match::read_file(trace);
    for (const auto& s : screens) r.board_screens.push_back(text_match::read_file(s));
    for (const auto& f : screens) unlink(f.c_str());
    unlink(trace.c_str());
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

// Two boards left at one ID (neither's setup changes it) both select disk 0: on a cable both would win
// the arbitration and answer at that ID, so the bench flags every such arbitration in the listing and
// the report. Boards at IDs of their own, and the standard bench's peer beside the disk at its ID, are
// not flagged.
TEST(BoardsProgram, BoardsAtOneIdAreFlagged) {
    const ProgramRun same = run_program({"--no-peer", "--board", "--board-keys", "e00\\r q"}, "e00\r q", {0, 0});
    EXPECT_EQ(same.code, 0) << same.errors;
    EXPECT_EQ(text_match::count_of(same.trace, "board 6   ARBITRATION won (IDs arbitrating: 6)  ID CLASH: another device is at this ID"),
              2u)
        << same.trace.substr(0, 3000);
    EXPECT_NE(same.errors.find("bench: 2 arbitrations won at an ID that another device on the cable has (first: ID 6 at "),
              std::string::npos)
        << same.errors;
    const ProgramRun own = run_program({"--board", "--board-id", "5", "--board-keys", "e00\\r q"}, "e00\r tq", {0, 0});
    EXPECT_EQ(own.code, 0) << own.errors;
    EXPECT_NE(own.trace.find("peer 0    ARBITRATION won"), std::string::npos) << own.trace.substr(0, 3000);
    EXPECT_EQ(own.trace.find("ID CLASH"), std::string::npos);
    EXPECT_EQ(own.errors.find("another device on the cable"), std::string::npos) << own.errors;
}

TEST(BoardsProgram, WhileTheFirstBoardWaitsAtATerminalTheOthersGoOn) {
    // The second board resets the bus (the first board's chip then holds an interrupt while its
    // program waits at the main menu for a key) and runs the transfer-counter test; the first board's
    // engineer types nothing until that has passed.
    const std::string screen_file = "/tmp/qs4_boards_terminal_" + std::to_string(getpid());
    qs4::testing::Child c(
        qs4::testing::qs4_at_terminal({"--no-peer", "--board", "--board-keys", "Rx ", "--board-screen", screen_file}));
    const int master = c.screen_fd();
    std::string out;
    ASSERT_TRUE(qs4::testing::read_until(master, out, "\r\n\r\n ? ")) << out;
    bool passed = false;
    for (int tries = 0; tries < 2000 && !passed; ++tries) {  // a safety net of 20 s for a broken build
        passed = text_match::read_file(screen_file).find("Testing Transfer Counter ................. pass") !=
                 std::string::npos;
        if (!passed) usleep(10'000);
    }
    EXPECT_TRUE(passed) << text_match::read_file(screen_file);
    ASSERT_TRUE(c.type("q"));
    std::string rest;
    qs4::testing::read_until(master, rest, "second board ID 6");
    if (!passed) c.signal(SIGKILL);
    EXPECT_EQ(c.reap(), 0) << rest;
    unlink(screen_file.c_str());
}

TEST(BoardsProgram, EveryBoardRunsOnTheProgramsOneThread) {
    // Three boards, one in target mode, the first at a terminal: the process has one thread, so the
    // boards' turns are the scheduler's alone (and no ThreadSanitizer run is owed; a thread added to
    // the program makes this test fail and asks for one).
    qs4::testing::Child c(qs4::testing::qs4_at_terminal(
        {"--no-peer", "--board", "--board-keys", "sm7\\rt6\\rqt", "--board", "--board-keys", "sm5\\rqx"}));
    const int master = c.screen_fd();
    const pid_t pid = c.pid();
    std::string out;
    ASSERT_TRUE(qs4::testing::read_until(master, out, "\r\n\r\n ? ")) << out;
    const std::string status = text_match::read_file("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("\nThreads:\t1\n"), std::string::npos) << status;
    ASSERT_TRUE(c.type("q"));
    qs4::testing::read_until(master, out, "third board ID");
    EXPECT_EQ(c.reap(), 0) << out;
}

}  // namespace
