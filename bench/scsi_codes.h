// SCSI as the bench's devices speak it: operation codes, status bytes, sense keys, additional sense
// codes and messages, and the few field rules every device and the listing read the same way (message
// and CDB lengths, big-endian fields, the transfer length of READ and WRITE, fixed-format sense data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace bench::scsi {

// Operation codes (CDB byte 0): the commands the disks answer, the peer sends and the listing names.
enum class Op : uint8_t {
    TestUnitReady = 0x00,
    RezeroUnit = 0x01,
    RequestSense = 0x03,
    FormatUnit = 0x04,
    Read6 = 0x08,
    Write6 = 0x0A,
    Seek6 = 0x0B,
    Inquiry = 0x12,
    ModeSelect6 = 0x15,
    Reserve = 0x16,
    Release = 0x17,
    ModeSense6 = 0x1A,
    StartStopUnit = 0x1B,
    SendDiagnostic = 0x1D,
    ReadCapacity10 = 0x25,
    Read10 = 0x28,
    Write10 = 0x2A,
    Seek10 = 0x2B,
    Verify10 = 0x2F,
    SynchronizeCache = 0x35,
    ModeSelect10 = 0x55,
    ModeSense10 = 0x5A,
};

constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kBusy = 0x08;

constexpr uint8_t kNoSense = 0x0;
constexpr uint8_t kMediumError = 0x3;
constexpr uint8_t kHardwareError = 0x4;
constexpr uint8_t kIllegalRequest = 0x5;
constexpr uint8_t kUnitAttention = 0x6;
constexpr uint8_t kDataProtect = 0x7;
constexpr uint8_t kAbortedCommand = 0xB;

constexpr uint8_t kAscUnrecoveredReadError = 0x11;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscWriteProtected = 0x27;
constexpr uint8_t kAscPowerOnOrReset = 0x29;
constexpr uint8_t kAscInternalTargetFailure = 0x44;
constexpr uint8_t kAscDataPhaseError = 0x4B;
constexpr uint8_t kAscOverlappedCommands = 0x4E;

// Messages.
constexpr uint8_t kCommandComplete = 0x00;
constexpr uint8_t kExtendedMessage = 0x01;
constexpr uint8_t kSaveDataPointers = 0x02;
constexpr uint8_t kRestorePointers = 0x03;
constexpr uint8_t kDisconnect = 0x04;
constexpr uint8_t kInitiatorDetectedError = 0x05;
constexpr uint8_t kAbort = 0x06;
constexpr uint8_t kMessageReject = 0x07;
constexpr uint8_t kNoOperation = 0x08;
constexpr uint8_t kLinkedCommandComplete = 0x0A;
constexpr uint8_t kLinkedCommandCompleteWithFlag = 0x0B;
constexpr uint8_t kBusDeviceReset = 0x0C;
constexpr uint8_t kIdentify = 0x80;
constexpr uint8_t kIdentifyDisconnectPrivilege = 0x40;
constexpr uint8_t kSdtrCode = 0x01;
constexpr uint8_t kSdtrLength = 0x03;

// Length of the message that starts at `m` (`avail` bytes known): an extended message by its length
// byte (0 counts 256), 20h-2Fh two bytes, every other one byte. 0: not enough bytes yet to tell.
inline size_t message_length(const uint8_t* m, size_t avail) {
    if (avail == 0) return 0;
    if (m[0] == kExtendedMessage) {
        if (avail < 2) return 0;
        return 2 + (m[1] == 0 ? 256 : m[1]);
    }
    if (m[0] >= 0x20 && m[0] <= 0x2F) return 2;
    return 1;
}

// CDB length by group code (opcode bits 7-5): 6, 10 or 12 bytes; 0 for the reserved groups 3 and 4.
inline size_t cdb_length(uint8_t opcode) {
    static constexpr std::array<uint8_t, 8> kLengthByGroup{6, 10, 10, 0, 0, 12, 6, 6};
    return kLengthByGroup[opcode >> 5];
}

inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// READ and WRITE (6) and (10): the logical block address, and the transfer length in blocks (a
// 6-byte length of 0 asks for 256).
inline bool is_six_byte(const uint8_t* cdb) { return (cdb[0] >> 5) == 0; }
inline uint32_t rw_lba(const uint8_t* cdb) {
    return is_six_byte(cdb) ? uint32_t(cdb[1] & 0x1F) << 16 | be16(cdb + 2) : be32(cdb + 2);
}
inline uint32_t rw_blocks(const uint8_t* cdb) {
    return is_six_byte(cdb) ? (cdb[4] == 0 ? 256u : cdb[4]) : be16(cdb + 7);
}
// REQUEST SENSE: the bytes the initiator allocated (SCSI-2: 0 asks for four).
inline size_t sense_allocation(const uint8_t* cdb) { return cdb[4] == 0 ? 4 : cdb[4]; }

// What a CHECK CONDITION reports: the sense key, the additional sense code and its qualifier, and,
// where it names one, the block address in the information field.
struct Sense {
    uint8_t key = kNoSense;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    std::optional<uint32_t> info;

    constexpr Sense() = default;
    constexpr Sense(uint8_t sense_key, uint8_t code, uint8_t qualifier = 0, std::optional<uint32_t> information = {})
        : key(sense_key), asc(code), ascq(qualifier), info(information) {}
};

// How a target lays out its sense data: 18 bytes (additional sense length 10), or the 8-byte short form
// of older targets (additional sense length 0, no sense code); a faulty target may announce 0
// additional bytes and send all 18 all the same.
struct SenseForm {
    bool short_form = false;
    bool zero_additional_length = false;
};
constexpr size_t kSenseLength = 18;
constexpr size_t kShortSenseLength = 8;

// Fixed-format sense data of a current error.
inline std::vector<uint8_t> fixed_sense(const Sense& s, SenseForm form = {}) {
    std::vector<uint8_t> out(kSenseLength, 0);
    out[0] = s.info ? 0xF0 : 0x70;  // bit 7: the information field is valid
    out[2] = s.key;
    if (s.info) put_be32(&out[3], *s.info);
    out[7] = uint8_t(kSenseLength - 8);
    out[12] = s.asc;
    out[13] = s.ascq;
    if (form.short_form) {
        out.resize(kShortSenseLength);
        out[7] = 0;
    }
    if (form.zero_additional_length) out[7] = 0;
    return out;
}

// Standard INQUIRY data: 36 bytes (additional length 31).
constexpr size_t kInquiryLength = 36;
// READ CAPACITY (10) data: last block address and block length, 4 bytes each.
constexpr size_t kCapacityLength = 8;

}  // namespace bench::scsi
