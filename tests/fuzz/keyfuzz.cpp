// Keystroke fuzzer: the whole program on the simulated bench, as a child process with random keys
// piped in and random bench options, usually the sanitizer build (build-asan/qs4).
//
//   qs4_keyfuzz --program PATH [--seeds LIST | --seed N] [--seconds S] [--jobs J]
//               [--quiet-seconds Q] [--key-seconds K] [--show]
//
// Each seed gives one session: bench options and a key sequence weighted toward the menus (setup and
// its fields, the SCSI command menu, target mode, the automatic test, the special transfers), with
// stray keys, escape sequences, bad numbers and overlong lines among them. A few sessions get one
// malformed option, which must be refused with status 2. A session fails on
//   - a crash or any other exit status than 0 (2 for a malformed option), or the end of the keys
//     not ending the program,
//   - a sanitizer report on the standard error,
//   - a hang: no output for Q seconds of wall time (30), or no key read for K seconds (300; piped keys
//     wait at most 120 s of bench time, far less wall time),
//   - a normal end without the bench's report.
// Each failure prints the seed, the options and the keys as a command line that reproduces it.
// LIST is seeds and ranges, e.g. "1-400" or "7,19,300-310". With --seconds, no session starts after S
// seconds (the seeds not reached are reported), and a session still running a minute later is
// stopped and counted as cut off, not as failed. The keys and options depend on the seed alone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ---- sessions ---------------------------------------------------------------------------------------

// SplitMix64: the same numbers from a seed on every platform and library.
class Rng {
public:
    // The seed is mixed first, so that neighbouring seeds do not give shifted copies of one sequence.
    explicit Rng(uint64_t seed) : s_(mix(seed ^ 0x2545F4914F6CDD1Dull)) {}
    uint64_t next() { return mix(s_ += 0x9E3779B97F4A7C15ull); }
    unsigned below(unsigned n) { return unsigned(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    int range(int lo, int hi) { return lo + int(below(unsigned(hi - lo + 1))); }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[below(N)];
    }

private:
    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t s_;
};

struct Session {
    uint64_t seed = 0;
    std::vector<std::string> options;
    std::string keys;
    bool bad_option = false;  // one option is malformed: status 2 expected
};

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

void bench_options(Rng& r, Session& s) {
    auto add = [&](const std::string& option, const std::string& value) {
        s.options.push_back(option);
        s.options.push_back(value);
    };
    bool disk[8] = {true, false, true, false, false, false, false, false};
    if (r.chance(30)) {
        static const char* const kChips[] = {"11", "91", "A2", "42", "a2", "00", "FF"};
        add("--chip", r.chance(80) ? r.pick(kChips) : hex2(r.below(256)));
    }
    if (r.chance(6)) add("--fifo-stuck", std::to_string(r.below(8)) + ":" + std::to_string(r.below(2)));
    if (r.chance(6)) add("--fifo-count-off", std::to_string(r.range(-2, 2)));
    if (r.chance(6)) add("--counter-stuck", std::to_string(r.below(16)) + ":" + std::to_string(r.below(2)));
    if (r.chance(12)) {
        const int id = r.chance(50) ? 0 : 2;
        add("--no-disk", std::to_string(id));
        disk[id] = false;
    }
    if (r.chance(12)) {
        static const int kFree[] = {1, 3, 4, 5, 7};
        const int id = r.pick(kFree);
        add("--disk", std::to_string(id));
        disk[id] = true;
    }
    for (int id = 0; id < 8; ++id) {
        if (!disk[id] || !r.chance(25)) continue;
        static const char* const kFlags[] = {
            "never-disconnect", "reject-sdtr",    "unit-attention", "always-check", "unsupported-message",
            "parity-fault",     "short-sense",    "corrupt-read",   "ignore-atn",   "stay-connected",
            "save-only",        "bad-identify",   "wrong-data-phase", "zero-sense-length", "write-protect",
            "drop-command",     "reject-extended"};
        std::vector<std::string> given;  // each setting once per disk
        for (int n = r.range(1, 3); n > 0; --n) {
            std::string name, setting;
            switch (r.below(11)) {
                case 0: setting = (name = "min-period=") + std::to_string(r.range(25, 250) * 4); break;
                case 1: setting = (name = "reject-below=") + std::to_string(r.range(25, 125) * 4); break;
                case 2: setting = (name = "max-offset=") + std::to_string(r.below(16)); break;
                case 3:
                    setting = (name = "capacity=") + std::to_string(r.chance(50) ? r.range(1, 300) : r.range(1, 0x200000));
                    break;
                case 4: setting = (name = "block-size=") + std::to_string(256 << r.below(7)); break;
                case 5: setting = (name = "reject-sdtr-after=") + std::to_string(r.below(4)); break;
                case 6: setting = (name = "reply-offset=") + std::to_string(r.chance(50) ? r.below(16) : r.below(256)); break;
                case 7: setting = (name = "reply-period=") + std::to_string(r.below(256) * 4); break;
                case 8: setting = (name = "short-read=") + std::to_string(r.below(2048)); break;
                default: setting = name = r.pick(kFlags); break;
            }
            if (std::find(given.begin(), given.end(), name) != given.end()) continue;
            given.push_back(name);
            add("--disk-opt", std::to_string(id) + ":" + setting);
        }
    }
    if (r.chance(15)) {
        s.options.push_back("--no-peer");
    } else {
        if (r.chance(10)) {
            std::vector<int> free_ids;
            for (int id = 0; id < 8; ++id)
                if (!disk[id] && id != 6) free_ids.push_back(id);
            add("--peer-id", std::to_string(free_ids[r.below(unsigned(free_ids.size()))]));
        }
        if (r.chance(10)) add("--peer-gap", std::to_string(r.range(0, 2000)));
        if (r.chance(10))
            add("--peer-sdtr", std::to_string(r.range(25, 255) * 4) + ":" + std::to_string(r.chance(80) ? r.below(16) : r.below(256)));
        if (r.chance(5)) s.options.push_back("--peer-sdtr-once");
        if (r.chance(5)) add("--peer-sense-length", std::to_string(r.chance(50) ? r.below(8) : r.below(256)));
        if (r.chance(20)) {
            static const char* const kSteps[] = {"sdtr",    "tur",     "write6",   "read6", "sense", "write10d",
                                                 "read10d", "inquiry", "reserved", "noatn", "reset", "aa",
                                                 "wdtr",    "short-sdtr"};
            std::string list;
            for (int n = r.range(1, 8); n > 0; --n) list += std::string(list.empty() ? "" : ",") + r.pick(kSteps);
            add("--peer-script", list);
        }
        if (r.chance(15)) {
            // One or two of its faults, each once.
            static const char* const kPoints[] = {"data-in", "data-out", "status", "message-in", "reselection"};
            std::vector<std::string> given;
            for (int n = r.range(1, 2); n > 0; --n) {
                std::string name, setting;
                switch (r.below(6)) {
                    case 0: setting = (name = "atn-at=") + r.pick(kPoints); break;
                    case 1: setting = (name = "reset-at=") + (r.chance(20) ? std::string("message-out") : r.pick(kPoints)); break;
                    case 2: setting = (name = "reselect=") + (r.chance(30) ? std::string("never") : std::to_string(r.below(400'000))); break;
                    case 3: setting = (name = "stop-after=") + std::to_string(r.below(2048)); break;
                    case 4: setting = name = "atn-late"; break;
                    default: setting = name = "parity-error"; break;
                }
                if (std::find(given.begin(), given.end(), name) != given.end()) continue;
                given.push_back(name);
                add("--peer-opt", setting);
            }
        }
    }
    // The bus listing and the waveform: their code runs, the output goes nowhere.
    if (r.chance(20)) add("--trace", "/dev/null");
    if (r.chance(10)) add("--vcd", "/dev/null");
    if (r.chance(3)) {
        // One malformed option, anywhere in the list.
        static const char* const kBad[][2] = {
            {"--chip", "x1"},           {"--chip", ""},           {"--fifo-stuck", "9:1"},
            {"--counter-stuck", "3"},   {"--fifo-count-off", "z"}, {"--disk", "8"},
            {"--no-disk", "-1"},        {"--disk-opt", "0:bogus"}, {"--disk-opt", "0:max-offset=99"},
            {"--peer-gap", "ten"},      {"--peer-sdtr", "200"},    {"--peer-script", "tur,,sense"},
            {"--peer-script", "dance"}, {"--frobnicate", "1"},     {"--peer-id", "12"},
            {"--pace", "0"},            {"--keys", "\\q"},
        };
        const auto& bad = r.pick(kBad);
        const size_t at = 2 * r.below(unsigned(s.options.size() / 2 + 1));
        s.options.insert(s.options.begin() + long(at), {bad[0], bad[1]});
        s.bad_option = true;
    }
}

std::string decimal(Rng& r, int lo, int hi) {
    if (r.chance(8)) {  // not a number, or far too long a line
        static const char* const kJunk[] = {"abc", "-1", "99999999999", " ", "", "1x", "\b\b12", "0x10"};
        if (r.chance(30)) return std::string(size_t(r.range(80, 400)), char('0' + r.below(10)));
        return r.pick(kJunk);
    }
    return std::to_string(r.range(lo, hi));
}

std::string hexnum(Rng& r) {
    if (r.chance(8)) return r.chance(50) ? "zz" : std::string(size_t(r.range(80, 300)), 'f');
    return hex2(r.below(256));
}

std::string yes_no(Rng& r) {
    static const char* const kAnswers[] = {"y", "n", "Y", "N", "xn", "qy"};
    return r.pick(kAnswers);
}

std::string stray_key(Rng& r) {
    static const char* const kStray[] = {"\x1b[A", "\x1b[B", "\x1bOP", "\x1b[15~", "\x1b", "\x7f", "\b", "\r",
                                         "\n",     "\r\n",   "\t",     "\x03",     "\x1c", "\x1a", "\xff", "\x80"};
    if (r.chance(60)) return r.pick(kStray);
    return std::string(1, char(r.below(256)));
}

void setup_menu(Rng& r, std::string& k) {
    k += 's';
    for (int n = r.range(1, 6); n > 0; --n) {
        static const char kFields[] = "aAbBcDfFimopzrtv18";
        const char field = kFields[r.below(sizeof kFields - 1)];
        k += field;
        switch (field) {
            case 'a':
                k += yes_no(r);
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

void after_scsi_step(Rng& r, std::string& k) {
    // The failure dump and "hit any key" wait for a key; a space or anything else.
    if (r.chance(80)) k += r.chance(70) ? " " : std::string(1, char(r.range(33, 126)));
}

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

Session make_session(uint64_t seed) {
    Rng r(seed);
    Session s;
    s.seed = seed;
    bench_options(r, s);
    int heavy = 0;
    for (int n = r.range(1, 24); n > 0; --n) main_menu_entry(r, s.keys, heavy);
    if (r.chance(50)) s.keys += 'q';
    // Drawn last, so that the sessions before these options came are what they were. Some keys typed
    // ahead instead of piped (the same session), and a pace the program never reaches (its timer
    // runs all the same).
    if (r.chance(8) && !s.keys.empty()) {
        const size_t n = 1 + r.below(unsigned(std::min<size_t>(s.keys.size(), 64)));
        std::string typed;
        for (size_t k = 0; k < n; ++k) typed += "\\x" + hex2(static_cast<unsigned char>(s.keys[k]));
        s.options.insert(s.options.begin(), {"--keys", typed});
        s.keys.erase(0, n);
    }
    if (r.chance(5)) s.options.insert(s.options.begin(), {"--pace", std::to_string(r.range(100000, 1000000))});
    return s;
}

// ---- reproduction -----------------------------------------------------------------------------------

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The keys as a printf format: printable characters as they are, the rest as octal escapes.
std::string printf_keys(const std::string& keys) {
    std::string out;
    for (unsigned char c : keys) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else if (c == '\'') out += "\\047";
        else if (c >= 0x20 && c < 0x7F) out += char(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            out += b;
        }
    }
    return out;
}

std::string command_line(const std::string& program, const Session& s) {
    std::string line = "printf '" + printf_keys(s.keys) + "' | " + program;
    for (const std::string& o : s.options) line += " " + shell_quote(o);
    return line;
}

// ---- running a session ------------------------------------------------------------------------------

struct Limits {
    double quiet_seconds = 30;   // no output at all
    double key_seconds = 300;    // nothing read (with piped keys a wait ends after 120 s of bench time)
    Clock::time_point cut_off = Clock::time_point::max();  // sessions still running then are stopped
};

struct Outcome {
    bool cut = false;     // stopped at the end of the run's time, neither passed nor failed
    std::string failure;  // empty: the session passed
    std::string err;      // standard error (bounded)
    std::string screen;   // the end of the screen
    double seconds = 0;
};

constexpr size_t kErrKept = 64 * 1024;
constexpr size_t kScreenKept = 2048;

void keep(std::string& into, const char* data, size_t n, size_t bound, bool tail) {
    if (tail) {
        into.append(data, n);
        if (into.size() > 2 * bound) into.erase(0, into.size() - bound);
    } else if (into.size() < bound) {
        into.append(data, std::min(n, bound - into.size()));
    }
}

// The bytes a process has read so far (its read calls, whatever from), 0 if the kernel does not say.
uint64_t bytes_read(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/io", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    unsigned long long n = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "rchar: %llu", &n) == 1) break;
    std::fclose(f);
    return n;
}

Outcome run_session(const std::string& program, const Session& s, const Limits& limits) {
    Outcome out;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        out.failure = std::string("cannot make pipes: ") + std::strerror(errno);
        return out;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& o : s.options) argv.push_back(const_cast<char*>(o.c_str()));
    argv.push_back(nullptr);

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        execve(program.c_str(), argv.data(), environ);
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        out.failure = std::string("cannot start the program: ") + std::strerror(errno);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return out;
    }
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    int key_fd = in_pipe[1];
    size_t written = 0;
    if (s.keys.empty()) {
        close(key_fd);
        key_fd = -1;
    }
    bool out_open = true, err_open = true;
    auto last_output = start, last_key = start;
    uint64_t consumed = 0;  // bytes the program has read (its keys)
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (key_fd >= 0) fds[n++] = {key_fd, POLLOUT, 0};
        poll(fds, nfds_t(n), 200);
        const auto now = Clock::now();
        for (int k = 0; k < n; ++k) {
            if (!fds[k].revents) continue;
            if (fds[k].fd == key_fd) {
                const ssize_t w = write(key_fd, s.keys.data() + written, s.keys.size() - written);
                if (w > 0) written += size_t(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = s.keys.size();  // the program is gone
                if (written == s.keys.size()) {
                    close(key_fd);  // the end of the keys
                    key_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t r = read(fds[k].fd, buf, sizeof buf);
            if (r <= 0) {
                if (r == 0 || (errno != EINTR && errno != EAGAIN)) (fds[k].fd == out_pipe[0] ? out_open : err_open) = false;
                continue;
            }
            last_output = now;
            if (fds[k].fd == out_pipe[0]) keep(out.screen, buf, size_t(r), kScreenKept, true);
            else keep(out.err, buf, size_t(r), kErrKept, false);
        }
        // The program reads nothing but its keys once it runs: what it has read so far.
        const uint64_t read_now = bytes_read(pid);
        if (read_now > consumed) {
            consumed = read_now;
            last_key = now;
        }
        const double quiet = std::chrono::duration<double>(now - last_output).count();
        const double keyless = std::chrono::duration<double>(now - last_key).count();
        if (now >= limits.cut_off) {
            out.cut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (quiet > limits.quiet_seconds || keyless > limits.key_seconds) {
            char why[160];
            std::snprintf(why, sizeof why, "hang: no %s for %.0f s",
                          quiet > limits.quiet_seconds ? "output" : "key read", quiet > limits.quiet_seconds ? quiet : keyless);
            out.failure = why;
            kill(pid, SIGKILL);
            break;
        }
    }
    if (key_fd >= 0) close(key_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (out.screen.size() > kScreenKept) out.screen.erase(0, out.screen.size() - kScreenKept);
    if (out.cut || !out.failure.empty()) return out;

    static const char* const kReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                           "UndefinedBehaviorSanitizer", "SUMMARY: "};
    for (const char* r : kReports) {
        if (out.err.find(r) != std::string::npos) {
            out.failure = std::string("sanitizer report (") + r + ")";
            return out;
        }
    }
    if (WIFSIGNALED(status)) {
        out.failure = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        return out;
    }
    const int code = WEXITSTATUS(status);
    if (s.bad_option) {
        if (code != 2) out.failure = "exit status " + std::to_string(code) + " for a malformed option (2 expected)";
        else if (out.err.find("--") == std::string::npos) out.failure = "malformed option refused without naming an option";
        return out;
    }
    if (code != 0) {
        out.failure = "exit status " + std::to_string(code);
        return out;
    }
    if (out.err.find("bench:") == std::string::npos) out.failure = "ended without the bench report";
    return out;
}

// ---- driver -----------------------------------------------------------------------------------------

std::optional<std::vector<uint64_t>> parse_seeds(const std::string& list) {
    std::vector<uint64_t> seeds;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        const size_t dash = item.find('-');
        char* end = nullptr;
        const uint64_t a = std::strtoull(item.c_str(), &end, 10);
        if (item.empty() || end == item.c_str()) return std::nullopt;
        uint64_t b = a;
        if (dash != std::string::npos) {
            const std::string hi = item.substr(dash + 1);
            b = std::strtoull(hi.c_str(), &end, 10);
            if (hi.empty() || *end != '\0' || b < a || b - a > 100'000'000) return std::nullopt;
        } else if (*end != '\0') {
            return std::nullopt;
        }
        for (uint64_t v = a; v <= b; ++v) seeds.push_back(v);
        at = comma + 1;
    }
    return seeds;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "qs4_keyfuzz: %s\n"
                 "usage: qs4_keyfuzz --program PATH [--seeds LIST | --seed N] [--seconds S] [--jobs J]\n"
                 "                   [--quiet-seconds Q] [--key-seconds K] [--show]\n",
                 why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program;
    std::vector<uint64_t> seeds;
    double seconds = 0;
    unsigned jobs = 1;
    bool show = false;
    Limits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("option " + a + " needs a value").c_str());
            return argv[++i];
        };
        auto number = [&](double lo) {
            const std::string v = value();
            char* end = nullptr;
            const double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(d >= lo)) usage(("bad value for " + a + ": '" + v + "'").c_str());
            return d;
        };
        if (a == "--program") program = value();
        else if (a == "--seeds" || a == "--seed") {
            const std::string v = value();
            auto parsed = parse_seeds(v);
            if (!parsed || (a == "--seed" && parsed->size() != 1)) usage(("bad value for " + a + ": '" + v + "'").c_str());
            seeds = *parsed;
            if (a == "--seed") show = true;
        } else if (a == "--seconds") seconds = number(0);
        else if (a == "--jobs") jobs = unsigned(number(1));
        else if (a == "--quiet-seconds") limits.quiet_seconds = number(1);
        else if (a == "--key-seconds") limits.key_seconds = number(1);
        else if (a == "--show") show = true;
        else usage(("unknown option " + a).c_str());
    }
    if (program.empty()) usage("--program is needed");
    if (access(program.c_str(), X_OK) != 0) usage(("cannot run " + program).c_str());
    if (seeds.empty()) seeds = *parse_seeds("1-400");
    if (!std::getenv("UBSAN_OPTIONS")) setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    signal(SIGPIPE, SIG_IGN);

    const auto start = Clock::now();
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0}, failed{0}, cut{0};
    if (seconds > 0) limits.cut_off = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 60));
    std::atomic<uint64_t> keys{0};
    std::mutex print;
    auto worker = [&]() {
        for (;;) {
            if (seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds) return;
            const size_t k = next++;
            if (k >= seeds.size()) return;
            const Session s = make_session(seeds[k]);
            if (show) {
                std::lock_guard<std::mutex> lock(print);
                std::printf("seed %llu:\n  %s\n", (unsigned long long)s.seed, command_line(program, s).c_str());
                std::fflush(stdout);
            }
            const Outcome o = run_session(program, s, limits);
            if (o.cut) {
                ++cut;
                std::lock_guard<std::mutex> lock(print);
                std::printf("seed %llu cut off at the end of the run's time after %.1f s\n", (unsigned long long)s.seed,
                            o.seconds);
                continue;
            }
            ++done;
            keys += s.keys.size();
            if (o.failure.empty()) {
                if (show) {
                    std::lock_guard<std::mutex> lock(print);
                    std::printf("seed %llu passed in %.1f s\n", (unsigned long long)s.seed, o.seconds);
                }
                continue;
            }
            ++failed;
            std::lock_guard<std::mutex> lock(print);
            std::printf("\nFAILED seed %llu: %s (%.1f s)\n  reproduce: %s\n  or: %s --program %s --seed %llu\n",
                        (unsigned long long)s.seed, o.failure.c_str(), o.seconds, command_line(program, s).c_str(),
                        argv[0], program.c_str(), (unsigned long long)s.seed);
            std::printf("--- standard error ---\n%s\n--- end of the screen ---\n%s\n---\n", o.err.c_str(), o.screen.c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();

    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t ran = done.load();
    std::printf("keyfuzz: %zu sessions of %zu seeds (%llu keys) in %.1f s", ran, seeds.size(),
                (unsigned long long)keys.load(), wall);
    if (cut.load()) std::printf("; %zu cut off", cut.load());
    if (next.load() < seeds.size())
        std::printf("; time was up before seed %llu", (unsigned long long)seeds[next.load()]);
    std::printf("\nkeyfuzz: %zu passed, %zu failed\n", ran - failed.load(), failed.load());
    return failed.load() == 0 ? 0 : 1;
}
