// Keystroke fuzzer: the whole program on the simulated bench, as a child process with random keys
// piped in and random bench options, usually the sanitizer build (build-asan/qs4).
//
//   qs4_keyfuzz --program PATH [--seeds LIST | --seed N] [--seconds S] [--jobs J]
//               [--quiet-seconds Q] [--key-seconds K] [--max-rss-mb M] [--show]
//
// Each seed gives one session (tests/fuzz/keyfuzz_sessions.h): bench options, every option of the
// bench's parser among them, and a key sequence weighted toward the menus (setup and its fields, the
// SCSI command menu, target mode, the automatic test, the special transfers), with stray keys, escape
// sequences, bad numbers and overlong lines among them; the other boards get keys of their own. The
// files a session writes go to a directory of its own, removed after it. A disk may stand for a real
// target: a tgtd that the fuzzer starts once on 127.0.0.1 (where tgt is installed and the fuzzer was
// built with the real-target fixture), or else a target that is not there, which the program must
// refuse. A session fails on
//   - a crash or another exit status than the session's (0; 2 for a malformed option, two outputs on
//     one file or a real target that is not there; 0 with the text on standard output for --help and
//     --version), or the end of the keys not ending the program,
//   - a sanitizer report on the standard error,
//   - a hang: no output for Q seconds of wall time (30), or no key read for K seconds (300; piped keys
//     wait at most 120 s of bench time, far less wall time),
//   - a normal end without the bench's report,
//   - a resident size above M MiB at any moment of the run (its peak, as the kernel counts it),
//   - for a session run twice (with --start-time), a screen, listing, waveform or board screen that
//     differs between the two runs.
// Each failure prints the seed, the options and the keys as a command line that reproduces it.
// LIST is seeds and ranges, e.g. "1-400" or "7,19,300-310". With --seconds, no session starts after S
// seconds (the seeds not reached are reported), and a session still running a minute later is
// stopped and counted as cut off, not as failed. The keys and options depend on the seed alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuzz/keyfuzz_sessions.h"
#include "tests/program_run.h"
#if QS4_KEYFUZZ_TGT
#include "tests/iscsi/tgt_target.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using keyfuzz::Session;

// A target that is not there: nothing listens on port 1 of the loopback address.
constexpr const char* kAbsentTarget = "iscsi://127.0.0.1:1/iqn.2026-01.test.qs4:none/1";

// ---- files and the target ----------------------------------------------------------------------------

// A session's options with its placeholders filled in: each file as `prefix` and its name, the target
// at `url`.
std::vector<std::string> filled(const Session& s, const std::string& prefix, const std::string& url) {
    std::vector<std::string> out;
    for (const std::string& o : s.options) {
        std::string v = o;
        if (const size_t at = v.find("@iscsi"); at != std::string::npos) v.replace(at, 6, url);
        else if (v.size() > 1 && v[0] == '@') v = prefix + v.substr(1);
        out.push_back(v);
    }
    return out;
}

// The files a session's options name (as `prefix` and the name), each once; not the report, which
// holds wall times.
std::vector<std::string> named_files(const Session& s, const std::string& prefix) {
    std::vector<std::string> files;
    for (const std::string& o : s.options)
        if (o.size() > 1 && o[0] == '@' && o != "@report" && o != "@iscsi") {
            const std::string f = prefix + o.substr(1);
            if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
        }
    return files;
}

// FNV-1a over a file's bytes (0 for a file that is not there).
uint64_t file_hash(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    uint64_t h = 0xcbf29ce484222325ull;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        for (size_t k = 0; k < n; ++k) h = (h ^ uint8_t(buf[k])) * 0x100000001b3ull;
    std::fclose(f);
    return h;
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

std::string command_line(const std::string& program, const std::vector<std::string>& options, const Session& s) {
    std::string line = "printf '" + printf_keys(s.keys) + "' | " + program;
    for (const std::string& o : options) line += " " + shell_quote(o);
    return line;
}

// ---- running a session ------------------------------------------------------------------------------

struct Limits {
    double quiet_seconds = 30;   // no output at all
    double key_seconds = 300;    // nothing read (with piped keys a wait ends after 120 s of bench time)
    long max_rss_kib = 0;        // resident size at its peak (0: not checked)
    Clock::time_point cut_off = Clock::time_point::max();  // sessions still running then are stopped
};

struct Outcome {
    bool cut = false;     // stopped at the end of the run's time, neither passed nor failed
    std::string failure;  // empty: the session passed
    std::string err;      // standard error (bounded)
    std::string screen;   // the end of the screen
    std::string screen_start;  // its first bytes
    uint64_t screen_hash = 0xcbf29ce484222325ull;  // FNV-1a over the whole screen
    uint64_t screen_bytes = 0;
    std::vector<uint64_t> file_hashes;  // of the files it wrote, in named_files order
    long max_rss_kib = 0;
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

// What the session's run must end with.
struct Expected {
    int code = 0;
    bool refused = false;  // one line on standard error naming what was refused, nothing run
    bool help = false;     // the text on standard output
};

Expected expected(const Session& s, bool target_there) {
    switch (s.expect) {
        case Session::Expect::BadOption:
        case Session::Expect::OutputClash: return {2, true, false};
        case Session::Expect::Help: return {0, false, true};
        case Session::Expect::Runs: break;
    }
    if (s.iscsi && !target_there) return {2, true, false};
    return {};
}

Outcome run_session(const std::string& program, const Session& s, const std::vector<std::string>& options,
                    const Expected& want, const Limits& limits) {
    Outcome out;
    qs4::testing::Launch launch;
    launch.program = program;
    launch.args = options;  // keys, screen and standard error on pipes
    const auto start = Clock::now();
    qs4::testing::Child child(launch);
    if (!child.started()) {
        out.failure = std::string("cannot start the program: ") + std::strerror(errno);
        return out;
    }
    const pid_t pid = child.pid();
    const int keys_w = child.keys_fd(), screen_r = child.screen_fd(), errors_r = child.errors_fd();
    child.release();  // watched here: its output, its keys taken, its resident size, a hang
    fcntl(keys_w, F_SETFL, O_NONBLOCK);

    int key_fd = keys_w;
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
        if (out_open) fds[n++] = {screen_r, POLLIN, 0};
        if (err_open) fds[n++] = {errors_r, POLLIN, 0};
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
                if (r == 0 || (errno != EINTR && errno != EAGAIN)) (fds[k].fd == screen_r ? out_open : err_open) = false;
                continue;
            }
            last_output = now;
            if (fds[k].fd == screen_r) {
                keep(out.screen, buf, size_t(r), kScreenKept, true);
                keep(out.screen_start, buf, size_t(r), 64, false);
                for (ssize_t b = 0; b < r; ++b) out.screen_hash = (out.screen_hash ^ uint8_t(buf[b])) * 0x100000001b3ull;
                out.screen_bytes += uint64_t(r);
            } else {
                keep(out.err, buf, size_t(r), kErrKept, false);
            }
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
    close(screen_r);
    close(errors_r);
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    out.max_rss_kib = usage.ru_maxrss;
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
    if (code != want.code) {
        out.failure = "exit status " + std::to_string(code) + " (" + std::to_string(want.code) + " expected)";
        return out;
    }
    if (limits.max_rss_kib > 0 && out.max_rss_kib > limits.max_rss_kib) {
        out.failure = "resident size " + std::to_string(out.max_rss_kib / 1024) + " MiB, above the bound of " +
                      std::to_string(limits.max_rss_kib / 1024) + " MiB";
        return out;
    }
    if (want.refused) {
        const size_t lines = size_t(std::count(out.err.begin(), out.err.end(), '\n'));
        if (lines != 1 || out.err.rfind("qs4: ", 0) != 0) out.failure = "refused without one line that says why";
        else if (out.screen_bytes != 0) out.failure = "refused, yet the program ran";
        return out;
    }
    if (want.help) {
        if (out.screen_start.rfind("Usage: qs4", 0) != 0 && out.screen_start.rfind("qs4 ", 0) != 0)
            out.failure = "--help or --version without its text on standard output";
        return out;
    }
    if (out.err.find("bench:") == std::string::npos) out.failure = "ended without the bench report";
    return out;
}

// A directory of its own for the files of one run.
std::string make_run_dir(uint64_t seed, int run) {
    const char* tmp_env = std::getenv("TMPDIR");
    std::string dir = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/qs4_keyfuzz_" + std::to_string(getpid()) +
                      "_" + std::to_string(seed) + "_" + std::to_string(run) + "_XXXXXX";
    return mkdtemp(dir.data()) ? dir : std::string();
}

void remove_run_dir(const std::string& dir) {
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// One session: once, or twice with the two runs' screens and files compared.
Outcome run_whole_session(const std::string& program, const Session& s, const std::string& url, bool target_there,
                          const Limits& limits) {
    const Expected want = expected(s, target_there);
    Outcome first;
    std::vector<std::string> dirs;
    for (int run = 0; run < (s.twice ? 2 : 1); ++run) {
        dirs.push_back(make_run_dir(s.seed, run));
        if (dirs.back().empty()) {
            first.failure = std::string("cannot make a directory for the session's files: ") + std::strerror(errno);
            break;
        }
        const std::vector<std::string> options = filled(s, dirs.back() + "/", url);
        Outcome o = run_session(program, s, options, want, limits);
        for (const std::string& f : named_files(s, dirs.back() + "/")) o.file_hashes.push_back(file_hash(f));
        if (run == 0) {
            first = std::move(o);
            if (first.cut || !first.failure.empty()) break;
            continue;
        }
        o.seconds += first.seconds;
        if (o.cut || !o.failure.empty()) {
            o.failure = o.failure.empty() ? o.failure : "second run: " + o.failure;
            first = std::move(o);
            break;
        }
        if (o.screen_hash != first.screen_hash || o.screen_bytes != first.screen_bytes) {
            o.failure = "not deterministic: the screen differs between two runs (" + std::to_string(first.screen_bytes) +
                        " and " + std::to_string(o.screen_bytes) + " bytes)";
        } else {
            const std::vector<std::string> files = named_files(s, "");
            for (size_t k = 0; k < o.file_hashes.size(); ++k)
                if (o.file_hashes[k] != first.file_hashes[k])
                    o.failure = "not deterministic: the file of @" + files[k] + " differs between two runs";
        }
        first = std::move(o);
    }
    for (const std::string& d : dirs) remove_run_dir(d);
    return first;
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
                 "                   [--quiet-seconds Q] [--key-seconds K] [--max-rss-mb M] [--show]\n",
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
        else if (a == "--max-rss-mb") limits.max_rss_kib = long(number(1) * 1024);
        else if (a == "--show") show = true;
        else usage(("unknown option " + a).c_str());
    }
    if (program.empty()) usage("--program is needed");
    if (access(program.c_str(), X_OK) != 0) usage(("cannot run " + program).c_str());
    if (seeds.empty()) seeds = *parse_seeds("1-400");
    if (!std::getenv("UBSAN_OPTIONS")) setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    signal(SIGPIPE, SIG_IGN);

    // The real target, once for the whole run; without it the sessions' --iscsi names one that is not
    // there, which the program must refuse.
    std::string url = kAbsentTarget;
#if QS4_KEYFUZZ_TGT
    std::unique_ptr<qs4::testing::TgtTarget> target;
    if (access("/usr/sbin/tgtd", X_OK) == 0) {
        target = std::make_unique<qs4::testing::TgtTarget>();
        if (target->running()) url = target->url();
    }
#endif
    const bool target_there = url != kAbsentTarget;
    std::printf("keyfuzz: --iscsi sessions against %s\n",
                target_there ? ("a tgtd of this run at " + url).c_str() : "a target that is not there (no tgtd)");
    std::fflush(stdout);

    const auto start = Clock::now();
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0}, failed{0}, cut{0};
    if (seconds > 0) limits.cut_off = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 60));
    std::atomic<uint64_t> keys{0};
    std::atomic<size_t> twice{0};
    std::atomic<long> max_rss{0};
    std::mutex print;
    auto worker = [&]() {
        for (;;) {
            if (seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= seconds) return;
            const size_t k = next++;
            if (k >= seeds.size()) return;
            const Session s = keyfuzz::make_session(seeds[k]);
            // As a person would type it again: the files in /tmp, named by the seed.
            const std::string shown = command_line(
                program, filled(s, "/tmp/qs4_keyfuzz_" + std::to_string(s.seed) + "_", url), s);
            if (show) {
                std::lock_guard<std::mutex> lock(print);
                std::printf("seed %llu%s:\n  %s\n", (unsigned long long)s.seed, s.twice ? " (twice)" : "", shown.c_str());
                std::fflush(stdout);
            }
            const Outcome o = run_whole_session(program, s, url, target_there, limits);
            for (long seen = max_rss.load(); o.max_rss_kib > seen && !max_rss.compare_exchange_weak(seen, o.max_rss_kib);) {
            }
            if (o.cut) {
                ++cut;
                std::lock_guard<std::mutex> lock(print);
                std::printf("seed %llu cut off at the end of the run's time after %.1f s\n", (unsigned long long)s.seed,
                            o.seconds);
                continue;
            }
            ++done;
            keys += s.keys.size();
            if (s.twice) ++twice;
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
                        (unsigned long long)s.seed, o.failure.c_str(), o.seconds, shown.c_str(),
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
    std::printf("; %zu run twice and compared; largest resident size %ld MiB", twice.load(), max_rss.load() / 1024);
    if (cut.load()) std::printf("; %zu cut off", cut.load());
    if (next.load() < seeds.size())
        std::printf("; time was up before seed %llu", (unsigned long long)seeds[next.load()]);
    std::printf("\nkeyfuzz: %zu passed, %zu failed\n", ran - failed.load(), failed.load());
    return failed.load() == 0 ? 0 : 1;
}
