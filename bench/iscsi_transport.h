// The connection of the bench's iSCSI unit (bench/iscsi_unit.h) to its real target: what the unit asks
// of it and what comes back. In the program libiscsi stands behind it (bench/libiscsi_transport.h); a
// test or a fuzzer can answer in its place, with any status, sense, data or failure, without a network.
//
// The transport only carries: it connects and logs in, sends a CDB and brings back the target's status
// and data as they came, and says how an exchange failed. Everything done with the answers is the
// unit's: it judges the login's outcome, reads INQUIRY and READ CAPACITY, takes the sense out of a
// CHECK CONDITION, fits the data to the CDB and decides when the target is lost.
//
// No text that comes back holds a secret. A CHAP password reaches the login exchange only, and a
// failed login is told by its kind and its status number, never by the library's own words; every
// other text is one of the transport's own or a system error text. So no message is ever searched for
// a password to mask it (a password that is a common word would show where it stood).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Where an iSCSI URL points.
struct IscsiAddress {
    std::string portal;  // host[:port]
    std::string target;  // the target's IQN
    int lun = 0;
    bool chap = false;         // a CHAP user is given (in the URL or LIBISCSI_CHAP_USERNAME)
    bool mutual_chap = false;  // and a target user (LIBISCSI_CHAP_TARGET_USERNAME): the target proves itself too
};

// How an exchange with the target went.
struct IscsiOutcome {
    enum class Kind : uint8_t {
        Done,             // the target answered
        BadUrl,           // the URL does not parse; `detail` names the part that is wrong (may be empty)
        NoTarget,         // nothing answers at the portal; `detail` says why
        LoginRejected,    // the target refused the login; `login_status` is its status class and detail
        TargetNotProven,  // mutual CHAP: the bench refused the target, `detail` says how it failed
        Closed,           // the connection is closed or broken; `detail` says how (may be empty)
        Timeout,          // no answer within the time-out
        Interrupted,      // the wait was given up: a signal asked the program to end
        Failed,           // anything else; `detail` says what (may be empty)
    };
    Kind kind = Kind::Done;
    std::string detail;
    uint16_t login_status = 0;

    bool ok() const { return kind == Kind::Done; }
    static IscsiOutcome failed(Kind kind, std::string detail = {}) { return {kind, std::move(detail), 0}; }
};

enum class IscsiDirection : uint8_t { None, Read, Write };

// One SCSI command as the target answered it (with outcome Done), or how it was lost.
struct IscsiReply {
    IscsiOutcome outcome;
    uint8_t status = 0;  // the SCSI status byte
    // With CHECK CONDITION, the SCSI Response's data segment: a two-byte SenseLength, then the sense
    // data (nothing at all from a target that sends no sense). With any other status, the Data-In the
    // target sent, which may be more or less than the command asked for.
    std::vector<uint8_t> data;
};

class IscsiTransport {
public:
    virtual ~IscsiTransport() = default;

    // The URL's parts (empty when it does not parse; login() says so).
    virtual const IscsiAddress& address() const = 0;
    // Connects to the portal and logs in to the target.
    virtual IscsiOutcome login() = 0;
    // Sends `cdb` to logical unit `lun` and waits for the answer. Data In of up to `expected` bytes
    // with Read; with Write, `out` is the whole of the data.
    virtual IscsiReply command(int lun, const uint8_t* cdb, size_t cdb_length, IscsiDirection direction,
                               size_t expected, const std::vector<uint8_t>& out) = 0;
    // Between commands, without waiting: whether the connection is still there (Done). Serves what
    // the target sent unasked (a NOP-In).
    virtual IscsiOutcome check() = 0;
    // A clean logout, bounded in time (and given up at once when interrupted); nothing is sent after it.
    virtual void logout() = 0;

    // Asked while a wait goes on: true gives it up at once (Interrupted). A program that is being
    // ended by a signal does not wait out the time-out of a target that stopped answering.
    void set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

protected:
    bool interrupted() const { return interrupt_check_ && interrupt_check_(); }

private:
    std::function<bool()> interrupt_check_;
};

// How the bench's iSCSI disks reach their targets: the transport made for a URL (libiscsi's when
// empty), and where the units' notices go (the standard error when empty).
struct IscsiConnector {
    std::function<std::unique_ptr<IscsiTransport>(const std::string& url)> transport;
    std::function<void(const std::string&)> notice;
};

}  // namespace bench
