// The bench as a bus analyzer, with the program driving the board: the listing of each command and
// message kind the program and the peer put on the cable, in time order with its deltas; the waveform of
// the same runs in time order, its Command-phase bytes at the ACK edges equal to the listing's CDB, its
// synchronous data at the agreed period within the offset; build/qs4's own files opened by sigrok-cli,
// whose parallel decoder reads the CDB that the listing shows; and the listing and waveform of a few
// canonical exchanges compared byte for byte with the files kept in tests/golden.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/test_host.h"
#include "tests/bench/vcd_parser.h"
#include "tests/program/bench_rig.h"
#include "tests/program/settled_bench.h"
#include "tests/listing.h"
#include "tests/program_run.h"
#include "tests/text_match.h"

namespace qs4::testing {
namespace {

using bench::testing::parse_vcd;
using bench::testing::Vcd;

using listing::Line;

// The listing's lines after its column heads, every one in time order with the one above it: a line
// that does not read as one, or that goes back in time, is a failure.
std::vector<Line> parse_listing(const std::string& text) {
    std::vector<Line> out = listing::parse(text);
    for (const Line& l : out)
        if (l.delta_ns < 0) ADD_FAILURE() << "a line before the one above it: " << l.who << "  " << l.event;
    return out;
}

// Every line comes at or after the one before, and its delta is the time since it.
void expect_in_time_order(const std::vector<Line>& lines) {
    for (size_t k = 1; k < lines.size(); ++k) {
        ASSERT_GE(lines[k].time_ns, lines[k - 1].time_ns) << k << ": " << lines[k].event;
        ASSERT_EQ(lines[k].delta_ns, int64_t(lines[k].time_ns - lines[k - 1].time_ns)) << k << ": " << lines[k].event;
    }
}

// `wanted` ("who  event" or just the event's start) appear in this order.
void expect_in_order(const std::vector<Line>& lines, const std::vector<std::string>& wanted, const std::string& text) {
    size_t at = 0;
    for (const std::string& w : wanted) {
        const size_t sep = w.find("  ");
        const std::string who = sep == std::string::npos ? "" : w.substr(0, sep);
        const std::string event = sep == std::string::npos ? w : w.substr(sep + 2);
        while (at < lines.size() && !((who.empty() || lines[at].who == who) && lines[at].event.rfind(event, 0) == 0))
            ++at;
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << w << "\n" << text;
        ++at;
    }
}

// The program tests' rig with the listing and the waveform kept in memory from the start.
struct Rig : BasicRig<SettledBench> {
    explicit Rig(const bench::BenchConfig& config = {})
        : BasicRig(config, {.capture_trace = true, .capture_vcd = true}) {
        q.parms.detail = 'n';
    }
    void run_menu(const std::string& keys) { menu(keys); }
    void sync(uint16_t period, uint16_t offset) {
        run([&] { q.sync_nego(period, offset); });
    }
    std::vector<Line> listing() {
        b.bus().record().flush();
        return parse_listing(b.trace().text());
    }
    Vcd waveform() {
        b.bus().record().flush();
        return parse_vcd(b.vcd().text());
    }
};

bench::BenchConfig one_disk(bench::DiskConfig d) {
    bench::BenchConfig c;
    c.disks = {d};
    c.peer.present = false;
    return c;
}

TEST(AnalyzerListing, EachCommandKindOfTheScsiMenu) {
    const struct {
        const char* key;
        std::vector<std::string> lines;
    } cases[] = {
        {"0\n", {"board 6  COMMAND  00 00 00 00 00 00  TEST UNIT READY", "disk 0  STATUS  00 GOOD"}},
        {"3\n",
         {"board 6  COMMAND  03 00 00 00 FF 00  REQUEST SENSE allocation length 255", "disk 0  DATA IN phase",
          "disk 0  DATA IN  18 bytes  70 00 00 00 .. 00 00 00 00", "disk 0  STATUS  00 GOOD"}},
        {"8\n",
         {"board 6  COMMAND  08 00 01 00 01 00  READ (6) LBA 256, 1 block", "disk 0  DATA IN phase",
          "disk 0  DATA IN  512 bytes  ", "disk 0  STATUS  00 GOOD"}},
        {"a\n",
         {"board 6  COMMAND  0A 00 01 00 01 00  WRITE (6) LBA 256, 1 block", "disk 0  DATA OUT phase",
          "board 6  DATA OUT  512 bytes  ", "disk 0  STATUS  00 GOOD"}},
        {"28\n",
         {"board 6  COMMAND  28 00 00 00 01 00 00 00 01 00  READ (10) LBA 256, 1 block", "disk 0  DATA IN  512 bytes  "}},
        {"2a\n",
         {"board 6  COMMAND  2A 00 00 00 01 00 00 00 01 00  WRITE (10) LBA 256, 1 block",
          "board 6  DATA OUT  512 bytes  "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Rig r(one_disk({.id = 0}));
        r.run_menu(c.key);
        const auto lines = r.listing();
        std::vector<std::string> wanted = {"board 6  ARBITRATION won (IDs arbitrating: 6)",
                                           "board 6  SELECTION of ID 0, ATN", "disk 0  answers ID 6 (BSY)",
                                           "board 6  MESSAGE OUT  80  IDENTIFY LUN 0", "disk 0  COMMAND phase"};
        wanted.insert(wanted.end(), c.lines.begin(), c.lines.end());
        wanted.insert(wanted.end(), {"disk 0  MESSAGE IN  00  COMMAND COMPLETE", "board 6  ACK held on the message byte",
                                     "board 6  chip command 12 Message Accepted", "disk 0  BUS FREE",
                                     "board 6  chip interrupt 20 (disconnect)"});
        expect_in_order(lines, wanted, r.b.trace().text());
        expect_in_time_order(lines);
    }
}

TEST(AnalyzerListing, EachMessageKindTheBoardAndTheDisksExchange) {
    const struct {
        const char* name;
        bench::DiskConfig disk;
        uint8_t identify;
        bool sync;
        std::vector<std::string> lines;
    } cases[] = {
        {"disconnect and reselection", {.id = 0}, 0xC0, false,
         {"board 6  MESSAGE OUT  C0  IDENTIFY LUN 0, may disconnect", "board 6  COMMAND  08 ",
          "disk 0  MESSAGE IN  02  SAVE DATA POINTERS", "disk 0  MESSAGE IN  04  DISCONNECT",
          "disk 0  disconnected from ID 6, reselects after the access", "disk 0  BUS FREE", "disk 0  ARBITRATION won (IDs arbitrating: 0)",
          "disk 0  RESELECTION of ID 6", "board 6  answers ID 0 (BSY)", "disk 0  MESSAGE IN  80  IDENTIFY LUN 0",
          "board 6  chip interrupt 0C (function complete, reselected)", "disk 0  DATA IN  512 bytes",
          "disk 0  MESSAGE IN  00  COMMAND COMPLETE"}},
        {"an unsupported message where Disconnect belongs", {.id = 0, .unsupported_message = true}, 0xC0, false,
         {"disk 0  MESSAGE IN  02  SAVE DATA POINTERS", "disk 0  MESSAGE IN  07  MESSAGE REJECT"}},
        {"SDTR agreed", {.id = 0}, 0x80, true,
         {"board 6  chip command 43 Select with ATN and Stop", "board 6  MESSAGE OUT  80  IDENTIFY LUN 0",
          "board 6  MESSAGE OUT  01 03 01 32 08  SDTR period 200 ns, offset 8", "board 6  ATN released",
          "disk 0  MESSAGE IN phase", "disk 0  MESSAGE IN  01 03 01 32 08  SDTR period 200 ns, offset 8",
          "board 6  ACK held on the message byte", "disk 0  COMMAND phase",
          "board 6  COMMAND  00 00 00 00 00 00  TEST UNIT READY"}},
        {"SDTR rejected", {.id = 0, .reject_sdtr = true}, 0x80, true,
         {"board 6  MESSAGE OUT  01 03 01 32 08  SDTR period 200 ns, offset 8", "disk 0  MESSAGE IN  07  MESSAGE REJECT"}},
        {"SDTR answered with the disk's own limits", {.id = 0, .min_period_ns = 300, .max_offset = 4}, 0x80, true,
         {"disk 0  MESSAGE IN  01 03 01 4B 04  SDTR period 300 ns, offset 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(one_disk(c.disk));
        r.q.parms.msg_byte = c.identify;
        if (c.sync) r.sync(200, 8);
        else r.run_menu("8\n");
        const auto lines = r.listing();
        expect_in_order(lines, c.lines, r.b.trace().text());
        expect_in_time_order(lines);
    }
}

// Target mode: the peer's commands as the cable carries them, with the board's answers and its bus free.
TEST(AnalyzerListing, ThePeersCommandsInTargetMode) {
    bench::BenchConfig cfg;
    cfg.peer.script = {bench::PeerStep::Sdtr,           bench::PeerStep::TestUnitReady, bench::PeerStep::Write6,
                       bench::PeerStep::Read6,          bench::PeerStep::RequestSense,  bench::PeerStep::Write10Disconnect,
                       bench::PeerStep::Read10Disconnect};
    Rig r(cfg);
    char counter[64];
    std::snprintf(counter, sizeof counter, "\rnumber IO's = %8lX h    %12lu d", 6ul, 6ul);
    r.h.keys_when(counter, "m");
    try {
        r.q.target_mode();
    } catch (const EndOfInput&) {
    }
    const auto lines = r.listing();
    expect_in_order(lines,
                    {"peer 0  ARBITRATION won (IDs arbitrating: 0)", "peer 0  SELECTION of ID 6, ATN",
                     "board 6  answers ID 0 (BSY)", "peer 0  MESSAGE OUT  80  IDENTIFY LUN 0",
                     "peer 0  MESSAGE OUT  01 03 01 32 0F  SDTR period 200 ns, offset 15",
                     "board 6  chip command 20 Send Message",
                     "board 6  MESSAGE IN  01 03 01 32 08  SDTR period 200 ns, offset 8", "board 6  BUS FREE",
                     "peer 0  COMMAND  00 00 00 00 00 00  TEST UNIT READY", "board 6  STATUS  00 GOOD",
                     "board 6  MESSAGE IN  00  COMMAND COMPLETE", "board 6  BUS FREE",
                     "peer 0  COMMAND  0A 00 00 00 01 00  WRITE (6) LBA 0, 1 block",
                     "peer 0  DATA OUT  512 bytes  ", "peer 0  COMMAND  08 00 00 00 01 00  READ (6) LBA 0, 1 block",
                     "board 6  DATA IN  512 bytes  ",
                     "peer 0  COMMAND  03 00 00 00 12 00  REQUEST SENSE allocation length 18",
                     "peer 0  MESSAGE OUT  C0  IDENTIFY LUN 0, may disconnect",
                     "peer 0  COMMAND  2A 00 00 00 00 00 00 00 02 00  WRITE (10) LBA 0, 2 blocks",
                     "board 6  MESSAGE IN  02  SAVE DATA POINTERS", "board 6  MESSAGE IN  04  DISCONNECT",
                     "board 6  BUS FREE", "board 6  RESELECTION of ID 0", "peer 0  answers ID 6 (BSY)",
                     "board 6  MESSAGE IN  80  IDENTIFY LUN 0", "peer 0  DATA OUT  1024 bytes  ",
                     "peer 0  COMMAND  28 00 00 00 00 00 00 00 02 00  READ (10) LBA 0, 2 blocks"},
                    r.b.trace().text());
    expect_in_time_order(lines);
}

// The command table and the listing are two views of one record: per operation code the table counts
// the listing's CDBs of that code, its GOOD and CHECK CONDITION lines and its data bytes; and the sense
// it names for a CHECK CONDITION is the one the listing decoded on the next REQUEST SENSE's data.
TEST(AnalyzerSummary, TheTableCountsWhatTheListingShows) {
    for (const bool always_check : {false, true}) {
        SCOPED_TRACE(always_check ? "always CHECK CONDITION" : "a good disk");
        Rig r(one_disk({.id = 0, .always_check = always_check}));
        // (A read or write to the disk that checks every command ends the board's step in a failure that
        // leaves the target waiting: Test Unit Ready and Request Sense end whole either way.)
        const std::vector<std::string> keys = always_check ? std::vector<std::string>{"0\n", "3\n", "0\n", "3\n"}
                                                           : std::vector<std::string>{"0\n", "3\n", "8\n", "a\n", "28\n",
                                                                                      "2a\n", "0\n", "3\n"};
        for (const std::string& key : keys) r.run_menu(key);
        const auto lines = r.listing();
        struct Count {
            uint64_t count = 0, good = 0, check = 0, bytes = 0;
        };
        std::map<uint8_t, Count> listed;
        uint8_t opcode = 0;
        std::vector<std::string> sense_lines;
        for (const Line& l : lines) {
            const std::string& e = l.event;
            if (e.rfind("COMMAND  ", 0) == 0) {
                opcode = uint8_t(std::stoul(e.substr(9, 2), nullptr, 16));
                ++listed[opcode].count;
            } else if (e.rfind("STATUS  00 ", 0) == 0) {
                ++listed[opcode].good;
            } else if (e.rfind("STATUS  02 ", 0) == 0) {
                ++listed[opcode].check;
            } else if (e.rfind("DATA IN  ", 0) == 0 || e.rfind("DATA OUT  ", 0) == 0) {
                listed[opcode].bytes += std::stoull(e.substr(e.find("  ") + 2));
                if (const size_t at = e.find("  sense "); at != std::string::npos) sense_lines.push_back(e.substr(at + 2));
            }
        }
        const auto rows = r.b.summary().rows();
        ASSERT_EQ(rows.size(), listed.size()) << r.b.summary().report();
        EXPECT_EQ(r.b.summary().unfinished(), 0u);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.opcode);
            const Count& c = listed[row.opcode];
            EXPECT_EQ(row.target, 0);
            EXPECT_EQ(row.count, c.count);
            EXPECT_EQ(row.good, c.good);
            EXPECT_EQ(row.check, c.check);
            EXPECT_EQ(row.other, 0u);
            EXPECT_EQ(row.bytes, c.bytes);
        }
        ASSERT_EQ(sense_lines.size(), 2u) << r.b.trace().text() << r.b.summary().report();
        const auto sense = r.b.summary().sense();
        if (!always_check) {
            EXPECT_TRUE(sense.empty());
            continue;
        }
        // The Test Unit Ready's CHECK CONDITION, fetched by the Request Sense that follows it (twice).
        ASSERT_EQ(sense.size(), 1u) << r.b.summary().report();
        EXPECT_TRUE(sense[0].fetched);
        EXPECT_EQ(sense[0].count, 2u);
        const std::string named =
            bench::sense_key_name(sense[0].key) + ", " + bench::asc_ascq_text(sense[0].asc, sense[0].ascq);
        for (const std::string& l : sense_lines) EXPECT_EQ(l, "sense 70h current, " + named);
    }
}

// The bytes of the Command phase, as the waveform carries them: DB7-0 at each rise of ACK while C/D is
// asserted and MSG and I/O are not.
std::vector<std::vector<uint8_t>> command_bytes(const Vcd& v) {
    std::vector<std::vector<uint8_t>> cdbs;
    bool in_command = false;
    for (uint64_t t : v.edges("ACK", true)) {
        const bool command = v.at("CD", t) && !v.at("MSG", t) && !v.at("IO", t) && v.at("BSY", t);
        if (command && !in_command) cdbs.emplace_back();
        if (command) cdbs.back().push_back(v.db(t));
        in_command = command;
    }
    return cdbs;
}

// A synchronous agreement, then a write and a read with disconnect: the waveform is in time order, its
// Command phases carry the CDBs of the listing, and its data phases go at the agreed period.
TEST(AnalyzerWaveform, CarriesWhatTheListingSaysAtTheAgreedPeriod) {
    Rig r(one_disk({.id = 0}));
    r.sync(200, 8);
    ASSERT_EQ(r.q.parms.sync_offset, 8u) << r.h.transcript();
    r.q.parms.msg_byte = 0xC0;
    r.q.load_regs();
    r.run_menu("2a\n");
    r.run_menu("28\n");
    const Vcd v = r.waveform();
    ASSERT_EQ(v.error, "");
    const auto lines = r.listing();
    const auto cdbs = listing::cdbs(lines);
    ASSERT_EQ(cdbs.size(), 3u) << r.b.trace().text();  // Test Unit Ready after the SDTR, the write, the read
    EXPECT_EQ(command_bytes(v), cdbs);

    // Data In of the read: the disk's first REQ as it enters the phase, waiting for the board's DMA
    // transfer; then the other 511 REQ pulses 200 ns apart, never more than 8 ahead of the ACKs.
    std::vector<uint64_t> req, ack;
    for (uint64_t t : v.edges("REQ", true))
        if (!v.at("CD", t) && !v.at("MSG", t) && v.at("IO", t)) req.push_back(t);
    for (uint64_t t : v.edges("ACK", true))
        if (!v.at("CD", t) && !v.at("MSG", t) && v.at("IO", t)) ack.push_back(t);
    ASSERT_EQ(req.size(), 512u);
    ASSERT_EQ(ack.size(), 512u);
    EXPECT_GT(ack[0] - req[0], 1000u) << "the program's commands before its transfer";
    for (size_t k = 2; k < req.size(); ++k) ASSERT_EQ(req[k] - req[k - 1], 200u) << k;
    for (size_t k = 0; k < ack.size(); ++k) {
        const size_t reqs = size_t(std::upper_bound(req.begin(), req.end(), ack[k]) - req.begin());
        ASSERT_LE(reqs - k, 8u) << k;
        ASSERT_GE(reqs, k + 1) << k;
    }
    // The listing's data line gives the same first bytes, and the same period.
    for (const Line& l : lines)
        if (l.event.rfind("DATA IN  512 bytes", 0) == 0) {
            EXPECT_NE(l.event.find("synchronous, 200 ns, offset 8"), std::string::npos) << l.event;
            EXPECT_EQ(l.time_ns, ack[0] - 100) << "the listing stamps the moment the first byte moves";
        }
}

// ---------------------------------------------------------------------------------------------------
// build/qs4's own files, read by sigrok-cli

using text_match::read_file;

// Runs `command` through the shell; its standard output and error together.
std::string run(const std::string& command, int* status = nullptr) { return shell_output(command + " 2>&1", status); }

struct Files {
    Files() {
        char dir[] = "/tmp/qs4_analyzerXXXXXX";
        path = mkdtemp(dir);
        trace = path + "/trace.txt";
        vcd = path + "/bus.vcd";
        gtkw = path + "/bus.gtkw";  // the waveform's save file, beside it
        summary = path + "/summary.csv";
        errors = path + "/errors.txt";
    }
    ~Files() {
        for (const std::string* f : {&trace, &vcd, &gtkw, &summary, &errors}) unlink(f->c_str());
        rmdir(path.c_str());
    }
    std::string path, trace, vcd, gtkw, summary, errors;
};

TEST(AnalyzerSigrok, ReadsTheWaveformAndDecodesTheCdbTheListingShows) {
    if (run("command -v sigrok-cli").empty()) GTEST_FAIL() << "sigrok-cli is not installed (make test installs it)";
    Files f;
    int status = 0;
    // A Read (6) from the SCSI menu, then q.
    ASSERT_EQ(run_to_end(qs4({"--no-peer", "--trace", f.trace, "--vcd", f.vcd}), "e08\r \rq").code, 0);
    const auto lines = parse_listing(read_file(f.trace));
    const auto cdbs = listing::cdbs(lines);
    ASSERT_EQ(cdbs.size(), 1u);
    ASSERT_EQ(cdbs[0], (std::vector<uint8_t>{0x08, 0x00, 0x01, 0x00, 0x01, 0x00}));
    const Vcd v = parse_vcd(read_file(f.vcd));
    ASSERT_EQ(v.error, "");

    // It reads the file: eighteen logic channels named as declared, at 1 GHz, to the end of the run.
    const std::string show = run("sigrok-cli -I vcd -i " + f.vcd + " --show", &status);
    EXPECT_EQ(status, 0) << show;
    EXPECT_NE(show.find("Samplerate: 1000000000"), std::string::npos) << show;
    EXPECT_NE(show.find("Channels: 18"), std::string::npos) << show;
    for (const std::string& n : v.names) EXPECT_NE(show.find("- " + n + ": logic"), std::string::npos) << n;
    EXPECT_EQ(show.find("rror"), std::string::npos) << show;
    EXPECT_NE(show.find("Logic sample count: " + std::to_string(v.end_ns)), std::string::npos) << show;

    // Its parallel decoder clocked by ACK: the words at the Command phase's ACK edges are the CDB. (This
    // sigrok-cli may abort while it exits after a Python decoder ran: what it printed is what counts.)
    std::string channels = "clk=ACK";
    for (int b = 0; b < 8; ++b) channels += ":d" + std::to_string(b) + "=DB" + std::to_string(b);
    const std::string decoded =
        run("sigrok-cli -I vcd -i " + f.vcd + " -P parallel:" + channels + " --protocol-decoder-samplenum");
    std::vector<uint64_t> command_acks;
    for (uint64_t t : v.edges("ACK", true))
        if (v.at("CD", t) && !v.at("MSG", t) && !v.at("IO", t)) command_acks.push_back(t);
    ASSERT_EQ(command_acks.size(), 6u);
    std::vector<uint8_t> words;
    for (uint64_t t : command_acks) {
        static const std::regex kWord(R"(^([0-9]+)-([0-9]+) parallel-1: ([0-9a-fA-F]+)$)");
        bool found = false;
        std::istringstream in(decoded);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_match(l, m, kWord) && std::stoull(m[1]) == t) {
                words.push_back(uint8_t(std::stoul(m[3], nullptr, 16)));
                found = true;
            }
        }
        EXPECT_TRUE(found) << "no word at " << t << "\n" << decoded;
    }
    EXPECT_EQ(words, cdbs[0]);
}

// What an engineer sees of a disk that answers every command with CHECK CONDITION: the sense on the
// listing's REQUEST SENSE line, the table and the sense in the report, the same table as CSV.
TEST(AnalyzerSummary, BuildQs4ListsTheSenseAndWritesTheTable) {
    Files f;
    Launch l = qs4({"--no-peer", "--disk-opt", "0:always-check", "--trace", f.trace, "--summary", f.summary});
    l.err_path = f.errors;
    ASSERT_EQ(run_to_end(l, "e00\r e03\r q").code, 0);
    const std::string listing = read_file(f.trace), report = read_file(f.errors);
    EXPECT_NE(listing.find("disk 0    DATA IN  18 bytes  70 00 04 00 .. 00 00 00 00  sense 70h current, HARDWARE ERROR, "
                           "44h/00h Internal target failure\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(report.find("cable: commands by target and operation code\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  disk 0         1 x  HARDWARE ERROR, 44h/00h Internal target failure\n"), std::string::npos)
        << report;
    // Each CSV row is a row of the report's table: the same counts, times and bytes.
    std::istringstream csv(read_file(f.summary));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "target_id,target,opcode,command,count,good,check_condition,other,mean_us,max_us,bytes,data_rate_mb_s");
    std::vector<std::string> rows;
    while (std::getline(csv, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 2u);
    for (const std::string& row : rows) {
        std::vector<std::string> field;
        std::istringstream in(row);
        for (std::string x; std::getline(in, x, ',');) field.push_back(x);
        if (row.back() == ',') field.push_back("-");  // no data moved
        ASSERT_EQ(field.size(), 12u) << row;
        const std::regex table_row("\n  " + field[1] + " +" + field[2] + " +" + std::regex_replace(field[3], std::regex("[()]"), "\\$&") +
                                   " +" + field[4] + " +" + field[5] + " +" + field[6] + " +" + field[7] + " +" + field[8] +
                                   " +" + field[9] + " +" + field[10] + " +" + field[11] + "\n");
        EXPECT_TRUE(std::regex_search(report, table_row)) << row << "\n" << report;
    }
    EXPECT_EQ(rows[0].substr(0, 36), "0,disk 0,00,TEST UNIT READY,1,0,1,0,");
    EXPECT_EQ(rows[1].substr(0, 34), "0,disk 0,03,REQUEST SENSE,1,1,0,0,");
}

// Beside build/qs4's waveform, the GTKWave save file names it and opens at the first command of the
// listing: from its arbitration to the bus free after its status (the read disconnects and reselects
// in between). A waveform that is no file (a device) gets none.
TEST(AnalyzerGtkwave, TheSaveFileOpensAtTheFirstCommandOfTheListing) {
    Files f;
    ASSERT_EQ(run_to_end(qs4({"--no-peer", "--trace", f.trace, "--vcd", f.vcd}), "sic0\rqe08\r q").code, 0);
    const auto lines = parse_listing(read_file(f.trace));
    uint64_t from = 0, to = 0;
    bool status_seen = false;
    for (const Line& l : lines) {
        if (!from && l.event.rfind("ARBITRATION", 0) == 0) from = l.time_ns;
        if (l.event.rfind("STATUS  ", 0) == 0) status_seen = true;
        if (status_seen && l.event == "BUS FREE") {
            to = l.time_ns;
            break;
        }
    }
    ASSERT_TRUE(from && to) << read_file(f.trace);
    const std::string save = read_file(f.gtkw);
    EXPECT_NE(save.find("[dumpfile] \"" + f.vcd + "\"\n"), std::string::npos) << save;
    EXPECT_NE(save.find("[savefile] \"" + f.gtkw + "\"\n"), std::string::npos) << save;
    EXPECT_NE(save.find("from " + std::to_string(from) + " ns to " + std::to_string(to) + " ns\n"), std::string::npos)
        << save;
    EXPECT_NE(save.find("\n*"), std::string::npos);
    EXPECT_NE(save.find(" " + std::to_string(from) + " -1 -1"), std::string::npos) << "the marker at the start\n" << save;

    struct stat st {};
    EXPECT_EQ(run_to_end(qs4({"--no-peer", "--vcd", "/dev/null"}), "q").code, 0);
    EXPECT_NE(stat("/dev/null.gtkw", &st), 0);
}

// ---------------------------------------------------------------------------------------------------
// Golden listings: build/qs4 with fixed keys, options and start time lists the same cable, byte for
// byte, every time. Each exchange's listing and waveform are kept in tests/golden/NAME.trace and
// NAME.vcd. After a change that alters the cable on purpose, write them again with
//     QS4_WRITE_GOLDEN=1 build/program_tests --gtest_filter='*AnalyzerGolden*'
// and read the difference (git diff tests/golden) before committing it.

struct Exchange {
    const char* name;
    const char* keys;  // \r is Enter
    std::vector<std::string> options;  // besides the files and the start time
};

const Exchange kExchanges[] = {
    // Read (6) with disconnect privilege: Save Data Pointers, Disconnect, the reselection, the data.
    {"read6_disconnect", "sic0\rqe08\r q", {"--no-peer"}},
    // SDTR at offset 8 (Select with ATN and Stop, the message a byte at a time, the disk's reply), then
    // a Test Unit Ready and a synchronous Read (6).
    {"sdtr_sync_read", "so8\rqe50\r e08\r q", {"--no-peer"}},
    // The second board at ID 7 in target mode answers a Read (6) that grants disconnect: it disconnects,
    // reselects with Reselect Sequence, sends the block and ends with Terminate Sequence.
    {"two_boards_read6", "st7\ric0\rqe08\r q", {"--no-peer", "--no-disk", "0", "--board", "--board-keys", "sm7\rt6\rqt"}},
};

void PrintTo(const Exchange& x, std::ostream* os) { *os << x.name; }

class AnalyzerGolden : public ::testing::TestWithParam<Exchange> {};

TEST_P(AnalyzerGolden, ListingAndWaveformAreTheKeptOnes) {
    const Exchange& x = GetParam();
    Files f;
    std::vector<std::string> args = x.options;
    args.insert(args.end(), {"--start-time", "2026-01-02 03:04:05", "--trace", f.trace, "--vcd", f.vcd});
    const Ran r = run_to_end(qs4(args), x.keys);
    ASSERT_EQ(r.code, 0) << r.errors;
    const std::string golden = std::string(QS4_SOURCE_DIR) + "/tests/golden/" + x.name;
    for (const auto& [made, kept] : {std::pair{f.trace, golden + ".trace"}, std::pair{f.vcd, golden + ".vcd"}}) {
        const std::string text = read_file(made);
        ASSERT_FALSE(text.empty()) << made;
        if (std::getenv("QS4_WRITE_GOLDEN")) {
            std::ofstream(kept, std::ios::binary) << text;
            continue;
        }
        const std::string want = read_file(kept);
        ASSERT_FALSE(want.empty()) << kept << " is missing: QS4_WRITE_GOLDEN=1 writes it";
        if (text == want) continue;
        // Name the first line that differs.
        size_t at = 0;
        while (at < text.size() && at < want.size() && text[at] == want[at]) ++at;
        const size_t line_start = want.rfind('\n', at) == std::string::npos ? 0 : want.rfind('\n', at) + 1;
        const size_t line_no = size_t(std::count(want.begin(), want.begin() + long(line_start), '\n')) + 1;
        auto line_at = [&](const std::string& s) { return s.substr(line_start, s.find('\n', line_start) - line_start); };
        ADD_FAILURE() << kept << " differs from line " << line_no << ":\n  kept: " << line_at(want)
                      << "\n  made: " << line_at(text);
    }
}

INSTANTIATE_TEST_SUITE_P(Exchanges, AnalyzerGolden, ::testing::ValuesIn(kExchanges),
                         [](const ::testing::TestParamInfo<Exchange>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qs4::testing
