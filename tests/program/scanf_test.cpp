// The program's number input and formatted output on top of the host's line input.
#include <gtest/gtest.h>

#include <string>

#include "program/qs4.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"

namespace {

// One typed line and what it must leave in a 32-bit field. The field starts as `before`, so a case
// can show both that a failed conversion changes nothing and that the high half survives a good
// one.
struct ScanCase {
    const char* format;
    const char* line;
    uint32_t before;
    uint32_t after;
    char temp_after;  // 0: not checked
};

TEST(Scanf, NumbersGoIntoTheLowHalfAndTheEndingCharacterIntoTemp) {
    const ScanCase cases[] = {
        {"%d%c", "12", 0, 12, '\n'},  // Enter ends the number
        {"%d%c", " 12x", 0, 12, 'x'},
        {"%d%c", "-1", 0, 0xFFFF, '\n'},
        {"%d%c", "70000", 0, 70000 & 0xFFFF, '\n'},
        {"%d%c", "7", 0xABCD0000, 0xABCD0007, '\n'},  // the high half stays
        {"%d%c", "abc", 99, 99, 0},                  // not a number: unchanged
        {"%d%c", "", 99, 99, 0},
        {"%d%c", "1f", 0, 1, 'f'},
        {"%x%c", "1fe", 0, 0x1FE, '\n'},
        {"%x%c", "0x1F", 0, 0x1F, '\n'},
        {"%x%c", "FF ", 0, 0xFF, ' '},
        {"%x%c", "zz", 0x80, 0x80, 0},
        {"%x", "c0", 0, 0xC0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.format << " '" << c.line << "'");
        qs4::testing::FakePlatform p;
        qs4::TestHost h(p);
        qs4::Qs4 q(h);
        // Cleared first, so a character found here after the call was put there by this scan.
        q.temp = 0;
        uint32_t field = c.before;
        // The line ends with a carriage return, yet the cases expect '\n' in temp: Enter reaches
        // the program as a newline.
        h.keys(std::string(c.line) + "\r");
        q.scanf(c.format, field);
        EXPECT_EQ(field, c.after);
        if (c.temp_after) {
            EXPECT_EQ(q.temp, c.temp_after);
        }
        EXPECT_EQ(h.keys_left(), 0u);  // the whole line is taken
    }
}

// FFFFh fills all sixteen bits and so reads as -1 in a signed target. 'q' is no hexadecimal digit,
// so the second target keeps its 7.
TEST(Scanf, SixteenBitTargets) {
    qs4::testing::FakePlatform p;
    qs4::TestHost h(p);
    qs4::Qs4 q(h);
    int16_t j = 5;
    h.keys("ffff\r");
    q.scanf("%x%c", j);
    EXPECT_EQ(j, -1);
    uint16_t code = 7;
    h.keys("q\r");
    q.scanf("%x", code);
    EXPECT_EQ(code, 7);
}

TEST(Printf, LongTextIsWrittenWhole) {
    qs4::testing::FakePlatform p;
    qs4::TestHost h(p);
    qs4::Qs4 q(h);
    const std::string big(2000, 'x');
    // The short fields after the 2000 characters show that nothing is cut off behind them: 1FEh is
    // padded to 01FE, and 42 gets ten spaces to fill twelve columns.
    q.printf("\n%s|%04X|%06lX|%12lu", big.c_str(), 0x1FEu, 0x20000ul, 42ul);
    EXPECT_EQ(h.transcript(), "\n" + big + "|01FE|020000|          42");
}

}  // namespace
