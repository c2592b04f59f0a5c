// The soak's command line: the number of passes, the soak's own options (where its results go, how
// often it says how far it is) and the bench options, which go on to the bench as they are.
//
//   qs4_soak PASSES [--junit FILE] [--json FILE] [--progress N] [bench options]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct SoakOption {
    const char* name;
    const char* value;  // the value's name in --help
    const char* help;   // as in the bench's table ("\n" continues on the next line)
};

// The soak's own options, apart from the bench's (the bash completion is made from this table too).
inline constexpr SoakOption kSoakOptions[] = {
    {"--junit", "FILE", "write the results as JUnit XML to FILE: one test\n"
                        "case per automatic-test case and pass"},
    {"--json", "FILE", "write the summary as JSON to FILE: passes, failed,\n"
                       "times, the bench settings, each failed pass's screen"},
    {"--progress", "N", "to a pipe, a progress line every N passes (and at\n"
                        "least every 5 s; default 100, 0: none)"},
};

struct SoakArgs {
    bool ok = true;
    std::string error;  // one line, when !ok
    bool help = false;
    bool version = false;
    uint64_t passes = 0;
    std::string junit_path;
    std::string json_path;
    uint64_t progress_every = 100;
    // argv[0] and the bench options, for bench::parse_options.
    std::vector<std::string> bench_args;
};

SoakArgs parse_soak_args(int argc, char** argv);
std::string soak_help();
// Two paths of one file: the same name, or two names of one existing file (a link, "./a" and "a").
bool same_file(const std::string& a, const std::string& b);
std::string soak_version();

}  // namespace soak
