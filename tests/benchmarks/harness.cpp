// The benchmarks' child program and in-process terminal, on POSIX pseudo-terminals and pipes.
#include "tests/benchmarks/harness.h"
#include "tests/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#ifndef QS4_PROGRAM
#error "QS4_PROGRAM must name the built program (the build passes it)"
#endif

namespace qs4::benchmarks {

namespace {

// Runs the measured program in two ways: as a child process whose output is gathered through poll,
// and inside this process with standard input and output moved onto a pseudo-terminal. For the
// child, expect, read_for and finish all read through pump, which fills the two text buffers and
// samples the memory mark as it goes; finish then reaps the child and stores its exit status and
// processor times. For the in-process program, a thread empties the master side while the program
// writes to the slave side.
constexpr struct winsize kScreenSize = {25, 80, 0, 0};

void set_cloexec(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void write_all(int fd, std::string_view data) {
    while (!data.empty() && fd >= 0) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the program has gone: the keys have nobody to go to
        }
        data.remove_prefix(size_t(n));
    }
}

}  // namespace

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    const size_t mid = samples.size() / 2;
    // nth_element puts at mid the value a full sort would, with nothing larger before it, so the
    // lower middle of an even count is the largest of the front part. For {4, 1, 3, 2} mid is 2,
    // upper is 3, lower is 2 and the result is 2.5.
    std::nth_element(samples.begin(), samples.begin() + long(mid), samples.end());
    if (samples.size() % 2) return samples[mid];
    const double upper = samples[mid];
    const double lower = *std::max_element(samples.begin(), samples.begin() + long(mid));
    return (lower + upper) / 2;
}

void set_median(benchmark::State& state, const std::string& name, const std::vector<double>& samples) {
    if (samples.empty()) return;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    state.counters[name] = median(samples);
    state.counters[name + "_min"] = *lo;
    state.counters[name + "_spread"] = *hi - *lo;
}

int one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return -1;
}

double wall_now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string pass_count_line(unsigned long pass) {
    char line[64];
    // The number is right-aligned in twelve columns, so pass 3 gives eleven spaces and the 3. A
    // search for this line is exact, so the padding counts.
    std::snprintf(line, sizeof line, "pass count      = %12lu d", pass);
    return line;
}

// ---- ProgramChild ------------------------------------------------------------------------------------

namespace {

void pin_to(int cpu) {
    // A negative number, as one_cpu returns when it finds none, leaves the affinity unchanged.
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

ProgramChild::ProgramChild(Keys keys, const std::vector<std::string>& options, int cpu) {
    testing::Launch l = testing::qs4(options);
    l.terminal = keys == Keys::Terminal;
    l.terminal_size = kScreenSize;
    l.errors_apart = true;  // the bench's report, apart from the screen
    l.in_child = [cpu] { pin_to(cpu); };
    testing::Child child(l);
    if (!child.started()) return;
    pid_ = child.pid();
    pty_ = l.terminal;
    keys_fd_ = child.keys_fd();
    screen_fd_ = child.screen_fd();
    err_fd_ = child.errors_fd();
    child.release();  // read here, with its peak memory and processor time
}

ProgramChild::~ProgramChild() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // On a terminal the keys and the screen share one descriptor. Closing it under both names
    // could hit an unrelated descriptor that had taken the number in between.
    if (!pty_) close_fd(keys_fd_);
    close_fd(screen_fd_);
    close_fd(err_fd_);
}

void ProgramChild::close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void ProgramChild::sample_peak() {
    if (pid_ <= 0 || reaped_) return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid_));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        long kib = 0;
        // The kernel leaves this line out once the process has exited, so the mark must be read
        // while it runs; with no match the earlier maximum stays.
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            peak_rss_kib_ = std::max(peak_rss_kib_, kib);
            break;
        }
    }
    std::fclose(f);
}

bool ProgramChild::pump(int timeout_ms) {
    sample_peak();
    struct pollfd fds[2];
    int* owners[2];
    nfds_t n = 0;
    for (int* fd : {&screen_fd_, &err_fd_}) {
        if (*fd < 0) continue;
        fds[n] = {*fd, POLLIN, 0};
        owners[n++] = fd;
    }
    if (n == 0) return false;
    const int ready = poll(fds, n, timeout_ms);
    // A timeout or an interrupted poll still counts as open; false is kept for when both streams
    // have closed.
    if (ready <= 0) return true;
    for (nfds_t k = 0; k < n; ++k) {
        if (!fds[k].revents) continue;
        char buf[65536];
        const ssize_t got = read(fds[k].fd, buf, sizeof buf);
        if (got > 0) {
            (owners[k] == &screen_fd_ ? screen_ : errors_).append(buf, size_t(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file, or EIO on the master side once the program has closed the terminal.
            if (owners[k] == &screen_fd_ && pty_) keys_fd_ = -1;
            close_fd(*owners[k]);
        }
    }
    return true;
}

bool ProgramChild::expect(std::string_view text, double timeout_s) {
    const double deadline = wall_now_s() + timeout_s;
    // The search start moves on locally and matched_ changes only on a match, so after a failure
    // the next call searches from the same place. With 100 characters read and a text of 4, the
    // search resumes at 97, as a match may begin in the last three.
    size_t from = matched_;
    for (;;) {
        const size_t at = screen_.find(text, from);
        if (at != std::string::npos) {
            matched_ = at + text.size();
            return true;
        }
        // Only text that came after this can still complete a match.
        if (screen_.size() >= text.size()) from = std::max(from, screen_.size() - text.size() + 1);
        const double left = deadline - wall_now_s();
        if (left <= 0) return false;
        // The added millisecond rounds the wait up, so that a remainder below 1 ms does not become
        // a poll of 0 that spins.
        if (!pump(int(std::min(left * 1000.0, 100.0)) + 1)) return screen_.find(text, from) != std::string::npos;
    }
}

void ProgramChild::send(std::string_view keys) { write_all(keys_fd_, keys); }

void ProgramChild::end_keys() {
    if (!pty_) close_fd(keys_fd_);
}

void ProgramChild::read_for(double seconds) {
    const double deadline = wall_now_s() + seconds;
    for (double left = seconds; left > 0; left = deadline - wall_now_s()) {
        if (!pump(int(left * 1000.0) + 1)) {
            // Nothing left to read: the rest of the time simply passes.
            struct timespec ts {time_t(left), long((left - double(time_t(left))) * 1e9)};
            nanosleep(&ts, nullptr);
            return;
        }
    }
}

double ProgramChild::cpu_s() const {
    // The clock is looked up by process id, so readings have to be taken before finish reaps the
    // child.
    clockid_t clock;
    struct timespec ts {};
    if (pid_ <= 0 || clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool ProgramChild::finish(double timeout_s) {
    if (pid_ <= 0) return false;
    const double deadline = wall_now_s() + timeout_s;
    bool ended = true;
    for (;;) {
        const double left = deadline - wall_now_s();
        if (left <= 0) {
            ended = false;
            break;
        }
        if (!pump(int(std::min(left * 1000.0, 100.0)) + 1)) break;
    }
    sample_peak();  // at its end the program has written its report: its mark is all but final
    if (!ended) kill(pid_, SIGKILL);
    int status = 0;
    while (wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A child killed at the timeout by SIGKILL, signal 9, gives 128 + 9 = 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ended;
}

bool ProgramChild::report(Report& r) const {
    const size_t at = errors_.find("bench: virtual time ");
    if (at == std::string::npos) return false;
    const int got = std::sscanf(errors_.c_str() + at, "bench: virtual time %lf s, wall time %lf s, virtual/wall %lf",
                                &r.bench_s, &r.wall_s, &r.ratio);
    // The two times are enough, as the ratio follows from them: 12 s of virtual time in 0.01 s of
    // wall time is 1200. A wall time of 0 gives 0 instead of a division by zero.
    if (got < 2) return false;
    if (got == 2) r.ratio = r.wall_s > 0 ? r.bench_s / r.wall_s : 0;
    return true;
}

// ---- TerminalRig -------------------------------------------------------------------------------------

TerminalRig::TerminalRig() {
    struct winsize size = kScreenSize;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
    set_cloexec(master_);
    set_cloexec(slave_);
    // The reader must run before the program first writes: a pseudo-terminal holds a limited
    // amount, and a full one would block this very thread.
    drainer_ = std::thread([this] { drain(); });

    // Text still in the buffer belongs to the real output and must leave before descriptor 1 is
    // redirected.
    std::fflush(stdout);
    saved_in_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);  // -1 when the benchmarks run without input
    saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    out_was_terminal_ = isatty(STDOUT_FILENO) == 1;
    dup2(slave_, STDIN_FILENO);
    dup2(slave_, STDOUT_FILENO);
    // A program whose output is a terminal writes it a line at a time.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    bench_ = std::make_unique<bench::Bench>(bench::BenchConfig{});
    platform_ = std::make_unique<BenchPlatform>(*bench_);
    host_ = std::make_unique<TerminalHost>(*platform_);
    program_ = std::make_unique<Qs4>(*host_);
    program_->init();
}

TerminalRig::~TerminalRig() {
    program_.reset();
    host_.reset();  // the terminal's settings come back
    platform_.reset();
    bench_.reset();
    if (master_ < 0) return;  // no terminal: nothing was redirected
    // What the program left in the buffer goes to the pseudo-terminal; flushed after the dup2
    // below, it would land in the real output.
    std::fflush(stdout);
    if (saved_out_ >= 0) {
        dup2(saved_out_, STDOUT_FILENO);
        close(saved_out_);
        std::setvbuf(stdout, nullptr, out_was_terminal_ ? _IOLBF : _IOFBF, BUFSIZ);
    }
    if (saved_in_ >= 0) {
        dup2(saved_in_, STDIN_FILENO);
        close(saved_in_);
    } else {
        close(STDIN_FILENO);
    }
    close(slave_);
    // The thread ends on the read error after the slave closes, or at the first quiet 20 ms poll
    // that finds this flag. The master is closed only after the join, since the thread reads from
    // it until then.
    stop_ = true;
    drainer_.join();
    close(master_);
}

void TerminalRig::drain() {
    char buf[4096];
    for (;;) {
        struct pollfd pfd {master_, POLLIN, 0};
        const int ready = poll(&pfd, 1, 20);
        if (ready > 0) {
            const ssize_t got = read(master_, buf, sizeof buf);
            if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN))) continue;
            return;  // EIO: the slave side has closed
        }
        if (stop_) return;
    }
}

}  // namespace qs4::benchmarks
