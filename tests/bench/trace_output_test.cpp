// The bus trace's file: a write that fails is reported once, with the reason, and the trace says so.
#include <gtest/gtest.h>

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

TEST(BusTraceFile, AFailedWriteIsReportedOnceWithTheReason) {
    BusRecord record;
    BusTrace trace(record);
    ASSERT_TRUE(trace.open("/dev/full"));  // opens; no byte goes in
    std::vector<std::string> reports;
    trace.on_write_error([&](const std::string& reason) { reports.push_back(reason); });
    for (int k = 0; k < 2000; ++k) note(record, uint64_t(k) * 1000, "a line of the listing");
    trace.flush();
    EXPECT_TRUE(trace.failed());
    trace.flush();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "No space left on device");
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

}  // namespace
}  // namespace bench
