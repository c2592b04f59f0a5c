#include <gtest/gtest.h>

#include <vector>

#include "bench/clock.h"

namespace bench {

TEST(Clock, EventsRunInTimeOrderAndOnlyWhenDue) {
    Clock clock;
    std::vector<int> order;
    clock.schedule_in(300, [&] { order.push_back(3); });
    clock.schedule_in(100, [&] { order.push_back(1); });
    clock.schedule_in(100, [&] { order.push_back(2); });  // same time: in the order scheduled
    clock.advance(99);
    EXPECT_TRUE(order.empty());
    clock.advance(201);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.now_ns(), 300u);
    EXPECT_TRUE(clock.idle());
}

TEST(Clock, AnEventSeesItsOwnTimeAndMayScheduleMore) {
    Clock clock;
    uint64_t seen = 0;
    clock.schedule_in(50, [&] {
        seen = clock.now_ns();
        clock.schedule_in(10, [&] { seen = clock.now_ns(); });
    });
    clock.advance(1000);
    EXPECT_EQ(seen, 60u);
    EXPECT_EQ(clock.now_ns(), 1000u);
}

TEST(Clock, CancelledEventNeverRuns) {
    Clock clock;
    bool ran = false;
    auto id = clock.schedule_in(10, [&] { ran = true; });
    EXPECT_TRUE(clock.is_scheduled(id));
    clock.cancel(id);
    clock.advance(100);
    EXPECT_FALSE(ran);
}

}  // namespace bench
