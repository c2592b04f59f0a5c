#include "bench/scheduler.h"

#include <algorithm>

namespace bench {

namespace {

// A handover is often answered within microseconds: the waiting thread looks at the turn this many
// times before it sleeps on the condition variable.
constexpr int kSpins = 4000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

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

// The board that runs after `after` steps aside: the first runnable one, a board coming back from
// outside, or nobody.
int Scheduler::pick_next(int after) const {
    const int j = first_other(after);
    if (j >= 0) return j;
    for (int i = 0; i < int(boards_.size()); ++i)
        if (i != after && boards_[size_t(i)].state == State::Outside && boards_[size_t(i)].wants_back) return i;
    return -1;
}

void Scheduler::take_back_returning() {
    for (Board& b : boards_) {
        if (b.state == State::Outside && b.wants_back) {
            b.state = State::Runnable;
            b.next_ns = std::max(b.next_ns, clock_.now_ns());
        }
    }
}

void Scheduler::step_aside(int k, State s) {
    int next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        boards_[size_t(k)].state = s;
        take_back_returning();
        next = pick_next(k);
    }
    give_turn(next);
}

void Scheduler::give_turn(int j) {
    turn_.store(j);
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
}

void Scheduler::wait_turn(int k) {
    for (int i = 0; i < kSpins; ++i) {
        if (turn_.load() == k || stopping_.load()) break;
        cpu_relax();
    }
    if (turn_.load() != k && !stopping_.load()) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        cv_.wait(lock, [&] { return stopping_.load() || turn_.load() == k; });
        sleepers_.fetch_sub(1);
    }
    if (stopping_.load()) throw BenchStopped{};
}

void Scheduler::enter(int k) { wait_turn(k); }

void Scheduler::advance(int k, uint64_t cost_ns) {
    Board& me = boards_[size_t(k)];
    const uint64_t target = me.next_ns + cost_ns;
    me.next_ns = target;
    for (;;) {
        bool someone_back = false;
        for (const Board& b : boards_)
            if (b.state == State::Outside && b.wants_back) someone_back = true;
        if (someone_back) {
            std::lock_guard<std::mutex> lock(mutex_);
            take_back_returning();
        }
        const int j = first_other(k);
        if (j >= 0 && (boards_[size_t(j)].next_ns < target || (boards_[size_t(j)].next_ns == target && j < k))) {
            give_turn(j);
            wait_turn(k);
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
    step_aside(k, State::Waiting);
    wait_turn(k);
    boards_[size_t(k)].state = State::Runnable;
}

void Scheduler::wait_forever(int k) {
    step_aside(k, State::Parked);
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    cv_.wait(lock, [&] { return stopping_.load(); });
    sleepers_.fetch_sub(1);
    throw BenchStopped{};
}

void Scheduler::leave(int k) {
    boards_[size_t(k)].wants_back = false;
    step_aside(k, State::Outside);
}

void Scheduler::rejoin(int k) {
    Board& me = boards_[size_t(k)];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        me.wants_back = true;
        if (turn_.load() < 0) {  // nobody runs: the bench stands still until this board goes on
            me.state = State::Runnable;
            me.next_ns = std::max(me.next_ns, clock_.now_ns());
            turn_.store(k);
        }
    }
    wait_turn(k);
    me.wants_back = false;
    me.state = State::Runnable;
}

void Scheduler::finish(int k) { step_aside(k, State::Finished); }

void Scheduler::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
    cv_.notify_all();
}

}  // namespace bench
