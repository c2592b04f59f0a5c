// A coroutine: blocking code on a stack of its own, switched on the calling thread. The mechanism under
// the boards' turns (bench/scheduler.h): each board's program is written as blocking code (it polls its
// controller, waits for keys), so it runs as a coroutine that the bench resumes when the board's turn
// comes and that suspends itself where its turn ends. Which board runs, and until when, is not decided
// here (bench/turns.h).
//
// The switch is Boost.Context's fcontext (a few register saves and a stack-pointer swap: some 16 ns
// a switch with this class's bookkeeping, as make bench measures it), not a thread handover: nothing
// depends on how the operating system schedules threads, and one core is enough.
//
// Rules of use:
//  - resume() is called from outside every coroutine (the thread's own stack), suspend() from inside
//    the running one: a coroutine always goes back to the context that resumed it.
//  - An exception that leaves the body is kept and thrown again by the resume() that ran it, on the
//    resumer's stack. Nothing switches stacks inside a catch handler (the thread's record of the
//    exceptions being handled is one for every stack).
//  - A coroutine that was started must have finished before it is destroyed; one that never ran may be
//    destroyed at any time.
//
// The stack is mapped memory with an inaccessible guard page below it, so an overflow faults at once
// instead of writing over other memory. Under AddressSanitizer and ThreadSanitizer every switch is
// announced to the sanitizer; under Valgrind the stack is registered.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

namespace bench {

class Coroutine {
public:
    static constexpr size_t kDefaultStackBytes = 1u << 20;

    explicit Coroutine(std::function<void()> body, size_t stack_bytes = kDefaultStackBytes);
    ~Coroutine();
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;

    // Runs the body until it suspends or ends (the first call starts it). Rethrows what left the body.
    void resume();
    // From inside the body: back to the resume() that is running it.
    void suspend();

    bool started() const { return started_; }
    bool finished() const { return finished_; }

private:
    friend struct CoroutineEntry;

    std::function<void()> body_;
    void* stack_base_ = nullptr;  // the whole mapping, guard page included
    size_t mapped_bytes_ = 0;
    void* stack_bottom_ = nullptr;  // lowest usable address
    size_t stack_bytes_ = 0;
    void* context_ = nullptr;  // the coroutine's saved context while it is suspended
    void* caller_ = nullptr;   // the resumer's saved context while the coroutine runs
    bool started_ = false;
    bool finished_ = false;
    std::exception_ptr error_;
    // Sanitizer and debugger bookkeeping (unused in plain builds).
    [[maybe_unused]] const void* caller_stack_bottom_ = nullptr;
    [[maybe_unused]] size_t caller_stack_bytes_ = 0;
    [[maybe_unused]] void* tsan_fiber_ = nullptr;
    [[maybe_unused]] void* tsan_caller_ = nullptr;
    [[maybe_unused]] unsigned valgrind_stack_id_ = 0;
};

}  // namespace bench
