// Two boards on one cable, each running its own copy of the program: the first board's commands
// against the second in target mode, disconnect and reselection between them, a selection the second
// board does not answer, a bus reset while it serves, and the same screens and trace every run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "wiring/board_program.h"
#include "host/test_host.h"
#include "tests/text_match.h"

namespace qs4::testing {
namespace {

constexpr uint32_t kBuffer = 0x20000;  // both boards' DMA buffer, 2000:0000

bench::BenchConfig two_boards() {
    bench::BenchConfig c;
    c.peer.present = false;
    c.disks.clear();
    c.boards.push_back({});
    return c;
}

// A pattern in steps of 3: a byte lost or doubled anywhere changes every byte after it.
std::vector<uint8_t> pattern(uint8_t seed, int n) {
    std::vector<uint8_t> v;
    for (int k = 0; k < n; ++k) v.push_back(uint8_t(seed + 3 * k));
    return v;
}

// The first board's program runs on the test's own stack; the second's as a coroutine, with its keys
// from `second_keys` (My ID 7, Target ID 6, target mode).
struct Cable {
    bench::Bench b;
    BoardProgram second;
    BenchPlatform p{b};
    TestHost h{p};
    Qs4 q{h};
    bool ended_waiting = false;

    explicit Cable(const std::string& second_keys = "sm7\rt6\rqt", bench::BenchConfig config = two_boards())
        : b(config), second(b, 1, bench::BoardConfig{.id = -1, .keys = second_keys, .screen_path = ""}) {
        second.host().keep_transcript();
        second.start();  // before the first board's first port access: it may hand the turn over
        q.init();
        q.parms.tid = 7;
        q.parms.detail = 'y';
        q.load_regs();
        h.clear_transcript();
    }
    ~Cable() { second.stop(); }

    template <typename F>
    void run(F f) {
        try {
            f();
        } catch (const EndOfInput&) {
            ended_waiting = true;
        }
    }
    std::string command(const std::string& code) {
        h.clear_transcript();
        h.keys(code + "\r");
        run([&] { q.entry_scsi_menu(); });
        return h.transcript();
    }
    void fill(uint8_t seed, int n) {
        const std::vector<uint8_t> v = pattern(seed, n);
        q.poke_block(q.dmabyte, v.data(), v.size());
    }
    void clear(int n) {
        const std::vector<uint8_t> zeros(size_t(n), 0);
        q.poke_block(q.dmabyte, zeros.data(), zeros.size());
    }
    std::vector<uint8_t> first_buffer(int n) {
        std::vector<uint8_t> v;
        for (int k = 0; k < n; ++k) v.push_back(q.peekb(q.dmabyte + k));
        return v;
    }
    std::vector<uint8_t> second_buffer(int n) {
        std::vector<uint8_t> v;
        for (int k = 0; k < n; ++k) v.push_back(b.board(1).memory().read(kBuffer + uint32_t(k)));
        return v;
    }
    const std::string& second_screen() { return second.host().transcript(); }
};

bool good(const std::string& screen) {
    return screen.find("ERROR") == std::string::npos && screen.find("Timeout") == std::string::npos &&
           screen.find("Disconnected") != std::string::npos;
}

TEST(TwoBoards, CommandsFromTheFirstBoardAreServedByTheSecondInTargetMode) {
    Cable c;
    struct Step {
        const char* code;
        const char* first_shows;   // on the first board's screen
        const char* second_shows;  // served on the second board's
    } steps[] = {
        {"0", "Status and Message ... good", "Test Unit Ready"},
        {"3", "Status and Message ... good", "Request Sense Data In ... complete"},
        {"a", "Status and Message ... good", "Data Out ... complete"},
        {"8", "Status and Message ... good", "Data In ... complete"},
        {"2a", "Status and Message ... good", "Data Out ... complete"},
        {"28", "Status and Message ... good", "Data In ... complete"},
        {"50", "SDTR message received", "SDTR Message received"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        if (std::string(s.code) == "a" || std::string(s.code) == "2a") c.fill(uint8_t(s.code[0]), 512);
        const size_t before = c.second_screen().size();
        const std::string out = c.command(s.code);
        EXPECT_NE(out.find(s.first_shows), std::string::npos) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        EXPECT_EQ(c.q.scsi_error, 0);
        EXPECT_NE(c.second_screen().find(s.second_shows, before), std::string::npos) << c.second_screen();
    }
    // What the first board wrote is in the second board's DMA buffer; a read brings it back unchanged.
    c.fill(0x5A, 512);
    ASSERT_TRUE(good(c.command("a")));
    EXPECT_EQ(c.second_buffer(512), pattern(0x5A, 512));
    c.clear(512);
    ASSERT_TRUE(good(c.command("28")));
    EXPECT_EQ(c.first_buffer(512), pattern(0x5A, 512));
    EXPECT_FALSE(c.ended_waiting);
}

TEST(TwoBoards, WithDisconnectPrivilegeTheSecondBoardDisconnectsAndReselects) {
    Cable c;
    c.q.parms.msg_byte = 0xC0;
    c.fill(0x21, 512);
    const std::string write = c.command("a");
    EXPECT_TRUE(good(write)) << write;
    EXPECT_NE(write.find("Message In ... complete ... Disconnect Message"), std::string::npos) << write;
    EXPECT_NE(write.find("ReSelected by device C0  ID Message = 80"), std::string::npos) << write;
    c.clear(512);
    const std::string read = c.command("8");
    EXPECT_TRUE(good(read)) << read;
    EXPECT_EQ(c.first_buffer(512), pattern(0x21, 512));
    const std::string& served = c.second_screen();
    ASSERT_TRUE(text_match::in_order(served, {
        "Message In: Save Data pointers and Disconnect Message ... good", "ReSelect ... complete",
        "Data Out ... complete", "ReSelect ... complete", "Data In ... complete",
    }));
}

TEST(TwoBoards, ABoardThatHasNotEnabledSelectionDoesNotAnswer) {
    Cable c("sm7\rq");  // its setup only: it waits at its main menu
    const std::string out = c.command("0");
    EXPECT_NE(out.find("Timeout"), std::string::npos) << out;
    EXPECT_EQ(c.q.scsi_error, 1);
}

TEST(TwoBoards, ABusResetFromTheFirstBoardIsSeenInTargetModeWhichThenServesOn) {
    Cable c;
    ASSERT_TRUE(good(c.command("0")));
    c.run([&] { c.q.outportb(0x103, 0x03); });  // Reset SCSI Bus
    c.q.init();
    c.q.parms.tid = 7;
    c.q.parms.detail = 'y';
    c.q.load_regs();
    const std::string again = c.command("0");
    EXPECT_TRUE(good(again)) << again;
    const std::string& served = c.second_screen();
    const size_t reset = served.find("SCSI Reset Detected");
    ASSERT_NE(reset, std::string::npos) << served;
    EXPECT_NE(served.find("Test Unit Ready", reset), std::string::npos) << served;
}

// Same keys on both boards: the same screens and the same trace every run.
TEST(TwoBoards, TheSameKeysGiveTheSameScreensAndTrace) {
    auto once = [] {
        Cable c;
        c.b.trace().capture();
        c.q.parms.msg_byte = 0xC0;
        std::string first;
        for (const char* code : {"0", "a", "8", "50", "2a", "28", "3"}) {
            c.fill(uint8_t(code[0]), 512);
            first += c.command(code);
        }
        c.second.stop();
        return std::vector<std::string>{first, c.second_screen(), c.b.trace().text()};
    };
    const auto a = once();
    const auto b = once();
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(a[2], b[2]);
    EXPECT_NE(a[2].find("board 7   RESELECTION of ID 6"), std::string::npos);
}

}  // namespace
}  // namespace qs4::testing
