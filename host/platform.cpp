// The host's clock: local date and time that follow the platform's time.
#include "host/platform.h"

#include <ctime>

namespace qs4 {

PlatformHost::PlatformHost(Platform& platform) : platform_(platform) {
    start_clock(wall_clock_local_seconds());
    set_port_route(platform.port_route());
}

int64_t PlatformHost::wall_clock_local_seconds() {
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The local fields counted as if they were UTC: seconds of local time.
    return int64_t(timegm(&local));
}

void PlatformHost::start_clock(int64_t local_seconds) {
    clock_start_s_ = local_seconds;
    clock_start_ns_ = platform_.now_ns();
}

void PlatformHost::clock_now(int64_t& seconds, unsigned& hundredths) const {
    const uint64_t ran_ns = platform_.now_ns() - clock_start_ns_;
    seconds = clock_start_s_ + int64_t(ran_ns / 1'000'000'000u);
    hundredths = unsigned(ran_ns / 10'000'000u % 100u);
}

namespace {
struct tm split_local(int64_t seconds) {
    const std::time_t t = std::time_t(seconds);
    struct tm fields {};
    gmtime_r(&t, &fields);  // local seconds carry no zone: split them as they are
    return fields;
}
}  // namespace

void PlatformHost::getdate(Date& d) {
    int64_t s;
    unsigned hund;
    clock_now(s, hund);
    const struct tm f = split_local(s);
    d.da_year = uint16_t(f.tm_year + 1900);
    d.da_mon = uint8_t(f.tm_mon + 1);
    d.da_day = uint8_t(f.tm_mday);
}

void PlatformHost::gettime(Time& t) {
    int64_t s;
    unsigned hund;
    clock_now(s, hund);
    const struct tm f = split_local(s);
    t.ti_hour = uint8_t(f.tm_hour);
    t.ti_min = uint8_t(f.tm_min);
    t.ti_sec = uint8_t(f.tm_sec);
    t.ti_hund = uint8_t(hund);
}

int32_t PlatformHost::time() {
    int64_t s;
    unsigned hund;
    clock_now(s, hund);
    return int32_t(uint32_t(uint64_t(s)));  // past 2038 it wraps, as a 32-bit clock does; differences stay right
}

}  // namespace qs4
