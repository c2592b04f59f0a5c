// The simulated logical unit of a bench disk: a direct-access device whose medium lives in memory.
//
// Blocks of a settable size (512 bytes by default) and a settable capacity, zeroed at power-on and
// allocated block by block on first write (a bench may carry several disks, and a 6-byte CDB reaches a
// gigabyte). It answers
//   00 TEST UNIT READY, 03 REQUEST SENSE, 08 READ (6), 0A WRITE (6), 12 INQUIRY,
//   25 READ CAPACITY (10), 28 READ (10), 2A WRITE (10);
// every other operation code is CHECK CONDITION, ILLEGAL REQUEST, invalid command operation code (20h).
// A 6-byte transfer length of 0 means 256 blocks. Before any handler runs, every command passes the
// same checks in one place: the logical unit (only LUN 0 exists), a pending unit attention, the
// operation code, the link bit of the control byte, and the "CHECK CONDITION on every command" setting.
// REQUEST SENSE reports the sense held for its initiator (fixed format, 18 bytes, or 8 with the short
// sense setting), cut to the allocation length (0 asks for 4 bytes), and ends it. INQUIRY, which SCSI-2
// makes mandatory for every device, returns the 36 bytes of standard data (a direct-access device,
// ANSI version 2, response data format 2, "BENCH   " "SIMULATED DISK  " "1.0 ") cut to the allocation
// length (0: none), also to an initiator with a unit attention pending (which it leaves pending) and
// for another LUN (peripheral qualifier 3: no unit there); vital product data pages are refused.
// READ CAPACITY (10) returns the last block address and the block length.
//
// Faults: a read whose data end early (short-read: after that many bytes, then CHECK CONDITION, MEDIUM
// ERROR, unrecovered read error, with the failing block in the information field), sense data whose
// additional length says 0 though all 18 bytes come (zero-sense-length), and a write-protected medium
// (write-protect, write-protect-after: a write takes its data, keeps none of them and ends in CHECK
// CONDITION, DATA PROTECT, write protected; the blocks keep what they held and read back good).
//
// Not modelled: mode pages, format, verify, reservations, linked commands (the link bit is refused),
// more than one logical unit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bench/config.h"
#include "bench/logical_unit.h"
#include "bench/scsi_codes.h"

namespace bench {

class MemoryUnit : public LogicalUnit {
public:
    static constexpr int kInitiators = 8;

    explicit MemoryUnit(const DiskConfig& config);

    // LogicalUnit
    UnitPlan start(int initiator, int lun, const uint8_t* cdb, size_t cdb_len) override;
    void read_data(uint64_t offset, uint8_t* out, size_t n) override;
    void write_data(uint64_t offset, const uint8_t* in, size_t n) override;
    uint8_t finish(uint64_t transferred) override;
    void abort() override;
    void reset() override;

    // The medium, for tests and inspection: one block (zeros where never written).
    uint32_t block_size() const { return block_size_; }
    std::vector<uint8_t> block(uint32_t lba) const;
    void set_block(uint32_t lba, const std::vector<uint8_t>& data);
    // Blocks that have storage allocated (written at least once).
    size_t allocated_blocks() const { return medium_.size(); }

private:
    // Outcome of a command's checks and handler: the status byte and, with CHECK CONDITION, the
    // sense key and additional sense code.
    struct Result {
        uint8_t status = scsi::kGood;
        uint8_t sense_key = scsi::kNoSense;
        uint8_t asc = 0;
        bool info_valid = false;  // the information field holds a block address
        uint32_t info = 0;
    };
    struct Sense {
        uint8_t key = scsi::kNoSense;
        uint8_t asc = 0;
        bool info_valid = false;
        uint32_t info = 0;
    };
    enum class Source : uint8_t { None, Reply, MediumIn, MediumOut };
    using Handler = Result (MemoryUnit::*)();
    // Which of the common checks an opcode passes although they would stop another command.
    enum Passes : uint8_t {
        kPassesAttention = 1,    // a pending unit attention (REQUEST SENSE reports it, INQUIRY leaves it)
        kPassesLun = 2,          // a logical unit that does not exist (both answer for it)
        kPassesForcedCheck = 4,  // the "CHECK CONDITION on every command" setting (REQUEST SENSE)
    };
    struct Opcode {
        uint8_t code;
        Handler run;
        uint8_t passes;
    };
    static const Opcode kOpcodes[];

    Result check_common(const Opcode* op) const;
    Result test_unit_ready() { return {}; }
    Result request_sense();
    Result inquiry();
    Result read_capacity();
    Result read6() { return start_medium_transfer(false, false); }
    Result write6() { return start_medium_transfer(true, false); }
    Result read10() { return start_medium_transfer(false, true); }
    Result write10() { return start_medium_transfer(true, true); }
    Result start_medium_transfer(bool write, bool ten_byte);
    static Result check(uint8_t key, uint8_t asc) { return {scsi::kCheckCondition, key, asc}; }
    size_t build_sense(const Sense& s, uint8_t* out) const;

    uint8_t* block_for_write(uint32_t lba);
    const uint8_t* block_for_read(uint32_t lba) const;

    DiskConfig config_;
    uint32_t block_size_;
    std::vector<uint8_t> zero_block_;
    std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> medium_;

    // Per initiator: sense held for REQUEST SENSE, unit attention pending.
    std::array<Sense, kInitiators> sense_{};
    uint8_t unit_attention_mask_ = 0;

    // The command in progress.
    int initiator_ = 0;
    int lun_ = 0;
    std::array<uint8_t, 16> cdb_{};
    size_t cdb_len_ = 0;
    Result result_;
    Source source_ = Source::None;
    uint32_t lba_ = 0;
    bool cut_short_ = false;  // a read whose data the short-read setting ends early
    bool protected_write_ = false;  // a write the protected medium refuses once its data are in
    uint32_t writes_ = 0;           // write commands let through since power-on
    std::array<uint8_t, scsi::kInquiryLength> reply_{};  // sense, inquiry or capacity data
    size_t reply_len_ = 0;                               // bytes of it the data phase sends
};

}  // namespace bench
