#include "bench/bounded_file.h"

#include <cerrno>
#include <cstring>

namespace bench {

namespace {
constexpr size_t kWriteChunk = 1 << 16;
}

BoundedFile::~BoundedFile() {
    if (file_) {
        write_out();
        std::fclose(file_);
    }
}

bool BoundedFile::open(const std::string& path, uint64_t limit_bytes) {
    if (file_) {
        write_out();
        std::fclose(file_);
    }
    pending_.clear();
    failed_ = false;
    limit_reached_ = false;
    stop_told_ = false;
    written_ = 0;
    limit_bytes_ = limit_bytes;
    file_ = std::fopen(path.c_str(), "w");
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
    if (file_ && !failed_ && std::fflush(file_) != 0) write_failed(errno);
}

void BoundedFile::write_out() {
    if (!file_ || failed_ || pending_.empty()) return;
    if (std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size()) write_failed(errno);
    pending_.clear();
}

void BoundedFile::write_failed(int error) {
    if (failed_) return;
    failed_ = true;
    if (on_error_) on_error_(std::strerror(error));
    tell_stop();
}

void BoundedFile::tell_stop() {
    if (stop_told_) return;
    stop_told_ = true;
    if (on_stop_) on_stop_();
}

}  // namespace bench
