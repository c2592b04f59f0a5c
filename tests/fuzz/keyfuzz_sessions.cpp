/*
 * Turns a 64-bit seed into one Session: the command-line options, the keys to pipe in and the
 * result to expect. make_session() takes its random choices from a single Rng, so the number and
 * order of draws decide what a seed produces, and an added draw shifts what is drawn after it.
 * Options runs first, noting which IDs have a disk, the peer or another board, and its later steps
 * read those notes to avoid conflicts. The key functions then append to a string what a user might
 * type at the menus, with wrong answers mixed in.
 */
#include "tests/fuzz/keyfuzz_sessions.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace keyfuzz {

namespace {

// SplitMix64: the same numbers from a seed on every platform and library.
class Rng {
public:
    // The seed is mixed first, so that neighbouring seeds do not give shifted copies of one sequence.
    explicit Rng(uint64_t seed) : s_(mix(seed ^ 0x2545F4914F6CDD1Dull)) {}
    // The state is a plain counter that moves by a fixed odd step; only the returned value is
    // mixed.
    uint64_t next() { return mix(s_ += 0x9E3779B97F4A7C15ull); }
    // n must not be zero, since it is the divisor of the remainder.
    unsigned below(unsigned n) { return unsigned(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    // Both ends are included: range(-2, 2) is -2 plus below(5). hi must not be less than lo.
    int range(int lo, int hi) { return lo + int(below(unsigned(hi - lo + 1))); }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(N)];
    }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        // An empty vector would make below() divide by zero, so callers either test for one first
        // or build a list that must have entries.
        return v[below(unsigned(v.size()))];
    }

private:
    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t s_;
};

// The mask keeps the result at two digits whatever the argument, so the small buffer is enough.
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// ---- keys ----------------------------------------------------------------------------------------

std::string decimal(Rng& r, int lo, int hi) {
    if (r.chance(8)) {  // not a number, or far too long a line
        static const char* const kJunk[] = {"abc", "-1", "99999999999", " ", "", "1x", "\b\b12", "0x10"};
        if (r.chance(30)) return std::string(size_t(r.range(80, 400)), char('0' + r.below(10)));
        return r.pick(kJunk);
    }
    return std::to_string(r.range(lo, hi));
}

// About one answer in twelve is bad: letters that are not hex digits, or a run of 80 to 300 f's
// that overruns a two-digit field.
std::string hexnum(Rng& r) {
    if (r.chance(8)) return r.chance(50) ? "zz" : std::string(size_t(r.range(80, 300)), 'f');
    return hex2(r.below(256));
}

// The two-key answers put a key that is neither yes nor no in front of a valid one, so their last
// character is still the answer. setup_menu() relies on that.
std::string yes_no(Rng& r) {
    static const char* const kAnswers[] = {"y", "n", "Y", "N", "xn", "qy"};
    return r.pick(kAnswers);
}

std::string stray_key(Rng& r) {
    static const char* const kStray[] = {"\x1b[A", "\x1b[B", "\x1bOP", "\x1b[15~", "\x1b", "\x7f", "\b", "\r",
                                         "\n",     "\r\n",   "\t",     "\x03",     "\x1c", "\x1a", "\xff", "\x80"};
    if (r.chance(60)) return r.pick(kStray);
    // The length is given explicitly, so a zero byte is kept as a key instead of ending the
    // string.
    return std::string(1, char(r.below(256)));
}

void setup_menu(Rng& r, std::string& k) {
    k += 's';
    for (int n = r.range(1, 6); n > 0; --n) {
        // The array holds a terminating zero, which the "- 1" in the next line keeps out of the
        // choice.
        static const char kFields[] = "aAbBcDfFimopzrtv18";
        const char field = kFields[r.below(sizeof kFields - 1)];
        k += field;
        switch (field) {
            case 'a':
                k += yes_no(r);
                // Only a yes is followed by a number. Looking at the last character also covers
                // "qy", where the first key is not the answer.
                if (k.back() == 'y' || k.back() == 'Y') k += hexnum(r) + "\r";
                break;
            case 'b': k += decimal(r, 1, 4096) + "\r" + decimal(r, 1, 32) + "\r"; break;
            case 'B': k += decimal(r, 0, 64) + "\r"; break;
            case 'i': k += hexnum(r) + "\r"; break;
            case 'm': k += decimal(r, 0, 7) + "\r"; break;
            case 't': k += decimal(r, 0, 7) + "\r"; break;
            case 'o': k += decimal(r, 0, 15) + "\r"; break;
            case 'p': k += decimal(r, 4, 35) + "\r"; break;
            case 'z': k += decimal(r, 0, 7) + "\r"; break;
            case 'r': k += decimal(r, 0, 255) + "\r"; break;
            case '1': k += decimal(r, 0, 15) + "\r"; break;
            case 'v': k += yes_no(r); break;
            default: k += yes_no(r); break;  // A c D f F 8
        }
        if (r.chance(5)) k += stray_key(r);
    }
    // Every number the menu asks again for gets a last valid answer, then the menu is left.
    k += "1\r";
    k += 'q';
}

// In all, 56% of the calls add a space, 24% another printable key and 20% nothing. With nothing
// added, a wait takes the first key of the next menu entry instead.
void after_scsi_step(Rng& r, std::string& k) {
    // The failure dump and "hit any key" wait for a key; a space or anything else.
    if (r.chance(80)) k += r.chance(70) ? " " : std::string(1, char(r.range(33, 126)));
}

// Appends the keys of one main menu choice, with w as a percentage that falls into bands: below 20
// is the setup menu, 20 to 37 a command by opcode, and so on. heavy is shared by the calls for one
// key string and caps the two slow choices, 't' and '4', at two together. Once it is used up, w
// from 38 to 51 falls through to the "coO" branch, which then takes 24% instead of 10%.
void main_menu_entry(Rng& r, std::string& k, int& heavy) {
    const unsigned w = r.below(100);
    if (w < 20) {
        setup_menu(r, k);
    } else if (w < 38) {
        static const char* const kOps[] = {"00", "03", "08", "0a", "28", "2a", "50", "0A", "2A", "ff", "12"};
        k += 'e';
        k += r.chance(90) ? r.pick(kOps) : hexnum(r);
        k += '\r';
        after_scsi_step(r, k);
    } else if (w < 45 && heavy < 2) {
        ++heavy;  // target mode runs until a key, 120 s of bench time with piped keys
        k += 't';
        k += r.chance(50) ? " " : "q";
        after_scsi_step(r, k);
    } else if (w < 52 && heavy < 2) {
        ++heavy;
        k += '4';
        k += r.chance(50) ? "x" : " ";  // a key during a pass, then the prompt's answer
        k += r.chance(60) ? "q" : " q";
        after_scsi_step(r, k);
    } else if (w < 62) {
        static const char kSpecial[] = "coO";
        k += kSpecial[r.below(3)];
        k += r.chance(85) ? (r.chance(50) ? "r" : "w") : stray_key(r);
        after_scsi_step(r, k);
    } else if (w < 68) {
        k += r.chance(50) ? 'd' : 'i';
        k += hexnum(r) + "\r";
    } else if (w < 74) {
        k += 'b';
        for (int n = r.range(0, 4); n > 0; --n) k += ' ';
        k += 'q';
    } else if (w < 78) {
        k += 'l';
        k += ' ';
        after_scsi_step(r, k);
    } else if (w < 92) {
        static const char kOthers[] = "fjrRxvwT";
        k += kOthers[r.below(sizeof kOthers - 1)];
        if (r.chance(70)) k += ' ';
        after_scsi_step(r, k);
    } else {
        k += stray_key(r);
    }
}

// heavy starts at zero here, so the cap on slow entries holds for each key string on its own, not
// for the session with its other boards.
std::string menu_keys(Rng& r, int entries) {
    std::string k;
    int heavy = 0;
    for (int n = entries; n > 0; --n) main_menu_entry(r, k, heavy);
    return k;
}

// Another board's keys: mostly target mode serving the first board (its Target ID is the one it
// reselects), else the menus as the first board gets them.
std::string board_keys(Rng& r) {
    if (r.chance(55)) {
        // Spelled out, "st6\r" opens setup, picks field t and answers 6; the "q" below leaves
        // setup and the "t" after it starts target mode. The 15% with a random ID can still draw
        // 6.
        std::string k = "st" + std::to_string(r.chance(85) ? 6 : r.below(8)) + "\r";
        if (r.chance(30)) k += "ic0\r";
        k += "qt";
        if (r.chance(20)) k += r.chance(50) ? " " : "q";
        return k;
    }
    return menu_keys(r, r.range(1, 6));
}

// ---- the bench options ------------------------------------------------------------------------------

constexpr int kFirstBoard = 6;

// Builds the option list of one session. It keeps references to the caller's Rng and Session, and
// the per-ID tables describe only what this object has added, so one object serves for one
// generate() call.
class Options {
public:
    Options(Rng& r, Session& s) : r_(r), s_(s) {}

    // The order matters. disks() settles disk_ before peer() looks for an ID without a disk,
    // iscsi() needs the final peer_ and removed_, and disk_settings() needs the disks of both.
    // boards() comes after them because it takes what is left over.
    void generate() {
        chip();
        disks();
        peer();
        if (r_.chance(6)) iscsi();
        disk_settings();
        outputs();
        if (r_.chance(22)) boards();
        // A session marked twice gets a fixed start time here and a trace in outputs(), whatever
        // the draws say.
        if (r_.chance(25) || s_.twice) add("--start-time", start_time());
        if (r_.chance(4)) trace_limit_without_a_file();
        if (!s_.twice && !s_.iscsi && r_.chance(1)) help();
        // A clash is added only while the session is still expected to run. Otherwise its new
        // --vcd or --trace could give a lone --trace-limit the file whose absence was to be
        // refused.
        if (s_.expect == Session::Expect::Runs && r_.chance(2)) output_clash();
        // Last, because one malformed option overrides whatever result was expected before.
        if (r_.chance(3)) bad_option();
    }

private:
    void add(const std::string& option) {
        starts_.push_back(s_.options.size());
        s_.options.push_back(option);
    }
    void add(const std::string& option, const std::string& value) {
        add(option);
        s_.options.push_back(value);
    }
    // An option (with its value, if any) put in among the others: before any of them, or at the end.
    void insert_somewhere(std::initializer_list<const char*> words) {
        // Choosing among recorded starts, not raw positions, keeps an insertion from splitting an
        // option from its value.
        const unsigned k = r_.below(unsigned(starts_.size() + 1));
        const size_t at = k < starts_.size() ? starts_[k] : s_.options.size();
        // With "--chip A2 --no-peer" the starts are 0 and 2. Putting "-h" at 2 moves the second
        // start to 3, then 2 is added for the new option. The starts are no longer sorted, which
        // does no harm, as they are only picked from.
        for (size_t& start : starts_)
            if (start >= at) start += words.size();
        starts_.push_back(at);
        s_.options.insert(s_.options.begin() + long(at), words.begin(), words.end());
    }
    // Compares whole words, so "--trace" is not found in "--trace-only" or "--trace-limit".
    bool given(const std::string& option) const {
        return std::find(s_.options.begin(), s_.options.end(), option) != s_.options.end();
    }
    // A board_ids_ entry of -1, for a board without --board-id, matches no ID from 0 to 7 and so
    // reserves nothing.
    bool taken(int id) const {
        return id == kFirstBoard || disk_[id] || (peer_ >= 0 && peer_ == id) ||
               std::find(board_ids_.begin(), board_ids_.end(), id) != board_ids_.end();
    }
    std::vector<int> free_ids() const {
        std::vector<int> ids;
        for (int id = 0; id < 8; ++id)
            if (!taken(id)) ids.push_back(id);
        return ids;
    }

    void chip() {
        if (r_.chance(30)) {
            static const char* const kChips[] = {"11", "91", "A2", "42", "a2", "00", "FF"};
            add("--chip", r_.chance(80) ? r_.pick(kChips) : hex2(r_.below(256)));
        }
        if (r_.chance(6)) add("--fifo-stuck", std::to_string(r_.below(8)) + ":" + std::to_string(r_.below(2)));
        if (r_.chance(6)) add("--fifo-count-off", std::to_string(r_.range(-2, 2)));
        if (r_.chance(6)) add("--counter-stuck", std::to_string(r_.below(16)) + ":" + std::to_string(r_.below(2)));
    }

    void disks() {
        if (r_.chance(12)) {
            const int id = r_.chance(50) ? 0 : 2;
            add("--no-disk", std::to_string(id));
            disk_[id] = false;
            // disk_ alone cannot tell an ID that never had a disk from one emptied by --no-disk,
            // and iscsi() has to avoid only the latter.
            removed_[id] = true;
        }
        if (r_.chance(12)) {
            // These are the IDs with neither a standard disk nor the first board, so --disk cannot
            // collide with either.
            static const int kFree[] = {1, 3, 4, 5, 7};
            const int id = r_.pick(kFree);
            add("--disk", std::to_string(id));
            disk_[id] = true;
        }
    }

    void peer() {
        if (r_.chance(15)) {
            add("--no-peer");
            peer_ = -1;
            return;
        }
        if (r_.chance(10)) {
            std::vector<int> ids;  // an ID without a disk (the standard peer shares ID 0 with a disk)
            for (int id = 0; id < 8; ++id)
                if (!disk_[id] && id != kFirstBoard) ids.push_back(id);
            // The list cannot be empty: at most three IDs have disks by now and one is the first
            // board's, which leaves at least four.
            peer_ = r_.pick(ids);
            add("--peer-id", std::to_string(peer_));
        }
        if (r_.chance(10)) add("--peer-gap", std::to_string(r_.range(0, 2000)));
        if (r_.chance(10))
            add("--peer-sdtr", std::to_string(r_.range(25, 255) * 4) + ":" + std::to_string(r_.chance(80) ? r_.below(16) : r_.below(256)));
        if (r_.chance(5)) add("--peer-sdtr-once");
        if (r_.chance(5)) add("--peer-sense-length", std::to_string(r_.chance(50) ? r_.below(8) : r_.below(256)));
        if (r_.chance(20)) {
            static const char* const kSteps[] = {"sdtr",    "tur",     "write6",   "read6", "sense", "write10d",
                                                 "read10d", "inquiry", "reserved", "noatn", "reset", "aa",
                                                 "wdtr",    "short-sdtr"};
            std::string list;
            // The comma goes in front of every step but the first, so the list has no empty step;
            // "tur,,sense" is kept for bad_option(). Steps may repeat.
            for (int n = r_.range(1, 8); n > 0; --n) list += std::string(list.empty() ? "" : ",") + r_.pick(kSteps);
            add("--peer-script", list);
        }
        if (r_.chance(15)) {
            // One or two of its faults, each once.
            static const char* const kPoints[] = {"data-in", "data-out", "status", "message-in", "reselection"};
            std::vector<std::string> given;
            for (int n = r_.range(1, 2); n > 0; --n) {
                std::string name, setting;
                switch (r_.below(7)) {
                    // The inner assignment leaves the bare prefix in name, which identifies the
                    // fault for the duplicate test, while setting gets the prefix and its value.
                    case 0: setting = (name = "atn-at=") + r_.pick(kPoints); break;
                    // Only reset-at= may name message-out; "atn-at=message-out" is one of the
                    // malformed options in bad_option().
                    case 1: setting = (name = "reset-at=") + (r_.chance(20) ? std::string("message-out") : r_.pick(kPoints)); break;
                    case 2: setting = (name = "reselect=") + (r_.chance(30) ? std::string("never") : std::to_string(r_.below(400'000))); break;
                    case 3: setting = (name = "stop-after=") + std::to_string(r_.below(2048)); break;
                    case 4: setting = name = "atn-late"; break;
                    case 5: setting = name = "atn-early"; break;
                    default: setting = name = "parity-error"; break;
                }
                // A repeated fault is dropped, not drawn again, so two rounds may yield a single
                // option.
                if (std::find(given.begin(), given.end(), name) != given.end()) continue;
                given.push_back(name);
                add("--peer-opt", setting);
            }
        }
    }

    // The real target, in the place of a simulated disk or at an ID of its own (never the peer's,
    // which would have the target start commands, nor one that --no-disk empties).
    void iscsi() {
        std::vector<int> ids;
        for (int id = 0; id < 8; ++id)
            if (id != kFirstBoard && id != peer_ && !removed_[id]) ids.push_back(id);
        // At most three IDs are excluded, the first board's, the peer's and a removed disk's, so
        // there is always one to pick.
        const int id = r_.pick(ids);
        add("--iscsi", std::to_string(id) + ":@iscsi");
        disk_[id] = true;
        iscsi_[id] = true;
        s_.iscsi = true;
    }

    void disk_settings() {
        for (int id = 0; id < 8; ++id) {
            if (!disk_[id] || !r_.chance(25)) continue;
            static const char* const kFlags[] = {
                "never-disconnect", "reject-sdtr",    "unit-attention", "always-check",     "unsupported-message",
                "parity-fault",     "short-sense",    "corrupt-read",   "ignore-atn",       "stay-connected",
                "save-only",        "bad-identify",   "wrong-data-phase", "zero-sense-length", "write-protect",
                "drop-command",     "reject-extended"};
            std::vector<std::string> given;  // each setting once per disk
            for (int n = r_.range(1, 3); n > 0; --n) {
                std::string name, setting;
                switch (r_.below(12)) {
                    case 0: setting = (name = "min-period=") + std::to_string(r_.range(25, 250) * 4); break;
                    case 1: setting = (name = "reject-below=") + std::to_string(r_.range(25, 125) * 4); break;
                    case 2: setting = (name = "max-offset=") + std::to_string(r_.below(16)); break;
                    case 3:
                        setting = (name = "capacity=") + std::to_string(r_.chance(50) ? r_.range(1, 300) : r_.range(1, 0x200000));
                        break;
                    // Powers of two from 256 to 16384.
                    case 4: setting = (name = "block-size=") + std::to_string(256 << r_.below(7)); break;
                    case 5: setting = (name = "reject-sdtr-after=") + std::to_string(r_.below(4)); break;
                    case 6: setting = (name = "reply-offset=") + std::to_string(r_.chance(50) ? r_.below(16) : r_.below(256)); break;
                    case 7: setting = (name = "reply-period=") + std::to_string(r_.below(256) * 4); break;
                    case 8: setting = (name = "short-read=") + std::to_string(r_.below(2048)); break;
                    case 9: setting = (name = "write-protect-after=") + std::to_string(r_.below(40)); break;
                    // Four of the twelve draws land here, so about a third of the settings are
                    // flags without a value.
                    default: setting = name = r_.pick(kFlags); break;
                }
                // write-protect and write-protect-after= are two forms of one setting.
                const std::string kind = name.rfind("write-protect", 0) == 0 ? "write-protect" : name;
                // Comparing kind makes the second of "write-protect" and "write-protect-after="
                // count as a repeat.
                if (std::find(given.begin(), given.end(), kind) != given.end()) continue;
                // A real target's medium, capacity and sense are its own.
                static const char* const kUnit[] = {"capacity=",    "block-size=",  "short-read=",
                                                    "zero-sense-length", "write-protect", "write-protect-after="};
                // The test uses name, not kind, which is why kUnit lists both write-protect forms.
                if (iscsi_[id] && std::find(std::begin(kUnit), std::end(kUnit), name) != std::end(kUnit)) continue;
                given.push_back(kind);
                add("--disk-opt", std::to_string(id) + ":" + setting);
            }
        }
    }

    void outputs() {
        if (r_.chance(25) || s_.twice) add("--trace", "@trace");
        if (given("--trace") && r_.chance(15)) add("--trace-only", "cable");
        if (r_.chance(12)) add("--vcd", "@vcd");
        if (r_.chance(10)) add("--summary", "@summary");
        if (r_.chance(10)) add("--report", "@report");
        // A limit needs a file to bound, so it is drawn only when one of these outputs exists.
        if ((given("--trace") || given("--vcd")) && r_.chance(30)) trace_limit();
    }

    void trace_limit() {
        // Both outputs() and boards() may ask for a limit, and boards() once per board; the first
        // one stands.
        if (given("--trace-limit")) return;
        add("--trace-limit", std::to_string(r_.chance(85) ? r_.range(1, 8) : r_.range(1, 65536)));
    }

    void boards() {
        const int n = r_.chance(80) ? 1 : 2;
        for (int b = 1; b <= n; ++b) {
            // Computed anew for each board, so the second cannot be given the ID just taken by the
            // first.
            const std::vector<int> ids = free_ids();
            if (ids.empty()) return;
            add("--board");
            // A board without --board-id keeps the program's own ID 6 until its keys set another; its
            // own, then, from the IDs still free.
            board_ids_.push_back(r_.chance(60) ? r_.pick(ids) : -1);
            if (board_ids_.back() >= 0) add("--board-id", std::to_string(board_ids_.back()));
            if (r_.chance(75)) add("--board-keys", escape_board_keys(board_keys(r_)));
            if (r_.chance(50)) {
                // The number keeps two boards from sharing a screen file, which would be a clash
                // in a session expected to run.
                add("--board-screen", "@screen" + std::to_string(b));
                if (r_.chance(30)) trace_limit();
            }
        }
    }

    std::string start_time() {
        char t[32];
        // Days stop at 28 so that the date exists in every month.
        std::snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", r_.range(1980, 2099), r_.range(1, 12),
                      r_.range(1, 28), r_.range(0, 23), r_.range(0, 59), r_.range(0, 59));
        return t;
    }

    // --trace-limit bounds files: without one it is refused.
    void trace_limit_without_a_file() {
        if (given("--trace") || given("--vcd") || given("--board-screen") || given("--trace-limit")) return;
        add("--trace-limit", std::to_string(r_.range(1, 64)));
        s_.expect = Session::Expect::BadOption;
    }

    void help() {
        const bool ask_help = r_.chance(60);
        const char* option = ask_help ? (r_.chance(20) ? "-h" : "--help") : "--version";
        insert_somewhere({option});
        // An earlier BadOption stays: asking for help does not turn a refused command line into an
        // accepted one.
        if (s_.expect == Session::Expect::Runs) s_.expect = Session::Expect::Help;
    }

    // Another output on a file that one already has.
    void output_clash() {
        std::vector<std::string> files;
        // Words starting with '@' are the output files, except the value of --iscsi, which names a
        // target. Writing k + 1 < size() instead of subtracting from size() also copes with an
        // empty list.
        for (size_t k = 0; k + 1 < s_.options.size(); ++k)
            if (s_.options[k + 1].rfind('@', 0) == 0 && s_.options[k] != "--iscsi") files.push_back(s_.options[k + 1]);
        if (files.empty()) return;
        // The reference points into the local copy, so it stays valid when add() makes s_.options
        // grow.
        const std::string& file = r_.pick(files);
        // The first output not yet in use gets the file: with only "--trace @trace" present, this
        // adds "--vcd @trace". If all four are in use nothing is added and the expected result
        // stays as it was.
        if (!given("--vcd")) add("--vcd", file);
        else if (!given("--summary")) add("--summary", file);
        else if (!given("--report")) add("--report", file);
        else if (!given("--trace")) add("--trace", file);
        else return;
        s_.expect = Session::Expect::OutputClash;
    }

    // One malformed option, anywhere in the list.
    void bad_option() {
        // Each row is an option and its value. Several sit just outside a range used above: disk 8
        // after 7, and trace limits 0 and 65537 around 1 to 65536.
        static const char* const kBad[][2] = {
            {"--chip", "x1"},           {"--chip", ""},           {"--fifo-stuck", "9:1"},
            {"--counter-stuck", "3"},   {"--fifo-count-off", "z"}, {"--disk", "8"},
            {"--no-disk", "-1"},        {"--disk-opt", "0:bogus"}, {"--disk-opt", "0:max-offset=99"},
            {"--peer-gap", "ten"},      {"--peer-sdtr", "200"},    {"--peer-script", "tur,,sense"},
            {"--peer-script", "dance"}, {"--frobnicate", "1"},     {"--peer-id", "12"},
            {"--trace-limit", "0"},     {"--trace-limit", "65537"}, {"--start-time", "2026-02-30 10:00:00"},
            {"--start-time", "now"},    {"--board-keys", "t\\q"},  {"--board-id", "9"},
            {"--board-screen", ""},     {"--iscsi", "0:http://127.0.0.1/iqn.x/1"}, {"--iscsi", "0:iscsi://u%p@h/iqn/1"},
            {"--report", ""},           {"--vcd", ""},             {"--trace", ""},
            {"--summary", ""},          {"--trace-only", "chips"}, {"--peer-opt", "atn-at=message-out"},
            {"--peer-opt", "reselect=soon"}, {"--pace", "0"},          {"--keys", "\\q"},
        };
        const auto& bad = r_.pick(kBad);
        insert_somewhere({bad[0], bad[1]});
        s_.expect = Session::Expect::BadOption;
    }

    Rng& r_;
    Session& s_;
    bool disk_[8] = {true, false, true, false, false, false, false, false};
    bool removed_[8] = {};
    bool iscsi_[8] = {};
    int peer_ = 0;
    std::vector<int> board_ids_;
    std::vector<size_t> starts_;  // where each option begins in s_.options
};

}  // namespace

// Makes keys fit for an option value: control keys, 0x7F and bytes from 0x80 up become backslash
// escapes, so an escape key turns into \x1B. A backslash is doubled so that it is not read as the
// start of an escape.
std::string escape_board_keys(const std::string& keys) {
    std::string out;
    // The unsigned type matters: as a negative char, 0xFF would be printed with extra leading F's.
    for (const unsigned char c : keys) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += char(c);
                } else {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\x%02X", c);
                    out += b;
                }
        }
    }
    return out;
}

// The same seed repeats the same sequence of draws. twice is drawn before Options runs because
// generate() reads it, and the keys come after the options.
Session make_session(uint64_t seed) {
    Rng r(seed);
    Session s;
    s.seed = seed;
    s.twice = r.chance(20);
    Options(r, s).generate();
    // Only the mark is cleared; the trace and start time added because of it remain in the
    // options.
    if (s.iscsi || s.expect != Session::Expect::Runs) s.twice = false;  // a real target keeps what was written
    s.keys = menu_keys(r, r.range(1, 24));
    if (r.chance(50)) s.keys += 'q';
    // Drawn last, so that the sessions before these options came are what they were. Some keys typed
    // ahead instead of piped (the same session), and a pace the program never reaches (its timer
    // runs all the same).
    if (r.chance(8) && !s.keys.empty()) {
        // At least one key and at most 64, never more than there are. The test for empty keys
        // above also keeps below() from getting zero.
        const size_t n = 1 + r.below(unsigned(std::min<size_t>(s.keys.size(), 64)));
        s.options.insert(s.options.begin(), {"--keys", escape_board_keys(s.keys.substr(0, n))});
        // The moved keys are removed from the piped ones, so both parts together are still the
        // original sequence.
        s.keys.erase(0, n);
    }
    if (r.chance(5)) s.options.insert(s.options.begin(), {"--pace", std::to_string(r.range(100000, 1000000))});
    return s;
}

}  // namespace keyfuzz
