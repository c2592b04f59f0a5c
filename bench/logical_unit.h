// A logical unit: what executes a SCSI command once a target's bus side has taken its CDB.
//
// A disk on the bench cable is two parts. Its bus side (bench/disk.h) answers selection, takes the
// identify byte and the CDB, answers SDTR, disconnects and reselects, drives the phases and keeps the
// timings. The logical unit behind it decides what the command does: whether it has a data phase, in
// which direction and how long, what data it sends or takes, and the status that ends it, with the
// sense data a later REQUEST SENSE returns. Two units stand behind the same bus side: the simulated
// unit with its medium in memory (bench/memory_unit.h) and a unit whose commands run on a real SCSI
// target reached over iSCSI (bench/iscsi_unit.h), so both behave alike on the cable and differ only
// where the real target does.
//
// One command at a time, in this order: start, then the data phase as calls of read_data or
// write_data over consecutive byte ranges from offset 0 (fewer bytes than planned when the initiator
// stops early), then finish for the status byte. abort drops a command at any point (bus reset, ABORT
// message, a new command on a nexus that still holds one); the unit then sends no status for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// What a command needs on the cable once its CDB is in.
struct UnitPlan {
    enum class Data : uint8_t { None, In, Out };
    Data data = Data::None;
    uint64_t length = 0;  // bytes of the data phase (0 with Data::None)
    // The command reads or writes the medium: the bus side lets the access time pass before the data
    // phase, and with disconnect privilege disconnects for it.
    bool medium = false;
};

class LogicalUnit {
public:
    virtual ~LogicalUnit() = default;

    // A command from bus ID `initiator` for logical unit `lun` (from the identify message, or from CDB
    // byte 1 bits 7-5 when the selection came without ATN). `cdb_len` is the length the group code
    // gives (6, 10 or 12; 1 for a reserved group, whose opcode alone came).
    virtual UnitPlan start(int initiator, int lun, const uint8_t* cdb, size_t cdb_len) = 0;
    // Data In: bytes [offset, offset + n) of what the command sends.
    virtual void read_data(uint64_t offset, uint8_t* out, size_t n) = 0;
    // Data Out: bytes [offset, offset + n) from the initiator.
    virtual void write_data(uint64_t offset, const uint8_t* in, size_t n) = 0;
    // The data phase is over after `transferred` bytes (all of them, or fewer): the status byte.
    // A CHECK CONDITION leaves its sense held for this initiator's next REQUEST SENSE.
    virtual uint8_t finish(uint64_t transferred) = 0;
    // The command in progress is dropped without status.
    virtual void abort() = 0;
    // RST on the cable, or a BUS DEVICE RESET message: held sense is dropped; a unit that reports
    // resets raises UNIT ATTENTION for every initiator.
    virtual void reset() = 0;

    // False when the unit can no longer be reached (a real target whose connection dropped): the bus
    // side then stops answering selection, as a disk that lost power.
    virtual bool available() const { return true; }
    // Its lines for the bench's end-of-run report (empty: none), without a final line break.
    virtual std::string report() const { return {}; }
};

}  // namespace bench
