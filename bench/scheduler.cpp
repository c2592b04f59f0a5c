#include "bench/scheduler.h"

#include <algorithm>

namespace bench {

Scheduler::Scheduler(Clock& clock, int boards) : clock_(clock), boards_(size_t(boards)) {}

int Scheduler::first_other(int k) const {
    int best = -1;
    for (int j = 0; j < int(boards_.size()); ++j) {
        if (j == k || boards_[size_t(j)].state != State::Runnable) continue;
        if (best < 0 || boards_[size_t(j)].next_ns < boards_[size_t(best)].next_ns) best = j;
    }
    return best;
}

bool Scheduler::others_waiting(int k) const {
    for (int j = 0; j < int(boards_.size()); ++j) {
        if (j == k) continue;
        const Board& b = boards_[size_t(j)];
        if (b.state == State::Runnable) return false;
        if (b.state == State::Outside && b.wants_back) return false;
    }
    return true;
}

void Scheduler::wait_turn(std::unique_lock<std::mutex>& lock, int k) {
    cv_.wait(lock, [&] { return stopping_ || turn_ == k; });
    if (stopping_) throw BenchStopped{};
}

void Scheduler::enter(int k) {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_turn(lock, k);
}

// The board that runs after `after` steps aside: the first runnable one, a board coming back from
// outside, or nobody.
int Scheduler::pick_next(int after) const {
    const int j = first_other(after);
    if (j >= 0) return j;
    for (int i = 0; i < int(boards_.size()); ++i)
        if (i != after && boards_[size_t(i)].state == State::Outside && boards_[size_t(i)].wants_back) return i;
    return -1;
}

void Scheduler::advance(int k, uint64_t cost_ns) {
    Board& me = boards_[size_t(k)];
    const uint64_t target = me.next_ns + cost_ns;
    me.next_ns = target;
    for (;;) {
        bool someone_back = false;
        for (const Board& b : boards_)
            if (b.state == State::Outside && b.wants_back) someone_back = true;
        const int j = first_other(k);
        if (someone_back ||
            (j >= 0 && (boards_[size_t(j)].next_ns < target || (boards_[size_t(j)].next_ns == target && j < k)))) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (someone_back) {
                for (Board& b : boards_) {
                    if (b.state == State::Outside && b.wants_back) {
                        b.state = State::Runnable;
                        b.next_ns = std::max(b.next_ns, clock_.now_ns());
                    }
                }
                continue;  // look again: the board that came back may come first
            }
            turn_ = j;
            cv_.notify_all();
            wait_turn(lock, k);
            continue;
        }
        woke_ = false;
        if (clock_.advance_to_unless(target, &woke_)) return;
        // An event woke a waiting board at a moment before `target`: it may go first.
    }
}

void Scheduler::hardware_changed(int k) {
    Board& b = boards_[size_t(k)];
    if (b.state != State::Waiting) return;
    b.state = State::Runnable;
    b.next_ns = std::max(b.next_ns, clock_.now_ns());
    woke_ = true;
}

void Scheduler::wait_for_hardware(int k) {
    Board& me = boards_[size_t(k)];
    me.state = State::Waiting;
    std::unique_lock<std::mutex> lock(mutex_);
    turn_ = pick_next(k);
    if (turn_ >= 0 && boards_[size_t(turn_)].state == State::Outside) {
        boards_[size_t(turn_)].state = State::Runnable;
        boards_[size_t(turn_)].next_ns = std::max(boards_[size_t(turn_)].next_ns, clock_.now_ns());
    }
    cv_.notify_all();
    wait_turn(lock, k);
    me.state = State::Runnable;
}

void Scheduler::wait_forever(int k) {
    std::unique_lock<std::mutex> lock(mutex_);
    boards_[size_t(k)].state = State::Parked;
    turn_ = pick_next(k);
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_; });
    throw BenchStopped{};
}

void Scheduler::leave(int k) {
    std::unique_lock<std::mutex> lock(mutex_);
    boards_[size_t(k)].state = State::Outside;
    boards_[size_t(k)].wants_back = false;
    turn_ = pick_next(k);
    cv_.notify_all();
}

void Scheduler::rejoin(int k) {
    std::unique_lock<std::mutex> lock(mutex_);
    Board& me = boards_[size_t(k)];
    me.wants_back = true;
    if (turn_ < 0) {  // nobody runs: the bench stands still until this board goes on
        me.state = State::Runnable;
        me.next_ns = std::max(me.next_ns, clock_.now_ns());
        turn_ = k;
    }
    wait_turn(lock, k);
    me.wants_back = false;
    me.state = State::Runnable;
}

void Scheduler::finish(int k) {
    std::unique_lock<std::mutex> lock(mutex_);
    boards_[size_t(k)].state = State::Finished;
    turn_ = pick_next(k);
    cv_.notify_all();
}

void Scheduler::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
}

}  // namespace bench
