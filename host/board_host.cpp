#include "host/board_host.h"

#include <cerrno>
#include <cstring>

#include "host/line_input.h"
#include "host/screen.h"

namespace qs4 {

BoardHost::BoardHost(Platform& platform, std::string keys, const std::string& screen_path)
    : PlatformHost(platform), keys_(keys.begin(), keys.end()), screen_path_(screen_path),
      last_key_ns_(platform.now_ns()) {
    if (!screen_path_.empty()) file_ = std::fopen(screen_path_.c_str(), "w");
}

BoardHost::~BoardHost() {
    if (file_) std::fclose(file_);
}

void BoardHost::write_failed(int error) {
    if (write_failed_) return;
    write_failed_ = true;
    if (on_error_) on_error_(std::strerror(error));
}

void BoardHost::flush() {
    if (file_ && !write_failed_ && std::fflush(file_) != 0) write_failed(errno);
}

void BoardHost::write_text(std::string_view text) {
    page_.append(text);
    transcript_.append(text);
    if (file_ && !write_failed_ && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) write_failed(errno);
}

void BoardHost::clrscr() {
    page_.clear();
    transcript_ += '\f';
    if (file_ && !write_failed_ && std::fputs("\f\n", file_) < 0) write_failed(errno);
}

std::string BoardHost::screen() const { return render_page(page_); }

int BoardHost::next_key() {
    if (keys_.empty()) {
        flush();
        platform().wait(Wait::Never, kNoMoment);  // the script is used up: the board waits for a key for good
        throw EndOfInput{};
    }
    const char c = keys_.front();
    keys_.pop_front();
    last_key_ns_ = platform().now_ns();
    key_shown_ = false;
    key_taken();
    return static_cast<unsigned char>(c);
}

int BoardHost::getch() { return next_key(); }

int BoardHost::getche() {
    const int c = next_key();
    const char ch = char(c);
    write_text(std::string_view(&ch, 1));
    return c;
}

int BoardHost::kbhit() {
    if (key_shown_) return 1;
    const bool stuck = keyboard_check_waits();
    const bool has_key = !keys_.empty();
    const uint64_t gate_ns = last_key_ns_ + kTypeaheadGateNs;
    bool show = has_key && platform().now_ns() >= gate_ns;
    if (!show && (stuck || waits_on_others())) {
        // The program waits on hardware that only the rest of the bench can change: it steps aside
        // until its controller interrupts or, with a key left, until the whole bench stands still or the
        // key's gate opens.
        flush();
        const WaitEnd end = platform().wait(has_key ? Wait::Key : Wait::Interrupt, has_key ? gate_ns : kNoMoment);
        show = has_key && end != WaitEnd::Interrupt;
    }
    key_shown_ = show;
    return show ? 1 : 0;
}

std::string BoardHost::read_line() {
    int ended_by = 0;
    std::string line = edit_line([this] { return next_key(); }, [this](std::string_view t) { write_text(t); }, ended_by);
    if (ended_by == '\r' && !keys_.empty() && keys_.front() == '\n') keys_.pop_front();
    write_text("\n");
    return line;
}

}  // namespace qs4
