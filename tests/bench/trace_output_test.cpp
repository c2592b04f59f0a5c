// The bus trace's file (a write that fails: the output sinks' test in tests/program): a file that takes
// everything flushes cleanly; data phases and wide transfer requests as the listing shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bus_record.h"
#include "bench/bus_trace.h"

namespace bench {
namespace {

void note(BusRecord& record, uint64_t time_ns, const std::string& text) {
    BusEvent e{BusEvent::Kind::Note, time_ns};
    e.id = 0;
    e.who = "peer";
    e.text = text;
    record.emit(e);
}

TEST(BusTraceFile, AFileThatTakesItAllFlushesCleanly) {
    BusRecord record;
    BusTrace trace(record);
    ASSERT_TRUE(trace.open("/dev/null"));
    bool reported = false;
    trace.on_write_error([&](const std::string&) { reported = true; });
    note(record, 0, "RST: bus reset");
    trace.flush();
    EXPECT_FALSE(trace.failed());
    EXPECT_FALSE(reported);
}

// A data phase is listed as one line: all its bytes up to four, else the first four and the last
// (up to four) of them. Each length is sent in runs of one and three bytes.
TEST(BusTraceListing, DataPhaseShowsItsFirstAndLastBytes) {
    const struct {
        uint32_t count;
        const char* shown;
    } kCases[] = {
        {1, "DATA IN  1 byte  01"},
        {4, "DATA IN  4 bytes  01 02 03 04"},
        {5, "DATA IN  5 bytes  01 02 03 04 05"},
        {6, "DATA IN  6 bytes  01 02 03 04 05 06"},
        {8, "DATA IN  8 bytes  01 02 03 04 05 06 07 08"},
        {9, "DATA IN  9 bytes  01 02 03 04 .. 06 07 08 09"},
    };
    for (const auto& c : kCases) {
        BusRecord record;
        BusTrace trace(record);
        trace.capture();
        uint8_t bytes[16];
        for (uint8_t k = 0; k < 16; ++k) bytes[k] = uint8_t(k + 1);
        for (uint32_t sent = 0; sent < c.count;) {
            BusEvent e{BusEvent::Kind::Bytes, 1000 + sent};
            e.id = 0;
            e.who = "disk";
            e.peer = 6;
            e.peer_who = "board";
            e.phase = Phase::DataIn;
            e.count = std::min<uint32_t>(sent % 2 ? 3 : 1, c.count - sent);
            e.bytes = bytes + sent;
            record.emit(e);
            sent += e.count;
        }
        note(record, 5000, "done");
        trace.flush();
        EXPECT_NE(trace.text().find(std::string(c.shown) + "\n"), std::string::npos) << c.count << "\n" << trace.text();
    }
}

// A wide transfer request names its width; the reserved width codes are named as such (any byte can
// arrive from the cable).
TEST(BusTraceListing, WideTransferRequestNamesItsWidth) {
    const struct {
        uint8_t exponent;
        const char* text;
    } kCases[] = {
        {0, "WDTR 8-bit transfers"},
        {1, "WDTR 16-bit transfers"},
        {2, "WDTR 32-bit transfers"},
        {3, "WDTR width exponent 03h (reserved)"},
        {0xC0, "WDTR width exponent C0h (reserved)"},
    };
    for (const auto& c : kCases) {
        const uint8_t m[4] = {0x01, 0x02, 0x03, c.exponent};
        EXPECT_EQ(decode_message(m, 4), c.text);
    }
}

}  // namespace
}  // namespace bench
