#include "host/board_host.h"

#include "host/line_input.h"

namespace qs4 {

BoardHost::BoardHost(Platform& platform, std::string keys, ScreenSink* sink)
    : PlatformHost(platform), keys_(keys.begin(), keys.end()), sink_(sink), last_key_ns_(platform.now_ns()) {}

void BoardHost::flush() {
    if (sink_) sink_->flush();
}

void BoardHost::keep(std::string_view text) {
    if (!keep_transcript_ || transcript_.size() >= transcript_limit_) return;
    transcript_.append(text.substr(0, transcript_limit_ - transcript_.size()));
}

void BoardHost::write_text(std::string_view text) {
    keep(text);
    rendered_.clear();
    columns_.render(text, rendered_);
    page_.put(rendered_);
    if (sink_) sink_->write(rendered_);
}

void BoardHost::clrscr() {
    keep("\f");
    columns_.home();
    page_.clear();
    if (sink_) sink_->write("\f\n");
}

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
