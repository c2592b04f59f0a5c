// The bench options: every setting of bench/config.h that the command line reaches, checked strictly.
//
// Parsing goes in two steps. Each argument is first checked on its own (its name, its value's form and
// range, a single-value option given twice) and gathered; then the gathered set is checked as a whole
// (options that contradict each other, disks that are not on the cable) and applied to the
// configuration. The second step does not depend on the order of the options.
#include "bench/options.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace bench {

namespace {

// Turns the command line into a BenchConfig and renders the texts and shell completions that
// describe the options. One table drives the work: parse_options looks each name up in it, gather
// checks the value and stores it in a Request, and apply carries the finished Request onto the
// configuration. Failures travel back as message strings, where an empty string means success, and
// the first message ends the parse. The small name tables for disk settings, peer steps and peer
// faults serve both the checks and the completion lists, so a name added there reaches both.
enum class Opt {
    Help, Version, Chip, FifoStuck, FifoCountOff, CounterStuck, NoDisk, Disk, DiskOpt, Iscsi, NoPeer,
    PeerId, PeerGap, PeerSdtr, PeerSdtrOnce, PeerSenseLength, PeerScript, PeerOpt, Trace, TraceOnly, TraceLimit, Vcd,
    Summary, Report, Board, BoardKeys, BoardScreen, BoardId, StartTime, Keys, Pace,
};

// One row of the option table. A null value makes the option a flag, and then takes may be null as
// well; a row with a value needs takes, because takes() and bad_value() build their messages from
// it without a check.
struct Spec {
    Opt opt;
    const char* name;
    const char* value;  // the value's name in --help; null: a flag
    // When false, gather refuses a second use of an option that has a value. When true, gather's
    // own case for the option decides what counts as a duplicate, for instance the same ID twice.
    bool repeatable;    // given once per item (a disk, a setting), not once in all
    const char* takes;  // what the value must be, for errors
    const char* help;   // the --help line ("\n" continues it on the next line)
    const char* words = nullptr;  // the values a shell offers to complete, blank-separated (null: none)
};

// In units of 1 MiB: gather shifts the number left by 20, so the top value gives 2^36 bytes and
// needs a 64-bit type. The texts of --trace-limit repeat this bound by hand and have to change
// with it.
constexpr int kMaxTraceLimitMb = 65536;

// The order here is the order of the --help list. Help must stay the first row, because find_spec
// returns row 0 for -h and spec_of falls back to it.
const Spec kSpecs[] = {
    {Opt::Help, "--help", nullptr, false, nullptr, "this list"},
    {Opt::Version, "--version", nullptr, false, nullptr, "the program's name and version"},
    {Opt::Chip, "--chip", "HEX", false, "HEX, a revision code 00-FF in hexadecimal digits only",
     "chip revision code, hexadecimal (default 11;\n"
     "91 and A2 are the other known ones)",
     "11 91 A2"},
    {Opt::FifoStuck, "--fifo-stuck", "BIT:0|1", false, "BIT:LEVEL, BIT 0-7, LEVEL 0 or 1",
     "FIFO data bit 0-7 stuck at 0 or 1"},
    {Opt::FifoCountOff, "--fifo-count-off", "N", false, "N, -16 to 16 (digits with an optional sign)",
     "FIFO Flags read N off the true count (e.g. -1)"},
    {Opt::CounterStuck, "--counter-stuck", "BIT:0|1", false, "BIT:LEVEL, BIT 0-15, LEVEL 0 or 1",
     "transfer counter bit 0-15 stuck at 0 or 1"},
    {Opt::NoDisk, "--no-disk", "ID", true, "ID, the bus ID 0-7 of a disk on the cable",
     "remove the disk at ID (default: disks at 0 and 2)"},
    {Opt::Disk, "--disk", "ID", true, "ID, a bus ID 0-7 other than the board's",
     "add a disk at ID"},
    {Opt::DiskOpt, "--disk-opt", "ID:SETTING", true,
     "ID:SETTING, SETTING one of never-disconnect, reject-sdtr, unit-attention, always-check, "
     "unsupported-message, parity-fault, short-sense, corrupt-read, ignore-atn, stay-connected, save-only, "
     "bad-identify, wrong-data-phase, drop-command, reject-extended, zero-sense-length, write-protect, "
     "min-period=NS, reject-below=NS, "
     "max-offset=N, reject-sdtr-after=N, reply-offset=N, reply-period=NS, short-read=BYTES, "
     "write-protect-after=WRITES, capacity=BLOCKS, block-size=BYTES",
     "a behaviour of the disk at ID: never-disconnect,\n"
     "reject-sdtr, unit-attention, always-check,\n"
     "unsupported-message, parity-fault, short-sense,\n"
     "corrupt-read, min-period=NS (0-1000000),\n"
     "reject-below=NS (Message Reject for a synchronous\n"
     "request faster than NS), max-offset=N (0-15),\n"
     "capacity=BLOCKS (1-2097152), block-size=BYTES\n"
     "(256, 512, 1024, ... 16384; default 512);\n"
     "faults: ignore-atn (no message out after the\n"
     "identify), stay-connected (another command after\n"
     "Command Complete), save-only (Save Data Pointers,\n"
     "no Disconnect), bad-identify (reselects with\n"
     "identify bit 7 clear), wrong-data-phase (the\n"
     "other data phase after a reselection),\n"
     "drop-command (bus free after the command bytes,\n"
     "without status), reject-extended (Message Reject\n"
     "after an extended message's first byte),\n"
     "reject-sdtr-after=N (agrees N times, then Message\n"
     "Reject), reply-offset=N (0-255) and\n"
     "reply-period=NS (0-1020) (the SDTR reply's,\n"
     "whatever was asked), short-read=BYTES (a read's\n"
     "data end after BYTES: MEDIUM ERROR),\n"
     "zero-sense-length (sense data say 0 more bytes,\n"
     "but all 18 come), write-protect (a write's data\n"
     "are taken and dropped: DATA PROTECT; reads\n"
     "good), write-protect-after=WRITES (0-1000000\n"
     "writes kept, then write-protect)"},
    {Opt::Iscsi, "--iscsi", "ID:URL", true, "ID:URL, URL iscsi://HOST[:PORT]/IQN/LUN with LUN 0-255",
     "the disk at ID (added, or the simulated one\n"
     "replaced) is a real target reached over iSCSI at\n"
     "URL, iscsi://HOST[:PORT]/IQN/LUN; CHAP user and\n"
     "password from LIBISCSI_CHAP_USERNAME and\n"
     "LIBISCSI_CHAP_PASSWORD, mutual CHAP with\n"
     "LIBISCSI_CHAP_TARGET_USERNAME and _PASSWORD"},
    {Opt::NoPeer, "--no-peer", nullptr, false, nullptr, "no peer initiator on the cable"},
    {Opt::PeerId, "--peer-id", "ID", false, "ID, a bus ID 0-7 other than the board's",
     "bus ID of the peer initiator (default 0)"},
    {Opt::PeerGap, "--peer-gap", "US", false, "US, microseconds 0-60000000",
     "microseconds between Enable Selection and the\n"
     "peer's command (default 200)"},
    {Opt::PeerSdtr, "--peer-sdtr", "NS:OFFSET", false, "NS:OFFSET, NS 0-1020, OFFSET 0-255",
     "the peer's synchronous request: period NS (sent\n"
     "as NS/4) and offset (default 200:15)"},
    {Opt::PeerSdtrOnce, "--peer-sdtr-once", nullptr, false, nullptr,
     "the peer negotiates once in the run, not again\n"
     "after a bus reset (it then stays asynchronous)"},
    {Opt::PeerSenseLength, "--peer-sense-length", "N", false, "N, an allocation length 0-255",
     "allocation length of the peer's Request Sense\n"
     "(default 18; 0 asks for 4 bytes)"},
    {Opt::PeerScript, "--peer-script", "LIST", false,
     "LIST, steps separated by commas, each one of sdtr, tur, write6, read6, sense, write10d, read10d, "
     "inquiry, reserved, noatn, reset, aa, wdtr, short-sdtr",
     "the peer's commands, a comma list of sdtr, tur,\n"
     "write6, read6, sense, write10d, read10d, inquiry,\n"
     "reserved, noatn, reset, aa, wdtr (a wide transfer\n"
     "request under ATN), short-sdtr (an SDTR without\n"
     "its offset byte); default: the standard script,\n"
     "repeated"},
    {Opt::PeerOpt, "--peer-opt", "FAULT", true,
     "FAULT, one of atn-at=POINT, atn-late, atn-early, reset-at=POINT, reselect=US|never, parity-error, "
     "stop-after=BYTES; POINT one of data-in, data-out, status, message-in, message-out (reset-at only), "
     "reselection",
     "a fault of the peer initiator: atn-at=POINT\n"
     "(raises ATN there, for a message), atn-late\n"
     "(raises and drops ATN one handshake late),\n"
     "atn-early (drops ATN after the identify of an\n"
     "SDTR, whose rest is never sent),\n"
     "reset-at=POINT (asserts RST there),\n"
     "reselect=US|never (answers a reselection only\n"
     "after US microseconds, or not at all),\n"
     "parity-error (every byte it sends),\n"
     "stop-after=BYTES (answers no REQ after BYTES bytes\n"
     "of a command's data); POINT: data-in, data-out,\n"
     "status, message-in, message-out (the messages\n"
     "after the identify; reset-at only), reselection"},
    {Opt::Trace, "--trace", "FILE", false, "FILE, a file to write the bus trace to", "write a bus trace to FILE"},
    {Opt::TraceOnly, "--trace-only", "cable", false, "cable (what an analyzer on the cable sees)",
     "list only what an analyzer clipped on the cable\n"
     "sees: no chip commands, interrupts or device\n"
     "notes (needs --trace)",
     "cable"},
    {Opt::TraceLimit, "--trace-limit", "MB", false, "MB, megabytes 1-65536",
     "bound of the trace, of the waveform and of each\n"
     "board's screen file, each (default 64)"},
    {Opt::Vcd, "--vcd", "FILE", false, "FILE, a file to write the waveform to",
     "write the bus signals as a waveform (VCD) to FILE"},
    {Opt::Summary, "--summary", "FILE", false, "FILE, a file to write the command summary to",
     "write the bench report's table of the commands\n"
     "on the cable to FILE as CSV"},
    {Opt::Report, "--report", "FILE", false, "FILE, a file to write the bench report to",
     "write the bench report to FILE as JSON too"},
    {Opt::Board, "--board", nullptr, true, nullptr, "another QS420 board on the cable, running its own\n"
     "copy of the program (once per board; the\n"
     "--board-keys, --board-screen and --board-id after\n"
     "it are that board's, those before the first\n"
     "--board the first one's)"},
    {Opt::BoardKeys, "--board-keys", "TEXT", true,
     "TEXT, keys with the escapes \\r \\n \\t \\\\ and \\xHH",
     "that board's keys, with the escapes \\r \\n \\t \\\\\n"
     "\\xHH (needs --board)"},
    {Opt::BoardScreen, "--board-screen", "FILE", true, "FILE, a file to write that board's screen to",
     "write that board's screen to FILE (needs --board)"},
    {Opt::BoardId, "--board-id", "ID", true, "ID, a bus ID 0-7 that no other device on the cable has",
     "that board's bus ID, typed into its program's\n"
     "setup (My ID) before its keys (needs --board)"},
    {Opt::Keys, "--keys", "TEXT", false, "TEXT, keys with the escapes \\r \\n \\t \\\\ and \\xHH",
     "keys typed ahead for the first board, with the\n"
     "escapes of --board-keys; once they are used up,\n"
     "its keyboard (the terminal or a pipe) goes on"},
    {Opt::Pace, "--pace", "FACTOR", false,
     "FACTOR, a number 0.001-1000000 (digits, at most one point)",
     "bench time runs at most FACTOR times wall time\n"
     "(1: the card's own speed; default: as fast as\n"
     "it can)"},
    {Opt::StartTime, "--start-time", "\"YYYY-MM-DD HH:MM:SS\"", false,
     "\"YYYY-MM-DD HH:MM:SS\", a local date and time from 1980 to 2099",
     "\nthe program's clock starts at this local date and\n"
     "time (default: the wall clock's when it starts)"},
};

// Only whole names match, so an abbreviation such as --trace-l is unknown. The caller has already
// cut off any "=value"; null means no such option.
const Spec* find_spec(std::string_view name) {
    if (name == "-h") return &kSpecs[0];
    for (const Spec& s : kSpecs)
        if (name == s.name) return &s;
    return nullptr;
}

// Finds the row for code that has only the enumerator, such as the --no-peer contradictions. Each
// Opt has a row, so the last line is reached only if an enumerator is added without one.
const Spec& spec_of(Opt opt) {
    for (const Spec& s : kSpecs)
        if (s.opt == opt) return s;
    return kSpecs[0];
}

// A value as it may be shown in a message: control characters and bytes beyond ASCII as \xHH.
std::string shown(std::string_view value) {
    std::string out = "'";
    for (const char c : value) {
        // Where char is signed, a byte from 0x80 up would be negative: it would pass for a control
        // character and index the digit table below zero. As unsigned, byte 0xE9 is 233, its
        // halves are 14 and 9, and it prints as \xE9.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "'";
}

// ---- Values ----

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Returns 0 to 15, or -1 for any other character. Callers test for a negative result, so digit 0
// stays distinct from failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits only, within [lo, hi].
std::optional<long> decimal(std::string_view text, long lo, long hi) {
    // The length limit comes before the arithmetic: twelve digits are at most 999999999999, which
    // a 64-bit long holds, so the loop cannot overflow there. Leading zeros count towards the
    // twelve.
    if (text.empty() || text.size() > 12) return std::nullopt;
    long v = 0;
    for (const char c : text) {
        // Signs and blanks are refused here too, which is why signed_decimal strips its sign
        // before calling.
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// Decimal digits with an optional sign, within [lo, hi].
std::optional<long> signed_decimal(std::string_view text, long lo, long hi) {
    bool negative = false;
    // One sign at most is removed. In "+-5" the second sign reaches decimal and fails there, and a
    // lone "-" leaves an empty text, which fails as well.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The magnitude is bounded first and the caller's range is applied after the sign, because lo
    // may be negative. With -16 to 16, "-1" gives magnitude 1, then -1, and passes; "-17" passes
    // here and fails below.
    auto v = decimal(text, 0, 1'000'000'000);
    if (!v) return std::nullopt;
    const long s = negative ? -*v : *v;
    if (s < lo || s > hi) return std::nullopt;
    return s;
}

// Hexadecimal digits only (one or two), 00-FF.
std::optional<long> hex_byte(std::string_view text) {
    // Two digits cannot exceed FF, so no range check follows. "A2" gives 10 * 16 + 2 = 162; "0x11"
    // is too long and is refused.
    if (text.empty() || text.size() > 2) return std::nullopt;
    long v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

// "A:B" as two decimal numbers.
bool decimal_pair(std::string_view text, long hi_a, long hi_b, long& a, long& b) {
    // Splits at the first colon, so a second one lands in the right half and fails as a non-digit.
    // The outputs are written only when both halves are good, and callers must not read them after
    // false.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto x = decimal(text.substr(0, colon), 0, hi_a);
    auto y = decimal(text.substr(colon + 1), 0, hi_b);
    if (!x || !y) return false;
    a = *x;
    b = *y;
    return true;
}

// The peer script's steps by name.
const struct {
    const char* name;
    PeerStep step;
} kPeerSteps[] = {
    {"sdtr", PeerStep::Sdtr},           {"tur", PeerStep::TestUnitReady},
    {"write6", PeerStep::Write6},       {"read6", PeerStep::Read6},
    {"sense", PeerStep::RequestSense},  {"write10d", PeerStep::Write10Disconnect},
    {"read10d", PeerStep::Read10Disconnect}, {"inquiry", PeerStep::Inquiry},
    {"reserved", PeerStep::ReservedGroup}, {"noatn", PeerStep::NoAtnTestUnitReady},
    {"reset", PeerStep::BusReset},      {"aa", PeerStep::CaseAA},
    {"wdtr", PeerStep::Wdtr},           {"short-sdtr", PeerStep::ShortSdtr},
};

// An empty name matches no step, which is how gather rejects an empty item in the list. The step
// names also stand in the texts of --peer-script, while the completions read them from the table.
std::optional<PeerStep> peer_step(std::string_view name) {
    for (const auto& s : kPeerSteps)
        if (name == s.name) return s.step;
    return std::nullopt;
}

// The points of a command where a peer fault strikes, by name.
const struct {
    const char* name;
    PeerPoint point;
} kPeerPoints[] = {
    {"data-in", PeerPoint::DataIn},         {"data-out", PeerPoint::DataOut},
    {"status", PeerPoint::Status},          {"message-in", PeerPoint::MessageIn},
    {"message-out", PeerPoint::MessageOut}, {"reselection", PeerPoint::Reselection},
};

// The names here and in the next list decide only whether "=" is forbidden or required. Each one
// also needs its branch in apply_peer_fault, or it ends in the answer for an unknown fault.
constexpr const char* kPeerFlags[] = {"atn-late", "atn-early", "parity-error"};
// The completions do not read this list: option_completions spells out the words for these four
// itself.
constexpr const char* kPeerValued[] = {"atn-at", "reset-at", "reselect", "stop-after"};

// One peer fault onto `f`; an error message, or empty.
std::string apply_peer_fault(PeerFaults& f, const std::string& setting) {
    const auto eq = setting.find('=');
    // Without "=", eq is npos and the substring is the whole setting, so a flag and a valued fault
    // get their name in the same way.
    const std::string name = setting.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    const bool valued = std::find(std::begin(kPeerValued), std::end(kPeerValued), name) != std::end(kPeerValued);
    const bool flag = std::find(std::begin(kPeerFlags), std::end(kPeerFlags), name) != std::end(kPeerFlags);
    // Checked before the branches so that "atn-late=1" and a bare "atn-at" each get a message
    // about the value. A name in neither list passes both tests and reaches the last branch.
    if (flag && eq != std::string::npos) return "--peer-opt " + name + " takes no value, not " + shown(value);
    if (valued && eq == std::string::npos) return "--peer-opt " + name + " takes a value (" + name + "=...)";
    if (name == "atn-late") {
        f.atn_late = true;
    } else if (name == "atn-early") {
        f.atn_early = true;
    } else if (name == "parity-error") {
        f.parity_error = true;
    } else if (name == "atn-at" || name == "reset-at") {
        // Stays empty when no table name equals the value, so an unknown point and a point that is
        // not allowed share one message.
        std::optional<PeerPoint> point;
        for (const auto& p : kPeerPoints)
            if (value == p.name) point = p.point;
        // ATN is up all through the messages after the identify: raising it there means nothing.
        if (!point || (name == "atn-at" && *point == PeerPoint::MessageOut))
            return "--peer-opt " + name + "= takes POINT, one of data-in, data-out, status, message-in, " +
                   (name == "reset-at" ? "message-out, " : "") + "reselection, not " + shown(value);
        (name == "atn-at" ? f.atn_at : f.reset_at) = *point;
    } else if (name == "reselect") {
        auto us = decimal(value, 0, 60'000'000);
        // The word "never" is stored as -1, which no number can produce because decimal starts at
        // 0. Microseconds become nanoseconds in 64 bits: 60000000 us are 60000000000 ns, more than
        // 32 bits hold.
        if (value == "never") f.reselect_delay_ns = -1;
        else if (us) f.reselect_delay_ns = int64_t(*us) * 1000;
        else return "--peer-opt reselect= takes US, microseconds 0-60000000, or never, not " + shown(value);
    } else if (name == "stop-after") {
        auto n = decimal(value, 0, 16'777'216);
        if (!n) return "--peer-opt stop-after= takes BYTES, 0-16777216, not " + shown(value);
        f.stop_after_bytes = *n;
    } else {
        // Neither list holds the name, so the message shows the whole setting and the full choice
        // from the option table.
        return std::string("--peer-opt takes ") + spec_of(Opt::PeerOpt).takes + ", not " + shown(setting);
    }
    return {};
}

// C escapes \r \n \t \\ \xHH; false on any other backslash.
bool decode_keys(std::string_view text, std::string& out, std::string& bad) {
    // Appends to out and leaves what it already held; on failure out keeps the part decoded so
    // far. bad receives the offending escape for the message.
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] != '\\') {
            out.push_back(text[k]);
            continue;
        }
        // A backslash at the very end reads as a zero character here, matches no case and is
        // reported as an unknown escape.
        const char e = k + 1 < text.size() ? text[k + 1] : '\0';
        switch (e) {
        case 'r': out.push_back('\r'); ++k; break;
        case 'n': out.push_back('\n'); ++k; break;
        case 't': out.push_back('\t'); ++k; break;
        case '\\': out.push_back('\\'); ++k; break;
        case 'x': {
            // Exactly two hex digits are taken, and a missing one counts as bad, so the text is
            // not read past its end. "\x41B" gives the byte 0x41 and then a plain B.
            const int hi = k + 2 < text.size() ? hex_digit(text[k + 2]) : -1;
            const int lo = k + 3 < text.size() ? hex_digit(text[k + 3]) : -1;
            if (hi < 0 || lo < 0) {
                // substr stops at the end of the text, so a cut-off "\x4" is shown as the three
                // characters it has.
                bad = std::string(text.substr(k, 4));
                return false;
            }
            out.push_back(char(hi * 16 + lo));
            // Skips the x and both digits; the loop's own step covers the backslash. The
            // one-letter escapes skip one for the same reason.
            k += 3;
            break;
        }
        default:
            bad = std::string(text.substr(k, 2));
            return false;
        }
    }
    return true;
}

// A pace factor: digits with at most one decimal point (a digit on each side of it), within
// [kMinPace, kMaxPace].
constexpr double kMinPace = 0.001;
// Seven digits before the point are just enough for this value, which is what the length check in
// pace_factor allows.
constexpr double kMaxPace = 1'000'000;
std::optional<double> pace_factor(std::string_view text) {
    // Only the first point splits the text. In "1.2.3" the fraction is "2.3", and its point fails
    // the digit test below.
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (whole.empty() || whole.size() > 7 || fraction.size() > 6) return std::nullopt;
    // Separates "5." from "5": both leave an empty fraction, but only the first has a point. ".5"
    // has already failed on its empty whole part.
    if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
    double v = 0;
    for (const char c : whole) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    // Each fraction digit weighs a tenth of the one before it. "2.5" starts from 2, scale becomes
    // 0.1, and 5 * 0.1 brings v to 2.5.
    double scale = 1;
    for (const char c : fraction) {
        if (!is_digit(c)) return std::nullopt;
        scale /= 10;
        v += (c - '0') * scale;
    }
    // The fraction is summed in binary floating point, so "0.001" may come out a hair under the
    // limit. The small tolerance keeps that smallest legal factor; the upper limit, a whole
    // number, is exact in a double.
    if (v < kMinPace - 1e-12 || v > kMaxPace) return std::nullopt;
    return v;
}

// The century rule makes 2000 a leap year and 2100 not one.
bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD HH:MM:SS" into local seconds since 1970-01-01 00:00:00 (every day 86400 of them).
std::optional<int64_t> local_moment(std::string_view text) {
    // A pattern in which d stands for a digit and any other character for itself. The length test
    // before the loop keeps both indexes in range.
    static constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
    if (text.size() != kForm.size()) return std::nullopt;
    for (size_t k = 0; k < kForm.size(); ++k)
        if (kForm[k] == 'd' ? !is_digit(text[k]) : text[k] != kForm[k]) return std::nullopt;
    // The pattern check has made every one of these pieces plain digits and the bounds fit their
    // widths, so decimal cannot fail and the optionals can be dereferenced.
    const long year = *decimal(text.substr(0, 4), 0, 9999);
    const long month = *decimal(text.substr(5, 2), 0, 99);
    const long day = *decimal(text.substr(8, 2), 0, 99);
    const long hour = *decimal(text.substr(11, 2), 0, 99);
    const long minute = *decimal(text.substr(14, 2), 0, 99);
    const long second = *decimal(text.substr(17, 2), 0, 99);
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before the next line uses it as an index into the day table.
    if (year < 1980 || year > 2099 || month < 1 || month > 12) return std::nullopt;
    // The extra day applies to February of a leap year only: 2024-02-29 passes with 28 + 1, while
    // 2023-02-29 is refused.
    if (day < 1 || day > kDaysIn[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    struct tm fields {};
    // struct tm counts years from 1900 and months from 0, so 1980-01 is stored as 80 and 0. With
    // timegm, 1980-01-01 00:00:00 gives 3652 days of 86400 seconds, which is 315532800.
    fields.tm_year = int(year - 1900);
    fields.tm_mon = int(month - 1);
    fields.tm_mday = int(day);
    fields.tm_hour = int(hour);
    fields.tm_min = int(minute);
    fields.tm_sec = int(second);
    return int64_t(timegm(&fields));  // the local fields counted as they stand, without a time zone
}

// iscsi://HOST[:PORT]/IQN/LUN. Only the form is checked here; the device checks the rest.
enum class UrlCheck { Good, Bad, Credentials };
// Cuts the text in order: scheme, authority up to the next slash, an optional port, the target
// name up to the following slash, and the LUN. The ID in front of the URL has already been removed
// by gather.
UrlCheck iscsi_url_form(std::string_view url) {
    static constexpr std::string_view kScheme = "iscsi://";
    if (url.substr(0, kScheme.size()) != kScheme) return UrlCheck::Bad;
    url.remove_prefix(kScheme.size());
    const auto slash = url.find('/');
    if (slash == std::string_view::npos) return UrlCheck::Bad;
    std::string_view authority = url.substr(0, slash);
    // A result of its own rather than Bad, so that gather can explain why a user or password does
    // not belong here instead of quoting the value.
    if (authority.find('@') != std::string_view::npos) return UrlCheck::Credentials;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {  // [IPv6]
        // The brackets are needed because the address itself has colons; the port is looked for
        // only after the closing one. A close at index 1 means empty brackets.
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return UrlCheck::Bad;
        for (const char c : authority.substr(1, close - 1))
            if (hex_digit(c) < 0 && c != ':' && c != '.') return UrlCheck::Bad;
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            // After the bracket only a colon and a port may follow; other text there makes the URL
            // bad.
            if (rest[0] != ':') return UrlCheck::Bad;
            port = rest.substr(1);
            if (port.empty()) return UrlCheck::Bad;
        }
    } else {
        // Without a colon this is npos, and the host is then the whole authority.
        const auto colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty()) return UrlCheck::Bad;
        for (const char c : host)
            if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '.' && c != '-')
                return UrlCheck::Bad;
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return UrlCheck::Bad;
        }
    }
    // A colon with nothing after it was refused above, so an empty port here means that none was
    // given.
    if (!port.empty() && !decimal(port, 1, 65535)) return UrlCheck::Bad;
    std::string_view path = url.substr(slash + 1);
    const auto second = path.find('/');
    // The target name must not be empty, and there must be a slash after it. The LUN is everything
    // behind that slash, so one more slash fails the digit test.
    if (second == std::string_view::npos || second == 0) return UrlCheck::Bad;
    for (const char c : path.substr(0, second))
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return UrlCheck::Bad;
    if (!decimal(path.substr(second + 1), 0, 255)) return UrlCheck::Bad;
    return UrlCheck::Good;
}

// ---- What the command line asks for ----

struct DiskSetting {
    // From 0 to 7, checked by gather. Whether a disk is there is known only in apply, once disks
    // have been removed and added.
    int id;
    std::string setting;  // as given, for messages
};

// What gather collects and apply reads. The optionals keep "not given" apart from any value, so
// apply overwrites only those configuration fields that the command line named.
struct Request {
    // gather enters repeatable options here too, and apply depends on that to find a --peer-opt
    // given together with --no-peer.
    std::set<Opt> given;  // single-value options and flags seen
    std::optional<uint8_t> chip;
    std::optional<std::pair<int, int>> fifo_stuck, counter_stuck;
    std::optional<int> fifo_count_off;
    std::vector<int> no_disks, disks;
    std::vector<std::pair<int, std::string>> iscsi;
    std::vector<DiskSetting> disk_settings;
    std::optional<int> peer_id;
    std::optional<uint64_t> peer_gap_ns;
    std::optional<std::pair<uint32_t, uint8_t>> peer_sdtr;
    std::optional<uint8_t> peer_sense_length;
    std::optional<std::vector<PeerStep>> peer_script;
    std::vector<std::string> peer_faults;  // as given, in order
    std::optional<std::string> trace, vcd, summary, report;
    bool trace_only_cable = false;
    // The boards after the first: what each --board was given. Before the first --board, the first
    // one's settings gather in [0] all the same.
    struct Board {
        std::optional<std::string> keys, screen;
        std::optional<int> id;
    };
    // Apart from the case of no --board, this equals the number of entries in boards. With 0 that
    // list still has one entry, so test this count, not the list, to learn whether other boards
    // exist.
    int boards_given = 0;
    // Starts with one entry so that back() in gather and front() in apply have something to refer
    // to.
    std::vector<Board> boards{Board{}};
    std::optional<uint64_t> trace_limit;
    std::optional<int64_t> start_time;
    std::optional<std::string> keys;
    std::optional<double> pace;
};

// Only for options with a value: a flag's takes is null and must not reach this.
std::string takes(const Spec& s) { return std::string(s.name) + " takes " + s.takes; }
std::string bad_value(const Spec& s, std::string_view value) { return takes(s) + ", not " + shown(value); }

// The settings of --disk-opt: flags, numbers, and counts whose absence is -1 (max-offset, a byte, is
// its own case).
const struct {
    const char* name;
    bool DiskConfig::*flag;
} kDiskFlags[] = {
    {"never-disconnect", &DiskConfig::never_disconnect}, {"reject-sdtr", &DiskConfig::reject_sdtr},
    {"unit-attention", &DiskConfig::unit_attention},     {"always-check", &DiskConfig::always_check},
    {"unsupported-message", &DiskConfig::unsupported_message}, {"parity-fault", &DiskConfig::parity_fault},
    {"short-sense", &DiskConfig::short_sense},           {"corrupt-read", &DiskConfig::corrupt_read},
    {"ignore-atn", &DiskConfig::ignore_atn},             {"stay-connected", &DiskConfig::stay_connected},
    {"save-only", &DiskConfig::save_only},               {"bad-identify", &DiskConfig::bad_identify},
    {"wrong-data-phase", &DiskConfig::wrong_data_phase}, {"zero-sense-length", &DiskConfig::zero_sense_length},
    {"drop-command", &DiskConfig::drop_command},         {"reject-extended", &DiskConfig::reject_extended},
};
// Plain numbers with their own lower bound, stored through the member pointer. takes repeats the
// bounds as text for the error message, so the two change together.
const struct {
    const char* name;
    const char* takes;
    long lo, hi;
    uint32_t DiskConfig::*field;
} kDiskNumbers[] = {
    {"min-period", "NS, 0-1000000", 0, 1'000'000, &DiskConfig::min_period_ns},
    {"reject-below", "NS, 0-1000000", 0, 1'000'000, &DiskConfig::reject_sdtr_below_ns},
    {"capacity", "BLOCKS, 1-2097152", 1, 0x200000, &DiskConfig::capacity_blocks},
    {"block-size", "BYTES, a power of two 256-16384", 256, 16384, &DiskConfig::block_size},
};
// Kept outside the tables because its field is a single byte and does not fit either member
// pointer type.
constexpr const char* kMaxOffset = "max-offset";
// Not a flag in DiskConfig: it sets the write count to 0. It is handled by name in
// apply_disk_setting and listed separately in the completions.
constexpr const char* kWriteProtect = "write-protect";  // write-protect-after=0
// Here 0 is a real value, such as a read that ends before its first byte, so the lower bound is
// fixed at 0.
const struct {
    const char* name;
    const char* takes;
    long hi;
    int DiskConfig::*field;
} kDiskCounts[] = {
    {"reject-sdtr-after", "N, 0-1000000", 1'000'000, &DiskConfig::reject_sdtr_after},
    {"reply-offset", "N, 0-255", 255, &DiskConfig::reply_offset},
    {"reply-period", "NS, 0-1020", 1020, &DiskConfig::reply_period_ns},
    {"short-read", "BYTES, 0-16777216", 16'777'216, &DiskConfig::short_read},
    {"write-protect-after", "WRITES, 0-1000000", 1'000'000, &DiskConfig::write_protect_after},
};

// One disk setting onto `d`; an error message, or empty.
std::string apply_disk_setting(DiskConfig& d, const std::string& setting) {
    // The result depends on the setting's text alone, not on what d holds. gather relies on this
    // to try a setting on a scratch disk, and apply to repeat it later without looking at the
    // message.
    const Spec& s = spec_of(Opt::DiskOpt);
    const auto eq = setting.find('=');
    const std::string name = setting.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    if (name == kWriteProtect) {  // protected from power-on
        if (eq != std::string::npos) return "--disk-opt write-protect takes no value, not " + shown(value);
        // With 0 the unit's count of accepted writes has reached the limit at the first write,
        // which is refused. With write-protect-after=3 the first three writes are kept and the
        // fourth is refused.
        d.write_protect_after = 0;
        return {};
    }
    for (const auto& f : kDiskFlags) {
        if (name != f.name) continue;
        if (eq != std::string::npos) return std::string("--disk-opt ") + f.name + " takes no value, not " + shown(value);
        d.*f.flag = true;
        return {};
    }
    for (const auto& n : kDiskNumbers) {
        if (name != n.name) continue;
        // Without "=" the value is empty and decimal refuses it, so a bare "capacity" gets the
        // message about its range.
        auto v = decimal(value, n.lo, n.hi);
        if (!v || (n.field == &DiskConfig::block_size && (*v & (*v - 1)) != 0))
            return std::string("--disk-opt ") + n.name + "= takes " + n.takes + ", not " + shown(value);
        d.*n.field = uint32_t(*v);
        return {};
    }
    if (name == kMaxOffset) {
        auto v = decimal(value, 0, 15);
        if (!v) return "--disk-opt max-offset= takes N, 0-15, not " + shown(value);
        d.max_offset = uint8_t(*v);
        return {};
    }
    for (const auto& n : kDiskCounts) {
        if (name != n.name) continue;
        auto v = decimal(value, 0, n.hi);
        if (!v) return std::string("--disk-opt ") + n.name + "= takes " + n.takes + ", not " + shown(value);
        d.*n.field = int(*v);
        return {};
    }
    return bad_value(s, setting);
}

// The settings of the simulated unit behind a disk's bus side, which a real iSCSI target has of its own:
// its capacity, its block size, what its medium and its sense data do.
bool is_unit_setting(const std::string& setting) {
    // Compares the name alone, so "capacity=100" and "capacity=200" give the same answer. A new
    // setting that the simulated unit acts on belongs in this list, or it would be accepted for a
    // real target.
    const std::string name = setting.substr(0, setting.find('='));
    return name == "capacity" || name == "block-size" || name == "short-read" || name == "zero-sense-length" ||
           name == "write-protect" || name == "write-protect-after";
}

std::string disk_list(const BenchConfig& config) {
    // The result is put inside parentheses in longer messages, so it has no full stop. With disks
    // 0 and 2 it reads "the cable has disks at 0, 2".
    if (config.disks.empty()) return "the cable has no disk";
    std::string out = "the cable has disks at";
    for (size_t k = 0; k < config.disks.size(); ++k) out += (k ? ", " : " ") + std::to_string(config.disks[k].id);
    return out;
}

// Step one: one option and its value into the request; an error message, or empty.
std::string gather(const Spec& s, const std::string& value, Request& r) {
    // A flag given twice is harmless and passes. Repeatable options pass as well and are compared
    // item by item in their own cases.
    if (!s.repeatable && s.value && r.given.count(s.opt))
        return std::string(s.name) + " is given more than once; it takes one " + s.value;
    r.given.insert(s.opt);
    // Refers to the newest board, to which the --board-... options belong. The Board case may grow
    // the vector and so invalidate this reference; it returns without using it again.
    Request::Board& board = r.boards.back();
    switch (s.opt) {
    case Opt::Help:
    case Opt::Version:
    case Opt::NoPeer:
    case Opt::PeerSdtrOnce:
        return {};
    case Opt::Board:
        // The first --board adopts entry 0, with whatever was gathered before it; only later ones
        // add an entry. So "--board-id 3 --board --board --board-id 4" gives two boards, with IDs
        // 3 and 4.
        if (++r.boards_given > 1) r.boards.emplace_back();
        return {};
    case Opt::Chip: {
        auto v = hex_byte(value);
        if (!v) return bad_value(s, value);
        r.chip = uint8_t(*v);
        return {};
    }
    case Opt::FifoStuck:
    case Opt::CounterStuck: {
        // Set by decimal_pair only on success; the early return keeps them from being read
        // otherwise. The FIFO is 8 bits wide and the counter 16, hence the top bits 7 and 15.
        long bit, level;
        if (!decimal_pair(value, s.opt == Opt::FifoStuck ? 7 : 15, 1, bit, level)) return bad_value(s, value);
        (s.opt == Opt::FifoStuck ? r.fifo_stuck : r.counter_stuck) = std::pair<int, int>(int(bit), int(level));
        return {};
    }
    case Opt::FifoCountOff: {
        auto v = signed_decimal(value, -16, 16);
        if (!v) return bad_value(s, value);
        r.fifo_count_off = int(*v);
        return {};
    }
    case Opt::NoDisk:
    case Opt::Disk: {
        auto v = decimal(value, 0, 7);
        if (!v) return bad_value(s, value);
        std::vector<int>& ids = s.opt == Opt::Disk ? r.disks : r.no_disks;
        for (int id : ids)
            if (id == *v) return std::string(s.name) + " " + value + " is given more than once";
        ids.push_back(int(*v));
        return {};
    }
    case Opt::DiskOpt: {
        const auto colon = value.find(':');
        // The first colon ends the ID. When there is none, the whole value is tried as an ID and
        // the next line refuses it in any case; an empty setting after the colon is refused there
        // too.
        auto id = decimal(value.substr(0, colon == std::string::npos ? value.size() : colon), 0, 7);
        if (colon == std::string::npos || !id || colon + 1 == value.size()) return bad_value(s, value);
        const std::string setting = value.substr(colon + 1);
        // Checked on a scratch disk now, so that a bad setting is named before any contradiction.
        DiskConfig scratch;
        if (std::string e = apply_disk_setting(scratch, setting); !e.empty()) return e;
        const std::string name = setting.substr(0, setting.find('='));
        // write-protect and write-protect-after=WRITES are two forms of one setting.
        const auto same = [](const std::string& a, const std::string& b) {
            return a == b || (a.rfind("write-protect", 0) == 0 && b.rfind("write-protect", 0) == 0);
        };
        // Duplicates are judged per disk and by name without the value, so capacity=10 and
        // capacity=20 on one disk clash while the same setting on two disks is fine.
        for (const auto& d : r.disk_settings) {
            const std::string other = d.setting.substr(0, d.setting.find('='));
            if (d.id != *id || !same(other, name)) continue;
            const std::string named = "--disk-opt " + std::to_string(*id) + ":" + name;
            if (other == name) return named + " is given more than once";
            return named + " contradicts " + std::to_string(*id) + ":" + other;
        }
        r.disk_settings.push_back(DiskSetting{int(*id), setting});
        return {};
    }
    case Opt::Iscsi: {
        // The URL has colons of its own; only the first one in the value separates the ID.
        const auto colon = value.find(':');
        auto id = decimal(value.substr(0, colon == std::string::npos ? value.size() : colon), 0, 7);
        if (colon == std::string::npos || !id) return bad_value(s, value);
        const std::string url = value.substr(colon + 1);
        switch (iscsi_url_form(url)) {
        case UrlCheck::Good: break;
        case UrlCheck::Credentials:
            // Not shown back: it may hold a password.
            return takes(s) + "; a user or password does not go in the URL (the command line is visible "
                              "to every user of the machine)";
        case UrlCheck::Bad: return bad_value(s, value);
        }
        for (const auto& d : r.iscsi)
            if (d.first == *id) return "--iscsi " + std::to_string(*id) + " is given more than once";
        r.iscsi.emplace_back(int(*id), url);
        return {};
    }
    case Opt::PeerId: {
        auto v = decimal(value, 0, 7);
        if (!v) return bad_value(s, value);
        r.peer_id = int(*v);
        return {};
    }
    case Opt::PeerGap: {
        auto v = decimal(value, 0, 60'000'000);
        if (!v) return bad_value(s, value);
        // Stored in nanoseconds: the longest gap, 60000000 us, is 60000000000 ns, so the widening
        // has to come before the multiplication.
        r.peer_gap_ns = uint64_t(*v) * 1000;
        return {};
    }
    case Opt::PeerSdtr: {
        long period, offset;
        if (!decimal_pair(value, 1020, 255, period, offset)) return bad_value(s, value);
        r.peer_sdtr = std::pair<uint32_t, uint8_t>(uint32_t(period), uint8_t(offset));
        return {};
    }
    case Opt::PeerSenseLength: {
        auto v = decimal(value, 0, 255);
        if (!v) return bad_value(s, value);
        r.peer_sense_length = uint8_t(*v);
        return {};
    }
    case Opt::PeerScript: {
        std::vector<PeerStep> script;
        size_t at = 0;
        for (;;) {  // every item between commas must be a step: no empty one, no trailing comma
            const auto comma = value.find(',', at);
            // Takes the item from at up to the next comma, or to the end. For "tur,read6" the
            // items start at 0 and 4; "tur," leaves an empty last item, which is no step.
            auto step = peer_step(std::string_view(value).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (!step) return bad_value(s, value);
            script.push_back(*step);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        // Stored only after the last item has passed, so a script with one bad step leaves the
        // request without any.
        r.peer_script = std::move(script);
        return {};
    }
    case Opt::PeerOpt: {
        PeerFaults scratch;  // checked on its own now, so that a bad value is named first
        if (std::string e = apply_peer_fault(scratch, value); !e.empty()) return e;
        // Compared without the value, so atn-at=status and atn-at=data-in count as the same fault
        // given twice.
        const std::string name = value.substr(0, value.find('='));
        for (const std::string& given : r.peer_faults)
            if (given.substr(0, given.find('=')) == name) return "--peer-opt " + name + " is given more than once";
        r.peer_faults.push_back(value);
        return {};
    }
    case Opt::Trace:
    case Opt::Vcd:
    case Opt::Summary:
        if (value.empty()) return bad_value(s, value);
        (s.opt == Opt::Trace ? r.trace : s.opt == Opt::Vcd ? r.vcd : r.summary) = value;
        return {};
    case Opt::Report:
        if (value.empty()) return bad_value(s, value);
        r.report = value;
        return {};
    case Opt::BoardScreen:
        if (value.empty()) return bad_value(s, value);
        if (board.screen) return "--board-screen is given more than once for one --board";
        board.screen = value;
        return {};
    case Opt::TraceOnly:
        if (value != "cable") return bad_value(s, value);
        r.trace_only_cable = true;
        return {};
    case Opt::BoardId: {
        auto v = decimal(value, 0, 7);
        if (!v) return bad_value(s, value);
        if (board.id) return "--board-id is given more than once for one --board";
        board.id = int(*v);
        return {};
    }
    case Opt::TraceLimit: {
        auto v = decimal(value, 1, kMaxTraceLimitMb);
        if (!v) return bad_value(s, value);
        // Widened before the shift: 64 becomes 67108864 bytes, and the largest value, 65536, no
        // longer fits in 32 bits.
        r.trace_limit = uint64_t(*v) << 20;
        return {};
    }
    case Opt::BoardKeys: {
        std::string keys, bad;
        if (value.empty()) return bad_value(s, value);
        if (!decode_keys(value, keys, bad)) return takes(s) + "; " + shown(bad) + " is none of them";
        if (board.keys) return "--board-keys is given more than once for one --board";
        board.keys = keys;
        return {};
    }
    case Opt::Keys: {
        std::string keys, bad;
        if (value.empty()) return bad_value(s, value);
        if (!decode_keys(value, keys, bad)) return takes(s) + "; " + shown(bad) + " is none of them";
        r.keys = keys;
        return {};
    }
    case Opt::Pace: {
        auto v = pace_factor(value);
        if (!v) return bad_value(s, value);
        r.pace = *v;
        return {};
    }
    case Opt::StartTime: {
        auto v = local_moment(value);
        if (!v) return bad_value(s, value);
        r.start_time = *v;
        return {};
    }
    }
    return {};
}

// The pointer leads into the vector and is valid only until a disk is added or removed. apply
// searches again after push_back for that reason.
DiskConfig* find_disk(BenchConfig& config, int id) {
    for (auto& d : config.disks)
        if (d.id == id) return &d;
    return nullptr;
}

// The boards after the first, onto a cable whose disks and peer are in place: each at an ID of its
// own, and no more of them than the cable has IDs.
std::string apply_boards(const Request& r, BenchConfig& config, int first_board_id) {
    // The IDs in use. As a set it counts an ID once when a disk and the peer share it, as both do
    // at ID 0 on the standard bench.
    std::set<int> taken{first_board_id};
    for (const auto& d : config.disks) taken.insert(d.id);
    if (config.peer.present) taken.insert(config.peer.id);
    // A copy from before the other boards claim their IDs. The count at the end needs the devices
    // without those boards, or a board with an ID would be counted twice.
    const std::set<int> devices = taken;
    for (int k = 0; k < r.boards_given; ++k) {
        const Request::Board& b = r.boards[size_t(k)];
        BoardConfig board;
        // An ID is optional. A board without one keeps the default of BoardConfig and takes no
        // entry in taken, but still counts against the eight IDs below.
        if (b.id) {
            const std::string named = "--board-id " + std::to_string(*b.id);
            if (*b.id == first_board_id) return named + ": ID " + std::to_string(*b.id) + " is the first board's own";
            if (find_disk(config, *b.id))
                return named + ": the disk at ID " + std::to_string(*b.id) + " is there (--no-disk " +
                       std::to_string(*b.id) + " removes it)";
            if (config.peer.present && config.peer.id == *b.id)
                return named + ": the peer initiator is at ID " + std::to_string(*b.id) + " (--peer-id moves it)";
            // The first board, the disks and the peer were ruled out above with messages of their
            // own, so a match here can only be an earlier --board-id.
            if (taken.count(*b.id)) return named + " is given to two boards";
            taken.insert(*b.id);
            board.id = *b.id;
        }
        if (b.keys) board.keys = *b.keys;
        if (b.screen) board.screen_path = *b.screen;
        config.boards.push_back(board);
    }
    // With the first board at 6, disks at 0 and 2 and the peer at 0, three IDs are in use. Five
    // more boards fit, since 3 + 5 is 8; a sixth is refused, and the message says that 5 are left.
    if (int(devices.size()) + r.boards_given > 8)
        return "--board is given " + std::to_string(r.boards_given) + " times, but the cable's 8 IDs leave " +
               std::to_string(8 - int(devices.size())) + " for other boards (" + disk_list(config) +
               (config.peer.present ? ", the peer initiator at " + std::to_string(config.peer.id) : std::string()) +
               ", the first board at " + std::to_string(first_board_id) + ")";
    return {};
}

// Step two: the request as a whole onto the configuration; an error message, or empty.
std::string apply(const Request& r, BenchConfig& config) {
    // Masked to the range of a bus ID, so the comparisons with --disk, --iscsi, --peer-id and
    // --board-id work on 0 to 7. An error further down can leave the configuration partly changed,
    // so it is not to be used after a failed parse.
    const int board = config.board_id_hint & 7;
    const std::string board_text = ": ID " + std::to_string(board) + " is the board's own";

    if (r.chip) config.chip.revision = *r.chip;
    if (r.fifo_stuck) {
        config.chip.faults.fifo_bit_stuck = r.fifo_stuck->first;
        config.chip.faults.fifo_bit_stuck_value = r.fifo_stuck->second;
    }
    if (r.counter_stuck) {
        config.chip.faults.counter_bit_stuck = r.counter_stuck->first;
        config.chip.faults.counter_bit_stuck_value = r.counter_stuck->second;
    }
    if (r.fifo_count_off) config.chip.faults.fifo_count_offset = *r.fifo_count_off;

    // The disks: removals from the cable as it was, then additions, then what each one does.
    for (const int id : r.no_disks) {
        // Compared with the additions first: otherwise removing and adding the same ID would
        // quietly give a fresh disk, as the request does not record which option came first.
        for (const int added : r.disks)
            if (added == id) return "--disk " + std::to_string(id) + " contradicts --no-disk " + std::to_string(id);
        for (const auto& d : r.iscsi)
            if (d.first == id) return "--iscsi " + std::to_string(id) + ":... contradicts --no-disk " + std::to_string(id);
        if (!find_disk(config, id))
            return "--no-disk " + std::to_string(id) + ": no disk at ID " + std::to_string(id) + " (" + disk_list(config) + ")";
    }
    // A second loop, so that each removal has been checked, and the disks listed in an error
    // message, while the cable was still as it began.
    for (const int id : r.no_disks)
        std::erase_if(config.disks, [id](const DiskConfig& d) { return d.id == id; });
    for (const int id : r.disks) {
        if (id == board) return "--disk " + std::to_string(id) + board_text;
        // Asking for a disk that is already there is no error and leaves it as it is.
        if (!find_disk(config, id)) config.disks.push_back(DiskConfig{.id = id});
    }
    for (const auto& [id, url] : r.iscsi) {
        if (id == board) return "--iscsi " + std::to_string(id) + board_text;
        if (!find_disk(config, id)) config.disks.push_back(DiskConfig{.id = id});
        // An existing disk keeps its other fields and gains the URL; a missing one was added on
        // the line before, so the search succeeds.
        find_disk(config, id)->iscsi_url = url;
    }
    // Comes after the additions so that a setting can name a disk that --disk or --iscsi put on
    // the cable, wherever the options stood on the command line.
    for (const auto& s : r.disk_settings) {
        const std::string named = "--disk-opt " + std::to_string(s.id) + ":" + s.setting;
        DiskConfig* d = find_disk(config, s.id);
        if (!d) {
            // The disk may be missing because this same command line removed it; saying so helps
            // more than the general answer below.
            for (const int id : r.no_disks)
                if (id == s.id) return named + " names the disk that --no-disk " + std::to_string(id) + " removes";
            return named + ": no disk at ID " + std::to_string(s.id) + " (" + disk_list(config) + "; --disk " +
                   std::to_string(s.id) + " adds one)";
        }
        if (!d->iscsi_url.empty() && is_unit_setting(s.setting))
            return named + ": the disk at ID " + std::to_string(s.id) +
                   " is a real target over iSCSI, whose capacity, block size, medium and sense data are its own";
        // The message is dropped because gather has already run the same text on a scratch disk
        // and got none.
        apply_disk_setting(*d, s.setting);
    }

    // The peer initiator.
    if (r.given.count(Opt::NoPeer)) {
        // Any option that configures the peer contradicts its absence. A new peer option has to be
        // added to this list, or it would be ignored without a word.
        for (const Opt o : {Opt::PeerId, Opt::PeerGap, Opt::PeerSdtr, Opt::PeerSdtrOnce, Opt::PeerSenseLength,
                            Opt::PeerScript, Opt::PeerOpt})
            if (r.given.count(o)) return std::string(spec_of(o).name) + " contradicts --no-peer";
        config.peer.present = false;
    }
    if (r.peer_id) {
        if (*r.peer_id == board) return "--peer-id " + std::to_string(*r.peer_id) + board_text;
        config.peer.id = *r.peer_id;
    }
    // Tested after --peer-id has taken effect and the URLs are in place, so it is the peer's final
    // ID that is compared.
    if (config.peer.present) {
        // The peer may be the initiator side of a simulated disk (the standard bench's disk at 0 is
        // both), but a real target behind iSCSI starts no commands of its own.
        if (const DiskConfig* d = find_disk(config, config.peer.id); d && !d->iscsi_url.empty())
            return "--iscsi " + std::to_string(d->id) + ":... puts a real target at the peer initiator's ID " +
                   std::to_string(d->id) + " (move the peer with --peer-id, or remove it with --no-peer)";
    }
    if (r.peer_gap_ns) config.peer.gap_ns = *r.peer_gap_ns;
    if (r.peer_sdtr) {
        config.peer.sdtr_period_ns = r.peer_sdtr->first;
        config.peer.sdtr_offset = r.peer_sdtr->second;
    }
    if (r.given.count(Opt::PeerSdtrOnce)) config.peer.sdtr_after_reset = false;
    if (r.peer_sense_length) config.peer.sense_allocation = *r.peer_sense_length;
    if (r.peer_script) config.peer.script = *r.peer_script;
    // Already checked one by one in gather, so the returned message is empty. Faults of different
    // names add up in the same PeerFaults.
    for (const std::string& f : r.peer_faults) apply_peer_fault(config.peer.faults, f);

    // Outputs and the clock.
    if (r.trace) config.trace_path = *r.trace;
    if (r.vcd) config.vcd_path = *r.vcd;
    if (r.summary) config.summary_path = *r.summary;
    if (r.report) config.report_path = *r.report;
    if (r.trace_only_cable) {
        if (!r.trace) return "--trace-only needs --trace (it chooses what the listing shows)";
        config.trace_cable_only = true;
    }
    if (r.trace_limit) {
        // Looks at entry 0 even when no --board was given. Then --board-screen passes this test
        // and is refused a few lines further down with the message that fits it better.
        const bool screen_file = std::any_of(r.boards.begin(), r.boards.end(), [](const Request::Board& b) { return b.screen.has_value(); });
        if (!r.trace && !r.vcd && !screen_file)
            return "--trace-limit needs --trace, --vcd or --board-screen (it bounds their files)";
        config.trace_limit_bytes = *r.trace_limit;
    }
    if (r.boards_given == 0) {
        // Without --board, stray board options have gathered in entry 0, the only one there is.
        // apply_boards would not visit it, so they are refused here rather than lost.
        const Request::Board& b = r.boards.front();
        if (b.keys) return "--board-keys needs --board (it types on that board)";
        if (b.screen) return "--board-screen needs --board (it is that board's screen)";
        if (b.id) return "--board-id needs --board (it is that board's bus ID)";
    }
    // Has to follow the disk and peer steps, because it takes the free IDs from the configuration
    // as they left it.
    if (std::string e = apply_boards(r, config, board); !e.empty()) return e;
    if (r.start_time) {
        config.has_start_time = true;
        config.start_time = *r.start_time;
    }
    if (r.keys) config.keys = *r.keys;
    if (r.pace) config.pace = *r.pace;
    return {};
}

}  // namespace

OptionsResult parse_options(int argc, char** argv, BenchConfig& config) {
    OptionsResult result;
    // Clears the help and version requests, so an error outweighs a --help given earlier on the
    // same line.
    auto fail = [&](const std::string& message) {
        result.ok = false;
        result.error = message;
        result.help = result.version = false;
        return result;
    };
    Request request;
    bool first_of_help_or_version_seen = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-")
            return fail("unexpected argument " + shown(arg) + " (the bench takes options only; --help lists them)");
        // Accepted, but nothing may follow it: the next argument is refused by the check above as
        // the bench has no operands.
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        // Splits at the first "=" only, so "--disk-opt=0:capacity=100" gives the value
        // "0:capacity=100". has_value keeps "--trace=", an empty value, apart from "--trace",
        // which takes the next argument.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        const Spec* s = find_spec(arg);
        if (!s) return fail("unknown option " + shown(arg) + " (--help lists the options)");
        if (!s->value && has_value) return fail(std::string(s->name) + " takes no value, not " + shown(value));
        if (s->value && !has_value) {
            if (i + 1 >= argc) return fail(takes(*s) + ", and none was given");
            // The next argument is taken whatever it looks like, even with a leading dash;
            // "--fifo-count-off -1" depends on that.
            value = argv[++i];
        }
        if (std::string e = gather(*s, value, request); !e.empty()) return fail(e);
        // The loop goes on after --help, so a bad option later on the line is still reported.
        if ((s->opt == Opt::Help || s->opt == Opt::Version) && !first_of_help_or_version_seen) {
            first_of_help_or_version_seen = true;
            (s->opt == Opt::Help ? result.help : result.version) = true;  // the first of them is answered
        }
    }
    // Runs once, after the last argument, so contradictions are found in whatever order the
    // options came. It runs for --help and --version as well.
    if (std::string e = apply(request, config); !e.empty()) return fail(e);
    return result;
}

// Lays out one entry: the option on the left, the description from column 29 on, and continuation
// lines indented to match. Each line of the description ends in a newline.
std::string option_line(std::string left, std::string_view help) {
    constexpr size_t kColumn = 29;
    std::string out;
    if (help.substr(0, 1) == "\n") {  // a long value: the description starts on the next line
        // For --start-time the left part is 36 characters, wider than the column. It gets a line
        // of its own, and blanks take its place before the description.
        out += left + "\n";
        left = std::string(kColumn, ' ');
        help.remove_prefix(1);
    } else {
        // Pads to the column, or by one blank when the name is as long as the column or longer, so
        // that name and description do not run together.
        left.resize(std::max(kColumn, left.size() + 1), ' ');
    }
    for (bool first = true; !help.empty(); first = false) {
        const auto nl = help.find('\n');
        out += (first ? left : std::string(kColumn, ' ')) + std::string(help.substr(0, nl)) + "\n";
        // Moves past the newline. At the last piece the view becomes empty, which ends the loop;
        // first makes sure that the option's name is printed once.
        help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    }
    return out;
}

std::string options_list() {
    std::string out;
    for (const Spec& s : kSpecs) {
        std::string left = std::string("  ") + s.name;
        // The short form is not in the table, so it is added here by hand, as find_spec does for
        // its lookup.
        if (s.opt == Opt::Help) left = "  -h, --help";
        if (s.value) left += std::string(" ") + s.value;
        out += option_line(left, s.help);
    }
    return out;
}

std::string options_help() {
    // The bench described in this text is written out by hand, so a change to the default IDs has
    // to be made here too.
    return "Usage: qs4 [OPTION]...\n"
           "The QS420 AT board test program on a simulated bench: a QS420 board (ID 6) in a\n"
           "PC/AT, disks at IDs 0 and 2, a peer initiator at ID 0. The options set up the\n"
           "bench; the program itself takes none, and the defaults need none. Keys come\n"
           "from the terminal or a pipe.\n"
           "\n" +
           options_list() +
           "\n"
           "Exit status: 0 after 'q' or the end of the keys; 1 when the screen or an output\n"
           "file lost output; 2 for a bad option or an output file that cannot be written;\n"
           "3 when a bench device failed during the run (a real target lost); 128 + N after\n"
           "signal N.\n";
}

std::vector<OptionCompletion> option_completions() {
    using Value = OptionCompletion::Value;
    std::vector<OptionCompletion> out;
    for (const Spec& s : kSpecs) {
        OptionCompletion c;
        c.name = s.name;
        // The placeholder decides: a value named FILE completes as a path and other values as free
        // text. A flag keeps the default of OptionCompletion, and the blocks below replace the
        // kind where a word list exists.
        if (s.value) c.value = std::string_view(s.value) == "FILE" ? Value::File : Value::Any;
        if (s.words) {
            c.value = Value::Word;
            // Cuts the blank-separated list: "11 91 A2" gives three words. Two blanks in a row
            // would give an empty word, so the table uses single ones.
            for (std::string_view w = s.words; !w.empty();) {
                const auto blank = w.find(' ');
                c.words.emplace_back(w.substr(0, blank));
                w = blank == std::string_view::npos ? std::string_view() : w.substr(blank + 1);
            }
        }
        if (s.opt == Opt::PeerScript) {
            c.value = Value::CommaList;
            for (const auto& step : kPeerSteps) c.words.emplace_back(step.name);
        }
        if (s.opt == Opt::PeerOpt) {
            c.value = Value::Word;
            for (const char* f : kPeerFlags) c.words.emplace_back(f);
            for (const auto& p : kPeerPoints) {
                // apply_peer_fault refuses atn-at=message-out, so it is not offered, while
                // reset-at takes all the points.
                if (p.point != PeerPoint::MessageOut) c.words.push_back(std::string("atn-at=") + p.name);
                c.words.push_back(std::string("reset-at=") + p.name);
            }
            c.words.emplace_back("reselect=never");
            // A trailing "=" marks a word that still needs its number, as with the disk settings
            // below.
            c.words.emplace_back("stop-after=");
        }
        if (s.opt == Opt::DiskOpt) {
            c.value = Value::IdSetting;
            // Built from the tables that apply_disk_setting searches, plus the two names it
            // handles itself, so the words offered are the ones accepted.
            for (const auto& f : kDiskFlags) c.words.emplace_back(f.name);
            c.words.emplace_back(kWriteProtect);
            for (const auto& n : kDiskNumbers) c.words.push_back(std::string(n.name) + "=");
            c.words.push_back(std::string(kMaxOffset) + "=");
            for (const auto& n : kDiskCounts) c.words.push_back(std::string(n.name) + "=");
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The reverse of peer_step, over the same table. The result points to a string literal, so it
// stays valid and must not be freed.
const char* peer_step_name(PeerStep step) {
    for (const auto& s : kPeerSteps)
        if (s.step == step) return s.name;
    return "?";
}

const char* peer_point_name(PeerPoint point) {
    for (const auto& p : kPeerPoints)
        if (p.point == point) return p.name;
    // Reached when the value is none of the named points; the caller still gets a printable
    // string, not null.
    return "-";
}

std::string version_text() {
    return "qs4 1.0\n"
           "The QS420 AT board test program on the simulated bench.\n";
}

}  // namespace bench
