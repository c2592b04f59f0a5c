// The bench options: every setting lands in the bench configuration; a bad one, or one that
// contradicts another in either order, gives one line that names the option and what it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench/options.h"

namespace bench {
namespace {

// Takes args by value because it needs a copy of its own: the program name goes in front and
// parse_options gets writable char pointers. config is filled in place, and what the options don't
// name stays as the caller handed it over, so each check starts from a newly made BenchConfig.
OptionsResult parse(std::vector<std::string> args, BenchConfig& config) {
    // parse_options gets the line as main would, with the program's name at argv[0]. That slot is
    // skipped, or the empty rows would fail as 'stray' does. The insert has to come before the
    // pointers are taken, since it moves the strings and may reallocate the vector.
    args.insert(args.begin(), "qs4");
    // These pointers lead into the strings of args and end with this call. Whatever config and the
    // result keep from the line has to be a copy, because the tests read both after args is gone.
    std::vector<char*> argv;
    // The reference matters: with a plain auto, data() would point into a loop copy that is
    // destroyed before parse_options runs.
    for (auto& a : args) argv.push_back(a.data());
    // The count includes the program name: {"--chip", "a2"} gives 3, and an empty list gives 1.
    // argv holds exactly that many pointers and no closing null, so the count is what ends the
    // walk.
    return parse_options(int(argv.size()), argv.data(), config);
}

// Makes the label that a failed row is found by: {"--chip", "a2"} becomes "--chip a2". Nothing is
// quoted, so an empty argument shows only as a space, as in "--trace " for {"--trace", ""}.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    // Rows without options would otherwise report a failure with no label at all.
    return out.empty() ? "(none)" : out;
}

// Looks a disk up by bus ID, not by position: the standard cable has disks at 0 and 2, so ID 2 is
// at index 1. The pointer leads into c.disks and holds while that vector is unchanged. Many rows
// dereference it straight away, so a new row may only do that for a disk its own options leave on
// the cable.
const DiskConfig* disk(const BenchConfig& c, int id) {
    for (const auto& d : c.disks)
        if (d.id == id) return &d;
    // Null lets a row use the lookup itself as a condition, as the rows for --disk 5 and --peer-id
    // 2 do to check that the disk is there.
    return nullptr;
}

// One row of the good table: a command line, and a condition that the configuration must meet once
// the line has parsed. An empty args asks for the defaults.
struct GoodCase {
    std::vector<std::string> args;
    // Each lambda has a type of its own; std::function gives them a common one, so that they fit
    // in one array. It gets the configuration as const and can't alter what it checks.
    std::function<bool(const BenchConfig&)> holds;
};

// Checks values, not just acceptance. Several rows also look at a neighbouring setting or disk
// that the line didn't name, which catches a value that lands in the wrong place or in two places.
TEST(Options, EachSettingLandsInTheConfiguration) {
    // Some expected numbers are converted ones. Chip codes are read as hexadecimal, so "91" is
    // 0x91 and not decimal 91. --trace-limit counts megabytes of 1 << 20 bytes, so 2 gives
    // 2097152. The start time becomes seconds since 1970 with no time zone applied: 2026-12-22 is
    // day 20809, and 20809 * 86400 + 86370 for 23:59:30 is 1797983970, whatever zone the test
    // machine is in.
    const GoodCase cases[] = {
        {{}, [](const BenchConfig& c) { return c.chip.revision == 0x11 && c.disks.size() == 2 && c.peer.present; }},
        {{"--chip", "a2"}, [](const BenchConfig& c) { return c.chip.revision == 0xA2; }},
        {{"--chip=91"}, [](const BenchConfig& c) { return c.chip.revision == 0x91; }},
        {{"--chip", "0"}, [](const BenchConfig& c) { return c.chip.revision == 0x00; }},
        {{"--fifo-stuck", "3:1"},
         [](const BenchConfig& c) { return c.chip.faults.fifo_bit_stuck == 3 && c.chip.faults.fifo_bit_stuck_value == 1; }},
        {{"--fifo-count-off", "-1"}, [](const BenchConfig& c) { return c.chip.faults.fifo_count_offset == -1; }},
        {{"--fifo-count-off", "+2"}, [](const BenchConfig& c) { return c.chip.faults.fifo_count_offset == 2; }},
        {{"--counter-stuck", "15:0"}, [](const BenchConfig& c) { return c.chip.faults.counter_bit_stuck == 15; }},
        {{"--no-disk", "2"}, [](const BenchConfig& c) { return c.disks.size() == 1 && c.disks[0].id == 0; }},
        {{"--disk", "5"}, [](const BenchConfig& c) { return c.disks.size() == 3 && disk(c, 5); }},
        {{"--disk", "0"}, [](const BenchConfig& c) { return c.disks.size() == 2; }},  // there already
        {{"--disk-opt", "2:reject-sdtr", "--disk-opt", "2:min-period=250", "--disk-opt", "0:capacity=100"},
         [](const BenchConfig& c) {
             // --disk-opt may be repeated, for one disk and across disks. The values add up per
             // ID: disk 2 keeps both of its settings, and capacity goes to disk 0 alone.
             return disk(c, 2)->reject_sdtr && disk(c, 2)->min_period_ns == 250 && disk(c, 0)->capacity_blocks == 100;
         }},
        {{"--disk-opt", "0:max-offset=8", "--disk-opt", "0:parity-fault"},
         [](const BenchConfig& c) { return disk(c, 0)->max_offset == 8 && disk(c, 0)->parity_fault; }},
        {{"--disk-opt", "0:reject-below=225"}, [](const BenchConfig& c) { return disk(c, 0)->reject_sdtr_below_ns == 225; }},
        {{"--disk-opt", "2:block-size=256", "--disk-opt", "0:block-size=16384"},
         [](const BenchConfig& c) { return disk(c, 2)->block_size == 256 && disk(c, 0)->block_size == 16384; }},
        // The faults that reach failure paths.
        {{"--disk-opt", "0:ignore-atn", "--disk-opt", "0:stay-connected", "--disk-opt", "0:save-only",
          "--disk-opt", "0:bad-identify", "--disk-opt", "2:wrong-data-phase", "--disk-opt", "2:zero-sense-length"},
         [](const BenchConfig& c) {
             // Four of the faults are for disk 0 and two for disk 2. That wrong_data_phase is
             // still false on disk 0 shows that a fault stays with the ID before the colon.
             const DiskConfig* d = disk(c, 0);
             return d->ignore_atn && d->stay_connected && d->save_only && d->bad_identify && !d->wrong_data_phase &&
                    disk(c, 2)->wrong_data_phase && disk(c, 2)->zero_sense_length;
         }},
        {{"--disk-opt", "0:reply-offset=255", "--disk-opt", "0:reply-period=0", "--disk-opt", "0:reject-sdtr-after=0",
          "--disk-opt", "2:short-read=1400"},
         [](const BenchConfig& c) {
             const DiskConfig* d = disk(c, 0);
             // For these fields 0 is a real setting and -1 means not set. The line gives
             // reply-period=0 and reject-sdtr-after=0, which must arrive as 0, while short_read on
             // disk 0 and reply_offset on disk 2 were not named and stay -1. A parser that took 0
             // for absent would fail here.
             return d->reply_offset == 255 && d->reply_period_ns == 0 && d->reject_sdtr_after == 0 &&
                    d->short_read == -1 && disk(c, 2)->short_read == 1400 && disk(c, 2)->reply_offset == -1;
         }},
        {{"--disk-opt", "0:write-protect", "--disk-opt", "2:write-protect-after=7"},
         [](const BenchConfig& c) { return disk(c, 0)->write_protect_after == 0 && disk(c, 2)->write_protect_after == 7; }},
        {{}, [](const BenchConfig& c) { return disk(c, 0)->write_protect_after == -1; }},
        {{"--iscsi", "3:iscsi://[::1]/iqn.x/0", "--disk-opt", "3:stay-connected", "--disk-opt", "3:reply-offset=20"},
         [](const BenchConfig& c) { return disk(c, 3)->stay_connected && disk(c, 3)->reply_offset == 20; }},
        // A setting for a disk that is added later on the line.
        {{"--disk-opt", "5:block-size=4096", "--disk", "5"}, [](const BenchConfig& c) { return disk(c, 5)->block_size == 4096; }},
        {{"--iscsi", "2:iscsi://127.0.0.1:3260/iqn.2026-12.test:disk/1"},
         [](const BenchConfig& c) { return disk(c, 2)->iscsi_url == "iscsi://127.0.0.1:3260/iqn.2026-12.test:disk/1"; }},
        {{"--iscsi", "3:iscsi://[::1]/iqn.x/0", "--disk-opt", "3:never-disconnect"},
         [](const BenchConfig& c) {
             // ID and URL part at the first colon only, so the colons inside [::1] stay in the
             // host. ID 3 was free, so the option adds a third disk to the standard two; at ID 2
             // it turns the disk already there into an iSCSI one. Settings such as
             // never-disconnect still apply to it, while capacity and others that a real target
             // decides are refused in the bad table.
             return c.disks.size() == 3 && disk(c, 3)->iscsi_url == "iscsi://[::1]/iqn.x/0" && disk(c, 3)->never_disconnect;
         }},
        {{"--no-peer", "--iscsi", "0:iscsi://localhost/iqn.x/0"},
         [](const BenchConfig& c) { return !c.peer.present && !disk(c, 0)->iscsi_url.empty(); }},
        {{"--no-peer"}, [](const BenchConfig& c) { return !c.peer.present; }},
        {{"--peer-id", "7", "--peer-gap", "50", "--peer-sdtr", "100:8"},
         [](const BenchConfig& c) {
             // The gap is given in microseconds and kept in nanoseconds, 50 * 1000 = 50'000. The
             // period is given in nanoseconds already and is stored as it stands.
             return c.peer.id == 7 && c.peer.gap_ns == 50'000 && c.peer.sdtr_period_ns == 100 && c.peer.sdtr_offset == 8;
         }},
        // The standard bench's peer is the initiator side of the disk at 0; another disk may be it too.
        {{"--peer-id", "2"}, [](const BenchConfig& c) { return c.peer.id == 2 && disk(c, 2); }},
        {{"--peer-sdtr", "96:17"}, [](const BenchConfig& c) { return c.peer.sdtr_period_ns == 96 && c.peer.sdtr_offset == 17; }},
        {{"--peer-sdtr", "1020:255"}, [](const BenchConfig& c) { return c.peer.sdtr_offset == 255; }},
        {{"--peer-script", "sdtr,tur,aa"},
         [](const BenchConfig& c) {
             // Comparing whole vectors checks the order and the number of steps too, so a step
             // that is dropped, doubled or moved fails the row.
             return c.peer.script == std::vector<PeerStep>{PeerStep::Sdtr, PeerStep::TestUnitReady, PeerStep::CaseAA};
         }},
        {{"--peer-script", "wdtr,short-sdtr"},
         [](const BenchConfig& c) { return c.peer.script == std::vector<PeerStep>{PeerStep::Wdtr, PeerStep::ShortSdtr}; }},
        {{}, [](const BenchConfig& c) { return c.peer.sdtr_after_reset && c.peer.sense_allocation == 18; }},
        {{"--peer-sdtr-once", "--peer-sense-length", "0"},
         [](const BenchConfig& c) { return !c.peer.sdtr_after_reset && c.peer.sense_allocation == 0; }},
        {{"--peer-opt", "atn-at=message-in", "--peer-opt", "atn-late", "--peer-opt", "reset-at=message-out"},
         [](const BenchConfig& c) {
             const PeerFaults& f = c.peer.faults;
             // The last three conditions are the defaults of faults the line doesn't name: no
             // parity error, no reselection delay, and -1 for a byte limit that is off.
             return f.atn_at == PeerPoint::MessageIn && f.atn_late && f.reset_at == PeerPoint::MessageOut &&
                    !f.parity_error && f.reselect_delay_ns == 0 && f.stop_after_bytes == -1;
         }},
        {{"--peer-opt", "reselect=never", "--peer-opt=parity-error", "--peer-opt", "stop-after=0"},
         [](const BenchConfig& c) {
             const PeerFaults& f = c.peer.faults;
             // "never" is kept as -1 in the delay field, apart from 0, which is the default.
             // stop-after=0 likewise must differ from the unset -1. Delays are given in
             // microseconds: 300000 becomes 300'000'000 ns, and the longest one accepted,
             // 60000000, becomes 60'000'000'000, which needs more than 32 bits.
             return f.reselect_delay_ns == -1 && f.parity_error && f.stop_after_bytes == 0 && f.atn_at == PeerPoint::None;
         }},
        {{"--peer-opt", "reselect=300000"}, [](const BenchConfig& c) { return c.peer.faults.reselect_delay_ns == 300'000'000; }},
        {{"--disk-opt", "0:drop-command", "--disk-opt", "2:reject-extended"},
         [](const BenchConfig& c) {
             // Two faults of the same kind of option on two disks; the negated condition shows
             // that disk 2's fault did not reach disk 0.
             return disk(c, 0)->drop_command && !disk(c, 0)->reject_extended && disk(c, 2)->reject_extended;
         }},
        {{"--trace", "/tmp/bus.txt"},
         [](const BenchConfig& c) { return c.trace_path == "/tmp/bus.txt" && !c.trace_cable_only && c.summary_path.empty(); }},
        {{"--trace-only", "cable", "--trace", "t", "--summary", "s.csv"},
         [](const BenchConfig& c) { return c.trace_cable_only && c.summary_path == "s.csv"; }},
        {{"--vcd", "/tmp/bus.vcd", "--trace-limit", "2"},
         [](const BenchConfig& c) { return c.vcd_path == "/tmp/bus.vcd" && c.trace_limit_bytes == 2u << 20; }},
        {{}, [](const BenchConfig& c) { return c.trace_limit_bytes == 64u << 20 && !c.has_start_time; }},
        {{"--board", "--board-screen", "/tmp/b.txt", "--trace-limit", "1"},
         [](const BenchConfig& c) { return c.boards.size() == 1 && c.trace_limit_bytes == 1u << 20; }},
        {{}, [](const BenchConfig& c) { return c.boards.empty(); }},
        {{"--board"}, [](const BenchConfig& c) { return c.boards.size() == 1 && c.boards[0].keys.empty() && c.boards[0].id < 0; }},
        {{"--board-keys", "e0\\r q\\\\\\x1b\\n\\t", "--board", "--board-screen", "/tmp/b.txt"},
         [](const BenchConfig& c) {
             // The argument holds backslashes as typed in a shell, and the parser decodes them.
             // The result is nine characters: e, 0, return, space, q, backslash, escape, newline,
             // tab. The parser's \x takes two hex digits. The keys stand before --board here and
             // still reach that board.
             return c.boards.size() == 1 && c.boards[0].keys == "e0\r q\\\x1b\n\t" && c.boards[0].screen_path == "/tmp/b.txt";
         }},
        // Each --board's own settings follow it; those before the first are the first one's.
        {{"--board-id", "7", "--board", "--board-keys", "t", "--board", "--board-id", "5", "--board-screen", "/tmp/c.txt",
          "--no-peer", "--no-disk", "0"},
         [](const BenchConfig& c) {
             // Traced along the line: --board-id 7 comes before any --board and waits for the
             // first one. The keys "t" follow that first --board and are its own too. The second
             // --board opens a new entry, which gets ID 5 and the screen file. The three checks
             // for empty fields show that nothing spills over from one board to the other.
             return c.boards.size() == 2 && c.boards[0].id == 7 && c.boards[0].keys == "t" && c.boards[0].screen_path.empty() &&
                    c.boards[1].id == 5 && c.boards[1].keys.empty() && c.boards[1].screen_path == "/tmp/c.txt";
         }},
        {{"--start-time", "2026-12-22 23:59:30"},
         [](const BenchConfig& c) { return c.has_start_time && c.start_time == 1797983970; }},
        {{"--start-time=2024-02-29 00:00:00"}, [](const BenchConfig& c) { return c.start_time == 1709164800; }},
        {{"--", }, [](const BenchConfig& c) { return c.disks.size() == 2; }},
        // The first board's typed-ahead keys, and the pace.
        {{}, [](const BenchConfig& c) { return c.keys.empty() && c.pace == 0; }},
        {{"--keys", "sm5\\rq4\\x1b"}, [](const BenchConfig& c) { return c.keys == "sm5\rq4\x1b"; }},
        {{"--keys=t", "--board", "--board-keys", "e"},
         [](const BenchConfig& c) { return c.keys == "t" && c.boards.at(0).keys == "e"; }},
        {{"--pace", "1"}, [](const BenchConfig& c) { return c.pace == 1.0; }},
        {{"--pace", "0.5"}, [](const BenchConfig& c) { return c.pace == 0.5; }},
        {{"--pace=0.001"}, [](const BenchConfig& c) { return c.pace == 0.001; }},
        {{"--pace", "1000000"}, [](const BenchConfig& c) { return c.pace == 1e6; }},
        {{"--pace", "250.25"}, [](const BenchConfig& c) { return c.pace == 250.25; }},
    };
    // The checks are EXPECT and not ASSERT, so that one bad row doesn't hide the result of the
    // rows after it.
    for (const auto& c : cases) {
        // Made anew for each row. With a shared one, the settings of earlier rows would remain and
        // the rows that check defaults would fail.
        BenchConfig config;
        const OptionsResult r = parse(c.args, config);
        EXPECT_TRUE(r.ok) << joined(c.args) << ": " << r.error;
        EXPECT_FALSE(r.help) << joined(c.args);
        // r.ok comes first so that holds runs only on a finished configuration; after a failed
        // parse a disk could be missing and the lookup would give null. The pace rows compare
        // doubles exactly: 0.5 and 250.25 have exact binary forms, and 0.001 must come out as the
        // same double that the compiler makes of the literal.
        EXPECT_TRUE(r.ok && c.holds(config)) << joined(c.args);
    }
}

// Help and version are answers about a valid line, not shortcuts past it. The first two parts
// check that each sets its own flag alone, the third that an error elsewhere on the line wins, and
// the last looks at the help text.
TEST(Options, HelpAndVersionAnswerOnlyWhenTheRestParses) {
    // Both spellings are tried after a valid option, so the flag has to work with other settings
    // on the line too.
    for (const char* flag : {"--help", "-h"}) {
        BenchConfig config;
        const OptionsResult r = parse({"--chip", "91", flag}, config);
        EXPECT_TRUE(r.ok && r.help && !r.version) << flag;
    }
    BenchConfig config;
    const OptionsResult v = parse({"--version"}, config);
    EXPECT_TRUE(v.ok && v.version && !v.help);
    // The bad value stands once after and once before --help, so the parser can't answer at the
    // moment it meets the flag. The third line has no bad value at all: --no-peer and --peer-id
    // are each fine and clash only together, so the checks between options also have to run before
    // --version is answered.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help", "--chip", "zz"}, {"--chip", "zz", "--help"}, {"--version", "--no-peer", "--peer-id", "3"}}) {
        BenchConfig c;
        const OptionsResult r = parse(args, c);
        EXPECT_FALSE(r.ok) << joined(args);
        // Both flags have to be false after a failure. Then a caller that looks at them before ok
        // still gets to the error message.
        EXPECT_FALSE(r.help || r.version) << joined(args);
    }
    const std::string help = options_help();
    // Looks for pieces of text, so the layout of the help can change freely. "write-protect (" has
    // its bracket because the bare name would also be found inside write-protect-after=. The list
    // is kept by hand: a new option is looked for only once it is added here.
    for (const char* name : {"-h, --help", "--version", "--chip", "--fifo-stuck", "--disk-opt", "block-size=", "--iscsi",
                             "ignore-atn", "stay-connected", "save-only", "bad-identify", "wrong-data-phase",
                             "reject-sdtr-after=", "reply-offset=", "reply-period=", "short-read=", "zero-sense-length",
                             "write-protect (", "write-protect-after=",
                             "--peer-sdtr-once", "--peer-sense-length", "wdtr", "short-sdtr",
                             "--peer-script", "--trace", "--trace-limit", "--trace-only cable", "--summary", "--vcd",
                             "--board", "--board-keys",
                             "--board-screen", "--start-time"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    // start is the first character of the current line and nl its newline, so nl - start is the
    // length without the newline. For "ab\ncd\n" the pairs are 0 and 2, then 3 and 5, a length of
    // 2 each time, and then no newline is left and the loop ends.
    size_t start = 0;
    // nl has no value until the condition assigns it, which happens before each use. The search
    // begins at start, so nl is never below it and the unsigned subtraction can't wrap.
    for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1)
        EXPECT_LE(nl - start, 79u) << help.substr(start, nl - start);  // fits an 80-column terminal
}

// One row of the bad table: a command line that must be refused, and a piece of the message it
// must give.
struct BadCase {
    std::vector<std::string> args;
    std::string says;  // the message holds this (it names the option and what it takes)
};

// A refusal alone is not enough: the message has to be the one for that mistake. For many options
// the first row holds the full wording and later ones only its beginning, so a change of wording
// touches few rows.
TEST(Options, BadInputIsOneLineNamingTheOptionAndWhatItTakes) {
    // Each row has to fail for its own reason, so it brings along what the option needs:
    // --trace-limit 0 comes with --trace, or it could fail for the missing file option. Clashes
    // are listed in both orders with the same message, so they can only be judged when the whole
    // line is read. block-size tries 1000, in range but no power of two, then 128 and 32768,
    // powers of two out of range. Six --board are one too many: 8 IDs less the board's 6 and the
    // disks at 0 and 2 leave 5.
    const BadCase cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--", "--chip"}, "unexpected argument '--chip'"},
        {{"--chip"}, "--chip takes HEX, a revision code 00-FF in hexadecimal digits only, and none was given"},
        // Hexadecimal is digits only: no 0x, sign, blank; at most two of them.
        {{"--chip", "zz"}, "--chip takes HEX, a revision code 00-FF in hexadecimal digits only, not 'zz'"},
        {{"--chip", "0x11"}, "not '0x11'"},
        {{"--chip", "-1"}, "not '-1'"},
        {{"--chip", " 11"}, "not ' 11'"},
        {{"--chip", "100"}, "not '100'"},
        {{"--chip="}, "--chip takes HEX"},
        {{"--chip", "11", "--chip", "91"}, "--chip is given more than once; it takes one HEX"},
        // Decimal is digits only; a sign only where negative values mean something.
        {{"--fifo-stuck", "8:1"}, "--fifo-stuck takes BIT:LEVEL, BIT 0-7, LEVEL 0 or 1, not '8:1'"},
        {{"--fifo-stuck", "3"}, "--fifo-stuck takes BIT:LEVEL"},
        {{"--fifo-stuck", "3:2"}, "--fifo-stuck takes BIT:LEVEL"},
        {{"--fifo-stuck", "+3:1"}, "--fifo-stuck takes BIT:LEVEL"},
        {{"--counter-stuck", "16:0"}, "--counter-stuck takes BIT:LEVEL, BIT 0-15, LEVEL 0 or 1"},
        {{"--fifo-count-off", "x"}, "--fifo-count-off takes N, -16 to 16"},
        {{"--fifo-count-off", "17"}, "--fifo-count-off takes N"},
        {{"--fifo-count-off", "--1"}, "--fifo-count-off takes N"},
        {{"--peer-gap", "-5"}, "--peer-gap takes US, microseconds 0-60000000, not '-5'"},
        {{"--peer-gap", "5 "}, "--peer-gap takes US"},
        {{"--peer-id", "-1"}, "--peer-id takes ID, a bus ID 0-7"},
        {{"--peer-id", "1", "--peer-id", "2"}, "--peer-id is given more than once"},
        {{"--peer-sdtr", "200"}, "--peer-sdtr takes NS:OFFSET, NS 0-1020, OFFSET 0-255, not '200'"},
        {{"--peer-sdtr", "1024:8"}, "--peer-sdtr takes NS:OFFSET"},
        {{"--peer-sdtr", "200:256"}, "--peer-sdtr takes NS:OFFSET"},
        {{"--peer-script", "tur,nope"}, "--peer-script takes LIST, steps separated by commas"},
        {{"--peer-script", "tur,"}, "--peer-script takes LIST"},
        {{"--peer-opt", "atn-at=message-out"},
         "--peer-opt atn-at= takes POINT, one of data-in, data-out, status, message-in, reselection, not 'message-out'"},
        {{"--peer-opt", "reset-at=command"}, "--peer-opt reset-at= takes POINT, one of data-in, data-out, status, "
                                             "message-in, message-out, reselection, not 'command'"},
        {{"--peer-opt", "reselect=soon"}, "--peer-opt reselect= takes US, microseconds 0-60000000, or never, not 'soon'"},
        {{"--peer-opt", "stop-after=-1"}, "--peer-opt stop-after= takes BYTES, 0-16777216, not '-1'"},
        {{"--peer-opt", "atn-late=1"}, "--peer-opt atn-late takes no value, not '1'"},
        {{"--peer-opt", "atn-at"}, "--peer-opt atn-at takes a value (atn-at=...)"},
        {{"--peer-opt", "sleepy"}, "--peer-opt takes FAULT, one of atn-at=POINT"},
        {{"--peer-opt", "reselect=1", "--peer-opt", "reselect=never"}, "--peer-opt reselect is given more than once"},
        {{"--no-peer", "--peer-opt", "atn-late"}, "--peer-opt contradicts --no-peer"},
        {{"--peer-script", ",tur"}, "--peer-script takes LIST"},
        {{"--peer-script", "tur,,sense"}, "--peer-script takes LIST"},
        {{"--peer-script", ""}, "--peer-script takes LIST"},
        {{"--no-peer=1"}, "--no-peer takes no value, not '1'"},
        {{"--trace", ""}, "--trace takes FILE"},
        {{"--trace", "a", "--trace", "b"}, "--trace is given more than once"},
        {{"--trace-limit", "0", "--trace", "t"}, "--trace-limit takes MB, megabytes 1-65536, not '0'"},
        {{"--trace-limit", "8"}, "--trace-limit needs --trace, --vcd or --board-screen"},
        {{"--trace-only", "cable"}, "--trace-only needs --trace"},
        {{"--trace", "t", "--trace-only", "chips"}, "--trace-only takes cable (what an analyzer on the cable sees), not 'chips'"},
        {{"--trace", "t", "--trace-only", "cable", "--trace-only", "cable"}, "--trace-only is given more than once"},
        {{"--summary", ""}, "--summary takes FILE"},
        // Disks.
        {{"--no-disk", "8"}, "--no-disk takes ID, the bus ID 0-7 of a disk on the cable, not '8'"},
        {{"--no-disk", "5"}, "--no-disk 5: no disk at ID 5 (the cable has disks at 0, 2)"},
        {{"--no-disk", "2", "--no-disk", "2"}, "--no-disk 2 is given more than once"},
        {{"--disk", "6"}, "--disk 6: ID 6 is the board's own"},
        {{"--disk", "3", "--disk", "3"}, "--disk 3 is given more than once"},
        {{"--disk", "2", "--no-disk", "2"}, "--disk 2 contradicts --no-disk 2"},
        {{"--no-disk", "2", "--disk", "2"}, "--disk 2 contradicts --no-disk 2"},
        {{"--disk-opt", "4:never-disconnect"}, "--disk-opt 4:never-disconnect: no disk at ID 4 (the cable has disks at 0, 2; --disk 4 adds one)"},
        {{"--disk-opt", "2:reject-sdtr", "--no-disk", "2"}, "--disk-opt 2:reject-sdtr names the disk that --no-disk 2 removes"},
        {{"--no-disk", "2", "--disk-opt", "2:reject-sdtr"}, "--disk-opt 2:reject-sdtr names the disk that --no-disk 2 removes"},
        {{"--disk-opt", "0:bogus"}, "--disk-opt takes ID:SETTING, SETTING one of never-disconnect"},
        {{"--disk-opt", "0"}, "--disk-opt takes ID:SETTING"},
        {{"--disk-opt", "0:"}, "--disk-opt takes ID:SETTING"},
        {{"--disk-opt", "x:reject-sdtr"}, "--disk-opt takes ID:SETTING"},
        {{"--disk-opt", "0:reject-sdtr=1"}, "--disk-opt reject-sdtr takes no value, not '1'"},
        {{"--disk-opt", "0:max-offset=16"}, "--disk-opt max-offset= takes N, 0-15, not '16'"},
        {{"--disk-opt", "0:capacity="}, "--disk-opt capacity= takes BLOCKS, 1-2097152, not ''"},
        {{"--disk-opt", "0:capacity=0x10"}, "--disk-opt capacity= takes BLOCKS"},
        {{"--disk-opt", "0:block-size=1000"}, "--disk-opt block-size= takes BYTES, a power of two 256-16384, not '1000'"},
        {{"--disk-opt", "0:block-size=128"}, "--disk-opt block-size= takes BYTES"},
        {{"--disk-opt", "0:block-size=32768"}, "--disk-opt block-size= takes BYTES"},
        {{"--disk-opt", "0:min-period=100", "--disk-opt", "0:min-period=200"}, "--disk-opt 0:min-period is given more than once"},
        {{"--disk-opt", "0:stay-connected=1"}, "--disk-opt stay-connected takes no value, not '1'"},
        {{"--disk-opt", "0:reply-offset=256"}, "--disk-opt reply-offset= takes N, 0-255, not '256'"},
        {{"--disk-opt", "0:reply-offset"}, "--disk-opt reply-offset= takes N, 0-255, not ''"},
        {{"--disk-opt", "0:reply-offset=-1"}, "--disk-opt reply-offset= takes N, 0-255, not '-1'"},
        {{"--disk-opt", "0:reply-period=1024"}, "--disk-opt reply-period= takes NS, 0-1020, not '1024'"},
        {{"--disk-opt", "0:reject-sdtr-after=x"}, "--disk-opt reject-sdtr-after= takes N, 0-1000000"},
        {{"--disk-opt", "0:short-read=16777217"}, "--disk-opt short-read= takes BYTES, 0-16777216"},
        {{"--disk-opt", "0:reply-offset=8", "--disk-opt", "0:reply-offset=9"}, "--disk-opt 0:reply-offset is given more than once"},
        {{"--disk-opt", "0:write-protect=1"}, "--disk-opt write-protect takes no value, not '1'"},
        {{"--disk-opt", "0:write-protect-after="}, "--disk-opt write-protect-after= takes WRITES, 0-1000000, not ''"},
        {{"--disk-opt", "0:write-protect", "--disk-opt", "0:write-protect-after=3"},
         "--disk-opt 0:write-protect-after contradicts 0:write-protect"},
        // iSCSI disks.
        {{"--iscsi", "2:http://host/iqn/0"}, "--iscsi takes ID:URL, URL iscsi://HOST[:PORT]/IQN/LUN with LUN 0-255"},
        {{"--iscsi", "2:iscsi://host/iqn"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi://host/iqn/256"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi://host:0/iqn/1"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi://host:/iqn/1"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi:///iqn/1"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi://host//1"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi://ho st/iqn/1"}, "--iscsi takes ID:URL"},
        {{"--iscsi", "2:iscsi://user%secret@host/iqn/1"}, "a user or password does not go in the URL"},
        {{"--iscsi", "6:iscsi://host/iqn/1"}, "--iscsi 6: ID 6 is the board's own"},
        {{"--iscsi", "0:iscsi://host/iqn/1"}, "puts a real target at the peer initiator's ID 0"},
        {{"--peer-id", "3", "--iscsi", "3:iscsi://host/iqn/1"}, "puts a real target at the peer initiator's ID 3"},
        {{"--iscsi", "2:iscsi://host/iqn/1", "--iscsi", "2:iscsi://host/iqn/2"}, "--iscsi 2 is given more than once"},
        {{"--iscsi", "2:iscsi://host/iqn/1", "--no-disk", "2"}, "--iscsi 2:... contradicts --no-disk 2"},
        {{"--disk-opt", "2:capacity=10", "--iscsi", "2:iscsi://host/iqn/1"}, "is a real target over iSCSI"},
        {{"--iscsi", "2:iscsi://host/iqn/1", "--disk-opt", "2:short-read=10"}, "is a real target over iSCSI"},
        {{"--iscsi", "2:iscsi://host/iqn/1", "--disk-opt", "2:zero-sense-length"}, "is a real target over iSCSI"},
        {{"--iscsi", "2:iscsi://host/iqn/1", "--disk-opt", "2:write-protect"}, "is a real target over iSCSI"},
        // The peer.
        {{"--no-peer", "--peer-id", "3"}, "--peer-id contradicts --no-peer"},
        {{"--peer-id", "3", "--no-peer"}, "--peer-id contradicts --no-peer"},
        {{"--peer-script", "tur", "--no-peer"}, "--peer-script contradicts --no-peer"},
        {{"--no-peer", "--peer-sdtr", "200:8"}, "--peer-sdtr contradicts --no-peer"},
        {{"--peer-gap", "10", "--no-peer"}, "--peer-gap contradicts --no-peer"},
        {{"--peer-sdtr-once", "--no-peer"}, "--peer-sdtr-once contradicts --no-peer"},
        {{"--no-peer", "--peer-sense-length", "4"}, "--peer-sense-length contradicts --no-peer"},
        {{"--peer-sense-length", "256"}, "--peer-sense-length takes N, an allocation length 0-255, not '256'"},
        {{"--peer-sense-length", "4", "--peer-sense-length", "5"}, "--peer-sense-length is given more than once"},
        {{"--peer-script", "tur,short_sdtr"}, "--peer-script takes LIST"},
        {{"--peer-id", "6"}, "--peer-id 6: ID 6 is the board's own"},
        // The second board and the clock.
        {{"--board-keys", "x"}, "--board-keys needs --board"},
        {{"--board-screen", "s.txt"}, "--board-screen needs --board"},
        {{"--board", "--board-keys", ""}, "--board-keys takes TEXT"},
        {{"--board", "--board-keys", "a\\q"}, "--board-keys takes TEXT, keys with the escapes \\r \\n \\t \\\\ and \\xHH; '\\q' is none of them"},
        {{"--board", "--board-keys", "\\x4"}, "'\\x4' is none of them"},
        {{"--board", "--board-keys", "ab\\"}, "--board-keys takes TEXT"},
        {{"--board-id", "3"}, "--board-id needs --board"},
        {{"--board", "--board-id", "8"}, "--board-id takes ID, a bus ID 0-7"},
        {{"--board", "--board-keys", "a", "--board-keys", "b"}, "--board-keys is given more than once for one --board"},
        {{"--board", "--board-id", "6"}, "--board-id 6: ID 6 is the first board's own"},
        {{"--board", "--board-id", "2"}, "--board-id 2: the disk at ID 2 is there (--no-disk 2 removes it)"},
        {{"--board", "--board-id", "0", "--no-disk", "0"}, "--board-id 0: the peer initiator is at ID 0"},
        {{"--board", "--board-id", "5", "--board", "--board-id", "5"}, "--board-id 5 is given to two boards"},
        {{"--board", "--board", "--board", "--board", "--board", "--board"},
         "--board is given 6 times, but the cable's 8 IDs leave 5 for other boards"},
        {{"--start-time", "2026-12-22"}, "--start-time takes \"YYYY-MM-DD HH:MM:SS\", a local date and time from 1980 to 2099"},
        {{"--start-time", "2026-02-29 10:00:00"}, "--start-time takes"},
        {{"--start-time", "2026-12-22 24:00:00"}, "--start-time takes"},
        {{"--start-time", "2026-12-22  9:00:00"}, "--start-time takes"},
        {{"--start-time", "1979-12-31 23:59:59"}, "--start-time takes"},
        {{"--start-time", "2026-13-01 00:00:00"}, "--start-time takes"},
        {{"--keys", ""}, "--keys takes TEXT"},
        {{"--keys", "4\\y"}, "--keys takes TEXT, keys with the escapes \\r \\n \\t \\\\ and \\xHH; '\\y' is none of them"},
        {{"--keys", "a", "--keys", "b"}, "--keys is given more than once; it takes one TEXT"},
        {{"--pace", "0"}, "--pace takes FACTOR, a number 0.001-1000000 (digits, at most one point), not '0'"},
        {{"--pace", "0.0009"}, "--pace takes FACTOR"},
        {{"--pace", "1000001"}, "--pace takes FACTOR"},
        {{"--pace", "-1"}, "--pace takes FACTOR"},
        {{"--pace", "1."}, "--pace takes FACTOR"},
        {{"--pace", ".5"}, "--pace takes FACTOR"},
        {{"--pace", "1e3"}, "--pace takes FACTOR"},
        {{"--pace", "1.2.3"}, "--pace takes FACTOR"},
        {{"--pace", " 1"}, "--pace takes FACTOR"},
        {{"--pace", "fast"}, "--pace takes FACTOR"},
        {{"--pace", "1", "--pace", "2"}, "--pace is given more than once"},
    };
    for (const auto& c : cases) {
        // A new configuration per row here too, so that disks or boards taken over from an earlier
        // failed line can't cause a different error.
        BenchConfig config;
        const OptionsResult r = parse(c.args, config);
        EXPECT_FALSE(r.ok) << joined(c.args);
        // Searches for the text anywhere in the message, so a row may hold its middle or end, such
        // as "not '0x11'". The failure output shows the message that came instead.
        EXPECT_NE(r.error.find(c.says), std::string::npos) << joined(c.args) << "\n  says: " << r.error;
        // The message must stay on one line even when it quotes the user's own argument.
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
}

// Errors quote the refused value as a rule, as in "not 'zz'". A URL with a user and password is
// the exception, and this checks that the quoting is left out there. The wording of that message
// is checked in the bad table.
TEST(Options, APasswordIsNotShownBack) {
    BenchConfig config;
    const OptionsResult r = parse({"--iscsi", "2:iscsi://user%hunter2@host/iqn/1"}, config);
    // Needed for the next check to mean something: a line that was accepted would have no
    // complaint to search, and the password would be absent from it anyway.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.find("hunter2"), std::string::npos) << r.error;
}

// The argument is four characters: escape, [, 2 and J, the terminal sequence that clears the
// screen. Printed raw, it would act on the terminal and wipe out the message instead of showing
// what was wrong.
TEST(Options, ControlCharactersAreShownEscaped) {
    BenchConfig config;
    const OptionsResult r = parse({"--chip", "\x1b[2J"}, config);
    // The escape character must appear as the four visible characters \x1B, with upper-case hex
    // digits, while the printable rest stays as it is. The quotes on both sides are part of the
    // search, so the value has to be shown whole.
    EXPECT_NE(r.error.find("not '\\x1B[2J'"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace bench
