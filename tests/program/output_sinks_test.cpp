// The bench's bounded output files, each held to the same rules: the listing (--trace), the waveform
// (--vcd) and another board's screen (--board-screen). A write that fails is reported once, with its
// reason, and the file takes nothing more; at its size limit the file ends with its closing line,
// inside the limit. Each sink's own checks follow the common ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/bus_record.h"
#include "bench/bus_trace.h"
#include "bench/vcd_writer.h"
#include "host/board_host.h"
#include "tests/bench/bus_events.h"
#include "tests/bench/vcd_parser.h"
#include "tests/listing.h"
#include "tests/program/fake_platform.h"
#include "tests/text_match.h"
#include "wiring/screen_file.h"

namespace qs4::testing {
namespace {

using bench::testing::CableEvents;

// A sink and what feeds it, as the program joins them.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool open(const std::string& path, uint64_t limit_bytes) = 0;
    virtual void on_write_error(std::function<void(const std::string&)> on_error) = 0;
    // Far more than the limit lets through, in the sink's own kind of text, then flushed.
    virtual void fill() = 0;
    // Many more writes than the file's buffer holds, then flushed.
    virtual void flood() = 0;
    virtual void flush() = 0;
    virtual bool failed() const = 0;
    virtual bool limit_reached() const = 0;
};

class ListingSink : public Sink {
public:
    bool open(const std::string& path, uint64_t limit) override { return trace_.open(path, limit); }
    void on_write_error(std::function<void(const std::string&)> f) override { trace_.on_write_error(std::move(f)); }
    void fill() override {
        for (int k = 0; k < 500; ++k) cable_.chip_command(uint64_t(k) * 1000, 0x10);
        record_.flush();
    }
    void flood() override {
        for (int k = 0; k < 2000; ++k) {
            bench::BusEvent e{bench::BusEvent::Kind::Note, uint64_t(k) * 1000};
            e.id = 0;
            e.who = "peer";
            e.text = "a line of the listing";
            record_.emit(e);
        }
        trace_.flush();
    }
    void flush() override { trace_.flush(); }
    bool failed() const override { return trace_.failed(); }
    bool limit_reached() const override { return trace_.limit_reached(); }

private:
    bench::BusRecord record_;
    bench::BusTrace trace_{record_};
    CableEvents cable_{record_};
};

class WaveformSink : public Sink {
public:
    bool open(const std::string& path, uint64_t limit) override { return vcd_.open(path, limit); }
    void on_write_error(std::function<void(const std::string&)> f) override { vcd_.on_write_error(std::move(f)); }
    void fill() override {
        cable_.phase(1000, bench::Phase::DataIn);
        std::vector<uint8_t> bytes(2000);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k * 7);
        cable_.bytes(2000, bench::Phase::DataIn, bytes);
        cable_.bus_free(3'000'000);
        record_.flush();
    }
    void flood() override {
        for (int k = 0; k < 20'000; ++k)
            cable_.phase(uint64_t(k) * 1000, k % 2 ? bench::Phase::DataIn : bench::Phase::DataOut);
        record_.flush();
    }
    void flush() override { record_.flush(); }
    bool failed() const override { return vcd_.failed(); }
    bool limit_reached() const override { return vcd_.limit_reached(); }

private:
    bench::BusRecord record_;
    bench::VcdWriter vcd_{record_};
    CableEvents cable_{record_};
};

// The second board's screen as its host writes it; the bench stands at 1.5 s, the moment the closing
// line names.
class BoardScreenSink : public Sink {
public:
    BoardScreenSink() { b_.delay_ms(1500); }
    bool open(const std::string& path, uint64_t limit) override { return file_.open(path, limit); }
    void on_write_error(std::function<void(const std::string&)> f) override { file_.on_write_error(std::move(f)); }
    void fill() override {
        for (int k = 0; k < 1000; ++k) h_.write_text("Test Unit Ready ... good\nnumber IO's = ");
        h_.flush();
    }
    void flood() override {
        for (int k = 0; k < 2000; ++k) h_.write_text("a line of the second board's screen\n");
        h_.flush();
    }
    void flush() override { h_.flush(); }
    bool failed() const override { return file_.failed(); }
    bool limit_reached() const override { return file_.limit_reached(); }
    const BoardHost& host() const { return h_; }

private:
    bench::Bench b_;
    ScreenFile file_{b_.board(0)};
    FakePlatform p_;
    BoardHost h_{p_, "", &file_};
};

struct SinkCase {
    const char* name;
    std::function<std::unique_ptr<Sink>()> make;
    uint64_t limit_bytes;
    uint64_t at_least_bytes;  // the limit less the room for a closing line: the file is filled to here
    std::string closing;      // what the file's last line says at the limit
    // The sink's own checks of the file at its limit.
    std::function<void(const std::string& text)> check_at_limit;
    // The sink's own checks after a failed write.
    std::function<void(Sink&)> check_after_failure;
};

const std::vector<SinkCase>& sink_cases() {
    static const std::vector<SinkCase> cases = {
        {"listing", [] { return std::make_unique<ListingSink>(); }, 4096, 4096 - 200,
         "trace limit of 4096 bytes reached: nothing after this moment is listed",
         [](const std::string& text) {
             const auto l = listing::lines_of(text);
             ASSERT_GE(l.size(), 3u);
             EXPECT_EQ(l[0] + "\n", bench::BusTrace::header());
             for (size_t k = 1; k + 1 < l.size(); ++k)
                 EXPECT_EQ(listing::event_of(l[k]), "chip command 10 Transfer Information");
         },
         [](Sink&) {}},
        {"waveform", [] { return std::make_unique<WaveformSink>(); }, 8192, 8192 / 2, "trace limit of 8192 bytes reached",
         [](const std::string& text) {
             const bench::testing::Vcd v = bench::testing::parse_vcd(text);
             EXPECT_EQ(v.error, "");
             ASSERT_EQ(v.comments.size(), 1u);
             EXPECT_NE(v.comments[0].find("trace limit of 8192 bytes reached"), std::string::npos) << v.comments[0];
             EXPECT_EQ(text.substr(text.size() - 5), "$end\n");
         },
         [](Sink&) {}},
        {"board_screen", [] { return std::make_unique<BoardScreenSink>(); }, 4096, 4096 - 200,
         "screen file limit of 4096 bytes reached at 1.500000 s of bench time: nothing after this moment is written",
         [](const std::string& text) {
             // The closing line is the whole last line.
             EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
                       "screen file limit of 4096 bytes reached at 1.500000 s of bench time: nothing after this "
                       "moment is written\n");
             EXPECT_EQ(text.find("Test Unit Ready ... good\n"), 0u);
         },
         [](Sink& s) {
             EXPECT_NE(static_cast<BoardScreenSink&>(s).host().screen().find("a line of the second board's screen"),
                       std::string::npos)
                 << "still kept";
         }},
    };
    return cases;
}

class OutputSink : public ::testing::TestWithParam<SinkCase> {};

TEST_P(OutputSink, AFailedWriteIsReportedOnceWithTheReason) {
    const SinkCase& c = GetParam();
    const std::unique_ptr<Sink> sink = c.make();
    ASSERT_TRUE(sink->open("/dev/full", 64 << 20));  // opens; no byte goes in
    std::vector<std::string> reports;
    sink->on_write_error([&](const std::string& reason) { reports.push_back(reason); });
    sink->flood();
    sink->flush();
    EXPECT_TRUE(sink->failed());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "No space left on device");
    c.check_after_failure(*sink);
}

TEST_P(OutputSink, AtItsLimitTheFileEndsWithItsClosingLine) {
    const SinkCase& c = GetParam();
    char name[] = "/tmp/qs4_sink_limitXXXXXX";
    close(mkstemp(name));
    {
        const std::unique_ptr<Sink> sink = c.make();
        ASSERT_TRUE(sink->open(name, c.limit_bytes));
        sink->fill();
        EXPECT_TRUE(sink->limit_reached());
        EXPECT_FALSE(sink->failed());
    }
    const std::string text = text_match::read_file(name);
    unlink(name);
    EXPECT_LE(text.size(), c.limit_bytes);
    EXPECT_GT(text.size(), c.at_least_bytes);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    const size_t last_line = text.rfind('\n', text.size() - 2) + 1;  // 0 for a file of one line
    EXPECT_NE(text.find(c.closing, last_line), std::string::npos) << text.substr(last_line);
    c.check_at_limit(text);
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputSink, ::testing::ValuesIn(sink_cases()),
                         [](const ::testing::TestParamInfo<SinkCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qs4::testing
