// build/qs4's output files: two options that name one file contradict each other, a FIFO that nobody
// reads is refused before anything runs, a FIFO read to the end gets all of its output, and a reader
// that goes away ends that output as a full disk does while the run goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/program_run.h"
#include "tests/text_match.h"

namespace {

// A directory of its own for a test's files, removed with what is in it.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/qs4_outputsXXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string fifo(const std::string& name) const {
        const std::string f = file(name);
        mkfifo(f.c_str(), 0600);
        return f;
    }
};

// build/qs4 with `args`: its keys through a pipe the test writes, its screen through a pipe the test
// reads (screen), its standard error into a file.
class Program : public qs4::testing::Child {
public:
    Program(const std::vector<std::string>& args, const std::string& err_path) : Child(launch(args, err_path)) {}
    void type(const std::string& keys) { ASSERT_TRUE(Child::type(keys)); }
    void end_of_keys() { end_keys(); }
    // Reads the screen until `text` has come (false: the program ended first, or 20 s went by).
    bool shows(const std::string& text) { return screen_shows(text); }

private:
    static qs4::testing::Launch launch(const std::vector<std::string>& args, const std::string& err_path) {
        qs4::testing::Launch l = qs4::testing::qs4(args);
        l.err_path = err_path;
        return l;
    }
};

// A FIFO's reader: opened at once (no writer yet), read to its end or closed early.
class FifoReader {
public:
    explicit FifoReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~FifoReader() { go_away(); }
    // What has come until the last writer closed it.
    std::string read_all() {
        std::string got;
        char buf[65536];
        for (;;) {
            struct pollfd pfd {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20'000) <= 0) break;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    void go_away() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST(OutputFiles, TwoOptionsNamingOneFileContradictEachOther) {
    ScratchDir dir;
    const std::string kept = dir.file("kept"), other = dir.file("other");
    std::FILE* f = std::fopen(kept.c_str(), "w");
    std::fputs("the engineer's notes\n", f);
    std::fclose(f);
    ASSERT_EQ(link(kept.c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), dir.file("soft").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("pointed").c_str(), dir.file("dangling").c_str()), 0);  // to a file not made yet
    const std::string in_dir = dir.path + "/./new";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--trace", kept, "--vcd", kept}, "qs4: --trace and --vcd name one file (" + kept + "); each needs its own\n"},
        {{"--vcd", kept, "--trace", kept}, "qs4: --trace and --vcd name one file (" + kept + "); each needs its own\n"},
        {{"--trace", kept, "--board", "--board-screen", kept},
         "qs4: --trace and --board-screen name one file (" + kept + "); each needs its own\n"},
        {{"--board", "--board-screen", kept, "--board", "--board-screen", kept},
         "qs4: --board-screen names one file (" + kept + ") for two boards; each needs its own\n"},
        {{"--report", kept, "--vcd", kept}, "qs4: --vcd and --report name one file (" + kept + "); each needs its own\n"},
        // Two names of one file: a hard link, a symbolic link, a path the other spells differently.
        {{"--trace", kept, "--vcd", dir.file("hard")},
         "qs4: --trace and --vcd name one file (" + dir.file("hard") + "); each needs its own\n"},
        {{"--trace", dir.file("soft"), "--report", kept},
         "qs4: --trace and --report name one file (" + kept + "); each needs its own\n"},
        {{"--trace", dir.file("new"), "--vcd", in_dir},
         "qs4: --trace and --vcd name one file (" + in_dir + "); each needs its own\n"},
        {{"--vcd", dir.file("dangling"), "--board", "--board-screen", dir.file("pointed")},
         "qs4: --vcd and --board-screen name one file (" + dir.file("pointed") + "); each needs its own\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Program p(c.args, other);
        p.end_of_keys();
        EXPECT_EQ(p.wait(), 2);
        EXPECT_EQ(text_match::read_file(other), c.says);
        EXPECT_EQ(p.screen, "");  // nothing ran
    }
    // A refused file is left as it was; one that the refused run made is taken away again (the file a
    // link points to, not the link).
    EXPECT_EQ(text_match::read_file(kept), "the engineer's notes\n");
    for (const char* made : {"new", "pointed"}) EXPECT_NE(access(dir.file(made).c_str(), F_OK), 0) << made;
    struct stat link_stat {};
    EXPECT_EQ(lstat(dir.file("dangling").c_str(), &link_stat), 0);
}

TEST(OutputFiles, AFifoThatNobodyReadsIsRefusedAtOnce) {
    ScratchDir dir;
    for (const char* option : {"--trace", "--vcd", "--report", "--board-screen"}) {
        SCOPED_TRACE(option);
        const std::string fifo = dir.fifo(std::string("f") + option);
        std::vector<std::string> args = {option, fifo};
        if (std::string(option) == "--board-screen") args.insert(args.begin(), "--board");
        // A program that waited for a reader would never end (the test's time-out).
        Program p(args, dir.file("err"));
        p.end_of_keys();
        EXPECT_EQ(p.wait(), 2);
        EXPECT_EQ(text_match::read_file(dir.file("err")),
                  "qs4: " + std::string(option) + " " + fifo + ": a FIFO that nobody reads (start its reader first)\n");
        EXPECT_EQ(p.screen, "");
    }
}

TEST(OutputFiles, AFifoReadToItsEndGetsTheWholeOutput) {
    ScratchDir dir;
    const std::string trace = dir.fifo("trace"), report = dir.fifo("report");
    FifoReader trace_reader(trace), report_reader(report);
    Program p({"--trace", trace, "--report", report}, dir.file("err"));
    p.type("e0\r q");
    p.end_of_keys();
    const std::string listing = trace_reader.read_all();  // the program ends the trace at its end
    const std::string json = report_reader.read_all();
    EXPECT_EQ(p.wait(), 0) << text_match::read_file(dir.file("err"));
    EXPECT_TRUE(text_match::in_order(listing, {"SELECTION of ID 0, ATN", "TEST UNIT READY", "STATUS  00 GOOD", "BUS FREE"}));
    EXPECT_NE(json.find("\"exit_status\": 0"), std::string::npos) << json;
}

TEST(OutputFiles, AFifoWhoseReaderGoesAwayEndsThatOutputAndTheRunGoesOn) {
    ScratchDir dir;
    const std::string trace = dir.fifo("trace"), err = dir.file("err");
    FifoReader reader(trace);
    Program p({"--trace", trace}, err);
    p.type("e0\r ");
    ASSERT_TRUE(p.shows("Status and Message ... good"));
    reader.go_away();  // before the listing has gone out
    p.type("e0\r q");
    p.end_of_keys();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(text_match::count_of(p.screen, "Status and Message ... good"), 2u) << p.screen;
    const std::string errors = text_match::read_file(err);
    EXPECT_EQ(text_match::count_of(errors, "qs4: --trace " + trace + ": nobody reads it any more; the trace ends here\n"), 1u)
        << errors;
    EXPECT_NE(errors.find("bench: virtual time"), std::string::npos) << errors;
}

}  // namespace
