// A logical unit whose commands run on a real SCSI target reached over iSCSI.
//
// The disk's bus side (bench/disk.h) answers selection, messages, SDTR, disconnects and reselects as
// for any bench disk; this unit sends every CDB it takes to the real target as it is, through its
// transport (bench/iscsi_transport.h; libiscsi in the program), and gives back the target's data and
// status. The connection is made, logged in and checked when the unit is built: INQUIRY says whether
// the LUN is there and is a disk (peripheral device type 00h, direct access), READ CAPACITY gives the
// capacity and the block size, which turns a CDB's transfer length in blocks into the length of its
// data phase. Both are told once on the standard error and in the report. Data direction and length
// come from the CDB:
//   00 TEST UNIT READY            no data
//   03 REQUEST SENSE              Data In, the allocation length (byte 4)
//   08 READ (6), 28 READ (10)     Data In, the transfer length in blocks (a 6-byte length of 0: 256)
//   0A WRITE (6), 2A WRITE (10)   Data Out, the same
//   any other operation code      no data phase; the target's status and sense come back as for any
// A read runs on the target when its CDB is in, so its status is known before the data phase (a
// refused read goes straight to STATUS). A write runs once its data are in: over iSCSI the target
// takes the data before it judges the command, so a write it refuses has had its data phase on the
// cable too, then ends in CHECK CONDITION. A write that does not get all of its bytes is not sent.
// A read's data phase is what the target sent, never more than the CDB asked for.
//
// The sense that comes with a CHECK CONDITION (iSCSI returns it with the status) goes to the bus side
// as the target built it, which holds it for that initiator's next REQUEST SENSE; a REQUEST SENSE with
// nothing held there goes to the target. A target that answers CHECK CONDITION without sense data
// (autosense is required, yet some do) leaves nothing held, so that REQUEST SENSE gets the target's
// own answer, often NO SENSE: the notice says so once. A bus reset is not passed on to the target.
//
// The identify's logical unit n is the target's LUN (the URL's LUN + n); the target judges whether it
// exists.
//
// The unit blocks in wall time while the target works; the bench's clock does not see it (the bus
// side charges its access time for reads and writes). A connection that drops, or a command the target
// does not answer within the time-out, makes the unit unavailable for good: the disk stops answering
// selection, the notice says once what happened, and no command after that is reported good. A wait
// that the interrupt check gives up (the program is being ended by a signal) leaves the unit
// unavailable the same way, without a notice: the program ends right after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/iscsi_transport.h"
#include "bench/logical_unit.h"

namespace bench {

class IscsiUnit : public LogicalUnit {
public:
    // One line for the standard error (what the target is, what happened to the connection).
    using Notice = std::function<void(const std::string&)>;
    static constexpr int kTimeoutSeconds = 5;  // for the login and for every command

    // Logs in through `transport` and checks the LUN. `shown_url` is the URL as messages show it (its
    // password masked), `name` names the device in them ("disk 3"). Throws BenchError with one line
    // when the URL does not parse, nothing answers, the login is refused, or the LUN does not exist or
    // is not a disk there. No notice given: notices go to the standard error.
    IscsiUnit(std::unique_ptr<IscsiTransport> transport, const std::string& shown_url, const std::string& name,
              Notice notice = {});
    ~IscsiUnit() override;
    IscsiUnit(const IscsiUnit&) = delete;
    IscsiUnit& operator=(const IscsiUnit&) = delete;

    // LogicalUnit
    bool has_lun(int) const override { return true; }
    UnitPlan start(const UnitCommand& command) override;
    void read_data(uint64_t offset, uint8_t* out, size_t n) override;
    void write_data(uint64_t offset, const uint8_t* in, size_t n) override;
    UnitStatus finish(uint64_t transferred) override;
    void abort() override;
    bool available() const override;
    bool failed() const override { return lost_ && !interrupted_; }
    std::string report() const override;

    // Every wait for the target asks it; true gives the wait up at once.
    void set_interrupt_check(std::function<bool()> check) { transport_->set_interrupt_check(std::move(check)); }

    uint32_t block_size() const { return block_size_; }
    uint64_t capacity_blocks() const { return capacity_blocks_; }
    // INQUIRY's vendor, product and revision, as the start-up line shows them.
    const std::string& identity() const { return identity_; }
    // The URL with its password part masked, as every message shows it.
    const std::string& shown_url() const { return shown_url_; }
    // `url` with the password between "%" and "@" of its user part replaced by "****": the URL's own
    // structure says where the password is, nothing is searched for it. Needs no connection: the
    // option parser masks with it too.
    static std::string mask_password(const std::string& url) {
        const size_t scheme = url.find("://");
        const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
        // The user part ends at the last '@' (a password may hold one; host and target name do not).
        const size_t at = url.rfind('@');
        if (at == std::string::npos || at < from) return url;
        const size_t percent = url.find('%', from);
        if (percent == std::string::npos || percent > at) return url;
        return url.substr(0, percent + 1) + "****" + url.substr(at);
    }

    struct Counts {
        uint64_t sent = 0;                 // commands sent to the target and answered
        uint64_t good = 0;
        uint64_t check = 0;                // CHECK CONDITION
        uint64_t check_without_sense = 0;  // of them, with no sense data
        uint64_t network_errors = 0;       // commands lost with the connection, a connection found dropped
        double round_trip_s = 0;           // summed over the commands answered
    };
    const Counts& counts() const { return counts_; }
    // Gone because the program was interrupted during a wait for the target.
    bool interrupted() const { return interrupted_; }

private:
    // What the unit does with the command in progress.
    enum class Mode : uint8_t { None, DataIn, PendingWrite };

    // Sends the command in progress to the target's LUN `lun`; a write sends data_. False: the
    // connection is lost (the unit is then unavailable).
    bool execute(int lun, size_t expected, IscsiDirection direction);
    // A command of the unit's own while it connects, with up to three retries past a unit attention
    // (an initiator's driver takes the one a new session raises).
    void ask(const std::vector<uint8_t>& cdb, size_t expected);
    // The status of the command in progress, with its sense when it is CHECK CONDITION.
    UnitStatus status() const;
    void connect();
    [[noreturn]] void refuse(const std::string& text);
    void lose(const IscsiOutcome& why) const;
    std::string message(const std::string& text) const { return name_ + ": " + text; }

    std::unique_ptr<IscsiTransport> transport_;
    std::string name_;
    std::string shown_url_;
    Notice notice_;
    int url_lun_ = 0;
    uint32_t block_size_ = 512;
    uint64_t capacity_blocks_ = 0;
    std::string identity_;

    // The connection. available() asks the transport, so a drop noticed there changes these.
    mutable bool lost_ = false;
    mutable bool interrupted_ = false;
    mutable std::string lost_reason_;
    mutable Counts counts_;
    bool connecting_ = false;  // while the unit is built: failures are thrown, not noticed

    // The command in progress (a write's CDB waits here for its data, across a disconnection).
    Mode mode_ = Mode::None;
    UnitCommand command_;
    uint8_t status_ = 0;
    std::vector<uint8_t> sense_;  // from the last CHECK CONDITION
    std::vector<uint8_t> data_;   // Data In from the target, or the write's data as far as they came
    uint64_t write_length_ = 0;   // the bytes a pending write's CDB asks for
};

}  // namespace bench
