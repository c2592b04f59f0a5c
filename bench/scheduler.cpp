#include "bench/scheduler.h"

#include <utility>

namespace bench {

Scheduler::Scheduler(Clock& clock, int boards) : clock_(clock), turns_(boards), programs_(size_t(turns_.boards())) {
    resume_program(0);
}

Scheduler::~Scheduler() { clock_.set_fence(Turns::kNever); }

void Scheduler::start(int k, std::function<void()> body) {
    // The end of the run unwinds a program to here; nothing else leaves its body unseen.
    auto program = [this, k, body = std::move(body)] {
        resume_program(k);
        try {
            body();
        } catch (const BenchStopped&) {
        }
    };
    programs_[size_t(k)] = std::make_unique<Coroutine>(std::move(program));
    turns_.join(k, clock_.now_ns());
    resume_program(running_);
}

void Scheduler::run(int j) {
    struct Back {
        Scheduler& s;
        int j;
        ~Back() {
            ++s.switches_;
            s.running_ = 0;
            if (s.programs_[size_t(j)]->finished()) s.turns_.finish(j);
        }
    };
    Coroutine& program = *programs_[size_t(j)];
    ++switches_;
    running_ = j;
    Back back{*this, j};
    program.resume();
}

void Scheduler::yield(int k) {
    programs_[size_t(k)]->suspend();
    if (stopping_) throw BenchStopped{};
}

void Scheduler::advance(int k, uint64_t cost_ns) {
    if (stopping_ && k != 0) throw BenchStopped{};
    const uint64_t target = clock_.now_ns() + cost_ns;
    turns_.set_time(k, target);
    for (;;) {
        if (const int j = turns_.before(k, target); j >= 0) {
            if (k == 0) run(j);
            else yield(k);
            continue;
        }
        woke_ = false;
        if (clock_.advance_to_unless(target, &woke_)) break;
        // An interrupt ended a wait at a moment before `target`: that board may come first.
    }
    resume_program(k);
}

Woken Scheduler::wait(int k, WaitFor what, uint64_t until_ns) {
    if (stopping_ && k != 0) throw BenchStopped{};
    turns_.wait(k, what, clock_.now_ns(), until_ns);
    // The board's own moment, when it comes before anything else happens: the clock runs up to it
    // (an interrupt on the way may come first).
    auto run_to_moment = [&] {
        woke_ = false;
        if (clock_.advance_to_unless(turns_.until(k), &woke_)) turns_.time_up(k);
    };
    while (turns_.is_waiting(k)) {
        if (k == 0) {
            dispatch();
            continue;
        }
        yield(k);
        if (turns_.is_waiting(k)) run_to_moment();  // resumed while waiting: its moment is first
    }
    resume_program(k);
    return turns_.woken(k);
}

void Scheduler::dispatch() {
    const uint64_t now = clock_.now_ns();
    if (turns_.first_runnable() < 0 && clock_.idle()) {
        // No board can act and nothing is scheduled on the hardware: the bench stands still. Every wait
        // for a key ends; so does the first board's, which ends the run when nothing else can.
        turns_.still(now);
        turns_.wake(0, Woken::Still, now);
        return;
    }
    const int who = turns_.first();
    if (turns_.first_runnable() < 0) {
        const uint64_t next = clock_.next_event_ns();
        if (who < 0 || turns_.until(who) > next) {
            // Only the hardware has something to do: the bench's time runs on to it.
            woke_ = false;
            clock_.advance_to_unless(next, &woke_);
            return;
        }
    }
    if (who > 0) {
        run(who);
    } else {  // the first board's own moment
        woke_ = false;
        if (clock_.advance_to_unless(turns_.until(0), &woke_)) turns_.time_up(0);
    }
}

void Scheduler::interrupt(int k) {
    if (!turns_.interrupt(k, clock_.now_ns())) return;
    woke_ = true;
    resume_program(running_);  // the running board may have to make way at its next operation
}

void Scheduler::stop() {
    stopping_ = true;
    for (int k = 1; k < boards(); ++k) {
        Coroutine* program = programs_[size_t(k)].get();
        if (program && program->started() && !program->finished()) run(k);
        turns_.finish(k);
    }
    resume_program(0);
}

}  // namespace bench
