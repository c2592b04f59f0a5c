// The bench's command line: the cables and jumpers of the bench (the program itself takes no options).
//
// Parsed strictly, as a bench set-up has to be exact: a hexadecimal value is hexadecimal digits only
// (no 0x, sign or blank), a decimal value is digits only (a sign only where a negative value means
// something), nothing is empty, an option that takes one value is given once, and options that
// contradict each other are refused whatever their order. Every error is one line that names the
// option and what it takes. --help and --version win only when everything else parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// The option lines of options_help(), for another tool's --help that takes the bench options too.
std::string options_list();
// One option line of a --help text: `left` ("  --trace FILE") and its description in a column of
// its own ("\n" in `help` continues it on the next line; a leading "\n" starts it below `left`).
std::string option_line(std::string left, std::string_view help);

// What a shell offers to complete for one option; the bash completion is made from these, so that
// the option table above stays the one list of the options.
struct OptionCompletion {
    enum class Value {
        None,       // a flag
        Any,        // a value to type (nothing to offer)
        Word,       // one of `words`
        File,       // a file name
        CommaList,  // `words` separated by commas
        IdSetting,  // ID:SETTING, SETTING one of `words` (a word ending in '=' takes a number)
    };
    std::string name;  // "--chip"
    Value value = Value::None;
    std::vector<std::string> words;
};
std::vector<OptionCompletion> option_completions();

// The peer script's name of a step ("write10d").
const char* peer_step_name(PeerStep step);
// The name of a point of a command where a peer fault strikes ("message-in").
const char* peer_point_name(PeerPoint point);

}  // namespace bench
