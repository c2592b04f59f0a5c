// The boards' turns carried out: programs on their own stacks act in the order of their operations'
// moments on the one clock, an interrupt ends a wait at its moment, a standstill ends the waits for a
// key, and the end of the run unwinds whoever still waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/scheduler.h"

namespace bench {
namespace {

struct Step {
    int board;
    uint64_t at_ns;
    bool operator==(const Step&) const = default;
};

TEST(Scheduler, ProgramsActInTheOrderOfTheirOperationsMoments) {
    Clock clock;
    Scheduler s(clock, 3);
    std::vector<Step> log;
    auto program = [&](int k, uint64_t step_ns, int steps) {
        for (int n = 0; n < steps; ++n) {
            s.advance(k, step_ns);
            log.push_back({k, clock.now_ns()});
        }
    };
    s.start(1, [&] { program(1, 30, 4); });
    s.start(2, [&] { program(2, 50, 3); });
    program(0, 40, 4);  // the first board: the test's own stack
    s.stop();
    const std::vector<Step> expected = {
        {1, 30}, {0, 40}, {2, 50}, {1, 60}, {0, 80}, {1, 90}, {2, 100}, {0, 120}, {1, 120}, {2, 150}, {0, 160},
    };
    EXPECT_EQ(log, expected);  // the tie at 120 goes to board 0
}

TEST(Scheduler, ABoardThatRunsAloneSwitchesNot) {
    Clock clock;
    Scheduler s(clock, 2);
    s.start(1, [&] { s.wait(1, WaitFor::Interrupt, Turns::kNever); });
    s.advance(0, 1);  // board 1 takes its first turn and steps aside
    const uint64_t switches = s.switches();
    for (int n = 0; n < 1000; ++n) s.advance(0, 1000);
    EXPECT_EQ(s.switches(), switches);
    EXPECT_EQ(clock.now_ns(), 1'000'001u);
    s.stop();
}

TEST(Scheduler, AnInterruptEndsAWaitAtItsMomentAndAStandstillEndsTheWaitsForAKey) {
    Clock clock;
    Scheduler s(clock, 3);
    std::vector<std::string> log;
    auto note = [&](const std::string& what) { log.push_back(what + " at " + std::to_string(clock.now_ns())); };
    struct Irq {
        Scheduler* s;
    } irq{&s};
    const Clock::TimerId timer = clock.add_timer([](void* p) { static_cast<Irq*>(p)->s->interrupt(1); }, &irq);
    clock.start_at(timer, 500);
    s.start(1, [&] {
        const Woken w = s.wait(1, WaitFor::Interrupt, Turns::kNever);
        note(w == Woken::Interrupt ? "1 interrupted" : "1 ?");
        const Woken again = s.wait(1, WaitFor::Key, Turns::kNever);
        note(again == Woken::Still ? "1 still" : "1 ?");
        try {
            s.wait(1, WaitFor::Never, Turns::kNever);
        } catch (const BenchStopped&) {
            note("1 stopped");
            throw;
        }
    });
    s.start(2, [&] {
        const Woken w = s.wait(2, WaitFor::Key, 2'000);
        note(w == Woken::Time ? "2 its moment" : "2 ?");
    });
    s.advance(0, 3'000);
    note("0 went on");
    // Nobody can act and nothing is scheduled: the first board and board 1 see it at the same moment,
    // the first board first.
    const Woken w = s.wait(0, WaitFor::Key, Turns::kNever);
    note(w == Woken::Still ? "0 still" : "0 ?");
    s.advance(0, 10);
    s.stop();
    const std::vector<std::string> expected = {
        "1 interrupted at 500", "2 its moment at 2000", "0 went on at 3000", "0 still at 3000", "1 still at 3000",
        "1 stopped at 3010",
    };
    EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace bench
