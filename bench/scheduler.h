// The programs that drive the boards of one bench, on the bench's one virtual clock and on one thread.
//
// Each board's program is blocking code; the first board's runs on the thread's own stack, every other
// board's as a coroutine (bench/coroutine.h) with a stack of its own. Who acts next, and how far a board
// may go before it looks again, is the policy of bench/turns.h; this class carries it out: it runs the
// clock's events up to each operation, and switches stacks only where a board's next operation could
// depend on another board (the other's operation comes first, or a board waits).
//
// A running board's port accesses and delays take the clock's quick path while they fall before the
// fence (the next moment at which another board, or a device, has something to do): the switch costs
// nothing while the other boards wait. A board whose program waits on what only the rest of the bench
// can bring steps aside; when no board can act and nothing is scheduled on the hardware, the bench
// stands still and every wait for a key ends at once, as a wait on idle hardware does with one board.
//
// The order of everything is a function of the programs' operations alone, never of the wall clock or
// of how the system schedules threads. The first board's stack also dispatches: it resumes the other
// boards' coroutines, and every coroutine suspends back to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bench/clock.h"
#include "bench/coroutine.h"
#include "bench/turns.h"

namespace bench {

// Thrown in a board's program when the run ends while it waits (the first board's program has ended).
struct BenchStopped {};

class Scheduler {
public:
    Scheduler(Clock& clock, int boards);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int boards() const { return turns_.boards(); }
    // Board `k`'s program (k >= 1): `body` runs on a stack of its own from the board's first turn on
    // (BenchStopped may leave it). A board without one never acts.
    void start(int k, std::function<void()> body);

    // Board `k`'s next operation takes `cost_ns`: returns once it may take effect, the clock standing at
    // that moment.
    void advance(int k, uint64_t cost_ns);
    // Board `k` steps aside until `what`, or until `until_ns` of bench time (Turns::kNever: no moment);
    // returns why the wait ended, the clock standing at that moment. A wait of the first board also
    // ends when the bench stands still, whatever it waits for.
    Woken wait(int k, WaitFor what, uint64_t until_ns);
    // Board `k`'s controller raised an interrupt (from the clock's events or a board's port access).
    void interrupt(int k);
    // Every other board waits, has ended or has no program.
    bool others_waiting(int k) const { return turns_.others_waiting(k); }

    // Ends the run, from the first board once its program has ended: every other program still under
    // way gets BenchStopped where it waits and unwinds to its end.
    void stop();

    // Stack switches so far (each way counts).
    uint64_t switches() const { return switches_; }

private:
    // From the first board's stack: board `j` runs until it suspends or ends.
    void run(int j);
    // From a coroutine: back to the first board's stack until the turn comes back.
    void yield(int k);
    // Board `k` goes on with its program: the clock's quick path may take it up to its fence.
    void resume_program(int k) { clock_.set_fence(turns_.fence(k)); }
    // From the first board's stack, while it waits: one step of the bench (a board acts, the clock runs
    // to its next event, or the bench stands still).
    void dispatch();

    Clock& clock_;
    Turns turns_;
    std::vector<std::unique_ptr<Coroutine>> programs_;  // [0] stays empty: the thread's own stack
    int running_ = 0;  // the board whose program runs now
    bool stopping_ = false;
    bool woke_ = false;  // an interrupt ended a wait while the clock ran
    uint64_t switches_ = 0;
};

}  // namespace bench
