// Coroutines on Boost.Context's fcontext, with a guarded stack of their own.
#include "bench/coroutine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QS4_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define QS4_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QS4_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QS4_TSAN 1
#endif

#ifdef QS4_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef QS4_TSAN
#include <sanitizer/tsan_interface.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QS4_VALGRIND 1
#endif

namespace bench {

namespace fctx = boost::context::detail;

namespace {

// The sanitizers keep their own idea of the stack a thread runs on: each switch tells them where it
// goes. In plain builds these are empty.
inline void switching_to(void** fake_stack, const void* bottom, size_t bytes) {
#ifdef QS4_ASAN
    __sanitizer_start_switch_fiber(fake_stack, bottom, bytes);
#else
    (void)fake_stack, (void)bottom, (void)bytes;
#endif
}
inline void switched(void* fake_stack, const void** old_bottom, size_t* old_bytes) {
#ifdef QS4_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_bytes);
#else
    (void)fake_stack, (void)old_bottom, (void)old_bytes;
#endif
}

}  // namespace

// The first and only frame of the coroutine's own stack.
struct CoroutineEntry {
    // Entered by the first jump out of resume(), which passes the Coroutine as the transfer data.
    // It must leave by a jump and not by returning, as no caller's frame lies beneath it on this
    // stack.
    static void run(fctx::transfer_t from) {
        Coroutine* self = static_cast<Coroutine*>(from.data);
        self->caller_ = from.fctx;
        // No fake stack was saved for a first entry, hence nullptr. The bounds stored here are the
        // resumer's, which suspend() and the final switch announce when they go back.
        switched(nullptr, &self->caller_stack_bottom_, &self->caller_stack_bytes_);
        try {
            self->body_();
        } catch (...) {
            self->error_ = std::current_exception();
        }
        // Set before the last jump, because resume() reads it as soon as that jump lands there.
        self->finished_ = true;
        // Back for good: the stack is not entered again (nullptr: this fake stack may go).
        switching_to(nullptr, self->caller_stack_bottom_, self->caller_stack_bytes_);
#ifdef QS4_TSAN
        __tsan_switch_to_fiber(self->tsan_caller_, 0);
#endif
        fctx::jump_fcontext(self->caller_, nullptr);
        __builtin_unreachable();
    }
};

Coroutine::Coroutine(std::function<void()> body, size_t stack_bytes) : body_(std::move(body)) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, since mprotect and mmap work in pages: with 4096-byte pages,
    // 10000 becomes 12288 and 8192 stays 8192.
    stack_bytes_ = (stack_bytes + page - 1) / page * page;
    mapped_bytes_ = stack_bytes_ + page;
    void* base = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    mprotect(base, page, PROT_NONE);  // the guard page: a stack that overflows faults here
    stack_base_ = base;
    stack_bottom_ = static_cast<char*>(base) + page;
    // The stack grows down from here towards the guard page, so make_fcontext takes the high end.
    void* top = static_cast<char*>(stack_bottom_) + stack_bytes_;
    context_ = fctx::make_fcontext(top, stack_bytes_, &CoroutineEntry::run);
#ifdef QS4_VALGRIND
    valgrind_stack_id_ = VALGRIND_STACK_REGISTER(stack_bottom_, top);
#endif
#ifdef QS4_TSAN
    tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Coroutine::~Coroutine() {
#ifdef QS4_TSAN
    __tsan_destroy_fiber(tsan_fiber_);
#endif
#ifdef QS4_VALGRIND
    VALGRIND_STACK_DEREGISTER(valgrind_stack_id_);
#endif
    // Unmapping runs no destructors for frames still on the stack, so whatever a suspended body
    // holds there would never be released.
    munmap(stack_base_, mapped_bytes_);
}

void Coroutine::resume() {
    if (finished_) throw std::logic_error("a finished coroutine was resumed");
    started_ = true;
    void* fake_stack = nullptr;
    switching_to(&fake_stack, stack_bottom_, stack_bytes_);
#ifdef QS4_TSAN
    tsan_caller_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
    // Returns when the body suspends or ends. Only the first entry reads the pointer passed here;
    // suspend() ignores it.
    const fctx::transfer_t back = fctx::jump_fcontext(context_, this);
    switched(fake_stack, nullptr, nullptr);
    // A saved context is good for one jump, so each suspension supplies a new one. After the end
    // there is nothing left to enter.
    if (!finished_) context_ = back.fctx;
    // Thrown only after the switch back is complete, so unwinding happens on the resumer's stack.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void Coroutine::suspend() {
    void* fake_stack = nullptr;
    switching_to(&fake_stack, caller_stack_bottom_, caller_stack_bytes_);
#ifdef QS4_TSAN
    __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
    const fctx::transfer_t from = fctx::jump_fcontext(caller_, nullptr);
    // The next resume() may come from another depth or place, so the old caller context must not
    // be used again.
    caller_ = from.fctx;
    switched(fake_stack, &caller_stack_bottom_, &caller_stack_bytes_);
}

}  // namespace bench
