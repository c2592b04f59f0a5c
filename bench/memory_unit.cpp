#include "bench/memory_unit.h"

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

using scsi::be32;
using scsi::put_be32;

static_assert(scsi::kSenseLength <= scsi::kInquiryLength && scsi::kCapacityLength <= scsi::kInquiryLength);

// The identification fields of the standard INQUIRY data, blank-padded ASCII.
constexpr char kVendor[] = "BENCH   ";
constexpr char kProduct[] = "SIMULATED DISK  ";
constexpr char kRevision[] = "1.0 ";
static_assert(sizeof kVendor == 8 + 1 && sizeof kProduct == 16 + 1 && sizeof kRevision == 4 + 1);

}  // namespace

// In opcode order; every opcode not listed is an invalid command operation code.
const MemoryUnit::Opcode MemoryUnit::kOpcodes[] = {
    {0x00, &MemoryUnit::test_unit_ready, 0},
    {0x03, &MemoryUnit::request_sense, kPassesAttention | kPassesLun | kPassesForcedCheck},
    {0x08, &MemoryUnit::read6, 0},
    {0x0A, &MemoryUnit::write6, 0},
    {0x12, &MemoryUnit::inquiry, kPassesAttention | kPassesLun},
    {0x25, &MemoryUnit::read_capacity, 0},
    {0x28, &MemoryUnit::read10, 0},
    {0x2A, &MemoryUnit::write10, 0},
};

MemoryUnit::MemoryUnit(const DiskConfig& config)
    : config_(config), block_size_(config.block_size ? config.block_size : 512), zero_block_(block_size_, 0) {
    if (config_.unit_attention) unit_attention_mask_ = 0xFF;  // power-on
}

// ---------------------------------------------------------------------------------------------------
// The medium

std::vector<uint8_t> MemoryUnit::block(uint32_t lba) const {
    const uint8_t* b = block_for_read(lba);
    return std::vector<uint8_t>(b, b + block_size_);
}

void MemoryUnit::set_block(uint32_t lba, const std::vector<uint8_t>& data) {
    std::memcpy(block_for_write(lba), data.data(), std::min<size_t>(data.size(), block_size_));
}

uint8_t* MemoryUnit::block_for_write(uint32_t lba) {
    auto& slot = medium_[lba];
    if (!slot) slot = std::make_unique<uint8_t[]>(block_size_);  // zeroed
    return slot.get();
}

const uint8_t* MemoryUnit::block_for_read(uint32_t lba) const {
    auto it = medium_.find(lba);
    return it == medium_.end() ? zero_block_.data() : it->second.get();
}

// ---------------------------------------------------------------------------------------------------
// Commands

UnitPlan MemoryUnit::start(int initiator, int lun, const uint8_t* cdb, size_t cdb_len) {
    initiator_ = initiator & (kInitiators - 1);
    lun_ = lun;
    cdb_len_ = std::min(cdb_len, cdb_.size());
    cdb_.fill(0);
    std::copy_n(cdb, cdb_len_, cdb_.begin());
    source_ = Source::None;
    cut_short_ = false;
    protected_write_ = false;
    reply_len_ = 0;
    const Opcode* op = nullptr;
    for (const Opcode& o : kOpcodes)
        if (o.code == cdb_[0]) op = &o;
    result_ = check_common(op);
    UnitPlan plan;
    if (result_.status == scsi::kGood) result_ = (this->*(op->run))();
    if (result_.status != scsi::kGood) {
        source_ = Source::None;
        return plan;
    }
    switch (source_) {
        case Source::None: break;
        case Source::Reply:
            if (reply_len_ == 0) break;  // an INQUIRY that allocates nothing
            plan.data = UnitPlan::Data::In;
            plan.length = reply_len_;
            break;
        case Source::MediumIn:
        case Source::MediumOut: {
            const uint32_t blocks = scsi::rw_blocks(cdb_.data());
            plan.data = source_ == Source::MediumIn ? UnitPlan::Data::In : UnitPlan::Data::Out;
            plan.length = uint64_t(blocks) * block_size_;
            plan.medium = true;
            if (source_ == Source::MediumIn && config_.short_read >= 0 && plan.length > uint64_t(config_.short_read)) {
                // The medium fails part way: the data phase ends there, and the status says why.
                plan.length = uint64_t(config_.short_read);
                cut_short_ = true;
            }
            if (plan.length == 0) {
                plan.data = UnitPlan::Data::None;
                plan.medium = false;
            }
            break;
        }
    }
    return plan;
}

// The checks every command passes before its handler runs.
MemoryUnit::Result MemoryUnit::check_common(const Opcode* op) const {
    const uint8_t passes = op ? op->passes : 0;
    if (lun_ != 0 && !(passes & kPassesLun)) return check(scsi::kIllegalRequest, scsi::kAscLunNotSupported);
    if ((unit_attention_mask_ & (1u << initiator_)) && !(passes & kPassesAttention))
        return check(scsi::kUnitAttention, scsi::kAscPowerOnOrReset);
    if (!op) return check(scsi::kIllegalRequest, scsi::kAscInvalidOpcode);
    if (cdb_[cdb_len_ - 1] & 0x01) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);  // link
    if (config_.always_check && !(passes & kPassesForcedCheck))
        return check(scsi::kHardwareError, scsi::kAscInternalTargetFailure);
    return {};
}

MemoryUnit::Result MemoryUnit::inquiry() {
    // EVPD, or a page code without it: this unit has no vital product data pages.
    if ((cdb_[1] & 0x01) || cdb_[2] != 0) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);
    reply_.fill(0);
    reply_[0] = lun_ == 0 ? 0x00 : 0x7F;  // direct-access device; at another LUN: qualifier 3, no device
    reply_[2] = 0x02;                     // ANSI version: SCSI-2
    reply_[3] = 0x02;                     // response data format: SCSI-2
    reply_[4] = uint8_t(scsi::kInquiryLength - 5);
    reply_[7] = config_.reject_sdtr ? 0x00 : 0x10;  // Sync: answers SDTR
    std::memcpy(&reply_[8], kVendor, 8);
    std::memcpy(&reply_[16], kProduct, 16);
    std::memcpy(&reply_[32], kRevision, 4);
    reply_len_ = std::min<size_t>(scsi::kInquiryLength, cdb_[4]);  // allocation length 0: no data
    source_ = Source::Reply;
    return {};
}

MemoryUnit::Result MemoryUnit::read_capacity() {
    if (cdb_[1] & 0x01) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);  // RelAdr
    const uint32_t lba = be32(&cdb_[2]);
    const bool pmi = cdb_[8] & 0x01;
    // Without PMI the block address must be 0; with it the answer is the last block before a delay in
    // data transfer, which a medium in memory never has: the last block of the unit.
    if (!pmi && lba != 0) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);
    if (lba >= config_.capacity_blocks) return check(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange);
    put_be32(&reply_[0], config_.capacity_blocks - 1);
    put_be32(&reply_[4], block_size_);
    reply_len_ = scsi::kCapacityLength;
    source_ = Source::Reply;
    return {};
}

MemoryUnit::Result MemoryUnit::request_sense() {
    Sense s = sense_[initiator_];
    if (lun_ != 0) {
        s = {scsi::kIllegalRequest, scsi::kAscLunNotSupported};
    } else if (unit_attention_mask_ & (1u << initiator_)) {
        unit_attention_mask_ &= uint8_t(~(1u << initiator_));
        s = {scsi::kUnitAttention, scsi::kAscPowerOnOrReset};
    } else if (config_.always_check) {
        s = {scsi::kHardwareError, scsi::kAscInternalTargetFailure};
    }
    // Reported once: the sense ends with this command.
    sense_[initiator_] = {};
    reply_len_ = std::min<size_t>(build_sense(s, reply_.data()), scsi::sense_allocation(cdb_.data()));
    source_ = Source::Reply;
    return {};
}

size_t MemoryUnit::build_sense(const Sense& s, uint8_t* out) const {
    const size_t len = config_.short_sense ? scsi::kShortSenseLength : scsi::kSenseLength;
    scsi::put_fixed_sense(out, s.key, len > 12 ? s.asc : 0);
    if (s.info_valid) {
        out[0] |= 0x80;  // the information field is valid
        put_be32(&out[3], s.info);
    }
    // The additional sense length; a unit with the zero-sense-length fault says 0 all the same.
    out[7] = config_.zero_sense_length ? 0 : uint8_t(len - 8);
    return len;
}

MemoryUnit::Result MemoryUnit::start_medium_transfer(bool write, bool ten_byte) {
    if (ten_byte && (cdb_[1] & 0x01)) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);  // RelAdr
    const uint32_t lba = scsi::rw_lba(cdb_.data());
    const uint32_t blocks = scsi::rw_blocks(cdb_.data());
    if (lba >= config_.capacity_blocks || blocks > config_.capacity_blocks - lba)
        return check(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange);
    source_ = write ? Source::MediumOut : Source::MediumIn;
    lba_ = lba;
    // A protected medium refuses the write after its data phase, as a target that checks when the
    // data are in: the initiator sees the status, not a missing data phase.
    if (write) {
        if (config_.write_protect_after >= 0 && writes_ >= uint32_t(config_.write_protect_after))
            protected_write_ = true;
        else
            ++writes_;
    }
    return {};
}

void MemoryUnit::read_data(uint64_t offset, uint8_t* out, size_t n) {
    if (source_ == Source::Reply) {
        for (size_t k = 0; k < n; ++k) out[k] = offset + k < reply_.size() ? reply_[offset + k] : 0;
        return;
    }
    while (n > 0) {
        const uint32_t lba = lba_ + uint32_t(offset / block_size_);
        const size_t at = size_t(offset % block_size_);
        const size_t part = std::min<size_t>(n, block_size_ - at);
        std::memcpy(out, block_for_read(lba) + at, part);
        out += part;
        offset += part;
        n -= part;
    }
}

void MemoryUnit::write_data(uint64_t offset, const uint8_t* in, size_t n) {
    if (protected_write_) return;  // taken from the cable, kept nowhere
    while (n > 0) {
        const uint32_t lba = lba_ + uint32_t(offset / block_size_);
        const size_t at = size_t(offset % block_size_);
        const size_t part = std::min<size_t>(n, block_size_ - at);
        std::memcpy(block_for_write(lba) + at, in, part);
        in += part;
        offset += part;
        n -= part;
    }
}

uint8_t MemoryUnit::finish(uint64_t transferred) {
    (void)transferred;  // the medium holds whatever came
    source_ = Source::None;
    if (cut_short_) {
        // The block the read failed in.
        result_ = check(scsi::kMediumError, scsi::kAscUnrecoveredReadError);
        result_.info_valid = true;
        result_.info = lba_ + uint32_t(uint64_t(config_.short_read) / block_size_);
        cut_short_ = false;
    }
    if (protected_write_) {
        result_ = check(scsi::kDataProtect, scsi::kAscWriteProtected);
        protected_write_ = false;
    }
    if (result_.status == scsi::kCheckCondition) {
        sense_[initiator_] = {result_.sense_key, result_.asc, result_.info_valid, result_.info};
        if (result_.sense_key == scsi::kUnitAttention) unit_attention_mask_ &= uint8_t(~(1u << initiator_));
        return result_.status;
    }
    if (cdb_[0] != 0x03) sense_[initiator_] = {};  // a good command ends the sense the last one left
    return result_.status;
}

void MemoryUnit::abort() {
    source_ = Source::None;
    result_ = {};
    cut_short_ = false;
    protected_write_ = false;
}

void MemoryUnit::reset() {
    abort();
    sense_.fill({});
    if (config_.unit_attention) unit_attention_mask_ = 0xFF;
}

}  // namespace bench
