/*
 * Splits the soak's command line in two: the pass count and the soak's own options land in
 * SoakArgs, and other words are gathered unchanged for the bench's parser. Parsing stops at the
 * first error, which comes back as text with ok false, so that the caller prints it and picks the
 * exit status. The help text is built from the same option table that the parser searches.
 */
#include "tests/soak/soak_options.h"

#include <sys/stat.h>

#include <set>
#include <string_view>

#include "bench/options.h"

namespace soak {

namespace {

// Digits only, at least 1 (nothing else is a count of passes).
bool parse_count(std::string_view text, uint64_t lo, uint64_t& out) {
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so the sum below cannot
    // wrap. Leading zeros count as digits too.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v < lo) return false;
    // Written only on success, so a refused text leaves the caller's default as it was.
    out = v;
    return true;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    // Equal names match even when no such file exists yet. Different names need both files to
    // exist, as only then can device and inode be compared; stat follows links.
    if (a == b) return true;
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

SoakArgs parse_soak_args(int argc, char** argv) {
    SoakArgs a;
    auto fail = [&](const std::string& message) {
        a.ok = false;
        a.error = message;
        return a;
    };
    // Kept even when nothing follows: the bench's parser gets this list as its argv, and main
    // skips the first element when it reports the bench options.
    a.bench_args.push_back(argc > 0 ? argv[0] : "qs4_soak");
    if (argc >= 2) {
        const std::string_view first = argv[1];
        if (first == "--help" || first == "-h") {
            a.help = true;
            return a;
        }
        if (first == "--version") {
            a.version = true;
            return a;
        }
    }
    if (argc < 2 || !parse_count(argv[1], 1, a.passes))
        return fail(std::string("the first argument is the number of passes, 1 or more") +
                    (argc < 2 ? "" : std::string(", not '") + argv[1] + "'") +
                    " (qs4_soak PASSES [OPTION]...; --help lists the options)");
    std::set<std::string_view> given;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Cut at the first '=', so "--json=a=b.json" gives the name "--json" and the value
        // "a=b.json".
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        const SoakOption* option = nullptr;
        for (const SoakOption& o : kSoakOptions)
            if (arg == o.name) option = &o;
        if (!option) {
            // Passes on argv[i] and not arg, which has lost its "=value" by now. A separate value
            // that matches no name in the table comes through here too, in its place.
            a.bench_args.push_back(argv[i]);  // the bench's, or an error of the bench's parser
            continue;
        }
        const std::string takes = std::string(option->name) + " takes " + option->value;
        if (!has_value) {
            if (i + 1 >= argc) return fail(takes + ", and none was given");
            value = argv[++i];
        }
        // Both spellings, "--json F" and "--json=F", count towards the same name.
        if (!given.insert(option->name).second) return fail(std::string(option->name) + " is given more than once");
        const std::string_view name = option->name;
        if (name == "--progress") {
            if (!parse_count(value, 0, a.progress_every)) return fail(takes + ", a number of passes, not '" + value + "'");
        } else {
            // main takes an empty path to mean that the option was not given, so an empty name
            // would silently write no file.
            if (value.empty()) return fail(takes + ", a file name, not ''");
            (name == "--junit" ? a.junit_path : a.json_path) = value;
        }
    }
    return a;
}

std::string soak_help() {
    std::string out =
        "Usage: qs4_soak PASSES [OPTION]...\n"
        "Runs PASSES passes of the QS420 test program's automatic test on the simulated\n"
        "bench, as an engineer leaves the card running overnight, and says how far it\n"
        "is while it runs. A failed case's prompt is answered with the space bar and the\n"
        "pass counts as failed; a wait that only a key could end gets a key and fails\n"
        "too. At the end: the passes, the failed passes, the bench time (what the card\n"
        "would have needed), the wall time and the memory used.\n"
        "\n"
        "Soak options:\n";
    for (const SoakOption& o : kSoakOptions)
        out += bench::option_line(std::string("  ") + o.name + " " + o.value, o.help);
    out += "\nBench options (as for qs4):\n" + bench::options_list() +
           "\n"
           "Exit status: 0 when every pass passed; 1 when a pass failed, the program stopped\n"
           "early or a result file could not be written; 2 for a bad argument, an output\n"
           "file that cannot be written or a bench device that cannot be used; 128 + N after\n"
           "signal N (the passes done so far are written out first).\n";
    return out;
}

std::string soak_version() {
    return "qs4_soak 1.0\n"
           "Automatic-test passes of the QS420 test program on the simulated bench.\n";
}

}  // namespace soak
