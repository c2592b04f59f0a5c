// A direct-access SCSI disk on the bench cable.
//
// What it is: a target with 512-byte blocks and a settable capacity whose contents live in memory,
// zeroed at power-on and allocated block by block on first write (a bench may carry several disks, and
// a 6-byte CDB reaches a gigabyte). It answers
//   00 TEST UNIT READY, 03 REQUEST SENSE, 08 READ (6), 0A WRITE (6), 28 READ (10), 2A WRITE (10);
// every other operation code is CHECK CONDITION, ILLEGAL REQUEST, invalid command operation code (20h).
//
// Phases it drives, as the initiator sees them:
//   selection with ATN  -> MESSAGE OUT (identify; while ATN stays set, more messages: an SDTR is answered
//                          in MESSAGE IN, then COMMAND because no CDB has come yet)
//   selection, no ATN   -> COMMAND
//   after the CDB       -> DATA IN / DATA OUT / STATUS, or MESSAGE IN (Save Data Pointers, Disconnect) for
//                          a Read or Write whose identify granted disconnect privilege (bit 6); then bus
//                          free and, after the access time, a reselection with identify in MESSAGE IN
//                          and the data phase from its start
//   after the data      -> STATUS (one byte) -> MESSAGE IN (00 COMMAND COMPLETE) -> BUS FREE
// The data phase is exactly the CDB's transfer length; the initiator's counter decides how much of it
// is taken, and no REQ is issued after its last byte. ATN raised at any time takes the target to
// MESSAGE OUT at its next phase change.
//
// Messages taken in MESSAGE OUT: identify, SDTR (01 03 01 period offset), ABORT (06), BUS DEVICE RESET
// (0C), MESSAGE REJECT (07, undoes an SDTR agreement just offered), NO OPERATION (08); anything else is
// answered with MESSAGE REJECT.
//
// Not modelled: Inquiry, mode pages, tagged queues, linked commands (the link bit is refused), wide
// transfers, more than one command held disconnected at a time (another initiator then gets BUSY).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <memory>
#include <unordered_map>

#include "bench/clock.h"
#include "bench/config.h"
#include "bench/scsi_bus.h"

namespace bench {

// SCSI status bytes, sense keys and additional sense codes the disk reports.
namespace scsi {
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kBusy = 0x08;

constexpr uint8_t kNoSense = 0x0;
constexpr uint8_t kHardwareError = 0x4;
constexpr uint8_t kIllegalRequest = 0x5;
constexpr uint8_t kUnitAttention = 0x6;
constexpr uint8_t kAbortedCommand = 0xB;

constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscPowerOnOrReset = 0x29;
constexpr uint8_t kAscInternalTargetFailure = 0x44;
constexpr uint8_t kAscOverlappedCommands = 0x4E;

// Messages.
constexpr uint8_t kCommandComplete = 0x00;
constexpr uint8_t kExtendedMessage = 0x01;
constexpr uint8_t kSaveDataPointers = 0x02;
constexpr uint8_t kRestorePointers = 0x03;
constexpr uint8_t kDisconnect = 0x04;
constexpr uint8_t kAbort = 0x06;
constexpr uint8_t kMessageReject = 0x07;
constexpr uint8_t kNoOperation = 0x08;
constexpr uint8_t kBusDeviceReset = 0x0C;
constexpr uint8_t kIdentify = 0x80;
constexpr uint8_t kIdentifyDisconnectPrivilege = 0x40;
constexpr uint8_t kSdtrCode = 0x01;
constexpr uint8_t kSdtrLength = 0x03;

// CDB length by group code (opcode bits 7-5); 0 for the reserved groups 3 and 4.
constexpr std::array<uint8_t, 8> kCdbLengthByGroup{6, 10, 10, 0, 0, 12, 6, 6};
}  // namespace scsi

class DiskTarget : public ScsiTarget {
public:
    static constexpr uint32_t kBlockSize = 512;

    DiskTarget(ScsiBus& bus, const DiskConfig& config, const Timings& timings);
    ~DiskTarget() override;
    DiskTarget(const DiskTarget&) = delete;
    DiskTarget& operator=(const DiskTarget&) = delete;

    // ScsiTarget
    bool select(int initiator_id, bool atn) override;
    Phase phase() const override { return phase_; }
    void write_byte(uint8_t value) override;
    uint8_t read_byte() override;
    void set_atn(bool asserted) override;
    void bus_reset() override;
    uint64_t take_busy_ns() override;
    SyncAgreement agreement(int initiator_id) const override { return agreements_[initiator_id & 7]; }
    bool parity_fault() const override { return config_.parity_fault; }

    const DiskConfig& config() const { return config_; }

    // The medium, for tests and inspection: one 512-byte block (zeros where never written).
    std::array<uint8_t, kBlockSize> block(uint32_t lba) const;
    void set_block(uint32_t lba, const std::array<uint8_t, kBlockSize>& data);
    // Blocks that have storage allocated (written at least once).
    size_t allocated_blocks() const { return medium_.size(); }
    // A command waits disconnected for its reselection.
    bool has_disconnected_command() const { return parked_; }

private:
    // What the target does next once the bytes of the present phase are through.
    enum class Next : uint8_t { Command, Data, Status, MsgIn, BusFree, Disconnect };
    enum class DataSource : uint8_t { None, Reply, MediumIn, MediumOut };

    // Outcome of a command before its status phase: the status byte and, with CHECK CONDITION, the
    // sense key and additional sense code.
    struct Result {
        uint8_t status = scsi::kGood;
        uint8_t sense_key = scsi::kNoSense;
        uint8_t asc = 0;
    };
    struct Sense {
        uint8_t key = scsi::kNoSense;
        uint8_t asc = 0;
    };
    using Handler = Result (DiskTarget::*)();
    struct Opcode {
        uint8_t code;
        const char* name;
        Handler run;
        bool reports_pending_sense;  // REQUEST SENSE: unit attention and forced errors do not stop it
    };
    static const Opcode kOpcodes[];

    // Phase sequencing.
    void go(Next next);
    void enter(Phase p);
    void release_bus();
    void finish_message_out();
    void take_message_out_byte(uint8_t value);
    bool message_out_complete() const;
    void handle_message_out();
    void queue_message_in(std::initializer_list<uint8_t> bytes, Next after);
    void reply_message(std::initializer_list<uint8_t> bytes);
    void drop_rest_of_message_in();
    static size_t message_length(const uint8_t* m, size_t avail);

    // Commands.
    void execute();
    Result check_common(const Opcode* op);
    void finish_command(const Result& r);
    Result test_unit_ready();
    Result request_sense();
    Result read6() { return start_medium_transfer(false, false); }
    Result write6() { return start_medium_transfer(true, false); }
    Result read10() { return start_medium_transfer(false, true); }
    Result write10() { return start_medium_transfer(true, true); }
    Result start_medium_transfer(bool write, bool ten_byte);
    static Result check(uint8_t key, uint8_t asc) { return {scsi::kCheckCondition, key, asc}; }
    size_t build_sense(const Sense& s, uint8_t* out) const;

    // Medium access during the data phase.
    uint8_t* block_for_write(uint32_t lba);
    const uint8_t* block_for_read(uint32_t lba) const;
    void log_data_phase_end();
    void trace_data_byte(uint8_t b);

    // Disconnection and reselection.
    void park();
    void try_reselect();
    void drop_parked();

    int lun() const;

    ScsiBus& bus_;
    DiskConfig config_;
    Timings timings_;

    // The medium: sparse, block by block.
    std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> medium_;

    // Per initiator: synchronous agreement, sense held for REQUEST SENSE, unit attention pending.
    std::array<SyncAgreement, ScsiBus::kIds> agreements_{};
    std::array<Sense, ScsiBus::kIds> sense_{};
    uint8_t unit_attention_mask_ = 0;

    // The connection.
    Phase phase_ = Phase::BusFree;
    int initiator_ = -1;
    bool atn_ = false;
    int identify_ = -1;  // identify message of this nexus, -1: none came (selection without ATN)
    uint64_t busy_ns_ = 0;
    Next resume_ = Next::Command;  // where MESSAGE OUT returns to
    int messages_out_ = 0;         // complete messages taken in this MESSAGE OUT phase
    std::array<uint8_t, 16> msg_out_{};
    size_t msg_out_len_ = 0;        // bytes of the message being taken (may exceed the buffer)
    std::array<uint8_t, 16> msg_in_{};
    size_t msg_in_len_ = 0, msg_in_pos_ = 0;
    size_t replies_len_ = 0;  // message-in bytes queued as replies in this MESSAGE OUT phase
    Next after_msg_in_ = Next::BusFree;
    bool last_msg_in_was_sdtr_ = false;

    std::array<uint8_t, 16> cdb_{};
    size_t cdb_len_ = 0, cdb_need_ = 0;
    uint8_t status_ = scsi::kGood;

    // The data phase.
    DataSource source_ = DataSource::None;
    std::array<uint8_t, 32> reply_{};
    uint32_t lba_ = 0;
    uint64_t data_len_ = 0, data_pos_ = 0, saved_pos_ = 0;
    uint64_t corrupt_pos_ = UINT64_MAX;
    std::string trace_data_;  // the bytes of the data phase under way, for the bus trace
    // The block of the present data byte, looked up once per block.
    uint8_t* cached_block_ = nullptr;
    const uint8_t* cached_read_block_ = nullptr;
    uint32_t cached_lba_ = UINT32_MAX;

    // A command waiting disconnected.
    bool parked_ = false;
    int parked_initiator_ = -1;
    struct ParkedCommand {
        int identify;
        DataSource source;
        uint32_t lba;
        uint64_t data_len, saved_pos, corrupt_pos;
    } parked_command_{};
    Clock::EventId reselect_event_ = 0;
};

}  // namespace bench
