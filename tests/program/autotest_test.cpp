// The automatic test: its settings cycle, elapsed-time split and buffer compare on their own, then
// whole passes on the simulated bench, passing and with faults set on the cable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "autotest/soak_cycle.h"
#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"
#include "tests/program/settled_bench.h"

namespace {

using qs4::EndOfInput;
using qs4::Qs4;
using qs4::TestHost;

constexpr const char* kPrompt = "space bar to continue or q to quit";

std::string pass_count_line(unsigned long n) {
    char line[64];
    std::snprintf(line, sizeof line, "\n\npass count      = %12lu d", n);
    return line;
}

TEST(SettingsCycle, StepsThroughEverySettingBurstOnlyWithThreshold8) {
    // From the settings on entry (selector 0) the passes go 1, 2, 3, 6, 7 and round again.
    const std::vector<uint16_t> expected = {1, 2, 3, 6, 7, 0, 1, 2};
    uint16_t w = 0;
    for (uint16_t e : expected) {
        w = qs4::next_test_word(w);
        EXPECT_EQ(w, e);
    }
}

struct ElapsedCase {
    int32_t seconds;
    int32_t days, hours, minutes;
};

TEST(ElapsedTime, SplitsIntoWholeDaysHoursAndMinutes) {
    const std::vector<ElapsedCase> cases = {
        {0, 0, 0, 0},
        {59, 0, 0, 0},                   // seconds are not shown
        {25 * 3600 + 3 * 60, 1, 1, 3},   // 23:59 to 01:02 two days on
        {86399, 0, 23, 59},
        {3 * 86400 + 61, 3, 0, 1},
    };
    for (const ElapsedCase& c : cases) {
        const qs4::ElapsedTime e = qs4::split_elapsed(c.seconds);
        EXPECT_EQ(e.days, c.days) << c.seconds;
        EXPECT_EQ(e.hours, c.hours) << c.seconds;
        EXPECT_EQ(e.minutes, c.minutes) << c.seconds;
    }
}

// check_buf over a buffer in conventional memory, without any controller.
class CheckBuf : public ::testing::Test {
protected:
    CheckBuf() {
        q.dmabyte = qs4::FarPtr{0x2000, 0x0000};
        q.byte_count = 512;
    }
    void fill(uint16_t start) {
        for (uint16_t k = 0; k < q.byte_count; ++k) q.pokeb(q.dmabyte + k, uint8_t(k + start));
    }
    qs4::testing::FakePlatform p;
    TestHost h{p};
    Qs4 q{h};
};

TEST_F(CheckBuf, ReportsOnlyTheFirstDifferenceAndScansToTheEnd) {
    fill(0x10);
    q.pokeb(q.dmabyte + 0x1F3, 0xAA);
    q.pokeb(q.dmabyte + 0x1F4, 0xBB);
    q.check_buf(0x10);
    EXPECT_EQ(q.test_error, 1);
    EXPECT_EQ(h.transcript(),
              "ERROR!\n  error beginning at location 01F3\n  buffer start = 0010"
              "\n  buffer value = 00AA    expected 0003\n");

    // A difference only in the last byte is still found.
    h.clear_transcript();
    fill(0x10);
    q.pokeb(q.dmabyte + 511, 0x00);
    q.check_buf(0x10);
    EXPECT_EQ(q.test_error, 1);
    EXPECT_NE(h.transcript().find("location 01FF"), std::string::npos);
}

TEST_F(CheckBuf, ComparesWithTheLowByteOfTheStartButShowsItWhole) {
    fill(0xF0);
    q.test_error = 1;  // left from an earlier case: the compare clears it
    q.check_buf(0x1F0);
    EXPECT_EQ(q.test_error, 0);
    EXPECT_EQ(h.transcript(), "");

    q.pokeb(q.dmabyte, 0x00);
    q.check_buf(0x1F0);
    EXPECT_EQ(q.test_error, 1);
    EXPECT_NE(h.transcript().find("\n  buffer start = 01F0\n  buffer value = 0000    expected 00F0\n"),
              std::string::npos);
}

// ---- On the bench --------------------------------------------------------------------------------

// One board on the standard cable, started as the program starts. The run is stopped after its
// first pass by a key typed while the second pass waits for the target, answered with q.
class AutoTest : public ::testing::Test {
protected:
    void start(const bench::BenchConfig& cfg = {}) {
        b = std::make_unique<bench::Bench>(cfg);
        p = std::make_unique<qs4::testing::SettledBench>(*b);
        h = std::make_unique<TestHost>(*p);
        q = std::make_unique<Qs4>(*h);
        q->init();
        p->set_deadline_ns(b->now_ns() + kVirtualLimitNs);
    }
    // Far more than two passes take on the card: a run still going then has missed its stop.
    static constexpr uint64_t kVirtualLimitNs = 600'000'000'000;
    // Runs test_driver on a fresh transcript until it returns or the script ends.
    void drive() {
        h->clear_transcript();
        try {
            q->test_driver();
        } catch (const EndOfInput&) {
            ended_by_input = true;
        }
    }
    // Runs test_driver; the first pass's screen is returned (the text up to the second clear screen).
    std::string run_first_pass() {
        h->keys_when(pass_count_line(1), "x");
        h->keys_when(kPrompt, "q");
        drive();
        const std::string& t = h->transcript();
        const size_t first = t.find('\f');
        const size_t second = t.find('\f', first + 1);
        return t.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }

    std::unique_ptr<bench::Bench> b;
    std::unique_ptr<qs4::testing::SettledBench> p;
    std::unique_ptr<TestHost> h;
    std::unique_ptr<Qs4> q;
    bool ended_by_input = false;
};

TEST_F(AutoTest, FirstPassOnTheStandardBenchPasses) {
    start();
    q->parms.atn = 'n';  // the first pass runs with the settings on entry, the second with ATN
    const std::string pass = run_first_pass();
    EXPECT_FALSE(ended_by_input);
    EXPECT_NE(pass.find(pass_count_line(0) +
                        "\tStart test on 12/22/2026  at 09:30\t\t\t\t\t\tcurrent loop  12/22/2026  at 09:30\n\t\t\t\t\t0 days  0 hours  0 minutes"
                        "\nSelect with ATN = No\nThreshold 8     = No\nBurst Mode      = No"),
              std::string::npos)
        << pass;
    const std::string& all = h->transcript();
    const size_t second = all.find('\f', all.find('\f') + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(all.find(pass_count_line(1), second), std::string::npos);
    EXPECT_NE(all.find("\nSelect with ATN = Yes\nThreshold 8     = No\nBurst Mode      = No", second),
              std::string::npos);
    EXPECT_NE(pass.find("\nInitiator Asynchronous test .............. pass"), std::string::npos) << pass;
    EXPECT_NE(pass.find("\nDMA the CDB Test ......................... pass"), std::string::npos) << pass;
    EXPECT_NE(pass.find("\nOdd Byte and Misaligned Boundary Test .... pass"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("FAIL"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("ERROR"), std::string::npos) << pass;
    // The synchronous sweeps end with their progress field replaced by the verdict.
    EXPECT_NE(pass.find("\nInitiator Synchronous test ..."), std::string::npos);
    EXPECT_NE(pass.find("\nMisaligned Scatter/Gather ...."), std::string::npos);  // revision 11
    EXPECT_NE(pass.find(" Period = 0100  Offset = 01 \b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b"
                        "                          "),
              std::string::npos);
    EXPECT_EQ(q->parms.detail, uint32_t('n'));
    EXPECT_EQ(q->pause_flag, 0);     // quit at the prompt
    EXPECT_EQ(q->parms.msg_byte, 0xC0u);  // identify with disconnect privilege
    EXPECT_EQ(q->parms.blksize, 512u);
    EXPECT_EQ(q->parms.blkcount, 3u);  // left by the scatter case
}

TEST_F(AutoTest, SlowClockHasNoScatterCaseAndKeepsTheBlockCount) {
    bench::BenchConfig cfg;
    cfg.chip.revision = 0x22;
    start(cfg);
    const std::string pass = run_first_pass();
    EXPECT_EQ(pass.find("Misaligned Scatter/Gather"), std::string::npos) << pass;
    EXPECT_NE(pass.find(" Period = 0200  Offset = 01 "), std::string::npos) << pass;
    EXPECT_EQ(pass.find("FAIL"), std::string::npos) << pass;
    EXPECT_EQ(q->parms.blkcount, 1u);
}

// The bench's disk answers a request faster than its minimum with its minimum: every pair at or
// below 225 ns then runs at 225 ns, and the sweep passes.
TEST_F(AutoTest, TargetWithA225nsMinimumRunsTheFastPairsSlower) {
    bench::BenchConfig cfg;
    for (bench::DiskConfig& d : cfg.disks) d.min_period_ns = 225;
    start(cfg);
    const std::string pass = run_first_pass();
    EXPECT_EQ(pass.find("FAIL"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("Target cannot support FAST SCSI transfer rate"), std::string::npos) << pass;
    EXPECT_EQ(q->parms.sync_period, 9u);  // 224-228 ns in 25 ns cycles, from the last negotiation
}

// A target that refuses every period under 225 ns makes the sweep fail at 200 ns, which is excused;
// the refused negotiation still ends its connection, so the scatter case after it runs as well.
TEST_F(AutoTest, TargetRefusingFastPeriodsGetsTheFastScsiExcuse) {
    bench::BenchConfig cfg;
    for (bench::DiskConfig& d : cfg.disks) d.reject_sdtr_below_ns = 225;
    start(cfg);
    const std::string pass = run_first_pass();
    EXPECT_NE(pass.find("\n  Target cannot support FAST SCSI transfer rate"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("FAIL"), std::string::npos) << pass;
    EXPECT_EQ(pass.find("failed synchronous negotiation"), std::string::npos) << pass;
}

// Every SCSI case fails on a disk that corrupts what it reads; the space bar at each prompt lets the
// rest run, and because the last case of the pass failed the run ends after it.
TEST_F(AutoTest, FailedLastCaseEndsTheRunAfterTheSpaceBar) {
    bench::BenchConfig cfg;
    for (bench::DiskConfig& d : cfg.disks) d.corrupt_read = true;
    start(cfg);
    for (int k = 0; k < 5; ++k) h->keys_when(kPrompt, " ");
    drive();
    const std::string& t = h->transcript();
    EXPECT_FALSE(ended_by_input) << t;
    EXPECT_EQ(h->keys_left(), 0u);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\f'), 1);  // one pass only
    for (const char* title : {"\nInitiator Asynchronous test", "\nDMA the CDB Test", "\nOdd Byte and Misaligned",
                              "\nInitiator Synchronous test", "\nMisaligned Scatter/Gather"})
        EXPECT_NE(t.find(title), std::string::npos) << title;
    EXPECT_NE(t.find("FAIL\n  Data In not equal to Data Out\n\nspace bar to continue or q to quit\n\n\n All tests complete"),
              std::string::npos)
        << t;
    EXPECT_EQ(q->pause_flag, 1);
}

struct FaultCase {
    const char* name;
    void (*set)(bench::DiskConfig&);
    const char* text;  // a message the failing case prints
    char parity = 'n';  // the board's parity check
};

class AutoTestFault : public AutoTest, public ::testing::WithParamInterface<FaultCase> {};

// A failing case prints its reason and the prompt; the space bar goes on with the next case.
TEST_P(AutoTestFault, ShowsTheReasonAndThePrompt) {
    bench::BenchConfig cfg;
    for (bench::DiskConfig& d : cfg.disks) GetParam().set(d);
    start(cfg);
    q->parms.parity = uint32_t(GetParam().parity);
    h->keys_when(kPrompt, "a");  // any other key only repeats the prompt
    h->keys_when(kPrompt, " ");  // the next case runs
    h->keys_when(kPrompt, "Q");
    drive();
    const std::string& t = h->transcript();
    EXPECT_FALSE(ended_by_input) << t;
    EXPECT_NE(t.find(GetParam().text), std::string::npos) << t;
    EXPECT_NE(t.find("\n\nspace bar to continue or q to quit\n\nspace bar to continue or q to quit"),
              std::string::npos);
    EXPECT_EQ(q->pause_flag, 0);
    EXPECT_EQ(t.find("All tests complete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoTestFault,
    ::testing::Values(
        FaultCase{"CorruptRead", [](bench::DiskConfig& d) { d.corrupt_read = true; },
                  "FAIL\n  Data In not equal to Data Out"},
        FaultCase{"RejectSdtr", [](bench::DiskConfig& d) { d.reject_sdtr = true; },
                  "\n  asynchronous negotiation failed"},
        FaultCase{"ParityFault", [](bench::DiskConfig& d) { d.parity_fault = true; }, "  PARITY ERROR", 'y'}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
