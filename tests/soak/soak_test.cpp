// qs4_soak as a lab runs it: its JUnit XML read back with an XML parser, its JSON summary, what it
// says while it runs (to a pipe and at a terminal), how a signal ends it, and what it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "tests/program_run.h"
#include "tests/soak/soak_report.h"
#include "tests/text_match.h"

namespace {

using text_match::count_of;
using text_match::read_file;

// qs4_soak with `args`.
qs4::testing::Launch soak(const std::vector<std::string>& args) {
    qs4::testing::Launch l;
    l.program = QS4_SOAK;
    l.args = args;
    return l;
}

struct SoakRun {
    int code = -1;
    std::string out;     // standard output
    std::string errors;  // standard error
};

// The soak with its standard output and standard error on pipes (no standard input). With `wait_for`,
// `signal` is sent to it once that text has shown on its standard error.
SoakRun run_soak(const std::vector<std::string>& args, const std::string& wait_for = {}, int signal = 0) {
    qs4::testing::Launch l = soak(args);
    l.in_path = "/dev/null";
    qs4::testing::Child c(l);
    if (!wait_for.empty()) {
        c.errors_show(wait_for, 60'000);
        c.signal(signal);
    }
    SoakRun r;
    r.code = c.wait(60'000);
    r.out = c.screen;
    r.errors = c.errors;
    return r;
}

// A directory of its own for the files of one test, removed with what is in it.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/qs4_soakXXXXXX";
        if (!mkdtemp(name)) std::abort();
        path_ = name;
    }
    ~ScratchDir() {
        for (const std::string& f : made_) std::remove(f.c_str());
        rmdir(path_.c_str());
    }
    std::string file(const std::string& name) {
        made_.push_back(path_ + "/" + name);
        return made_.back();
    }

private:
    std::string path_;
    std::vector<std::string> made_;
};

struct JunitCase {
    std::string classname, name;
    bool failed = false;
    std::string message, text;
};

// The test cases of a JUnit file, read with an XML parser; false when it does not parse.
bool read_junit(const std::string& path, std::vector<JunitCase>& cases, const tinyxml2::XMLElement** suite_out,
                tinyxml2::XMLDocument& doc) {
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* suites = doc.FirstChildElement("testsuites");
    const tinyxml2::XMLElement* suite = suites ? suites->FirstChildElement("testsuite") : nullptr;
    if (!suite) return false;
    *suite_out = suite;
    for (const auto* c = suite->FirstChildElement("testcase"); c; c = c->NextSiblingElement("testcase")) {
        JunitCase jc;
        jc.classname = c->Attribute("classname") ? c->Attribute("classname") : "";
        jc.name = c->Attribute("name") ? c->Attribute("name") : "";
        if (const auto* f = c->FirstChildElement("failure")) {
            jc.failed = true;
            jc.message = f->Attribute("message") ? f->Attribute("message") : "";
            jc.text = f->GetText() ? f->GetText() : "";
        }
        cases.push_back(jc);
    }
    return true;
}

std::string suite_property(const tinyxml2::XMLElement* suite, const std::string& name) {
    const auto* properties = suite->FirstChildElement("properties");
    for (const auto* p = properties ? properties->FirstChildElement("property") : nullptr; p;
         p = p->NextSiblingElement("property"))
        if (p->Attribute("name") && name == p->Attribute("name")) return p->Attribute("value") ? p->Attribute("value") : "";
    return "(none)";
}

TEST(Soak, JunitHoldsOneCasePerAutomaticTestCaseAndPass) {
    ScratchDir dir;
    const std::string xml = dir.file("r.xml"), json = dir.file("r.json");
    const SoakRun r = run_soak({"20", "--junit", xml, "--json", json, "--progress", "8"});
    EXPECT_EQ(r.code, 0) << r.errors;
    EXPECT_EQ(r.out.rfind("soak: 20 passes, 0 failed, bench time ", 0), 0u) << r.out;

    tinyxml2::XMLDocument doc;
    std::vector<JunitCase> cases;
    const tinyxml2::XMLElement* suite = nullptr;
    ASSERT_TRUE(read_junit(xml, cases, &suite, doc)) << read_file(xml);
    ASSERT_EQ(cases.size(), 20u * std::size(soak::kCaseTitles));
    for (size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(cases[k].classname, "pass " + std::to_string(k / std::size(soak::kCaseTitles) + 1));
        EXPECT_EQ(cases[k].name, soak::kCaseTitles[k % std::size(soak::kCaseTitles)]);
        EXPECT_FALSE(cases[k].failed) << cases[k].text;
    }
    EXPECT_EQ(suite->IntAttribute("tests"), 140);
    EXPECT_EQ(suite->IntAttribute("failures"), 0);
    EXPECT_EQ(suite_property(suite, "passes"), "20");

    const nlohmann::json summary = nlohmann::json::parse(read_file(json), nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << read_file(json);
    EXPECT_EQ(summary["passes"], 20);
    EXPECT_EQ(summary["failed"], 0);
    EXPECT_EQ(summary["interrupted"], false);
    EXPECT_GT(summary["bench_time_s"].get<double>(), 20 * 60.0);  // a pass is about 71 s of the card's time
    EXPECT_EQ(summary["bench"]["settings"]["chip"]["revision"], "11");
    EXPECT_TRUE(summary["failures"].empty());

    // To a pipe: a line every 8 passes.
    EXPECT_EQ(count_of(r.errors, " of 20 passes, 0 failed, bench time "), 2u) << r.errors;
    EXPECT_TRUE(text_match::in_order(r.errors, {"soak: 8 of 20 passes", "soak: 16 of 20 passes"}));
}

TEST(Soak, TheAutomaticTestRunsAgainstAnotherBoardInTargetMode) {
    // The second board at ID 0, the first board's target, serves every case; its screen file counts
    // the commands it served, bounded by the trace limit.
    ScratchDir dir;
    const std::string screen = dir.file("board.txt"), xml = dir.file("r.xml");
    const SoakRun r = run_soak({"3", "--no-peer", "--no-disk", "0", "--board", "--board-id", "0", "--board-keys",
                                "st6\\rqt", "--board-screen", screen, "--trace-limit", "1", "--junit", xml});
    EXPECT_EQ(r.code, 0) << r.errors << r.out;
    EXPECT_EQ(r.out.rfind("soak: 3 passes, 0 failed, ", 0), 0u) << r.out;
    EXPECT_NE(r.errors.find("second board ID 0: its program was still running"), std::string::npos) << r.errors;
    const std::string served = read_file(screen);
    EXPECT_TRUE(text_match::in_order(served, {"Target Mode", "Selected with ATN", "Data In ... complete"}))
        << served.substr(0, 2000);
    EXPECT_LE(served.size(), 1u << 20);
    EXPECT_NE(served.find("screen file limit of 1048576 bytes reached at "), std::string::npos);
    EXPECT_EQ(served.find('\t'), std::string::npos) << "written as the screen shows it";
    tinyxml2::XMLDocument doc;
    std::vector<JunitCase> cases;
    const tinyxml2::XMLElement* suite = nullptr;
    ASSERT_TRUE(read_junit(xml, cases, &suite, doc));
    EXPECT_EQ(cases.size(), 3u * std::size(soak::kCaseTitles));
}

TEST(Soak, AFailedPassShowsAsAFailureWithItsScreenText) {
    // Read data that end after 700 bytes fail the misaligned scatter read of 1536 bytes only.
    ScratchDir dir;
    const std::string xml = dir.file("r.xml"), json = dir.file("r.json"), csv = dir.file("s.csv");
    const SoakRun r =
        run_soak({"1", "--disk-opt", "0:short-read=700", "--junit", xml, "--json", json, "--summary", csv});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.rfind("soak: 1 passes, 1 failed, ", 0), 0u) << r.out;

    tinyxml2::XMLDocument doc;
    std::vector<JunitCase> cases;
    const tinyxml2::XMLElement* suite = nullptr;
    ASSERT_TRUE(read_junit(xml, cases, &suite, doc)) << read_file(xml);
    ASSERT_EQ(cases.size(), std::size(soak::kCaseTitles));
    for (const JunitCase& c : cases) EXPECT_EQ(c.failed, c.name == "Misaligned Scatter/Gather") << c.name;
    const JunitCase& failed = cases.back();
    EXPECT_EQ(failed.message, "ERROR in reading data!");
    EXPECT_TRUE(text_match::in_order(failed.text, {"Misaligned Scatter/Gather ....", "ERROR isr(23)",
                                                   "Status Register    = 83", "ERROR in reading data!"}));
    EXPECT_EQ(failed.text.find('\b'), std::string::npos);  // as the screen shows it
    EXPECT_EQ(suite->IntAttribute("failures"), 1);

    const nlohmann::json summary = nlohmann::json::parse(read_file(json), nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    ASSERT_EQ(summary["failures"].size(), 1u);
    EXPECT_EQ(summary["failures"][0]["pass"], 1);
    EXPECT_EQ(summary["failures"][0]["cases"][0]["name"], "Misaligned Scatter/Gather");
    EXPECT_TRUE(text_match::in_order(summary["failures"][0]["screen"].get<std::string>(),
                                     {"QS420 Automatic Test", "pass count      =            0 d",
                                      "Testing FIFO ............................. pass", "ERROR isr(23)"}));
    EXPECT_EQ(summary["bench"]["options"], nlohmann::json({"--disk-opt", "0:short-read=700", "--summary", csv}));

    // The cable's table: every read that passed moved its block; the one cut short its 700 bytes, and
    // ended without a status when the board reset the bus.
    std::istringstream table(read_file(csv));
    std::string row;
    bool read6 = false;
    while (std::getline(table, row)) {
        if (row.rfind("0,disk 0,08,READ (6),", 0) != 0) continue;
        read6 = true;
        std::vector<std::string> f;
        std::istringstream fields(row);
        for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
        ASSERT_GE(f.size(), 11u) << row;
        EXPECT_EQ(f[7], "1") << row;
        EXPECT_EQ(std::stoull(f[10]), std::stoull(f[5]) * 512 + 700) << row;
    }
    EXPECT_TRUE(read6) << read_file(csv);
}

TEST(Soak, ASignalEndsTheRunWithTheWholePassesWrittenOut) {
    ScratchDir dir;
    const std::string xml = dir.file("r.xml"), json = dir.file("r.json");
    const SoakRun r = run_soak({"1000000", "--junit", xml, "--json", json, "--progress", "1"}, "soak: 3 of", SIGINT);
    EXPECT_EQ(r.code, 130) << r.errors;
    EXPECT_NE(r.out.find("soak: stopped by signal 2 after "), std::string::npos) << r.out;

    tinyxml2::XMLDocument doc;
    std::vector<JunitCase> cases;
    const tinyxml2::XMLElement* suite = nullptr;
    ASSERT_TRUE(read_junit(xml, cases, &suite, doc)) << read_file(xml);
    const nlohmann::json summary = nlohmann::json::parse(read_file(json), nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["interrupted"], true);
    const uint64_t passes = summary["passes"].get<uint64_t>();
    EXPECT_GE(passes, 3u);
    EXPECT_EQ(cases.size(), passes * std::size(soak::kCaseTitles));  // no part of a pass
    EXPECT_EQ(suite_property(suite, "interrupted"), "yes");
}

TEST(Soak, AtATerminalTheProgressIsOneLineRewritten) {
    qs4::testing::Launch l = soak({"40"});
    l.terminal = true;
    qs4::testing::Child c(l);
    const int code = c.wait(60'000);
    const std::string& screen = c.screen;
    EXPECT_EQ(code, 0) << screen;
    EXPECT_NE(screen.find("\rsoak: 40 of 40 passes, 0 failed, bench time "), std::string::npos) << screen;
    // The line is taken away before the summary, which stands alone on its line.
    const size_t summary = screen.find("soak: 40 passes, 0 failed");
    ASSERT_NE(summary, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(summary - 4, 4), "\r\033[K") << screen;
    EXPECT_EQ(count_of(screen, "\n"), 1u) << screen;  // nothing else ends a line
}

// A listing to a FIFO whose reader goes away after its first bytes: that output ends with its message,
// the passes go on, and the status says output was lost.
TEST(Soak, AListingWhoseReaderGoesAwayEndsWithItsMessageAndStatusOne) {
    ScratchDir dir;
    const std::string fifo = dir.file("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // not held by the soak
    ASSERT_GE(reader, 0);
    std::thread reads_a_little([reader] {
        char buf[100];
        for (size_t got = 0; got < sizeof buf;) {
            struct pollfd p {reader, POLLIN, 0};
            if (poll(&p, 1, 60'000) <= 0) break;
            const ssize_t n = read(reader, buf, sizeof buf - got);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        close(reader);
    });
    const SoakRun r = run_soak({"3", "--trace", fifo});
    reads_a_little.join();
    EXPECT_EQ(r.code, 1) << r.errors;
    EXPECT_EQ(count_of(r.errors, "qs4_soak: --trace " + fifo + ": nobody reads it any more; the trace ends here\n"), 1u)
        << r.errors;
    EXPECT_NE(r.out.find("soak: 3 passes, 0 failed"), std::string::npos) << r.out;
}

TEST(Soak, WhatCannotRunIsRefusedWithOneLineAndStatusTwo) {
    ScratchDir dir;
    const std::string xml = dir.file("r.xml");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "qs4_soak: the first argument is the number of passes"},
        {{"0"}, "qs4_soak: the first argument is the number of passes, 1 or more, not '0'"},
        {{"ten"}, "qs4_soak: the first argument is the number of passes, 1 or more, not 'ten'"},
        {{"5", "--progress", "x"}, "qs4_soak: --progress takes N"},
        {{"5", "--junit"}, "qs4_soak: --junit takes FILE, and none was given"},
        {{"5", "--junit", xml, "--junit", xml}, "qs4_soak: --junit is given more than once"},
        {{"5", "--junit", xml, "--json", xml}, "qs4_soak: --junit and --json name one file"},
        {{"5", "--json", xml, "--board", "--board-screen", xml}, "qs4_soak: --json and --board-screen name one file"},
        {{"5", "--junit", "/nonexistent/dir/r.xml"}, "qs4_soak: --junit /nonexistent/dir/r.xml: No such file"},
        {{"5", "--json", "/proc"}, "qs4_soak: --json /proc: Is a directory"},
        {{"5", "--junit", "/dev/full"}, "qs4_soak: --junit /dev/full: No space left on device"},
        {{"5", "--junit", xml, "--trace", xml}, "qs4_soak: --junit and --trace name one file"},
        {{"5", "--summary", "/dev/full"}, "qs4_soak: --summary /dev/full: No space left on device"},
        // The waveform's save file beside it is an output of its own.
        {{"5", "--trace", dir.file("bus.gtkw"), "--vcd", dir.file("bus.vcd")}, "qs4_soak: --trace " + dir.file("bus.gtkw") + " is the GTKWave save file of --vcd"},
        {{"5", "--chip", "0x11"}, "qs4_soak: --chip takes HEX"},
        {{"5", "--keys", "4"}, "qs4_soak: --keys: the soak types the program's keys itself"},
        // A real target that is not there: the bench cannot be built.
        {{"5", "--no-peer", "--iscsi", "0:iscsi://127.0.0.1:1/iqn.2026-01.test.qs4:none/1"}, "qs4_soak: disk 0: "},
    };
    for (const auto& c : cases) {
        const SoakRun r = run_soak(c.args);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.errors;
        EXPECT_EQ(r.errors.rfind(c.says, 0), 0u) << r.errors;
        EXPECT_EQ(count_of(r.errors, "\n"), 1u) << r.errors;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Soak, HelpNamesItsOwnOptionsAndTheBenchs) {
    const SoakRun r = run_soak({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(text_match::in_order(r.out, {"Usage: qs4_soak PASSES [OPTION]...", "  --junit FILE", "  --json FILE",
                                             "  --progress N", "Bench options", "  --chip HEX", "Exit status:"}));
}

// The writer on its own: what the screen holds reaches the XML as text a parser reads back, even
// where the screen has bytes XML cannot carry.
TEST(SoakJunitWriter, ScreenTextComesBackFromTheParserAsTheScreenShowedIt) {
    ScratchDir dir;
    const std::string xml = dir.file("w.xml");
    soak::JunitWriter writer;
    ASSERT_EQ(writer.open(xml), "");
    soak::PassResult pass;
    pass.pass = 7;
    pass.failed = true;
    soak::CaseResult c;
    c.name = "Initiator Synchronous test";
    c.failed = true;
    c.screen = soak::screen_text("\nInitiator Synchronous test ...\t\b\b\b\b<&>\x01\xFF \"q\"\n\n");
    c.message = "a < b & \"c\"";
    pass.cases.push_back(c);
    writer.add(pass);
    soak::RunSummary run;
    run.bench_options = {"--board-keys", "\x1b[A", "--trace", "caf\xC3\xA9"};
    ASSERT_EQ(writer.finish(run), "");

    tinyxml2::XMLDocument doc;
    std::vector<JunitCase> cases;
    const tinyxml2::XMLElement* suite = nullptr;
    ASSERT_TRUE(read_junit(xml, cases, &suite, doc)) << read_file(xml);
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0].classname, "pass 7");
    EXPECT_EQ(cases[0].message, "a < b & \"c\"");
    // The tab reached column 32, the backspaces came back 4 columns; the control byte is not shown and
    // the byte that is not UTF-8 is the replacement character.
    EXPECT_EQ(cases[0].text, "Initiator Synchronous test .<&>\xEF\xBF\xBD \"q\"");
    EXPECT_EQ(suite_property(suite, "bench options"), "--board-keys \xEF\xBF\xBD[A --trace caf\xC3\xA9");
}

TEST(SoakScreen, CaseTitlesAreKnownByTheirFirstPrintf) {
    const struct {
        const char* text;
        const char* title;  // null: none
    } cases[] = {
        {"\n\nTesting FIFO ............................. ", "Testing FIFO"},
        {"\nMisaligned Scatter/Gather ....", "Misaligned Scatter/Gather"},
        {"\nInitiator Synchronous test ...", "Initiator Synchronous test"},
        {"Testing FIFO", nullptr},           // a title is followed by its dots
        {"\n  Testing FIFO ...", nullptr},   // at the start of its line
        {"\nFIFO contents = DB", nullptr},
    };
    for (const auto& c : cases) {
        const char* found = soak::case_title(c.text);
        if (c.title)
            EXPECT_STREQ(found, c.title) << c.text;
        else
            EXPECT_EQ(found, nullptr) << c.text;
    }
}

}  // namespace
