// The keystroke fuzzer's sessions: from a seed alone, the bench options and the keys of one run of the
// program. Every option the bench's parser takes is generated (a test holds the two lists against each
// other), with values in and out of range, contradictions the parser refuses, and the other boards'
// own keys.
//
// Files and the real target are placeholders that the driver fills in for each run: "@trace",
// "@vcd", "@report" and "@screen1", "@screen2", ... each stand for a file of its own in the session's
// directory, and "@iscsi" in the value of --iscsi for the URL of the real target the driver started
// (or of one that is not there). A session that names one placeholder twice asks for two outputs on one
// file, which the program refuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keyfuzz {

struct Session {
    enum class Expect {
        Runs,         // the program runs the keys and ends with 0
        BadOption,    // an option the parser refuses: status 2, one line naming an option
        OutputClash,  // two outputs on one file: status 2, one line
        Help,         // --help or --version: status 0, the text on standard output
    };
    uint64_t seed = 0;
    std::vector<std::string> options;
    std::string keys;
    Expect expect = Expect::Runs;
    // Run twice, with --start-time: the screens and the files written must come out the same.
    bool twice = false;
    bool iscsi = false;  // a disk stands for the real target
};

Session make_session(uint64_t seed);

// Board keys as --board-keys takes them: \r \n \t \\ and \xHH for every other byte outside printable
// ASCII.
std::string escape_board_keys(const std::string& keys);

}  // namespace keyfuzz
