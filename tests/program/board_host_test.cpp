// The second board's host: its screen file, and keys from its script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/board_host.h"
#include "tests/program/fake_platform.h"

namespace qs4::testing {
namespace {

TEST(BoardHostScreen, AFailedWriteIsReportedOnceWithTheReason) {
    FakePlatform p;
    BoardHost h(p, "", "/dev/full");  // opens; no byte goes in
    std::vector<std::string> reports;
    h.on_write_error([&](const std::string& reason) { reports.push_back(reason); });
    for (int k = 0; k < 2000; ++k) h.write_text("a line of the second board's screen\n");
    h.flush();
    h.flush();
    EXPECT_FALSE(h.screen_ok());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "No space left on device");
    EXPECT_NE(h.screen().find("a line of the second board's screen"), std::string::npos) << "still kept";
}

TEST(BoardHostScreen, TheLastPageIsRenderedAsTheCardShowsIt) {
    FakePlatform p;
    BoardHost h(p, "", "");
    h.write_text("gone");
    h.clrscr();
    h.write_text("\n\tTarget Mode\nab\rX");
    EXPECT_EQ(h.screen(), "\n        Target Mode\nXb");
    EXPECT_TRUE(h.screen_ok());
}

TEST(BoardHostKeys, ScriptKeysAreReadInOrderAndLinesAreEdited) {
    FakePlatform p;
    BoardHost h(p, "s7x\b\r", "");
    EXPECT_EQ(h.getche(), 's');
    EXPECT_EQ(h.read_line(), "7");
    EXPECT_EQ(h.keys_left(), 0u);
}

}  // namespace
}  // namespace qs4::testing
