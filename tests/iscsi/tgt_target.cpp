/*
 * Runs a private tgtd on the loopback interface for the lifetime of one object. The constructor
 * makes a temporary directory with zero-filled image files, starts the daemon on a random control
 * port and a free portal port, and sets up a target through tgtadm. A start counts only once /proc
 * shows that the child itself holds both sockets, because other daemons may run on the same
 * machine. The process id is the shared state: when it is negative there is no daemon, and the
 * methods that need one do nothing or report failure. The destructor kills the daemon before it
 * deletes the directory, and each new object first clears what dead test processes left behind.
 */
#include "tests/iscsi/tgt_target.h"
#include "tests/text_match.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace qs4::testing {

namespace {

constexpr const char* kTgtd = "/usr/sbin/tgtd";
constexpr const char* kTgtadm = "/usr/sbin/tgtadm";
constexpr const char* kControlSocket = "/var/run/tgtd/socket.";  // tgtd's own naming, + control port
constexpr int kAttempts = 5;
constexpr int kControlPorts[] = {10000, 32767};  // tgtd takes control ports up to 32767
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kTgtadmLimit = std::chrono::seconds(15);
constexpr uint64_t kCdBytes = 2048 * 1024;  // 1024 sectors of a CD-ROM

// A port on 127.0.0.1 that nothing listens on just now.
int free_loopback_port() {
    // The zero sin_port lets the kernel choose the port, and getsockname() reads it back. A result
    // of 0 means that a call failed. The port is released before returning, so start() still has
    // to check that tgtd really got it.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

// Starts `argv` with its output in `log`; with `tie`, the child dies with this process.
pid_t spawn(const std::vector<std::string>& args, const std::string& log, bool tie) {
    // The pointer array is built before fork() because the child must not allocate memory: another
    // thread may have held the heap lock at that moment.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent gets the child's pid, or -1 if fork() failed. A failed exec shows only later, as
    // exit status 127 from waitpid().
    if (pid != 0) return pid;
    // The child: nothing but system calls from here to exec.
    if (tie) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no death signal would ever come. The
        // changed parent pid reveals that case.
        if (getppid() != parent) _exit(127);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // This must follow the dup2() calls, since it also closes the original descriptors of the null
    // device and the log.
    close_range(3, ~0u, 0);  // no socket of this process (a libiscsi connection) stays open in tgtd
    execv(argv[0], argv.data());
    _exit(127);
}

// Inodes of the sockets process `pid` holds open.
std::set<unsigned long> socket_inodes(pid_t pid) {
    // A process that is gone, or whose descriptors may not be listed, gives an empty set, which
    // callers see as owning no socket.
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return inodes;
    while (const dirent* e = readdir(d)) {
        char target[64];
        const std::string link = dir + "/" + e->d_name;
        // readlink() does not terminate the string, so one byte is kept back for the terminator.
        // It fails for "." and "..", which are skipped that way.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// The inode of the Unix socket bound to `path` (0: none).
unsigned long unix_socket_inode(const std::string& path) {
    std::ifstream f("/proc/net/unix");
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string num, refs, proto, flags, type, state, path_field;
        unsigned long inode = 0;
        fields >> num >> refs >> proto >> flags >> type >> state >> inode >> path_field;
        // The table shows the path as it was given to bind(). The second comparison accepts
        // "/run/tgtd/socket.N" when "/var/run/tgtd/socket.N" is sought.
        if (path_field == path || "/var" + path_field == path) return inode;
    }
    return 0;
}

// Removes a control socket left behind by a tgtd that is gone, while no process holds its lock
// (another tgtd could have taken the port since).
void remove_control_socket(int control_port) {
    const std::string path = kControlSocket + std::to_string(control_port);
    // Opened for writing because lockf() cannot take a lock on a read-only descriptor. Without a
    // lock file nothing is removed.
    const int fd = open((path + ".lock").c_str(), O_WRONLY);
    if (fd < 0) return;
    // F_TLOCK fails at once instead of waiting when another process holds the lock. The lock is
    // kept during both unlinks and released by close().
    if (lockf(fd, F_TLOCK, 0) == 0) {
        unlink(path.c_str());
        unlink((path + ".lock").c_str());
    }
    close(fd);
}

// A process that has ended but has not been waited for yet (a zombie) no longer runs.
bool process_runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // In "42 (tgtd) Z 1" the last ')' is at index 8, so the state letter is at index 10.
    const size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// What a test process that died left behind: its directory (the backing file) and the control socket
// of its tgtd, which died with it. A directory is another live test's while the process named in
// its owner file runs.
void remove_leftovers(const std::string& tmp) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("qs4-tgt-", 0) != 0) continue;
        int owner = 0, control = 0;
        std::ifstream(entry.path() / "owner") >> owner >> control;
        // A missing or incomplete owner file leaves owner at 0, and the directory stays: a live
        // test has such a directory between its mkdtemp() and the first start().
        if (owner <= 0 || process_runs(owner)) continue;
        // The socket goes first, because the owner file in the directory is the only record of the
        // control port.
        if (control > 0) remove_control_socket(control);
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

}  // namespace

// Each failure is recorded with ADD_FAILURE and leaves an object without a daemon. Destroying it
// in that state is fine.
TgtTarget::TgtTarget() {
    if (access(kTgtd, X_OK) != 0 || access(kTgtadm, X_OK) != 0) {
        ADD_FAILURE() << "tgt is not installed (tools/install-real-parts.sh installs it)";
        return;
    }
    const char* tmp_env = std::getenv("TMPDIR");
    const std::string tmp = tmp_env && *tmp_env ? tmp_env : "/tmp";
    remove_leftovers(tmp);
    std::string pattern = tmp + "/qs4-tgt-XXXXXX";
    // mkdtemp() replaces the X characters in place. dir_ is set only after success, so the
    // destructor never deletes a directory that was not made here.
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no temporary directory";
        return;
    }
    dir_ = pattern;
    backing_ = dir_ + "/disk.img";
    const int fd = open(backing_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // ftruncate() gives the file its full size, reading as zeros, without writing any data.
    if (fd < 0 || ftruncate(fd, off_t(kBackingBytes)) != 0) {
        ADD_FAILURE() << "cannot make the backing file " << backing_;
        if (fd >= 0) close(fd);
        return;
    }
    close(fd);
    const int cd = open((dir_ + "/cd.iso").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (cd < 0 || ftruncate(cd, off_t(kCdBytes)) != 0) {
        ADD_FAILURE() << "cannot make the CD-ROM image in " << dir_;
        if (cd >= 0) close(cd);
        return;
    }
    close(cd);

    std::mt19937 pick(std::random_device{}());
    // Each attempt draws new ports, since either may be taken by another process. start() leaves
    // pid_ negative when it fails, which keeps the loop going.
    for (int attempt = 0; attempt < kAttempts && pid_ < 0; ++attempt) {
        const int control = std::uniform_int_distribution<int>(kControlPorts[0], kControlPorts[1])(pick);
        const int portal = free_loopback_port();
        if (portal != 0) start(control, portal);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "tgtd did not start; its last words:\n" << text_match::read_file(dir_ + "/tgtd.log");
        return;
    }
    // The order matters: the target must exist before units and the address binding can refer to
    // tid 1. The first failing command ends the chain, and tgtadm() has then already recorded why.
    const bool configured =
        tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "new", "--tid", "1", "--targetname", kIqn}) &&
        tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun",
                std::to_string(kLun), "--backing-store", backing_}) &&
        tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun",
                std::to_string(kCdLun), "--device-type", "cd", "--backing-store", dir_ + "/cd.iso"}) &&
        tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address",
                "127.0.0.1"});
    // A half-configured daemon is stopped, so that pid_ shows there is no usable target.
    if (!configured) stop();
}

TgtTarget::~TgtTarget() {
    // The daemon has to be gone before its backing files and log are deleted.
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// The credentials are inserted unchanged, so the caller supplies them in URL form. The path names
// kIqn, not the target made by add_chap_target().
std::string TgtTarget::url(int lun, const std::string& credentials) const {
    return "iscsi://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_) +
           "/" + kIqn + "/" + std::to_string(lun);
}

// Returns true with pid_ set once the child holds both sockets. On false no child is left running
// and pid_ is negative, ready for another attempt.
bool TgtTarget::start(int control_port, int portal_port) {
    // A control port whose lock another tgtd holds is not ours to use.
    const std::string lock = kControlSocket + std::to_string(control_port) + ".lock";
    if (const int fd = open(lock.c_str(), O_RDONLY); fd >= 0) {
        // F_TEST only asks and takes no lock. A lock file that exists but is not locked is a
        // leftover and does not rule out the port.
        const bool held = lockf(fd, F_TEST, 0) != 0;
        close(fd);
        if (held) return false;
    }
    control_port_ = control_port;
    port_ = portal_port;
    // Written and closed before the spawn, so that if this process dies at any later point,
    // remove_leftovers() can find the control port. Each attempt overwrites it.
    std::ofstream(dir_ + "/owner") << getpid() << ' ' << control_port << '\n';
    // With -f tgtd stays in the foreground, so pid_ is the daemon itself. The waitpid() and /proc
    // checks rely on that.
    pid_ = spawn({kTgtd, "-f", "-C", std::to_string(control_port), "--iscsi",
                  "portal=127.0.0.1:" + std::to_string(portal_port)},
                 dir_ + "/tgtd.log", true);
    if (pid_ < 0) return false;
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < limit) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {  // gone: another tgtd had the port, or worse
            // The child has been reaped, so its pid may be reused. Keeping it would let kill_now()
            // signal an unrelated process.
            pid_ = -1;
            return false;
        }
        if (owns_control_socket() && listens_on_portal()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

bool TgtTarget::owns_control_socket() const {
    const unsigned long inode = unix_socket_inode(kControlSocket + std::to_string(control_port_));
    // Comparing inodes proves that the socket at this path belongs to our child and not to another
    // tgtd.
    return inode != 0 && socket_inodes(pid_).count(inode) != 0;
}

bool TgtTarget::listens_on_portal() const {
    const std::set<unsigned long> mine = socket_inodes(pid_);
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // header
    char local[32];
    // The kernel prints the address as a hexadecimal word, here in little-endian order, and the
    // port in four digits: port 3260 gives "0100007F:0CBC".
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port_));
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Both queue sizes form one token, as do the timer fields, which makes the inode the
        // tenth. State 0A below means listening.
        fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local_address == local && state == "0A" && mine.count(inode)) return true;
    }
    return false;
}

// Runs one tgtadm command against this daemon and waits for it. Success is exit status 0; other
// outcomes are recorded as test failures, except a missing daemon or a failed fork, which only
// return false.
bool TgtTarget::tgtadm(const std::vector<std::string>& args) const {
    if (pid_ < 0) return false;
    std::vector<std::string> argv{kTgtadm, "-C", std::to_string(control_port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir_ + "/tgtadm.log";
    const pid_t pid = spawn(argv, log, true);
    if (pid < 0) return false;
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + kTgtadmLimit;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= limit) {
            kill(pid, SIGKILL);
            // After SIGKILL this blocking wait is short, and it keeps the child from staying a
            // zombie.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "tgtadm did not return";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The exit status has meaning only after a normal exit, so death by a signal counts as
    // failure. A failed exec arrives here as 127.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    std::string command;
    for (const std::string& a : args) command += " " + a;
    ADD_FAILURE() << "tgtadm" << command << " failed:\n" << text_match::read_file(log);
    return false;
}

// Uses the fixed tid 2, so call it once per object. The unit shares the backing file with the
// first target, so both expose the same data. The name is returned even when a command failed.
std::string TgtTarget::add_chap_target(const std::string& user, const std::string& password) {
    const std::string iqn = std::string(kIqn) + "-chap";
    const bool ok =
        tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "new", "--tid", "2", "--targetname", iqn}) &&
        tgtadm({"--lld", "iscsi", "--mode", "logicalunit", "--op", "new", "--tid", "2", "--lun", "1",
                "--backing-store", backing_}) &&
        tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "bind", "--tid", "2", "--initiator-address",
                "127.0.0.1"}) &&
        tgtadm({"--lld", "iscsi", "--mode", "account", "--op", "new", "--user", user, "--password", password}) &&
        tgtadm({"--lld", "iscsi", "--mode", "account", "--op", "bind", "--tid", "2", "--user", user});
    EXPECT_TRUE(ok);
    return iqn;
}

void TgtTarget::add_target_account(const std::string& user, const std::string& password) {
    // The outgoing account is the one the target uses to prove itself to the initiator, for mutual
    // CHAP. It is bound to tid 2, so add_chap_target() must come first.
    EXPECT_TRUE(
        tgtadm({"--lld", "iscsi", "--mode", "account", "--op", "new", "--user", user, "--password", password}) &&
        tgtadm({"--lld", "iscsi", "--mode", "account", "--op", "bind", "--tid", "2", "--user", user, "--outgoing"}));
}

size_t TgtTarget::unread_bytes() const {
    if (pid_ <= 0) return 0;
    const std::set<unsigned long> mine = socket_inodes(pid_);
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);  // header
    size_t unread = 0;
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // tx_queue:rx_queue, in hexadecimal; the receive queue of a listening socket counts connections.
        const size_t colon = queues.find(':');
        // Both ends of a loopback connection are in this table. The inode test keeps only the
        // daemon's end, where the data sent to it waits.
        if (state == "0A" || colon == std::string::npos || !mine.count(inode)) continue;
        // For "00000000:00000030" the part after the colon is 30 in hexadecimal, which adds 48
        // bytes.
        unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return unread;
}

std::vector<uint8_t> TgtTarget::read_backing(uint64_t offset, size_t n) const {
    // Reads the file directly, not through iSCSI. The result has n bytes even after a failure,
    // with zeros where nothing was read; a short read counts as a failure.
    std::vector<uint8_t> data(n, 0);
    const int fd = open(backing_.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, data.data(), n, off_t(offset)) != ssize_t(n)) ADD_FAILURE() << "cannot read " << backing_;
    if (fd >= 0) close(fd);
    return data;
}

void TgtTarget::write_backing(uint64_t offset, const std::vector<uint8_t>& data) const {
    // Opened without O_TRUNC, so the bytes outside the written range keep their contents.
    const int fd = open(backing_.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), off_t(offset)) != ssize_t(data.size()))
        ADD_FAILURE() << "cannot write " << backing_;
    if (fd >= 0) close(fd);
}

void TgtTarget::kill_now() {
    // Makes repeated calls harmless. It also matters for kill(), where 0 or -1 would address whole
    // groups of processes.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // The wait must come before the socket is removed: until the daemon has ended it may hold the
    // lock, and remove_control_socket() would then leave everything in place.
    waitpid(pid_, &status, 0);
    pid_ = -1;
    remove_control_socket(control_port_);  // tgtd leaves it behind
}

void TgtTarget::freeze() {
    // A stopped daemon keeps its sockets, and the kernel still takes in data for it, so a client
    // sees silence, not a closed connection. SIGKILL works on a stopped process too, so kill_now()
    // needs no SIGCONT first.
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TgtTarget::stop() { kill_now(); }

}  // namespace qs4::testing
