// The simulated logical unit of a bench disk: a direct-access device whose medium lives in memory.
//
// Blocks of a settable size (512 bytes by default) and a settable capacity, zeroed at power-on and
// allocated block by block on first write (a bench may carry several disks, and a 6-byte CDB reaches a
// gigabyte). Only LUN 0 exists. It answers, from one table in opcode order,
//   00 TEST UNIT READY, 03 REQUEST SENSE, 08 READ (6), 0A WRITE (6), 12 INQUIRY,
//   25 READ CAPACITY (10), 28 READ (10), 2A WRITE (10);
// every other operation code is CHECK CONDITION, ILLEGAL REQUEST, invalid command operation code (20h).
// A 6-byte transfer length of 0 means 256 blocks. Past the checks of the bus side, every command passes
// the same checks in one place before its handler runs: the operation code, the link bit of the
// control byte, and the "CHECK CONDITION on every command" setting. A REQUEST SENSE reaches the unit
// only when the bus side holds no sense for its initiator: it reports NO SENSE (fixed format, 18 bytes,
// or 8 with the short sense setting), cut to the allocation length (0 asks for 4 bytes). INQUIRY,
// which SCSI-2 makes mandatory for every device, returns the 36 bytes of standard data (a
// direct-access device, ANSI version 2, response data format 2, "BENCH   " "SIMULATED DISK  " "1.0 ")
// cut to the allocation length (0: none), also for another LUN (peripheral qualifier 3: no unit
// there); vital product data pages are refused. READ CAPACITY (10) returns the last block address and
// the block length.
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
    explicit MemoryUnit(const DiskConfig& config);

    // LogicalUnit
    bool has_lun(int lun) const override { return lun == 0; }
    bool reports_resets() const override { return config_.unit_attention; }
    scsi::SenseForm sense_form() const override { return {config_.short_sense, config_.zero_sense_length}; }
    UnitPlan start(const UnitCommand& command) override;
    void read_data(uint64_t offset, uint8_t* out, size_t n) override;
    void write_data(uint64_t offset, const uint8_t* in, size_t n) override;
    UnitStatus finish(uint64_t transferred) override;
    void abort() override;

    // The medium, for tests and inspection: one block (zeros where never written).
    uint32_t block_size() const { return block_size_; }
    std::vector<uint8_t> block(uint32_t lba) const;
    void set_block(uint32_t lba, const std::vector<uint8_t>& data);
    // Blocks that have storage allocated (written at least once).
    size_t allocated_blocks() const { return medium_.size(); }

private:
    // Where the data phase of the command in progress comes from or goes to.
    enum class Source : uint8_t { None, Reply, MediumIn, MediumOut };
    // A handler plans its command and returns GOOD, or CHECK CONDITION with its sense through check().
    using Handler = UnitStatus (MemoryUnit::*)(const UnitCommand&);
    struct Opcode {
        scsi::Op op;
        Handler run;
    };
    static const Opcode kOpcodes[];

    UnitStatus check(const scsi::Sense& sense) const {
        return UnitStatus::check(scsi::fixed_sense(sense, sense_form()));
    }
    UnitStatus check_common(const Opcode* op, const UnitCommand& c) const;
    UnitStatus test_unit_ready(const UnitCommand&) { return {}; }
    UnitStatus request_sense(const UnitCommand& c);
    UnitStatus inquiry(const UnitCommand& c);
    UnitStatus read_capacity(const UnitCommand& c);
    UnitStatus read(const UnitCommand& c) { return start_medium_transfer(c, false); }
    UnitStatus write(const UnitCommand& c) { return start_medium_transfer(c, true); }
    UnitStatus start_medium_transfer(const UnitCommand& c, bool write);
    UnitStatus reply(const uint8_t* data, size_t n);

    uint8_t* block_for_write(uint32_t lba);
    const uint8_t* block_for_read(uint32_t lba) const;

    DiskConfig config_;
    uint32_t block_size_;
    std::vector<uint8_t> zero_block_;
    std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> medium_;

    // The command in progress.
    Source source_ = Source::None;
    uint32_t lba_ = 0;
    uint64_t medium_bytes_ = 0;     // of a read or write
    bool cut_short_ = false;        // a read whose data the short-read setting ends early
    bool protected_write_ = false;  // a write the protected medium refuses once its data are in
    uint32_t writes_ = 0;           // write commands let through since power-on
    std::array<uint8_t, scsi::kInquiryLength> reply_{};  // sense, inquiry or capacity data
    size_t reply_len_ = 0;                               // bytes of it the data phase sends
};

}  // namespace bench
