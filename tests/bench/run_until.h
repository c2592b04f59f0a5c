// Lets a bench's virtual time run from event to event until `done()` or until nothing is left to happen.
#pragma once

#include "bench/clock.h"

namespace bench::testing {

template <typename Pred>
void run_until(Clock& c, Pred done) {
    for (int guard = 0; guard < 10'000'000 && !done(); ++guard) {
        if (c.idle()) return;
        c.advance_to(c.next_event_ns());
    }
}

}  // namespace bench::testing
