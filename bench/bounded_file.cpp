#include "bench/bounded_file.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

constexpr size_t kWriteChunk = 1 << 16;

// While a write goes to the file, SIGPIPE is held: a pipe or FIFO whose reader has gone then fails the
// write with EPIPE, as a full disk fails it, and the signal the kernel raises with it is taken here.
// The file's output ends; the program goes on (its own SIGPIPE means that nobody reads its screen).
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const struct timespec now {};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t before_;
    bool was_pending_ = false;
};

// Opened without waiting: a FIFO that nobody reads fails at once (ENXIO) instead of blocking until a
// reader comes; the writes after it block as usual.
std::FILE* open_for_writing(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "w");
    if (!f) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return f;
}

}  // namespace

BoundedFile::~BoundedFile() {
    if (file_) {
        write_out();
        const SigpipeHeld held;
        std::fclose(file_);
    }
}

bool BoundedFile::open(const std::string& path, uint64_t limit_bytes) {
    if (file_) {
        write_out();
        const SigpipeHeld held;
        std::fclose(file_);
    }
    pending_.clear();
    failed_ = false;
    limit_reached_ = false;
    stop_told_ = false;
    written_ = 0;
    limit_bytes_ = limit_bytes;
    file_ = open_for_writing(path);
    return file_ != nullptr;
}

bool BoundedFile::capture() {
    if (capture_) return false;
    capture_ = true;
    return true;
}

void BoundedFile::write(const char* s, size_t n) {
    if (!writing()) return;
    pending_.append(s, n);
    written_ += n;
    if (pending_.size() >= kWriteChunk) write_out();
}

void BoundedFile::end_at_limit(const std::string& last) {
    if (limit_reached_) return;
    if (writing() && fits(last.size(), 0)) write(last.data(), last.size());
    limit_reached_ = true;
    write_out();
    tell_stop();
}

void BoundedFile::flush() {
    write_out();
    // Nothing new since the last flush: no system call at all (a board that steps aside flushes its
    // screen each time, thousands of times a second).
    if (!file_ || failed_ || !unflushed_) return;
    unflushed_ = false;
    const SigpipeHeld held;
    if (std::fflush(file_) != 0) write_failed(errno);
}

void BoundedFile::write_out() {
    if (!file_ || failed_ || pending_.empty()) return;
    const SigpipeHeld held;
    if (std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size()) write_failed(errno);
    pending_.clear();
    unflushed_ = true;
}

void BoundedFile::write_failed(int error) {
    if (failed_) return;
    failed_ = true;
    if (on_error_) on_error_(error == EPIPE ? "nobody reads it any more" : std::strerror(error));
    tell_stop();
}

void BoundedFile::tell_stop() {
    if (stop_told_) return;
    stop_told_ = true;
    if (on_stop_) on_stop_();
}

}  // namespace bench
