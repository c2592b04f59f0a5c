// Turns of the programs that drive the boards of one bench, on the bench's one virtual clock.
//
// Each board's program runs in a thread of its own, but only one of them runs at a time: the one whose
// next operation comes first in virtual time. A board's operation (a port access, a delay, a keyboard
// check) takes effect at its board's time plus the operation's cost; before it does, every other board
// that can act has reached that moment, and the clock has run every event up to it. A board whose
// program waits on hardware that nothing scheduled will change (its target-mode loop with nobody
// selecting it) steps aside until its chip raises an interrupt; a board whose keys have run out steps
// aside for good. The order of everything is therefore a function of the keys alone: the same keys give
// the same screens and the same trace, however the threads are scheduled by the system.
//
// The first board may step outside the bench while it waits for a key at a real terminal (the other
// boards go on meanwhile); it comes back at the bench's time then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bench/clock.h"

namespace bench {

// Thrown in a board's thread when the bench stops (the first board's program has ended).
struct BenchStopped {};

class Scheduler {
public:
    Scheduler(Clock& clock, int boards);

    // Board `k` takes its turn for the first time (its thread starts here).
    void enter(int k);
    // Board `k`'s next operation takes `cost_ns`; it returns once the operation may take effect, the
    // clock standing at that moment.
    void advance(int k, uint64_t cost_ns);
    // Board `k` waits until its chip raises an interrupt.
    void wait_for_hardware(int k);
    // Board `k` waits for good (its keys have run out): only stop() ends the wait, with BenchStopped.
    [[noreturn]] void wait_forever(int k);
    // Board `k` steps outside the bench for a wait of the world outside (a key at a terminal), and
    // comes back.
    void leave(int k);
    void rejoin(int k);
    // Board `k`'s program has ended.
    void finish(int k);
    // Board `k`'s chip raised an interrupt (called while a board holds its turn).
    void hardware_changed(int k);
    // Every other board is waiting (or gone): a wait of board `k` on its hardware would last for ever.
    bool others_waiting(int k) const;
    // Ends the run: every board that waits for its turn gets BenchStopped.
    void stop();

    uint64_t local_ns(int k) const { return boards_[size_t(k)].next_ns; }

private:
    enum class State : uint8_t { Runnable, Waiting, Parked, Outside, Finished };
    struct Board {
        State state = State::Runnable;
        uint64_t next_ns = 0;  // when its next operation takes effect (its time, while between them)
        std::atomic<bool> wants_back{false};  // set by the board's own thread while it is outside
    };

    // The runnable board other than `k` whose operation comes first (-1: none).
    int first_other(int k) const;
    int pick_next(int after) const;
    // Boards that asked to come back from outside join at the present moment.
    void take_back_returning();
    // Board `k` stops taking turns for now (or for good): the turn goes to whoever comes next.
    void step_aside(int k, State s);
    // The turn goes to `j` (-1: nobody); wait_turn waits until the turn is `k`'s again.
    void give_turn(int j);
    void wait_turn(int k);

    Clock& clock_;
    std::vector<Board> boards_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> turn_{0};  // who runs (-1: nobody can)
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
    bool woke_ = false;  // an event made a waiting board runnable while the clock ran
};

}  // namespace bench
