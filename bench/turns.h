// The boards' turns on the bench's one virtual clock: which board's program acts next, and how far a
// board may go before it must look again. Policy only: no clock, no stacks, no threads. The scheduler
// (bench/scheduler.h) asks it at every decision and switches stacks as it says, so the rules below are
// tested on their own, on one thread, without timing.
//
// Every board has a time: the moment its next operation takes effect (a port access, a delay, a
// keyboard check). The board whose operation comes first acts first: the lowest time, the lower index
// on a tie. A board's operation may take effect once no other board's comes before it; so a board runs
// on without a switch while its operations fall before the fence, the next moment at which another
// board has something to do.
//
// A program that waits on something only the rest of the bench can bring (its controller with nothing
// under way, a key that has not come) steps aside: it holds nobody back until
//   - its controller raises an interrupt (a wait for anything but good),
//   - its own moment `until_ns` comes (a board that has somewhere to look then: a typed-ahead key's
//     gate, a terminal), at which it acts as if it had been runnable from then on,
//   - or, for a wait for a key, the whole bench stands still: no board can act and nothing is scheduled
//     on the hardware, so nothing will ever change unless a key shows.
// A standstill ends every wait for a key at once; the scheduler also ends the first board's wait then,
// whatever it waits for, since the first board's program is the one that ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

enum class WaitFor : uint8_t {
    Interrupt,  // until the board's controller raises an interrupt
    Key,        // the same, or until the whole bench stands still (a typed-ahead key then shows)
    Never,      // for good: only the end of the run ends it
};

enum class Woken : uint8_t {
    Interrupt,  // the board's controller raised an interrupt
    Still,      // the whole bench stands still
    Time,       // the wait's own moment came
};

class Turns {
public:
    static constexpr uint64_t kNever = UINT64_MAX;

    // Board 0 is there from the start; the others once their program joins.
    explicit Turns(int boards);

    int boards() const { return int(boards_.size()); }

    // Board k's program joins at `now_ns` (a board without a program never acts and holds nobody back).
    void join(int k, uint64_t now_ns);
    // Board k's program has ended.
    void finish(int k);
    // Board k's next operation takes effect at `at_ns`.
    void set_time(int k, uint64_t at_ns);
    // Board k steps aside at `now_ns` until `what` happens, or until `until_ns` (kNever: no moment).
    void wait(int k, WaitFor what, uint64_t now_ns, uint64_t until_ns);
    // Board k's controller raised an interrupt at `now_ns`: true when that ended its wait.
    bool interrupt(int k, uint64_t now_ns);
    // Board k's own moment has come: its wait ends at that moment.
    void time_up(int k);
    // The whole bench stands still at `now_ns`: every wait for a key ends. True when one did.
    bool still(uint64_t now_ns);
    // Ends board k's wait at `now_ns` for `why`.
    void wake(int k, Woken why, uint64_t now_ns);

    bool is_waiting(int k) const { return boards_[size_t(k)].state == State::Waiting; }
    bool is_runnable(int k) const { return boards_[size_t(k)].state == State::Runnable; }
    bool has_ended(int k) const { return boards_[size_t(k)].state == State::Finished; }
    Woken woken(int k) const { return boards_[size_t(k)].woken; }
    uint64_t time(int k) const { return boards_[size_t(k)].time_ns; }
    uint64_t until(int k) const { return boards_[size_t(k)].until_ns; }

    // The board that must act before board k's operation at `at_ns` takes effect: the first of them
    // (-1: none, k's operation may take effect). A waiting board acts at its own moment, if it has one.
    int before(int k, uint64_t at_ns) const;
    // The board that acts first: a runnable one at its time, or a waiting one at its own moment (-1:
    // none can act until something wakes it).
    int first() const;
    // The runnable board that acts first (-1: every board waits, or has no program, or has ended).
    int first_runnable() const;
    // Board k may go on without asking again while its operations take effect before this moment.
    uint64_t fence(int k) const;
    // Every board but k waits, has ended or has no program.
    bool others_waiting(int k) const;

private:
    enum class State : uint8_t { Absent, Runnable, Waiting, Finished };
    struct Board {
        State state = State::Absent;
        WaitFor what = WaitFor::Interrupt;
        Woken woken = Woken::Interrupt;
        uint64_t time_ns = 0;
        uint64_t until_ns = kNever;
    };
    // When board j acts next (kNever: not until something wakes it).
    uint64_t acts_at(int j) const;
    // j acts before k's operation at `at_ns`.
    static bool precedes(uint64_t j_at, int j, uint64_t k_at, int k) { return j_at < k_at || (j_at == k_at && j < k); }

    std::vector<Board> boards_;
};

}  // namespace bench
