// The bench's virtual clock. Time advances only through the program (port accesses, delay) and the
// events that devices schedule on it; the same keys therefore always give the same screen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace bench {

class Clock {
public:
    using EventId = uint64_t;

    uint64_t now_ns() const { return now_ns_; }

    // Run `action` at `time_ns` (not before now). Events at the same time run in the order scheduled.
    EventId schedule_at(uint64_t time_ns, std::function<void()> action) {
        if (time_ns < now_ns_) time_ns = now_ns_;
        EventId id = next_id_++;
        events_.emplace(Key{time_ns, id}, std::move(action));
        return id;
    }
    EventId schedule_in(uint64_t delay_ns, std::function<void()> action) {
        return schedule_at(now_ns_ + delay_ns, std::move(action));
    }
    void cancel(EventId id) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->first.second == id) {
                events_.erase(it);
                return;
            }
        }
    }
    bool is_scheduled(EventId id) const {
        for (const auto& e : events_)
            if (e.first.second == id) return true;
        return false;
    }

    // Let `delta_ns` pass, running every event that falls due on the way, in time order.
    void advance(uint64_t delta_ns) {
        const uint64_t target = now_ns_ + delta_ns;
        while (!events_.empty() && events_.begin()->first.first <= target) {
            auto node = events_.extract(events_.begin());
            now_ns_ = node.key().first;
            node.mapped()();
        }
        now_ns_ = target;
    }

    // Nothing is scheduled: a wait for the hardware alone would last for ever.
    bool idle() const { return events_.empty(); }
    // Time of the next event (only meaningful when not idle).
    uint64_t next_event_ns() const { return events_.empty() ? now_ns_ : events_.begin()->first.first; }

private:
    using Key = std::pair<uint64_t, EventId>;
    std::map<Key, std::function<void()>> events_;
    uint64_t now_ns_ = 0;
    EventId next_id_ = 1;
};

}  // namespace bench
