/*
 * Keeps one record per board and answers each ordering question by scanning the records afresh, so
 * no sorted queue has to be kept in step. Joining, waiting, waking and finishing change a record;
 * the queries only read, mostly through acts_at, which reduces a record to one moment. Board
 * indices are not checked, so callers must pass 0 to boards() - 1.
 */
#include "bench/turns.h"

#include <algorithm>

namespace bench {

// A count of zero or less still gives one board, since board 0 is made runnable at once.
Turns::Turns(int boards) : boards_(size_t(std::max(boards, 1))) { boards_[0].state = State::Runnable; }

void Turns::join(int k, uint64_t now_ns) {
    Board& b = boards_[size_t(k)];
    b.state = State::Runnable;
    b.time_ns = std::max(b.time_ns, now_ns);
    b.until_ns = kNever;
}

void Turns::finish(int k) {
    boards_[size_t(k)].state = State::Finished;
    boards_[size_t(k)].until_ns = kNever;
}

void Turns::set_time(int k, uint64_t at_ns) { boards_[size_t(k)].time_ns = at_ns; }

void Turns::wait(int k, WaitFor what, uint64_t now_ns, uint64_t until_ns) {
    Board& b = boards_[size_t(k)];
    b.state = State::Waiting;
    b.what = what;
    b.time_ns = now_ns;
    // A wait for good has no moment of its own; one whose moment has passed ends when it is due.
    b.until_ns = what == WaitFor::Never ? kNever : std::max(until_ns, now_ns);
}

void Turns::wake(int k, Woken why, uint64_t now_ns) {
    Board& b = boards_[size_t(k)];
    // A late wake must not revive a finished board or overwrite the reason the last wait ended.
    if (b.state != State::Waiting) return;
    b.state = State::Runnable;
    b.woken = why;
    // A board's time never moves back here: waiting since 500, woken with 300, it stays at 500.
    b.time_ns = std::max(b.time_ns, now_ns);
    b.until_ns = kNever;
}

bool Turns::interrupt(int k, uint64_t now_ns) {
    const Board& b = boards_[size_t(k)];
    if (b.state != State::Waiting || b.what == WaitFor::Never) return false;
    wake(k, Woken::Interrupt, now_ns);
    return true;
}

void Turns::time_up(int k) {
    const Board& b = boards_[size_t(k)];
    // until_ns goes by value, so wake can reset the field and still use the old moment.
    if (b.state == State::Waiting && b.until_ns != kNever) wake(k, Woken::Time, b.until_ns);
}

bool Turns::still(uint64_t now_ns) {
    bool any = false;
    for (int k = 0; k < boards(); ++k) {
        if (boards_[size_t(k)].state == State::Waiting && boards_[size_t(k)].what == WaitFor::Key) {
            wake(k, Woken::Still, now_ns);
            any = true;
        }
    }
    return any;
}

uint64_t Turns::acts_at(int j) const {
    const Board& b = boards_[size_t(j)];
    if (b.state == State::Runnable) return b.time_ns;
    if (b.state == State::Waiting) return b.until_ns;
    return kNever;
}

int Turns::before(int k, uint64_t at_ns) const {
    int best = -1;
    uint64_t best_at = kNever;
    for (int j = 0; j < boards(); ++j) {
        if (j == k) continue;
        const uint64_t t = acts_at(j);
        // With k = 1 at 100, board 0 at 100 goes first, but board 2 at 100 does not.
        if (t == kNever || !precedes(t, j, at_ns, k)) continue;
        if (best < 0 || precedes(t, j, best_at, best)) {
            best = j;
            best_at = t;
        }
    }
    return best;
}

int Turns::first_runnable() const {
    int best = -1;
    for (int j = 0; j < boards(); ++j) {
        if (boards_[size_t(j)].state != State::Runnable) continue;
        // Strictly less, so the lower index keeps a tie.
        if (best < 0 || boards_[size_t(j)].time_ns < boards_[size_t(best)].time_ns) best = j;
    }
    return best;
}

int Turns::first() const {
    int best = -1;
    uint64_t best_at = kNever;
    for (int j = 0; j < boards(); ++j) {
        const uint64_t t = acts_at(j);
        if (t != kNever && (best < 0 || t < best_at)) {
            best = j;
            best_at = t;
        }
    }
    return best;
}

uint64_t Turns::fence(int k) const {
    uint64_t fence = kNever;
    for (int j = 0; j < boards(); ++j) {
        if (j == k) continue;
        const uint64_t t = acts_at(j);
        // Skipped before the sum below, where kNever + 1 would wrap to 0 and stop k at once.
        if (t == kNever) continue;
        // A board after k in the order acts after k's operation at the same moment.
        fence = std::min(fence, j > k ? t + 1 : t);
    }
    return fence;
}

// A waiting board counts as waiting even when its own moment is near; fence and before account for
// that moment.
bool Turns::others_waiting(int k) const {
    for (int j = 0; j < boards(); ++j)
        if (j != k && boards_[size_t(j)].state == State::Runnable) return false;
    return true;
}

}  // namespace bench
