// A program of this build (build/qs4, qs4_soak) started from a test as an engineer or a script starts
// it: its keys typed into a pipe (all at once, or a few at a time), taken from a file, or typed at a
// pseudo-terminal; its standard output and standard error read back through pipes or left in files;
// options, environment and what the child does just before it becomes the program as parameters. One
// way to start it, so that every test sees the same exit statuses (128 + the signal for a signal) and
// none leaves a child behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" char** environ;

namespace qs4::testing {

// A status from waitpid as a shell gives it: the exit status, or 128 + the signal.
inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// In a child: becomes `program` with `args` (127 when it cannot).
[[noreturn]] inline void exec_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Reads `fd` into `out` until `text` stands in it: false when the other side has gone first, or (a
// safety net for a broken build) nothing came for `quiet_ms`. An empty `text` reads to the end.
inline bool read_until(int fd, std::string& out, std::string_view text, int quiet_ms = 20'000) {
    char buf[4096];
    while (text.empty() || out.find(text) == std::string::npos) {
        struct pollfd pfd {fd, POLLIN, 0};
        if (poll(&pfd, 1, quiet_ms) <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text.empty();  // EIO on a terminal's master side once the program has gone
        out.append(buf, size_t(n));
    }
    return true;
}

// What `fd` still gives, to its end.
inline void read_rest(int fd, std::string& out, int quiet_ms = 20'000) { read_until(fd, out, {}, quiet_ms); }

// Single quotes for the shell.
inline std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What `command`, run through the shell, prints on its standard output; its exit status (as exit_code
// gives it) in `status`.
inline std::string shell_output(const std::string& command, int* status = nullptr) {
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int s = pclose(p);
    if (status) *status = exit_code(s);
    return out;
}

// How the child is joined to the test.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    // Standard input and output on a pseudo-terminal (standard error too, unless named below): the
    // keys typed at it and the screen read from its master side, as at an engineer's terminal.
    bool terminal = false;
    struct winsize terminal_size {25, 80, 0, 0};
    // Standard input: from this file ("/dev/null" for none); empty: a pipe the test writes.
    std::string in_path;
    // Standard output into this file; empty: a pipe the test reads (on a terminal: the terminal).
    std::string out_path;
    // Standard error into this file; empty: a pipe the test reads (on a terminal: the terminal, unless
    // `errors_apart`, which gives it a pipe of its own there too).
    std::string err_path;
    bool errors_apart = false;
    // NAME=VALUE is set in the child's environment, NAME alone is taken out of it.
    std::vector<std::string> env;
    // Run in the child just before it becomes the program (pin it to a processor, end it with the test):
    // system calls only, nothing that allocates.
    std::function<void()> in_child;
};

// The program running as a child of the test: killed (and reaped) if it still runs when this goes.
class Child {
public:
    explicit Child(const Launch& l) {
        const Exec x(l);
        int err[2] = {-1, -1}, in[2] = {-1, -1}, out[2] = {-1, -1};
        const bool err_pipe = l.err_path.empty() && (!l.terminal || l.errors_apart);
        if (err_pipe && pipe2(err, O_CLOEXEC) != 0) return;
        if (l.terminal) {
            struct winsize size = l.terminal_size;
            pid_ = forkpty(&keys_, nullptr, nullptr, &size);
            if (pid_ == 0) become(l, x, -1, -1, err[1]);
            if (keys_ >= 0) fcntl(keys_, F_SETFD, FD_CLOEXEC);
            screen_ = keys_;
        } else {
            if (l.in_path.empty() && pipe2(in, O_CLOEXEC) != 0) return;
            if (l.out_path.empty() && pipe2(out, O_CLOEXEC) != 0) return;
            pid_ = fork();
            if (pid_ == 0) become(l, x, in[0], out[1], err[1]);
            keys_ = in[1];
            screen_ = out[0];
        }
        for (int fd : {in[0], out[1], err[1]})
            if (fd >= 0) close(fd);
        errors_ = err[0];
        if (pid_ < 0) {
            for (int* fd : {&keys_, &screen_, &errors_}) close_fd(*fd);
            pid_ = -1;
        }
        terminal_ = l.terminal;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        end_keys();
        close_fd(screen_);
        close_fd(errors_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The key pipe's write end or the terminal's master side; the screen's read end (the same master
    // on a terminal); standard error's read end (-1 when it goes elsewhere).
    int keys_fd() const { return keys_; }
    int screen_fd() const { return screen_; }
    int errors_fd() const { return errors_; }

    // Types `keys`: false when the program no longer takes them (its standard input has closed).
    bool type(std::string_view keys) {
        while (!keys.empty()) {
            if (keys_ < 0) return false;
            const ssize_t n = write(keys_, keys.data(), keys.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            keys.remove_prefix(size_t(n));
        }
        return true;
    }
    // The end of the keys: the key pipe closes (nothing on a terminal, whose master side is the screen).
    void end_keys() {
        if (terminal_) return;
        close_fd(keys_);
    }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Reads the screen, or standard error, until `text` has come (see read_until).
    bool screen_shows(std::string_view text, int quiet_ms = 20'000) { return read_until(screen_, screen, text, quiet_ms); }
    bool errors_show(std::string_view text, int quiet_ms = 20'000) { return read_until(errors_, errors, text, quiet_ms); }

    // The end of the keys, what the screen and standard error still give (both read as they come, so
    // that neither pipe fills while the other is waited on), and then the exit status.
    int wait(int quiet_ms = 20'000) {
        end_keys();
        for (;;) {
            struct pollfd fds[2];
            nfds_t n = 0;
            for (int fd : {screen_, errors_})
                if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
            if (n == 0 || poll(fds, n, quiet_ms) <= 0) break;
            for (nfds_t k = 0; k < n; ++k) {
                if (!fds[k].revents) continue;
                char buf[4096];
                const ssize_t got = read(fds[k].fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                const bool is_screen = fds[k].fd == screen_;
                if (got > 0) {
                    (is_screen ? screen : errors).append(buf, size_t(got));
                } else {
                    // The end, or EIO on a terminal's master side once the program has gone.
                    if (is_screen && terminal_) keys_ = -1;
                    close_fd(is_screen ? screen_ : errors_);
                }
            }
        }
        return reap();
    }
    // The exit status, once the child has ended (without reading anything more).
    int reap() {
        if (pid_ <= 0) return status_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        status_ = exit_code(status);
        return status_;
    }
    // The exit status once the child has ended by itself within `timeout_ms` of wall time; -1 (the
    // child still runs) when it has not.
    int reap_within(int timeout_ms) {
        if (pid_ <= 0) return status_;
        for (int waited_ms = 0;; ++waited_ms) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = exit_code(status);
                return status_;
            }
            if (waited_ms >= timeout_ms) return -1;
            usleep(1000);
        }
    }
    // Another takes the child over (to read it its own way, to wait4 for its processor time): its
    // process and descriptors are the caller's from here on, and this neither kills nor closes them.
    void release() {
        pid_ = -1;
        keys_ = screen_ = errors_ = -1;
    }

    std::string screen;  // what came from the screen's pipe or the terminal
    std::string errors;  // what came from standard error's pipe

private:
    // The program's words and environment, made before the fork: the child of a process with threads
    // may not allocate.
    struct Exec {
        std::vector<std::string> words, env;
        std::vector<char*> argv, envp;
        explicit Exec(const Launch& l) : words{l.program} {
            words.insert(words.end(), l.args.begin(), l.args.end());
            for (char** e = environ; *e; ++e) env.push_back(*e);
            for (const std::string& change : l.env) {
                const std::string name = change.substr(0, change.find('='));
                std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
                if (change.size() > name.size()) env.push_back(change);
            }
            for (std::string& w : words) argv.push_back(w.data());
            for (std::string& e : env) envp.push_back(e.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
        }
    };

    // In the child: the standard streams as `l` says, then the program.
    [[noreturn]] static void become(const Launch& l, const Exec& x, int in, int out, int err) {
        auto to = [](int fd, int target) {
            if (fd >= 0) dup2(fd, target);
        };
        auto file = [](const std::string& path, int flags) {
            return path.empty() ? -1 : open(path.c_str(), flags, 0600);
        };
        to(in >= 0 ? in : file(l.in_path, O_RDONLY), STDIN_FILENO);
        to(out >= 0 ? out : file(l.out_path, O_WRONLY | O_CREAT | O_TRUNC), STDOUT_FILENO);
        to(err >= 0 ? err : file(l.err_path, O_WRONLY | O_CREAT | O_TRUNC), STDERR_FILENO);
        if (l.in_child) l.in_child();
        execve(x.argv[0], x.argv.data(), x.envp.data());
        _exit(127);
    }
    static void close_fd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    pid_t pid_ = -1;
    bool terminal_ = false;
    int keys_ = -1;
    int screen_ = -1;
    int errors_ = -1;
    int status_ = -1;
};

// How a whole run's keys go in: all at once (chunk 0), or `chunk` bytes at a time with `pause_us` of
// wall time between (a slow typist, a pipe that delivers in pieces).
struct Pacing {
    size_t chunk = 0;
    useconds_t pause_us = 0;
};

struct Ran {
    int code = -1;
    std::string out;     // standard output
    std::string errors;  // standard error
};

// Runs `l` (its keys from a pipe unless it names a file) to its end, with `keys` typed as `pacing`
// says and then their end: the exit status and what it wrote on its standard output and error, each
// read from a file of its own (no pipe fills while the keys go in). A file named in `l` stays as it is.
inline Ran run_to_end(Launch l, const std::string& keys = {}, Pacing pacing = {}) {
    static int serial = 0;
    const std::string stem = "/tmp/qs4_run_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    const bool own_out = l.out_path.empty(), own_err = l.err_path.empty();
    if (own_out) l.out_path = stem + "_out";
    if (own_err) l.err_path = stem + "_err";
    Ran r;
    {
        // A program that ends before it has read every key closes the pipe: that is no fault here.
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
        Child c(l);
        const size_t chunk = pacing.chunk ? pacing.chunk : std::max<size_t>(keys.size(), 1);
        for (size_t at = 0; at < keys.size() && c.type(std::string_view(keys).substr(at, chunk)); at += chunk)
            if (pacing.pause_us) usleep(pacing.pause_us);
        r.code = c.wait();
        sigaction(SIGPIPE, &before, nullptr);
    }
    auto slurp = [](const std::string& path) {
        std::string s;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    };
    if (own_out) {
        r.out = slurp(l.out_path);
        std::remove(l.out_path.c_str());
    }
    if (own_err) {
        r.errors = slurp(l.err_path);
        std::remove(l.err_path.c_str());
    }
    return r;
}

// The keys as a file, for a program that reads them from a file and not from a pipe.
class KeysFile {
public:
    explicit KeysFile(const std::string& keys) {
        static int serial = 0;
        path_ = "/tmp/qs4_keys_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
            std::fwrite(keys.data(), 1, keys.size(), f);
            std::fclose(f);
        }
    }
    ~KeysFile() { std::remove(path_.c_str()); }
    KeysFile(const KeysFile&) = delete;
    KeysFile& operator=(const KeysFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

#ifdef QS4_PROGRAM
// build/qs4 with `args`, as the tests that run it start it.
inline Launch qs4(std::vector<std::string> args) {
    Launch l;
    l.program = QS4_PROGRAM;
    l.args = std::move(args);
    return l;
}
inline Launch qs4_at_terminal(std::vector<std::string> args) {
    Launch l = qs4(std::move(args));
    l.terminal = true;
    return l;
}
#endif

}  // namespace qs4::testing
