// The bench's virtual clock. Time advances only through the programs (port accesses, delays, keyboard
// checks) and the events that devices schedule on it; the same keys therefore always give the same
// screen.
//
// Events are timers: a device owns a timer (a slot in the clock), starts it for a moment of virtual
// time and gets a plain function call when that moment comes. A timer is pending at most once; starting
// it again moves it, stopping it drops it. The pending moments sit in a binary heap of plain records;
// a record whose timer was moved or stopped since is skipped when it comes up, so nothing is searched
// or allocated per event. Timers due at the same moment run in the order they were started.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bench {

class Clock {
public:
    using TimerFn = void (*)(void* owner);
    using TimerId = uint32_t;

    uint64_t now_ns() const { return now_ns_; }

    // A timer of `owner`; `tag` groups timers for idle() (0: the cable's own devices, n: board n).
    TimerId add_timer(TimerFn fn, void* owner, uint8_t tag = 0) {
        TimerId id;
        if (!free_.empty()) {
            id = free_.back();
            free_.pop_back();
        } else {
            id = TimerId(slots_.size());
            slots_.push_back({});
        }
        Slot& s = slots_[id];
        s.fn = fn;
        s.owner = owner;
        s.tag = tag;
        s.pending = false;
        ++s.generation;
        return id;
    }
    void remove_timer(TimerId id) {
        stop(id);
        Slot& s = slots_[id];
        ++s.generation;
        s.fn = nullptr;
        s.owner = nullptr;
        free_.push_back(id);
    }

    // Run the timer's function at `time_ns` (not before now).
    void start_at(TimerId id, uint64_t time_ns) {
        Slot& s = slots_[id];
        if (s.pending) --live_[s.tag & 3];
        s.pending = true;
        s.when = time_ns < now_ns_ ? now_ns_ : time_ns;
        ++s.generation;
        ++live_[s.tag & 3];
        push({s.when, next_seq_++, id, s.generation});
    }
    void start_in(TimerId id, uint64_t delay_ns) { start_at(id, now_ns_ + delay_ns); }
    void stop(TimerId id) {
        Slot& s = slots_[id];
        if (!s.pending) return;
        s.pending = false;
        ++s.generation;
        --live_[s.tag & 3];
    }
    bool is_pending(TimerId id) const { return slots_[id].pending; }
    uint64_t due_ns(TimerId id) const { return slots_[id].when; }

    // Let time run to `time_ns`, running every timer that falls due on the way, in time order.
    void advance_to(uint64_t time_ns) {
        if (time_ns < next_due_) [[likely]] {  // nothing falls due: the common case of a port access
            if (time_ns > now_ns_) now_ns_ = time_ns;
            return;
        }
        run_due(time_ns);
    }
    void advance(uint64_t delta_ns) { advance_to(now_ns_ + delta_ns); }
    // Lets `delta_ns` pass if nothing falls due meanwhile; false (and time stands still) otherwise.
    bool advance_quick(uint64_t delta_ns) {
        const uint64_t t = now_ns_ + delta_ns;
        if (t >= next_due_) return false;
        now_ns_ = t;
        return true;
    }
    // The same, but stop right after a timer whose function set `*stop` (time then stands at that
    // timer's moment). True when `time_ns` was reached.
    bool advance_to_unless(uint64_t time_ns, const bool* stop) {
        while (!heap_.empty() && heap_.front().when <= time_ns) {
            fire_next();
            if (*stop) return false;
        }
        if (time_ns > now_ns_) now_ns_ = time_ns;
        return true;
    }

    // The quick path (advance_quick) stops short of `time_ns` as it stops short of a timer: the moment at
    // which another program on the same clock has something to do (UINT64_MAX: none).
    void set_fence(uint64_t time_ns) {
        fence_ns_ = time_ns;
        next_due_ = std::min(heap_.empty() ? UINT64_MAX : heap_.front().when, fence_ns_);
    }

    // Nothing is scheduled: a wait for the hardware alone would last for ever.
    bool idle() const { return live_[0] + live_[1] + live_[2] + live_[3] == 0; }
    // Nothing is scheduled except timers tagged `except_tag` (another board's).
    bool idle_except(uint8_t except_tag) const {
        uint32_t n = 0;
        for (int t = 0; t < 4; ++t)
            if (t != (except_tag & 3)) n += live_[t];
        return n == 0;
    }
    // Time of the next pending timer (now when none is pending).
    uint64_t next_event_ns() {
        drop_stale();
        return heap_.empty() ? now_ns_ : heap_.front().when;
    }

private:
    [[gnu::noinline]] void run_due(uint64_t time_ns) {
        while (!heap_.empty() && heap_.front().when <= time_ns) fire_next();
        if (time_ns > now_ns_) now_ns_ = time_ns;
    }

    struct Slot {
        TimerFn fn = nullptr;
        void* owner = nullptr;
        uint64_t when = 0;
        uint32_t generation = 0;
        uint8_t tag = 0;
        bool pending = false;
    };
    struct Entry {
        uint64_t when;
        uint64_t seq;
        TimerId id;
        uint32_t generation;
    };
    static bool later(const Entry& a, const Entry& b) {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
    void push(const Entry& e) {
        if (e.when < next_due_) next_due_ = e.when;
        heap_.push_back(e);
        size_t k = heap_.size() - 1;
        while (k > 0) {
            const size_t parent = (k - 1) / 2;
            if (!later(heap_[parent], heap_[k])) break;
            std::swap(heap_[parent], heap_[k]);
            k = parent;
        }
    }
    void pop() {
        heap_.front() = heap_.back();
        heap_.pop_back();
        size_t k = 0;
        const size_t n = heap_.size();
        for (;;) {
            const size_t l = 2 * k + 1, r = l + 1;
            size_t m = k;
            if (l < n && later(heap_[m], heap_[l])) m = l;
            if (r < n && later(heap_[m], heap_[r])) m = r;
            if (m == k) break;
            std::swap(heap_[m], heap_[k]);
            k = m;
        }
        next_due_ = std::min(heap_.empty() ? UINT64_MAX : heap_.front().when, fence_ns_);
    }
    void drop_stale() {
        while (!heap_.empty()) {
            const Entry& e = heap_.front();
            const Slot& s = slots_[e.id];
            if (s.pending && s.generation == e.generation) return;
            pop();
        }
    }
    void fire_next() {
        const Entry e = heap_.front();
        pop();
        Slot& s = slots_[e.id];
        if (!s.pending || s.generation != e.generation) return;  // moved or stopped since
        s.pending = false;
        --live_[s.tag & 3];
        now_ns_ = e.when;
        s.fn(s.owner);
    }

    std::vector<Slot> slots_;
    std::vector<TimerId> free_;
    std::vector<Entry> heap_;
    uint32_t live_[4]{};
    uint64_t now_ns_ = 0;
    uint64_t next_seq_ = 0;
    uint64_t fence_ns_ = UINT64_MAX;
    uint64_t next_due_ = UINT64_MAX;  // the earliest moment in the heap (stale or not), or the fence
};

}  // namespace bench
