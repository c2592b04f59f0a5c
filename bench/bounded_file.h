// The file that a recorder of the cable writes (the listing, the waveform): gathered and written a large
// block at a time, bounded in size, its first failed write reported once; and, for tests, the same
// text kept in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace bench {

class BoundedFile {
public:
    BoundedFile() = default;
    ~BoundedFile();
    BoundedFile(const BoundedFile&) = delete;
    BoundedFile& operator=(const BoundedFile&) = delete;

    // Writes to `path` from its start, at most `limit_bytes`; false (with errno set) if the file cannot
    // be written (ENXIO: a FIFO that nobody reads). A file already open is written out and closed
    // first. A write to a pipe whose reader has gone fails as a full disk does (SIGPIPE is held).
    bool open(const std::string& path, uint64_t limit_bytes);
    // Keeps the text in memory as well (unbounded); true the first time.
    bool capture();
    bool capturing() const { return capture_; }
    bool is_open() const { return file_ != nullptr; }
    bool enabled() const { return file_ != nullptr || capture_; }
    const std::string& text() const { return text_; }

    // A write failed (disk full): the file is incomplete from there on, and nothing more is written.
    // `on_error` hears of it once, with the reason.
    bool failed() const { return failed_; }
    void on_write_error(std::function<void(const std::string&)> on_error) { on_error_ = std::move(on_error); }
    // The file reached its limit: it has its closing line and takes nothing more.
    bool limit_reached() const { return limit_reached_; }
    // `on_stop` hears once that the file takes no more text (its limit reached, a write failed), so
    // that its writer stops taking what it would write there.
    void on_stop(std::function<void()> on_stop) { on_stop_ = std::move(on_stop); }
    uint64_t limit() const { return limit_bytes_; }

    // The file still takes text.
    bool writing() const { return file_ && !failed_ && !limit_reached_; }
    // `n` more bytes fit with `room` left over for the closing line.
    bool fits(uint64_t n, uint64_t room) const { return written_ + n + room <= limit_bytes_; }

    // To memory, if kept there.
    void keep(const char* s, size_t n) {
        if (capture_) text_.append(s, n);
    }
    // To the file, while it takes text.
    void write(const char* s, size_t n);
    void put(const char* s, size_t n) {
        keep(s, n);
        write(s, n);
    }
    // The limit is reached: `last` ends the file (if it still fits).
    void end_at_limit(const std::string& last);
    // What is gathered goes to the file now, and out of the C library's buffer.
    void flush();

private:
    void write_out();
    void write_failed(int error);
    void tell_stop();

    std::FILE* file_ = nullptr;
    bool capture_ = false;
    bool failed_ = false;
    bool limit_reached_ = false;
    bool stop_told_ = false;
    uint64_t limit_bytes_ = 64ull << 20;
    uint64_t written_ = 0;
    std::function<void(const std::string&)> on_error_;
    std::function<void()> on_stop_;
    std::string text_;
    std::string pending_;  // waiting for the file
    bool unflushed_ = false;  // handed to the stream since its last flush
};

}  // namespace bench
