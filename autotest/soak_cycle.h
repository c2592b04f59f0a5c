// The arithmetic of the automatic test's status screen and settings cycle, kept apart so that it can
// be checked on its own.
#pragma once

#include <cstdint>

namespace qs4 {

// Settings selector of the automatic test: bit 0 selection with ATN, bit 1 threshold 8, bit 2 burst
// mode. Steps 0, 1, 2, 3, then 6, 7 and back to 0: burst mode is only ever tested with threshold 8.
constexpr uint16_t next_test_word(uint16_t test_word) {
    test_word = test_word == 7 ? 0 : uint16_t(test_word + 1);
    if (test_word & 4) test_word |= 2;
    return test_word;
}

struct ElapsedTime {
    int32_t days = 0;
    int32_t hours = 0;
    int32_t minutes = 0;  // the seconds left over are not shown
};

// Whole days, hours and minutes of a run, with truncating signed division.
constexpr ElapsedTime split_elapsed(int32_t elapsed_time) {
    ElapsedTime e;
    e.days = elapsed_time / 86400;
    elapsed_time -= e.days * 86400;
    e.hours = elapsed_time / 3600;
    elapsed_time -= e.hours * 3600;
    e.minutes = elapsed_time / 60;
    return e;
}

}  // namespace qs4
