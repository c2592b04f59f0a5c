// A logical unit: what executes a SCSI command once a target's bus side has taken its CDB.
//
// A disk on the bench cable is two parts. Its bus side (bench/disk.h) owns the nexus: it answers
// selection, takes the identify byte and the CDB, answers SDTR, disconnects and reselects, drives the
// phases and keeps the timings; it holds each initiator's sense and answers REQUEST SENSE from it, and
// it makes the checks every command passes (the logical unit exists, no unit attention is pending)
// before a command reaches the unit. The logical unit behind it only plans a command (whether it has a
// data phase, in which direction and how long; or that it ends at once, in CHECK CONDITION with its
// sense) and moves its data. Two units stand behind the same bus side: the simulated unit with its
// medium in memory (bench/memory_unit.h) and a unit whose commands run on a real SCSI target reached
// over iSCSI (bench/iscsi_unit.h), so both behave alike on the cable and differ only where the real
// target does.
//
// One command at a time, in this order: start, then, when the plan has a data phase, calls of
// read_data or write_data over consecutive byte ranges from offset 0 (fewer bytes than planned when the
// initiator stops early), then finish for the status. abort drops a command at any point (bus reset,
// ABORT message, a new command on a nexus that still holds one); the unit then sends no status for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench/scsi_codes.h"

namespace bench {

// A command as the bus side took it off the cable.
struct UnitCommand {
    std::array<uint8_t, 16> cdb{};  // zeros past its length
    // 6, 10 or 12 bytes by the group code; 1 for a reserved group, whose opcode alone came.
    size_t length = 0;
    // From the identify message, or from CDB byte 1 bits 7-5 when the selection came without ATN.
    int lun = 0;
    scsi::Op op() const { return scsi::Op(cdb[0]); }
};

// How a command ends: its status byte and, with CHECK CONDITION, its sense data (fixed format, as
// REQUEST SENSE returns them), which the bus side holds for the initiator's next REQUEST SENSE.
struct UnitStatus {
    uint8_t status = scsi::kGood;
    std::vector<uint8_t> sense;

    static UnitStatus check(std::vector<uint8_t> sense) { return {scsi::kCheckCondition, std::move(sense)}; }
};

// What a command needs on the cable once its CDB is in.
struct UnitPlan {
    enum class Data : uint8_t { None, In, Out };
    Data data = Data::None;
    uint64_t length = 0;  // bytes of the data phase (0 with Data::None)
    // The command reads or writes the medium: the bus side lets the access time pass before the data
    // phase, and with disconnect privilege disconnects for it.
    bool medium = false;
    // With Data::None, how the command ends (finish() is not called); with a data phase, finish() says.
    UnitStatus end;

    static UnitPlan ends(UnitStatus status) { return {Data::None, 0, false, std::move(status)}; }
    static UnitPlan data_in(uint64_t length, bool medium = false) { return {Data::In, length, medium, {}}; }
    static UnitPlan data_out(uint64_t length, bool medium = false) { return {Data::Out, length, medium, {}}; }
};

class LogicalUnit {
public:
    virtual ~LogicalUnit() = default;

    // The checks of the bus side. Whether logical unit `lun` exists (a command for one that does not
    // ends in CHECK CONDITION, ILLEGAL REQUEST, logical unit not supported; REQUEST SENSE and INQUIRY
    // still reach the unit); a real target judges its LUNs itself.
    virtual bool has_lun(int lun) const = 0;
    // Whether power-on and every reset raise UNIT ATTENTION for each initiator.
    virtual bool reports_resets() const { return false; }
    // The layout of the sense data the bus side builds for this unit.
    virtual scsi::SenseForm sense_form() const { return {}; }

    // A command the checks have passed.
    virtual UnitPlan start(const UnitCommand& command) = 0;
    // Data In: bytes [offset, offset + n) of what the command sends.
    virtual void read_data(uint64_t offset, uint8_t* out, size_t n) = 0;
    // Data Out: bytes [offset, offset + n) from the initiator.
    virtual void write_data(uint64_t offset, const uint8_t* in, size_t n) = 0;
    // The data phase is over after `transferred` bytes (all of them, or fewer).
    virtual UnitStatus finish(uint64_t transferred) = 0;
    // The command in progress, if any, is dropped without status.
    virtual void abort() = 0;

    // False when the unit can no longer be reached (a real target whose connection dropped): the bus
    // side then stops answering selection, as a disk that lost power.
    virtual bool available() const { return true; }
    // True once the unit has failed during the run (a real target lost): the run cannot be trusted,
    // and the program's exit status says so.
    virtual bool failed() const { return false; }
    // Its lines for the bench's end-of-run report (empty: none), without a final line break.
    virtual std::string report() const { return {}; }
};

}  // namespace bench
