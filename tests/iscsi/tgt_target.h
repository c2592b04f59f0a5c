// A real iSCSI target for the tests: Debian's tgtd, started by the test itself on 127.0.0.1, on a free
// port and with a control port of its own, serving one disk (LUN 1) backed by a sparse 1 GiB file in
// a temporary directory, and a CD-ROM drive (LUN 2) with a small image of its own.
//
// The tgtd started here is this process's child and only it is ever signalled: it gets SIGKILL when
// this process ends (PR_SET_PDEATHSIG, so a crashed test leaves none behind) and when the object goes
// (tgtd does not end on SIGTERM while it serves a target). A control port whose socket another tgtd
// holds is never used: before the first tgtadm command the control socket and the portal are checked
// to belong to the child's own process. The directory names the test process that owns it; one whose
// process is gone (a test that crashed) is removed by the next fixture, with its tgtd's control socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qs4::testing {

class TgtTarget {
public:
    static constexpr const char* kIqn = "iqn.2026-01.test.qs4:disk";
    static constexpr uint64_t kBackingBytes = 1ull << 30;
    static constexpr int kLun = 1;
    static constexpr int kCdLun = 2;

    TgtTarget();  // fails the test (ADD_FAILURE, running() false) when tgtd cannot be started
    ~TgtTarget();
    TgtTarget(const TgtTarget&) = delete;
    TgtTarget& operator=(const TgtTarget&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // iscsi://127.0.0.1:PORT/IQN/LUN, with "user%password@" in front of the host when given.
    std::string url(int lun = kLun, const std::string& credentials = "") const;
    const std::string& backing_path() const { return backing_; }

    // The backing file, read and written around the target.
    std::vector<uint8_t> read_backing(uint64_t offset, size_t n) const;
    void write_backing(uint64_t offset, const std::vector<uint8_t>& data) const;

    // A second target, tid 2, that logs in only with CHAP user/password (its LUN 1 shares the file).
    std::string add_chap_target(const std::string& user, const std::string& password);
    // Mutual CHAP on that target: it proves itself to the initiator with this user and password.
    void add_target_account(const std::string& user, const std::string& password);

    // SIGKILL now, as a target host that goes away; returns once the process is gone.
    void kill_now();
    // SIGSTOP: the target keeps its connections open but answers nothing (the object still ends it).
    void freeze();
    // Bytes that initiators have sent and tgtd has not read yet (a frozen target's commands).
    size_t unread_bytes() const;

    // tgtadm against this tgtd; false (and the output in the failure) when it does not exit 0.
    bool tgtadm(const std::vector<std::string>& args) const;

private:
    bool start(int control_port, int portal_port);
    void stop();
    bool owns_control_socket() const;
    bool listens_on_portal() const;

    std::string dir_;
    std::string backing_;
    pid_t pid_ = -1;
    int control_port_ = 0;
    int port_ = 0;
};

}  // namespace qs4::testing
