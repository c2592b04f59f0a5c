// The stack switch under the boards' turns: a body runs on its own stack between resumes, keeps its
// locals across suspends, and what it throws reaches the resumer.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/coroutine.h"

namespace bench {
namespace {

TEST(Coroutine, ResumeAndSuspendTakeTurnsAndLocalsSurvive) {
    std::string log;
    Coroutine* self = nullptr;
    Coroutine c([&] {
        std::string mine = "a";  // lives on the coroutine's own stack
        for (int k = 0; k < 3; ++k) {
            log += mine;
            mine += "a";
            self->suspend();
        }
        log += "end";
    });
    self = &c;
    EXPECT_FALSE(c.started());
    for (int k = 0; k < 3; ++k) {
        c.resume();
        log += "|";
    }
    EXPECT_FALSE(c.finished());
    c.resume();
    EXPECT_TRUE(c.finished());
    EXPECT_EQ(log, "a|aa|aaa|end");
    EXPECT_THROW(c.resume(), std::logic_error);
}

TEST(Coroutine, AnExceptionCaughtInsideStaysThereAndOneThatLeavesReachesTheResumer) {
    Coroutine* self = nullptr;
    int caught_inside = 0;
    Coroutine c([&] {
        try {
            self->suspend();  // the unwinder must find the handler on this stack after a switch
            throw std::runtime_error("inside");
        } catch (const std::runtime_error&) {
            ++caught_inside;
        }
        self->suspend();
        throw std::out_of_range("out");
    });
    self = &c;
    c.resume();
    c.resume();
    EXPECT_EQ(caught_inside, 1);
    EXPECT_THROW(c.resume(), std::out_of_range);
    EXPECT_TRUE(c.finished());
}

// Deep recursion on a coroutine's stack: a program's call chain fits.
int depth(int n) {
    volatile char frame[256];
    frame[0] = char(n);
    return n == 0 ? frame[0] : depth(n - 1) + 1;
}

TEST(Coroutine, ManyCoroutinesLiveSideBySideAndOneThatNeverRanGoesQuietly) {
    std::string log;
    std::vector<std::unique_ptr<Coroutine>> all;
    for (int k = 0; k < 8; ++k) {
        all.push_back(std::make_unique<Coroutine>([&, k] {
            log += char('0' + k);
            all[size_t(k)]->suspend();
            log += char('a' + k);
            EXPECT_EQ(depth(1000), 1000);
        }));
    }
    for (int k = 7; k >= 0; --k) all[size_t(k)]->resume();
    for (int k = 0; k < 8; k += 2) all[size_t(k)]->resume();
    EXPECT_EQ(log, "76543210aceg");
    Coroutine never([] { FAIL() << "never resumed"; });
    // The odd ones stay suspended: they are finished before they go.
    for (int k = 1; k < 8; k += 2) all[size_t(k)]->resume();
    for (const auto& c : all) EXPECT_TRUE(c->finished());
}

}  // namespace
}  // namespace bench
