// The scripted host the program tests stand on: key release, screen rendering, port log, clock.
#include <gtest/gtest.h>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"

namespace {

using qs4::EndOfInput;
using qs4::TestHost;
using qs4::testing::FakePlatform;

TEST(TestHostKeys, TypedAheadKeysComeInOrderThenEndOfInput) {
    FakePlatform p;
    TestHost h(p);
    h.keys("ab");
    h.keys("c");
    EXPECT_EQ(h.keys_left(), 3u);
    EXPECT_EQ(h.kbhit(), 1);
    EXPECT_EQ(h.getch(), 'a');
    EXPECT_EQ(h.getche(), 'b');
    EXPECT_EQ(h.transcript(), "b");  // only getche echoes
    EXPECT_EQ(h.getch(), 'c');
    EXPECT_THROW(h.getch(), EndOfInput);
    EXPECT_THROW(h.read_line(), EndOfInput);
    // Right after a key the program is still busy: one check on idle hardware does not end anything.
    EXPECT_EQ(h.kbhit(), 0);
    h.delay(1);                           // time let pass on idle hardware: only a key could end this
    EXPECT_THROW(h.kbhit(), EndOfInput);  // and no key can ever come
    p.set_idle(false);
    EXPECT_EQ(h.kbhit(), 0);  // busy hardware: the program may still be waiting for it
}

// A loop that only asks the keyboard (the 0xAA case of target mode waits so) must still let the
// hardware run: each keyboard check costs a little bench time, so what is scheduled comes due.
TEST(TestHostKeys, KeyboardChecksLetTheHardwareRun) {
    bench::Bench b;
    qs4::BenchPlatform p(b);
    TestHost h(p);
    bool came = false;
    const auto timer = b.clock().add_timer([](void* flag) { *static_cast<bool*>(flag) = true; }, &came);
    b.clock().start_in(timer, 5'000);
    int checks = 0;
    while (!came && checks < 100) {
        EXPECT_EQ(h.kbhit(), 0);
        ++checks;
    }
    EXPECT_TRUE(came);
    EXPECT_EQ(checks, 5);  // one microsecond a check
}

TEST(TestHostKeys, GatedKeysWaitForTheirTextAndKeepTheOrder) {
    FakePlatform p;
    TestHost h(p);
    h.keys_when("Prompt?", "x");
    h.keys("y");  // behind the gated key
    h.write_text("nothing yet");
    EXPECT_THROW(h.getch(), EndOfInput);
    h.write_text("Prom");
    h.write_text("pt? ");
    EXPECT_EQ(h.getch(), 'x');
    EXPECT_EQ(h.getch(), 'y');
}

TEST(TestHostKeys, TextBeforeThePreviousReleaseDoesNotReleaseAgain) {
    FakePlatform p;
    TestHost h(p);
    h.keys_when("menu", "1");
    h.keys_when("menu", "2");
    h.write_text("menu");
    EXPECT_EQ(h.getch(), '1');
    EXPECT_THROW(h.getch(), EndOfInput);  // the same "menu" does not count twice
    h.write_text("menu");
    EXPECT_EQ(h.getch(), '2');
}

// Gated keys look only at the text written since the last look, and still find a text that came in
// pieces, or that came after the transcript was cleared.
TEST(TestHostKeys, GatedKeysFindTextWrittenInPiecesAndAfterAClear) {
    FakePlatform p;
    TestHost h(p);
    h.keys_when("Prompt?", "1");
    h.keys_when("again", "2");
    h.write_text("..Pro");
    EXPECT_EQ(h.kbhit(), 0);
    h.write_text("mpt");
    EXPECT_EQ(h.kbhit(), 0);
    h.write_text("? ");
    EXPECT_EQ(h.kbhit(), 1);
    EXPECT_EQ(h.getch(), '1');
    h.write_text(std::string(1000, '.'));
    EXPECT_EQ(h.kbhit(), 0);
    h.clear_transcript();
    h.write_text("again");
    EXPECT_EQ(h.getch(), '2');
}

TEST(TestHostKeys, AScriptedEscapeSequenceIsOneKey) {
    FakePlatform p;
    TestHost h(p);
    h.keys("\x1b[Ax\x1bOP\x1b");
    EXPECT_EQ(h.getche(), 0);  // cursor up: a key without a character
    EXPECT_EQ(h.getch(), 'x');
    EXPECT_EQ(h.getch(), 0);     // F1
    EXPECT_EQ(h.getche(), 0x1B); // Escape alone
    EXPECT_THROW(h.getch(), EndOfInput);
    EXPECT_EQ(h.screen(), "");  // neither shows on the screen
}

TEST(TestHostKeys, ReadLineEditsEchoesAndCutsOverlongLines) {
    FakePlatform p;
    TestHost h(p);
    h.keys("12\b3\x7f" "4\r");
    EXPECT_EQ(h.read_line(), "14");
    EXPECT_EQ(h.screen(), "14\n");
    h.keys(std::string(100, '7') + "\n");
    EXPECT_EQ(h.read_line(), std::string(80, '7'));
}

TEST(TestHostScreen, RendersSinceTheLastClear) {
    FakePlatform p;
    TestHost h(p);
    h.write_text("old");
    h.clrscr();
    h.write_text("abc\rX\tY\nlong\b\bZ");
    EXPECT_EQ(h.clrscr_count(), 1);
    EXPECT_EQ(h.transcript(), "old\fabc\rX\tY\nlong\b\bZ");
    EXPECT_EQ(h.screen(), "X       Y\nloZg");  // a tab writes spaces, as on the card
}

// The card's screen is 80 columns wide: a line that reaches column 80 goes on at the start of the next
// (a tab from column 72 too), and a line end right after that starts another.
TEST(TestHostScreen, ColumnEightyWrapsToTheNextLine) {
    FakePlatform p;
    TestHost h(p);
    h.write_text(std::string(72, 'a') + "\tb" + std::string(79, 'c') + "d\ne\b\bf");
    EXPECT_EQ(h.screen(), std::string(72, 'a') + "        \nb" + std::string(79, 'c') + "\nd\nf");
}

TEST(TestHostPorts, LogsEveryAccessInOrder) {
    FakePlatform p;
    TestHost h(p);
    h.outportb(0x103, 0x02);
    p.set_port(0x104, 0x91);
    EXPECT_EQ(h.inportb(0x104), 0x91);
    h.outportb(0xC4, 0x00);
    const std::vector<qs4::PortAccess> all{{true, 0x103, 0x02}, {false, 0x104, 0x91}, {true, 0xC4, 0x00}};
    EXPECT_EQ(h.port_log(), all);
    const std::vector<qs4::PortAccess> chip{{true, 0x103, 0x02}, {false, 0x104, 0x91}};
    EXPECT_EQ(h.port_log_between(0x100, 0x10F), chip);
    h.log_ports(false);
    h.outportb(0x100, 1);
    EXPECT_EQ(h.port_log().size(), 3u);
}

TEST(TestHostClock, AdvanceRollsTimeAndDate) {
    FakePlatform p;
    TestHost h(p);
    h.set_clock(qs4::Date{2024, 2, 28}, qs4::Time{23, 59, 50, 0}, 100);
    h.advance_clock(86400 + 15);
    qs4::Date d;
    qs4::Time t;
    h.getdate(d);
    h.gettime(t);
    EXPECT_EQ(h.time(), 100 + 86400 + 15);
    EXPECT_EQ(d.da_year, 2024);
    EXPECT_EQ(d.da_mon, 3);
    EXPECT_EQ(d.da_day, 1);  // through the leap day
    EXPECT_EQ(t.ti_hour, 0);
    EXPECT_EQ(t.ti_min, 0);
    EXPECT_EQ(t.ti_sec, 5);
}

}  // namespace

namespace {

// A test host made to follow the platform keeps its clock running with the platform's time, from the
// moment set_clock gives, as the terminal host does on the bench.
TEST(TestHostClock, CanFollowThePlatformsTime) {
    FakePlatform p;
    TestHost h(p, qs4::TestClock::FollowsPlatform);
    h.set_clock(qs4::Date{2024, 2, 28}, qs4::Time{23, 59, 50, 0}, 0);
    const int32_t start = h.time();
    p.delay_ms((86400 + 15) * 1000 + 990);
    qs4::Date d;
    qs4::Time t;
    h.getdate(d);
    h.gettime(t);
    EXPECT_EQ(h.time() - start, 86400 + 15);
    EXPECT_EQ(d.da_mon, 3);
    EXPECT_EQ(d.da_day, 1);  // through the leap day
    EXPECT_EQ(t.ti_hour, 0);
    EXPECT_EQ(t.ti_min, 0);
    EXPECT_EQ(t.ti_sec, 5);
    EXPECT_EQ(t.ti_hund, 99);
    h.advance_clock(60);  // and can still be moved on by hand
    h.gettime(t);
    EXPECT_EQ(t.ti_min, 1);
}

}  // namespace
