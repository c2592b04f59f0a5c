// build/qs4 with keys typed ahead (--keys) and held to a pace (--pace): typed-ahead keys are taken as
// piped keys are, and the keyboard goes on after them; a paced run is the same run, only slower, and
// its report says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/program_run.h"
#include "tests/text_match.h"

namespace {

struct ProgramRun {
    int code = -1;
    std::string screen, errors, trace, report;
};

std::string temp_stem() {
    static int serial = 0;
    return "/tmp/qs4_presets_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
}

// build/qs4 with `args`, its standard input the bytes `piped` (then their end), with a trace and a JSON
// report written to files of its own.
ProgramRun run_piped(std::vector<std::string> args, const std::string& piped) {
    const std::string stem = temp_stem();
    const std::string trace = stem + "_trace", report = stem + "_report";
    args.insert(args.end(), {"--trace", trace, "--report", report});
    const qs4::testing::KeysFile keys(piped);
    qs4::testing::Launch l = qs4::testing::qs4(args);
    l.in_path = keys.path();
    const qs4::testing::Ran ran = qs4::testing::run_to_end(l);
    ProgramRun r;
    r.code = ran.code;
    r.screen = ran.out;
    r.errors = ran.errors;
    r.trace = text_match::read_file(trace);
    r.report = text_match::read_file(report);
    for (const std::string& f : {trace, report}) std::remove(f.c_str());
    return r;
}

const std::vector<std::string> kStart = {"--start-time", "2026-01-02 03:04:05"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keys typed ahead and then piped give the screen and the trace that the same keys give piped alone:
// they wait for the same moments (a key shows to an interrupt wait only on idle hardware, or after
// 120 s of bench time without a key), and the pipe goes on where they end.
TEST(TypedAheadKeys, TakeTurnsWithThePipeAsIfTheyHadBeenPiped) {
    const struct {
        const char* typed_ahead;  // as given to --keys
        const char* piped;
        const char* alone;        // the same keys piped alone
        std::vector<std::string> options;
    } cases[] = {
        // The transfer-counter test, the key that ends its pause, then 'q'.
        {"x", " q", "x q", {}},
        {"x\\x20", "q", "x q", {}},
        // The automatic test: its 'x' shows only in the second pass (the gate), whether typed ahead or
        // piped.
        {"4", "xqq", "4xqq", {}},
        {"4xq", "q", "4xqq", {}},
        // Two boards: the second in target mode, the first testing against it.
        {"st7\\rq", "4xqq", "st7\rq4xqq", {"--no-peer", "--no-disk", "0", "--board", "--board-keys", "sm7\\rt6\\rqt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("--keys ") + c.typed_ahead);
        const ProgramRun preset = run_piped(with(with(kStart, c.options), {"--keys", c.typed_ahead}), c.piped);
        const ProgramRun alone = run_piped(with(kStart, c.options), c.alone);
        EXPECT_EQ(preset.code, 0) << preset.errors;
        EXPECT_EQ(alone.code, 0) << alone.errors;
        EXPECT_FALSE(alone.trace.empty());
        EXPECT_EQ(preset.screen, alone.screen);
        EXPECT_TRUE(preset.trace == alone.trace) << "the traces differ";
        const nlohmann::json report = nlohmann::json::parse(preset.report, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << preset.report;
        EXPECT_EQ(report["bench_time_s"], nlohmann::json::parse(alone.report)["bench_time_s"]);
    }
}

TEST(TypedAheadKeys, WithNothingPipedTheProgramEndsWhenTheyAreUsedUp) {
    const ProgramRun r = run_piped({"--keys", "x"}, "");
    EXPECT_EQ(r.code, 0) << r.errors;
    EXPECT_NE(r.screen.find("Testing Transfer Counter ................. pass"), std::string::npos) << r.screen;
    EXPECT_EQ(nlohmann::json::parse(r.report)["settings"]["keys"], "x");
}

// At a terminal the typed-ahead keys come first; then the keys typed at the terminal.
TEST(TypedAheadKeys, AtATerminalTheKeyboardGoesOnAfterThem) {
    qs4::testing::Child c(qs4::testing::qs4_at_terminal({"--no-peer", "--keys", "x "}));
    const int master = c.screen_fd();
    std::string out;
    // The test ran, its pause took the typed-ahead space, and the main menu is back.
    ASSERT_TRUE(qs4::testing::read_until(master, out, "pass")) << out;
    ASSERT_TRUE(qs4::testing::read_until(master, out, "\r\n\r\n ? ")) << out;
    ASSERT_TRUE(c.type("q"));
    const bool reported = qs4::testing::read_until(master, out, "bench: virtual time");
    EXPECT_TRUE(reported) << out;
    EXPECT_EQ(c.reap(), 0) << out;
}

// The pace only holds the bench back: the same keys give the same screens and trace, and the report
// says how it was paced.
TEST(Pace, APacedRunIsTheSameRunAndItsReportSaysSo) {
    const struct {
        std::vector<std::string> options;
        const char* keys;
    } cases[] = {
        {{"--pace", "300"}, "4xqq"},
        {{"--pace", "300", "--no-peer", "--no-disk", "0", "--board", "--board-keys", "sm7\\rt6\\rqt"}, "st7\rq4xqq"},
        {{"--pace", "10"}, "x q"},
        {{"--pace", "0.5"}, "q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        std::vector<std::string> unpaced(c.options.begin() + 2, c.options.end());
        const ProgramRun paced = run_piped(with(kStart, c.options), c.keys);
        const ProgramRun plain = run_piped(with(kStart, unpaced), c.keys);
        EXPECT_EQ(paced.code, 0) << paced.errors;
        EXPECT_EQ(paced.screen, plain.screen);
        EXPECT_TRUE(paced.trace == plain.trace) << "the traces differ";
        EXPECT_NE(paced.errors.find(", paced at most " + c.options[1] + "x (held back "), std::string::npos)
            << paced.errors;
        EXPECT_EQ(plain.errors.find("paced"), std::string::npos) << plain.errors;
        const nlohmann::json report = nlohmann::json::parse(paced.report, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << paced.report;
        EXPECT_EQ(report["settings"]["pace"], std::stod(c.options[1]));
        EXPECT_EQ(report["paced"]["factor"], std::stod(c.options[1]));
        EXPECT_TRUE(report["paced"]["holds"].is_number());  // how often depends on the machine
        EXPECT_TRUE(nlohmann::json::parse(plain.report)["paced"].is_null());
    }
}

}  // namespace
