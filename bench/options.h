// The bench's command line: the cables and jumpers of the bench (the program itself takes no options).
//
// Parsed strictly, as a bench set-up has to be exact: a hexadecimal value is hexadecimal digits only
// (no 0x, sign or blank), a decimal value is digits only (a sign only where a negative value means
// something), nothing is empty, an option that takes one value is given once, and options that
// contradict each other are refused whatever their order. Every error is one line that names the
// option and what it takes. --help and --version win only when everything else parses.
#pragma once

#include <string>

#include "bench/config.h"

namespace bench {

struct OptionsResult {
    bool ok = true;
    bool help = false;     // -h, --help: print options_help() on standard output
    bool version = false;  // --version: print version_text() on standard output
    std::string error;     // one line naming the option, when !ok
};

// Applies the options of argv[1..argc-1] to `config` (which holds the defaults).
OptionsResult parse_options(int argc, char** argv, BenchConfig& config);
std::string options_help();
std::string version_text();

}  // namespace bench
