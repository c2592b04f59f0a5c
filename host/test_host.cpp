// The test host: scripted keys, captured screen, logged ports, fixed or following clock.
#include "host/test_host.h"

#include <ctime>

#include "host/keys.h"
#include "host/line_input.h"
#include "host/screen.h"

namespace qs4 {

namespace {
int64_t local_seconds(const Date& d, const Time& t) {
    struct tm f {};
    f.tm_year = d.da_year - 1900;
    f.tm_mon = d.da_mon - 1;
    f.tm_mday = d.da_day;
    f.tm_hour = t.ti_hour;
    f.tm_min = t.ti_min;
    f.tm_sec = t.ti_sec;
    return int64_t(timegm(&f));
}
}  // namespace

TestHost::TestHost(Platform& platform, TestClock clock) : PlatformHost(platform), clock_(clock) {
    set_port_route({});  // ports are logged
    if (clock_ == TestClock::FollowsPlatform) start_clock(local_seconds(date_, time_of_day_));
}

void TestHost::set_clock(const Date& d, const Time& t, int32_t seconds) {
    date_ = d;
    time_of_day_ = t;
    seconds_ = seconds;
    if (clock_ == TestClock::FollowsPlatform) start_clock(local_seconds(d, t));
}

void TestHost::getdate(Date& d) {
    if (clock_ == TestClock::FollowsPlatform) PlatformHost::getdate(d);
    else d = date_;
}

void TestHost::gettime(Time& t) {
    if (clock_ == TestClock::FollowsPlatform) PlatformHost::gettime(t);
    else t = time_of_day_;
}

int32_t TestHost::time() { return clock_ == TestClock::FollowsPlatform ? PlatformHost::time() : seconds_; }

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
    // The terminal host writes the same screen text (tabs as spaces, line ends at column 80).
    return render_page(std::string_view(transcript_).substr(start));
}

void TestHost::advance_clock(int32_t seconds) {
    static constexpr uint8_t kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (clock_ == TestClock::FollowsPlatform) {
        // The clock runs on from where it stands now, `seconds` further on.
        Date d;
        Time t;
        PlatformHost::getdate(d);
        PlatformHost::gettime(t);
        start_clock(local_seconds(d, t) + seconds);
        return;
    }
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

void TestHost::clear_transcript() {
    transcript_.clear();
    search_from_ = 0;
    searched_to_ = 0;
}

bool TestHost::release() {
    while (!pending_.empty()) {
        Pending& p = pending_.front();
        if (!p.wait_for.empty()) {
            // The program asks the keyboard far more often than it writes: look only at the text that
            // is new since the last look (and the few bytes before it that a match may start in).
            size_t from = search_from_;
            const size_t overlap = p.wait_for.size() - 1;
            if (searched_to_ > from + overlap) from = searched_to_ - overlap;
            const size_t at = transcript_.find(p.wait_for, from);
            if (at == std::string::npos) {
                searched_to_ = transcript_.size();
                break;
            }
            search_from_ = at + p.wait_for.size();
        }
        ready_.insert(ready_.end(), p.keys.begin(), p.keys.end());
        pending_.pop_front();
        searched_to_ = search_from_;  // the next condition has seen nothing yet
    }
    return !ready_.empty();
}

int TestHost::next_key() {
    // Only the program's own output can release a gated key, and it writes nothing while it waits:
    // with no key ready now, none can ever come.
    if (!release()) throw EndOfInput{};
    const char first = ready_.front();
    size_t length = 1;
    if (first == TerminalKeys::kEscape) {
        // A scripted escape sequence is one key, as at a terminal: what is released of it now is all
        // there is.
        length = TerminalKeys::scan_front(ready_).length;
    }
    ready_.erase(ready_.begin(), ready_.begin() + std::ptrdiff_t(length));
    key_taken();
    return TerminalKeys::value(first, length);
}

int TestHost::getch() { return next_key(); }

int TestHost::getche() {
    int c = next_key();
    transcript_.push_back(char(c));
    return c;
}

int TestHost::kbhit() {
    if (release()) return 1;
    const bool stuck = keyboard_check_waits();
    if (!stuck && !waits_on_others()) return 0;
    // On a shared bench the program steps aside until its controller interrupts or the whole bench
    // stands still; alone, a wait on idle hardware is a standstill at once. A standstill never ends:
    // no key the script holds can be released by output the program does not write.
    if (platform().wait(Wait::Key, kNoMoment) == WaitEnd::Interrupt) return 0;
    throw EndOfInput{};
}

std::string TestHost::read_line() {
    int ended_by = 0;
    std::string line = edit_line([this] { return next_key(); }, [this](std::string_view t) { transcript_.append(t); }, ended_by);
    transcript_ += "\r\n";
    return line;
}

}  // namespace qs4
