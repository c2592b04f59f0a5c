// build/qs4's own waveform read by the SCSI decoder, against the listing of the same run: the
// commands, messages, status bytes and data counts the decoder finds on the lines are the listing's,
// in order, and so are the bus phases, arbitrations and selections. This is the check that the
// waveform is a true SCSI bus (every byte on its REQ/ACK edge, the phases on MSG, C/D and I/O) and
// not only a drawing of the listing: the decoder knows nothing of the bench.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/listing.h"
#include "tests/program_run.h"
#include "tests/sigrok/sigrok_run.h"

namespace sigrok_test {
namespace {

using Strings = std::vector<std::string>;
using text_match::read_file;

// ---------------------------------------------------------------------------------------------------
// What both sides say, in one form: items ("COMMAND 08 00 01 00 01 00", "DATA IN 512 bytes 00 00 00
// 00 .. 00 00 00 00") and phases ("SELECTION of 0 by 6, ATN", "DATA IN phase", "BUS FREE").

struct Sides {
    Strings items, phases;
};

// A data phase as both sides can give it: its count, its first four and last four bytes.
struct DataRun {
    std::string kind;
    size_t count = 0;
    Strings head, tail;
    std::string text() const {
        std::string s = kind + " " + std::to_string(count) + (count == 1 ? " byte" : " bytes");
        for (const std::string& b : head) s += " " + b;
        s += " ..";
        for (const std::string& b : tail) s += " " + b;
        return s;
    }
};

Strings words(const std::string& s) {
    Strings out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The listing's lines, as the bench lists the cable: "time  +delta  who  event".
Sides listed(const std::string& text) {
    static const std::regex kMessage(R"(^(COMMAND|MESSAGE OUT|MESSAGE IN)  ([0-9A-F]{2}(?: [0-9A-F]{2})*)(  .*)?$)");
    static const std::regex kStatus(R"(^STATUS  ([0-9A-F]{2}) .*$)");
    static const std::regex kData(R"(^(DATA IN|DATA OUT)  ([0-9]+) bytes?  ([0-9A-F. ]+?)(  .*)?$)");
    static const std::regex kArbitration(R"(^ARBITRATION won \(IDs arbitrating: ([0-9 ]+)\)$)");
    static const std::regex kSelection(R"(^(RESELECTION|SELECTION) of ID ([0-7])(, ATN)?$)");
    static const std::regex kPhase(R"(^([A-Z ]+) phase$)");
    Sides s;
    bool in_data = false;  // a data line may go on the one before it (a cable event split the phase)
    for (const std::string& l : listing::lines_of(text)) {
        std::smatch e;
        listing::Line line;
        if (!listing::parse_line(l, line)) continue;
        const std::string &who = line.who, &event = line.event;
        const std::string id = who.substr(who.find(' ') + 1);
        bool data = false, boundary = true;
        if (std::regex_match(event, e, kMessage)) {
            s.items.push_back(e[1].str() + " " + e[2].str());
        } else if (std::regex_match(event, e, kStatus)) {
            s.items.push_back("STATUS " + e[1].str());
        } else if (std::regex_match(event, e, kData)) {
            DataRun r{e[1], std::stoul(e[2]), {}, {}};
            const Strings b = words(e[3]);
            const auto dots = std::find(b.begin(), b.end(), "..");
            Strings all(b.begin(), dots);  // up to eight bytes are listed whole
            r.head.assign(all.begin(), all.begin() + long(std::min<size_t>(4, all.size())));
            if (dots != b.end()) r.tail.assign(dots + 1, b.end());
            else r.tail.assign(all.end() - long(std::min<size_t>(4, all.size())), all.end());
            if (in_data && s.items.back().rfind(r.kind + " ", 0) == 0) {
                // The same phase goes on: the count adds up, the last bytes are the later line's.
                const Strings prev = words(s.items.back());
                DataRun p{r.kind, std::stoul(prev[2]) + r.count, {}, {}};
                const auto mid = std::find(prev.begin(), prev.end(), "..");
                p.head.assign(prev.begin() + 4, mid);
                p.tail = r.tail;
                s.items.back() = p.text();
            } else {
                s.items.push_back(r.text());
            }
            data = true;
        } else if (std::regex_match(event, e, kArbitration)) {
            s.phases.push_back("ARBITRATION won by " + id + " (" + e[1].str() + ")");
        } else if (std::regex_match(event, e, kSelection)) {
            s.phases.push_back(e[1].str() + " of " + e[2].str() + " by " + id + e[3].str());
        } else if (event.rfind("SELECTION TIME-OUT", 0) == 0 && !s.phases.empty()) {
            s.phases.back() += ": no answer";
        } else if (std::regex_match(event, e, kPhase)) {
            s.phases.push_back(e[1].str() + " phase");
        } else if (event == "BUS FREE") {
            s.phases.push_back("BUS FREE");
        } else if (event.rfind("RST asserted", 0) == 0) {
            s.phases.push_back("RST");
        } else {
            boundary = false;  // a chip's line, ATN, ACK held, a device's note
        }
        if (data || boundary) in_data = data;
    }
    return s;
}

// The decoder's rows in the same form.
Sides decoded(const Decoded& d) {
    static const std::regex kItem(R"(^(COMMAND|MESSAGE OUT|MESSAGE IN|STATUS) ([0-9A-F]{2}(?: [0-9A-F]{2})*): .*$)");
    static const std::regex kData(R"(^(DATA IN|DATA OUT): ([0-9]+) bytes?.*$)");
    static const std::regex kDataByte(R"(^(DATA IN|DATA OUT) ([0-9A-F]{2})$)");
    static const std::regex kArbitration(R"(^ARBITRATION won by ID ([0-7]) \(IDs arbitrating: ([0-9 ]+)\)$)");
    static const std::regex kSelection(R"(^(RESELECTION|SELECTION) of ID ([0-7]) by ID ([0-7])(, ATN)?(: no answer)?.*$)");
    Sides s;
    std::vector<std::pair<std::string, std::string>> data_bytes;  // (kind, byte) in order
    for (const Annotation& a : d.annotations) {
        std::smatch m;
        if (a.row == "bytes" && std::regex_match(a.text, m, kDataByte)) data_bytes.push_back({m[1], m[2]});
    }
    size_t next_byte = 0;
    for (const Annotation& a : d.annotations) {
        std::smatch m;
        if (a.row == "items") {
            if (std::regex_match(a.text, m, kItem)) {
                s.items.push_back(m[1].str() + " " + m[2].str());
            } else if (std::regex_match(a.text, m, kData)) {
                DataRun r{m[1], std::stoul(m[2]), {}, {}};
                Strings bytes;
                for (; next_byte < data_bytes.size() && bytes.size() < r.count; ++next_byte)
                    if (data_bytes[next_byte].first == r.kind) bytes.push_back(data_bytes[next_byte].second);
                const size_t n = std::min<size_t>(4, bytes.size());
                r.head.assign(bytes.begin(), bytes.begin() + long(n));
                r.tail.assign(bytes.end() - long(n), bytes.end());
                s.items.push_back(r.text());
            }
        } else if (a.row == "phases") {
            if (std::regex_match(a.text, m, kArbitration)) {
                s.phases.push_back("ARBITRATION won by " + m[1].str() + " (" + m[2].str() + ")");
            } else if (std::regex_match(a.text, m, kSelection)) {
                s.phases.push_back(m[1].str() + " of " + m[2].str() + " by " + m[3].str() + m[4].str() + m[5].str());
            } else if (a.text.rfind("RST", 0) == 0) {
                s.phases.push_back("RST");
            } else if (a.text == "BUS FREE" && a.ns == 0) {
                // The capture starts on a free bus: the listing names a bus free when a device lets go.
            } else {
                s.phases.push_back(a.text);
            }
        }
    }
    return s;
}

// `got` is `want`, or, where the files stop at their size bound (each at its own moment), one of the
// two starts the other: the first difference is shown with what stands around it.
void expect_same(const Strings& got, const Strings& want, bool whole, const char* what) {
    const size_t n = std::min(got.size(), want.size());
    size_t k = 0;
    while (k < n && got[k] == want[k]) ++k;
    if (whole ? got == want : k == n) return;
    std::ostringstream s;
    s << what << " differ at " << k << " (decoder " << got.size() << ", listing " << want.size() << "):\n";
    for (size_t i = k > 4 ? k - 4 : 0; i < std::max(got.size(), want.size()) && i < k + 4; ++i)
        s << (i == k ? "> " : "  ") << (i < got.size() ? got[i] : "-") << "  |  " << (i < want.size() ? want[i] : "-")
          << "\n";
    ADD_FAILURE() << s.str();
}

// ---------------------------------------------------------------------------------------------------
// The runs

struct BenchRun {
    const char* name;
    const char* keys;
    std::vector<std::string> options;
    // 0: the waveform holds the whole run; otherwise it stops at its size bound, and the decoder
    // must have read at least this many commands by then.
    size_t min_commands = 0;
};

struct RunFiles {
    TempDir dir;
    std::string listing, vcd;
    int status = 0;
};

// build/qs4 with the keys on its standard input and both files written.
void run_bench(const BenchRun& r, RunFiles& f) {
    const std::string keys = f.dir.file("keys"), trace = f.dir.file("trace.txt");
    f.vcd = f.dir.file("bus.vcd");
    std::ofstream(keys) << r.keys;
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {"--trace", trace, "--vcd", f.vcd});
    qs4::testing::Launch l = qs4::testing::qs4(args);
    l.in_path = keys;
    l.out_path = l.err_path = "/dev/null";
    f.status = qs4::testing::run_to_end(l).code;
    f.listing = read_file(trace);
}

// Two boards: the second (ID 7) in target mode serves the first, which runs commands against it,
// asynchronous and synchronous, with and without disconnection.
const std::vector<std::string> kTwoBoards = {"--no-peer", "--no-disk", "0", "--board", "--board-keys", "sm7\\rt6\\rqt"};

const BenchRun kRuns[] = {
    {"EverySCSIMenuCommand", "e00\r e03\r e08\r e0a\r e28\r e2a\r e50\r q", {"--no-peer"}},
    // The buffer holds an incrementing pattern: the write carries it, the read brings it back.
    {"SynchronousTransfers", "i0\rso8\rqe50\r e2a\r e28\r q", {"--no-peer"}},
    {"DisconnectAndReselection", "si c0\rqe08\r e2a\r q", {"--no-peer"}},
    {"MessageReject", "so8\rqe50\r q", {"--no-peer", "--disk-opt", "0:reject-sdtr"}},
    {"UnsupportedMessageForDisconnect", "si c0\rqe08\r q", {"--no-peer", "--disk-opt", "0:unsupported-message"}},
    {"TwoBoards", "i0\rst7\rqe00\r e0a\r e08\r so8\rqe50\r e2a\r e28\r si c0\rqe2a\r e28\r e03\r q", kTwoBoards},
    // The peer's script against the board in target mode runs until a key comes (120 s of bench
    // time): the waveform's size bound keeps the first tens of milliseconds, the script twice.
    {"PeerAgainstTargetMode", "tq", {"--trace-limit", "1"}, 14},
};

void PrintTo(const BenchRun& r, std::ostream* os) { *os << r.name; }

class BenchWaveform : public ::testing::TestWithParam<BenchRun> {};

TEST_P(BenchWaveform, DecoderFindsWhatTheListingSays) {
    ASSERT_TRUE(have_sigrok_cli()) << "sigrok-cli is not installed (make test installs it)";
    const BenchRun& r = GetParam();
    RunFiles f;
    run_bench(r, f);
    const bool whole = r.min_commands == 0;
    ASSERT_EQ(f.status, 0);
    ASSERT_NE(f.listing, "");

    const Decoded d = decode(f.vcd, "polarity=active-high", f.dir.path);
    ASSERT_EQ(d.failure, "");
    const Sides got = decoded(d);
    Sides want = listed(f.listing);
    ASSERT_FALSE(want.items.empty());
    // The decoder names a bus free or a bus reset when it ends: the one still on when the run ends
    // (the program quits on a free bus, or right after its recovery's reset) is not named.
    if (whole && !want.phases.empty() && (want.phases.back() == "BUS FREE" || want.phases.back() == "RST"))
        want.phases.pop_back();
    expect_same(got.items, want.items, whole, "commands, messages, status and data");
    expect_same(got.phases, want.phases, whole, "bus phases");
    // The bench's cable keeps the rules: nothing to warn of.
    EXPECT_EQ(d.row("warnings"), Strings{});
    if (!whole) {
        const size_t commands = size_t(std::count_if(got.items.begin(), got.items.end(),
                                                     [](const std::string& i) { return i.rfind("COMMAND", 0) == 0; }));
        EXPECT_GE(commands, r.min_commands);
    }
}

INSTANTIATE_TEST_SUITE_P(Qs4, BenchWaveform, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<BenchRun>& p) { return std::string(p.param.name); });

// A disk whose bytes carry parity errors: the decoder, given DBP, finds one on every byte the disk
// sent (DATA IN, STATUS, MESSAGE IN) and none on the board's, and the listing flags the data and
// the status.
TEST(BenchWaveformParity, ErrorsOnEveryByteTheDiskSent) {
    ASSERT_TRUE(have_sigrok_cli()) << "sigrok-cli is not installed (make test installs it)";
    RunFiles f;
    run_bench({"parity", "e08\r q", {"--no-peer", "--disk-opt", "0:parity-fault"}}, f);
    ASSERT_EQ(f.status, 0);
    const Decoded d = decode(f.vcd, "polarity=active-high", f.dir.path);
    ASSERT_EQ(d.failure, "");
    std::set<uint64_t> disk_bytes, errors;
    for (const Annotation& a : d.row_annotations("bytes"))
        if (a.text.rfind("DATA IN", 0) == 0 || a.text.rfind("STATUS", 0) == 0 || a.text.rfind("MESSAGE IN", 0) == 0)
            disk_bytes.insert(a.ns);
    for (const Annotation& a : d.row_annotations("warnings")) {
        EXPECT_EQ(a.text.rfind("parity error: ", 0), 0u) << a.text;
        errors.insert(a.ns);
    }
    EXPECT_EQ(disk_bytes.size(), 512u + 2u);
    EXPECT_EQ(errors, disk_bytes);
    EXPECT_TRUE(text_match::in_order(f.listing, {"DATA IN  512 bytes  00 00 00 00 .. 00 00 00 00  PARITY ERROR",
                                                 "STATUS  00 GOOD  PARITY ERROR"}));
    expect_same(decoded(d).items, listed(f.listing).items, true, "commands, messages, status and data");
}

// The line README gives, on the file as build/qs4 wrote it: the Read (6) by name.
TEST(BenchWaveformReadme, TheSigrokCliLinePrintsTheReadCdbByName) {
    ASSERT_TRUE(have_sigrok_cli()) << "sigrok-cli is not installed (make test installs it)";
    RunFiles f;
    run_bench({"read6", "e08\r q", {"--no-peer"}}, f);
    ASSERT_EQ(f.status, 0);
    const std::string out = f.dir.file("out"), err = f.dir.file("err");
    const int status = shell("SIGROKDECODE_DIR=" + shell_quoted(QS4_SIGROK_DECODERS) + " sigrok-cli -I vcd -i " + shell_quoted(f.vcd) +
                             " -P scsi:polarity=active-high -A scsi=items >" + shell_quoted(out) + " 2>" + shell_quoted(err));
    EXPECT_EQ(judge_run(status, read_file(err), true), "");
    EXPECT_TRUE(text_match::in_order(read_file(out), {"scsi-1: MESSAGE OUT 80: IDENTIFY LUN 0\n",
                                                      "scsi-1: COMMAND 08 00 01 00 01 00: READ (6) LBA 256, 1 block\n",
                                                      "scsi-1: DATA IN: 512 bytes\n", "scsi-1: STATUS 00: GOOD\n"}));
}

}  // namespace
}  // namespace sigrok_test
