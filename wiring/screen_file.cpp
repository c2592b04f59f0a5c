/*
 * Passes screen text to a bounded file and, when a piece would not leave kClosingRoom bytes free,
 * writes a closing line in its place; that piece is dropped whole.
 */
#include "wiring/screen_file.h"

#include <cinttypes>
#include <cstdio>

namespace qs4 {

void ScreenFile::write(std::string_view screen_text) {
    if (!file_.writing() || screen_text.empty()) return;
    if (!file_.fits(screen_text.size(), kClosingRoom)) {
        const uint64_t ns = board_.now_ns();
        char last[kClosingRoom];
        // The time is cut to microseconds: 1234567890 ns prints as 1.234567. A newline goes first
        // if the last text left its line open.
        std::snprintf(last, sizeof last,
                      "%sscreen file limit of %" PRIu64 " bytes reached at %" PRIu64 ".%06" PRIu64
                      " s of bench time: nothing after this moment is written\n",
                      line_open_ ? "\n" : "", file_.limit(), ns / 1'000'000'000, ns / 1'000 % 1'000'000);
        file_.end_at_limit(last);
        return;
    }
    file_.write(screen_text.data(), screen_text.size());
    line_open_ = screen_text.back() != '\n';
}

}  // namespace qs4
