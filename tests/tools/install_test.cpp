// What `make install` puts on a machine: the program and the soak, their man pages and their bash
// completion, which offers what the option tables hold.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/options.h"
#include "tests/program_run.h"
#include "tests/text_match.h"

namespace {

namespace fs = std::filesystem;

using qs4::testing::shell_output;
using qs4::testing::shell_quoted;

// What the completion offers for `line`, the cursor at its end, one offer a line (sorted).
std::string completions(const std::string& line) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string script = std::string(QS4_COMPLETION_DIR) + "/" + command;
    // Readline's word breaks as bash sets them for an interactive shell.
    const std::string bash = "COMP_WORDBREAKS=$' \\t\\n\"\\x27><=;|&(:'; source " + shell_quoted(script) +
                             "; COMP_LINE=" + shell_quoted(line) + "; COMP_POINT=${#COMP_LINE}; _" + command +
                             "_complete; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    return shell_output("bash -c " + shell_quoted(bash) + " 2>&1");
}

class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/qs4_installXXXXXX";
        if (!mkdtemp(name)) std::abort();
        path_ = name;
    }
    ~ScratchDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(BashCompletion, OffersWhatTheOptionTablesHold) {
    ScratchDir dir;
    std::FILE* f = std::fopen((dir.path() + "/trace.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const struct {
        std::string line;
        std::string offers;
    } cases[] = {
        {"qs4 --tr", "--trace\n--trace-limit\n--trace-only\n"},
        {"qs4 --trace-only ", "cable\n"},
        {"qs4 --chip ", "11\n91\nA2\n"},
        {"qs4 --chip=9", "91\n"},  // bash replaces what follows the '='
        {"qs4 --disk-opt ", "0:\n1:\n2:\n3:\n4:\n5:\n6:\n7:\n"},
        {"qs4 --disk-opt 0:corr", "corrupt-read\n"},  // and what follows the ':'
        {"qs4 --disk-opt 2:max", "max-offset=\n"},
        {"qs4 --peer-script tur,write", "tur,write10d\ntur,write6\n"},
        {"qs4 --trace " + dir.path() + "/tr", dir.path() + "/trace.txt\n"},
        {"qs4 --report=" + dir.path() + "/tr", dir.path() + "/trace.txt\n"},
        {"qs4 --peer-id ", "\n"},        // a number to type
        {"qs4 --no-peer=", "\n"},        // takes no value
        {"qs4 --no-peer --bo", "--board\n--board-id\n--board-keys\n--board-screen\n"},
        {"qs4_soak ", "\n"},             // the number of passes
        {"qs4_soak 20 --j", "--json\n--junit\n"},
        {"qs4_soak 20 --junit " + dir.path() + "/", dir.path() + "/trace.txt\n"},
        {"qs4_soak 20 --progress ", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(completions(c.line), c.offers) << c.line;

    // Every option of the bench's table, and no other.
    std::vector<std::string> names;
    for (const auto& o : bench::option_completions()) names.push_back(o.name);
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto& n : names) all += n + "\n";
    EXPECT_EQ(completions("qs4 --"), all);
}

TEST(Install, PutsTheProgramsTheirManPagesAndTheirCompletion) {
    ScratchDir dir;
    int status = -1;
    const std::string log =
        shell_output(std::string(QS4_CMAKE) + " --install " + shell_quoted(QS4_BUILD_DIR) + " --prefix " + shell_quoted(dir.path()) + " 2>&1",
                  &status);
    ASSERT_EQ(status, 0) << log;
    const fs::path root = dir.path();
    for (const char* program : {"qs4", "qs4_soak"}) {
        const fs::path bin = root / "bin" / program;
        EXPECT_EQ(access(bin.c_str(), X_OK), 0) << bin;
        EXPECT_EQ(shell_output(bin.string() + " --version").rfind(std::string(program) + " 1.", 0), 0u) << program;
        const std::string completion = text_match::read_file((root / "share/bash-completion/completions" / program).string());
        EXPECT_NE(completion.find(std::string("complete -F _") + program + "_complete " + program), std::string::npos)
            << program;
#ifdef QS4_MAN_PAGES
        const std::string man = text_match::read_file((root / "share/man/man1" / (std::string(program) + ".1")).string());
        EXPECT_NE(man.find(".TH"), std::string::npos) << program;
        EXPECT_NE(man.find("trace\\-limit"), std::string::npos) << program;  // from --help
#endif
    }
    EXPECT_NE(text_match::read_file((root / "share/libsigrokdecode/decoders/scsi/pd.py").string()).find("id = 'scsi'"),
              std::string::npos);
}

}  // namespace
