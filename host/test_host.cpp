// The test host: scripted keys, captured screen, logged ports, fixed clock.
#include "host/test_host.h"

namespace qs4 {

TestHost::TestHost(Platform& platform) : PlatformHost(platform) {}

void TestHost::keys(std::string_view k) { pending_.push_back(Pending{std::string(), std::string(k)}); }

void TestHost::keys_when(std::string_view text, std::string_view k) {
    pending_.push_back(Pending{std::string(text), std::string(k)});
}

size_t TestHost::keys_left() const {
    size_t n = ready_.size();
    for (const auto& p : pending_) n += p.keys.size();
    return n;
}

std::string TestHost::screen() const {
    size_t start = transcript_.rfind('\f');
    start = start == std::string::npos ? 0 : start + 1;
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (size_t i = start; i < transcript_.size(); ++i) {
        char c = transcript_[i];
        std::string& line = lines.back();
        switch (c) {
        case '\n':
            lines.emplace_back();
            col = 0;
            break;
        case '\r':
            col = 0;
            break;
        case '\b':
            if (col > 0) --col;
            break;
        case '\t':
            col = (col / 8 + 1) * 8;
            if (line.size() < col) line.resize(col, ' ');
            break;
        default:
            if (line.size() < col) line.resize(col, ' ');
            if (col < line.size())
                line[col] = c;
            else
                line.push_back(c);
            ++col;
            break;
        }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

void TestHost::advance_clock(int32_t seconds) {
    static constexpr uint8_t kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    seconds_ += seconds;
    int64_t s = int64_t(time_of_day_.ti_hour) * 3600 + time_of_day_.ti_min * 60 + time_of_day_.ti_sec + seconds;
    int64_t days = 0;
    while (s < 0) { s += 86400; --days; }
    days += s / 86400;
    s %= 86400;
    time_of_day_.ti_hour = uint8_t(s / 3600);
    time_of_day_.ti_min = uint8_t(s / 60 % 60);
    time_of_day_.ti_sec = uint8_t(s % 60);
    for (; days > 0; --days) {
        auto leap = [](unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
        unsigned dim = kDaysIn[(date_.da_mon + 11) % 12] + (date_.da_mon == 2 && leap(date_.da_year) ? 1 : 0);
        if (++date_.da_day > dim) {
            date_.da_day = 1;
            if (++date_.da_mon > 12) {
                date_.da_mon = 1;
                ++date_.da_year;
            }
        }
    }
}

std::vector<PortAccess> TestHost::port_log_between(uint16_t first, uint16_t last) const {
    std::vector<PortAccess> out;
    for (const auto& a : port_log_)
        if (a.port >= first && a.port <= last) out.push_back(a);
    return out;
}

uint8_t TestHost::inportb(uint16_t port) {
    uint8_t v = PlatformHost::inportb(port);
    if (logging_) port_log_.push_back(PortAccess{false, port, v});
    return v;
}

void TestHost::outportb(uint16_t port, uint8_t value) {
    if (logging_) port_log_.push_back(PortAccess{true, port, value});
    PlatformHost::outportb(port, value);
}

void TestHost::write_text(std::string_view text) { transcript_.append(text); }

void TestHost::clrscr() {
    transcript_.push_back('\f');
    ++clrscr_count_;
}

bool TestHost::release() {
    if (search_from_ > transcript_.size()) search_from_ = transcript_.size();  // after clear_transcript
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (!p.wait_for.empty()) {
            size_t at = transcript_.find(p.wait_for, search_from_);
            if (at == std::string::npos) break;
            search_from_ = at + p.wait_for.size();
        }
        ready_.insert(ready_.end(), p.keys.begin(), p.keys.end());
        pending_.pop_front();
    }
    return !ready_.empty();
}

int TestHost::next_key() {
    // Only the program's own output can release a gated key, and it writes nothing while it waits:
    // with no key ready now, none can ever come.
    if (!release()) throw EndOfInput{};
    char c = ready_.front();
    ready_.pop_front();
    key_taken();
    return static_cast<unsigned char>(c);
}

int TestHost::getch() { return next_key(); }

int TestHost::getche() {
    int c = next_key();
    transcript_.push_back(char(c));
    return c;
}

int TestHost::kbhit() {
    if (release()) return 1;
    if (keyboard_check_waits()) throw EndOfInput{};
    return 0;
}

std::string TestHost::read_line() {
    std::string line;
    for (;;) {
        int c = next_key();
        if (c == '\r' || c == '\n') {
            transcript_ += "\r\n";
            return line;
        }
        if (c == '\b' || c == 0x7f) {
            if (!line.empty()) {
                line.pop_back();
                transcript_ += "\b \b";
            }
            continue;
        }
        if (line.size() < 80) {
            line.push_back(char(c));
            transcript_.push_back(char(c));
        }
    }
}

}  // namespace qs4
