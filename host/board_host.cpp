#include "host/board_host.h"

#include <ctime>
#include <vector>

namespace qs4 {

namespace {
constexpr char kBackspace = '\b';
constexpr char kDelete = 0x7F;
constexpr size_t kColumns = 80;
}  // namespace

BoardHost::BoardHost(Platform& platform, std::string keys, const std::string& screen_path)
    : PlatformHost(platform), keys_(keys.begin(), keys.end()), screen_path_(screen_path),
      last_key_ns_(platform.now_ns()) {
    if (!screen_path_.empty()) file_ = std::fopen(screen_path_.c_str(), "w");
}

BoardHost::~BoardHost() {
    if (file_) std::fclose(file_);
}

void BoardHost::flush() {
    if (file_) std::fflush(file_);
}

void BoardHost::write_text(std::string_view text) {
    page_.append(text);
    if (file_) std::fwrite(text.data(), 1, text.size(), file_);
}

void BoardHost::clrscr() {
    page_.clear();
    if (file_) std::fputs("\f\n", file_);
}

std::string BoardHost::screen() const {
    std::vector<std::string> lines(1);
    size_t col = 0;
    auto new_line = [&] {
        lines.emplace_back();
        col = 0;
    };
    for (char c : page_) {
        switch (c) {
            case '\n': new_line(); break;
            case '\r': col = 0; break;
            case '\b':
                if (col > 0) --col;
                break;
            case '\t':
                col = (col / 8 + 1) * 8;
                if (col >= kColumns) new_line();
                else if (lines.back().size() < col) lines.back().resize(col, ' ');
                break;
            default: {
                if (col >= kColumns) new_line();
                std::string& line = lines.back();
                if (line.size() < col) line.resize(col, ' ');
                if (col < line.size()) line[col] = c;
                else line.push_back(c);
                ++col;
                break;
            }
        }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

int BoardHost::next_key() {
    if (keys_.empty()) {
        flush();
        platform().wait_forever();  // the script is used up: the board waits for a key for good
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
    const bool gate_open = platform().now_ns() - last_key_ns_ >= kTypeaheadGateNs;
    if (!keys_.empty() && (stuck || gate_open)) {
        key_shown_ = true;
        return 1;
    }
    if (stuck) {
        // Nothing will change the hardware until another device acts: step aside until it does.
        flush();
        platform().wait_for_hardware();
    }
    return 0;
}

std::string BoardHost::read_line() {
    std::string line;
    for (;;) {
        const int c = next_key();
        if (c == '\r' || c == '\n') {
            if (c == '\r' && !keys_.empty() && keys_.front() == '\n') keys_.pop_front();
            write_text("\n");
            return line;
        }
        if (c == kBackspace || c == kDelete) {
            if (!line.empty()) {
                line.pop_back();
                write_text("\b \b");
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) continue;
        if (line.size() >= kLineMax) continue;
        line.push_back(char(c));
        const char ch = char(c);
        write_text(std::string_view(&ch, 1));
    }
}

void BoardHost::getdate(Date& d) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    d.da_year = uint16_t(local.tm_year + 1900);
    d.da_mon = uint8_t(local.tm_mon + 1);
    d.da_day = uint8_t(local.tm_mday);
}

void BoardHost::gettime(Time& t) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    t.ti_hour = uint8_t(local.tm_hour);
    t.ti_min = uint8_t(local.tm_min);
    t.ti_sec = uint8_t(local.tm_sec);
    t.ti_hund = 0;
}

int32_t BoardHost::time() { return int32_t(std::time(nullptr)); }

}  // namespace qs4
