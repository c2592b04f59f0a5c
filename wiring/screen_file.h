// A board's --board-screen file: the screen text as a terminal gets it (host/board_host.h), bounded
// as the bus listing is (--trace-limit). At the bound the file ends with a line that says from which
// moment of bench time nothing more is written, so it keeps the start of the run and never grows past
// the bound; the first write that fails (a full disk, a FIFO whose reader has gone) is reported once,
// and the file takes nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bench/board.h"
#include "bench/bounded_file.h"
#include "host/board_host.h"

namespace qs4 {

class ScreenFile : public ScreenSink {
public:
    explicit ScreenFile(const bench::Board& board) : board_(board) {}

    // False (errno set) when the file cannot be written.
    bool open(const std::string& path, uint64_t limit_bytes) { return file_.open(path, limit_bytes); }
    void on_write_error(std::function<void(const std::string&)> on_error) { file_.on_write_error(std::move(on_error)); }
    bool failed() const { return file_.failed(); }
    bool limit_reached() const { return file_.limit_reached(); }

    void write(std::string_view screen_text) override;
    void flush() override { file_.flush(); }

private:
    // Room kept for the closing line.
    static constexpr uint64_t kClosingRoom = 160;

    const bench::Board& board_;
    bench::BoundedFile file_;
    bool line_open_ = false;  // the last byte written did not end a line
};

}  // namespace qs4
