// Another board's host: keys from its script, the page it keeps (what the card's screen holds) and its
// screen file (screen text as a terminal gets it; bounded, its first failed write reported once: the
// output sinks' test).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench.h"
#include "host/board_host.h"
#include "tests/program/fake_platform.h"
#include "tests/text_match.h"
#include "wiring/screen_file.h"

namespace qs4::testing {
namespace {

struct ScratchFile {
    std::string path = "/tmp/qs4_board_screen_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    ~ScratchFile() { unlink(path.c_str()); }
    static inline int serial = 0;
};

TEST(BoardHostScreen, TheLastPageIsRenderedAsTheCardShowsIt) {
    FakePlatform p;
    BoardHost h(p, "");
    h.write_text("gone");
    h.clrscr();
    h.write_text("\n\tTarget Mode\nab\rX");
    EXPECT_EQ(h.screen(), "\n        Target Mode\nXb");
}

TEST(BoardHostScreen, APageNeverClearedKeepsTheScreensLastLinesOnly) {
    // Target mode counts its commands for a whole night without clearing the screen: the host keeps
    // what the screen holds, with the line being rewritten in place.
    FakePlatform p;
    BoardHost h(p, "");
    h.write_text("\n\tTarget Mode");
    for (int k = 0; k < 100'000; ++k) h.write_text("\nSelected with ATN\nTest Unit Ready ... good");
    h.write_text("\nnumber IO's = 1\rnumber IO's = 2");
    const std::string page = h.screen();
    EXPECT_EQ(text_match::count_of(page, "\n"), ScreenPage::kRows - 1);
    EXPECT_EQ(page.substr(page.rfind('\n') + 1), "number IO's = 2");
    EXPECT_EQ(page.find("Target Mode"), std::string::npos);
    EXPECT_TRUE(h.transcript().empty()) << "no transcript unless a test asks for one";
}

TEST(BoardHostScreen, ATranscriptIsKeptOnlyWhenAskedAndOnlyUpToItsBound) {
    FakePlatform p;
    BoardHost h(p, "");
    h.write_text("before");
    h.keep_transcript(12);
    h.write_text("\tab");
    h.clrscr();
    h.write_text("0123456789");
    EXPECT_EQ(h.transcript(), "\tab\f01234567");
}

TEST(BoardHostKeys, ScriptKeysAreReadInOrderAndLinesAreEdited) {
    FakePlatform p;
    BoardHost h(p, "s7x\b\r");
    EXPECT_EQ(h.getche(), 's');
    EXPECT_EQ(h.read_line(), "7");
    EXPECT_EQ(h.keys_left(), 0u);
}

TEST(BoardScreenFile, IsWrittenAsTheScreenShowsIt) {
    bench::Bench b;
    ScratchFile f;
    ScreenFile file(b.board(0));
    ASSERT_TRUE(file.open(f.path, 1 << 20));
    FakePlatform p;
    BoardHost h(p, "", &file);
    h.write_text("\tTarget Mode");
    h.clrscr();
    h.write_text(std::string(85, 'x') + "\r\n");
    h.flush();
    EXPECT_EQ(text_match::read_file(f.path), "        Target Mode\f\n" + std::string(80, 'x') + "\nxxxxx\r\n");
}

}  // namespace
}  // namespace qs4::testing
