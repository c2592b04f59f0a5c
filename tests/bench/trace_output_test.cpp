// The bus trace's file: a write that fails is reported once, with the reason, and the trace says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/scsi_bus.h"

namespace bench {
namespace {

TEST(BusTraceFile, AFailedWriteIsReportedOnceWithTheReason) {
    BusTrace trace;
    ASSERT_TRUE(trace.open("/dev/full"));  // opens; no byte goes in
    std::vector<std::string> reports;
    trace.on_write_error([&](const std::string& reason) { reports.push_back(reason); });
    for (int k = 0; k < 2000; ++k) trace.line(uint64_t(k) * 1000, "ARBITRATION won by ID %d", k % 8);
    EXPECT_FALSE(trace.flush());
    EXPECT_FALSE(trace.flush());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "No space left on device");
}

TEST(BusTraceFile, AFileThatTakesItAllFlushesCleanly) {
    BusTrace trace;
    ASSERT_TRUE(trace.open("/dev/null"));
    bool reported = false;
    trace.on_write_error([&](const std::string&) { reported = true; });
    trace.line(0, "RST: bus reset");
    EXPECT_TRUE(trace.flush());
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace bench
