#include "bench/memory_unit.h"

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

}  // namespace

// In opcode order; every opcode not listed is an invalid command operation code.
const MemoryUnit::Opcode MemoryUnit::kOpcodes[] = {
    {0x00, &MemoryUnit::test_unit_ready, false},
    {0x03, &MemoryUnit::request_sense, true},
    {0x08, &MemoryUnit::read6, false},
    {0x0A, &MemoryUnit::write6, false},
    {0x28, &MemoryUnit::read10, false},
    {0x2A, &MemoryUnit::write10, false},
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
            plan.data = UnitPlan::Data::In;
            plan.length = std::min<size_t>(build_sense(sense_[initiator_], reply_.data()),
                                           cdb_[4] == 0 ? 4 : cdb_[4]);  // allocation length 0 asks for 4
            sense_[initiator_] = {};
            break;
        case Source::MediumIn:
        case Source::MediumOut: {
            const uint32_t blocks = cdb_[0] == 0x08 || cdb_[0] == 0x0A ? (cdb_[4] == 0 ? 256u : cdb_[4])
                                                                       : be16(&cdb_[7]);
            plan.data = source_ == Source::MediumIn ? UnitPlan::Data::In : UnitPlan::Data::Out;
            plan.length = uint64_t(blocks) * block_size_;
            plan.medium = true;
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
    const bool reports_sense = op && op->reports_pending_sense;
    if (lun_ != 0 && !reports_sense) return check(scsi::kIllegalRequest, scsi::kAscLunNotSupported);
    if ((unit_attention_mask_ & (1u << initiator_)) && !reports_sense)
        return check(scsi::kUnitAttention, scsi::kAscPowerOnOrReset);
    if (!op) return check(scsi::kIllegalRequest, scsi::kAscInvalidOpcode);
    if (cdb_[cdb_len_ - 1] & 0x01) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);  // link
    if (config_.always_check && !reports_sense) return check(scsi::kHardwareError, scsi::kAscInternalTargetFailure);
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
    sense_[initiator_] = s;  // start() builds the reply from it and ends it
    source_ = Source::Reply;
    return {};
}

size_t MemoryUnit::build_sense(const Sense& s, uint8_t* out) const {
    const size_t len = config_.short_sense ? scsi::kShortSenseLength : scsi::kSenseLength;
    std::memset(out, 0, scsi::kSenseLength);
    out[0] = 0x70;  // current error, fixed format
    out[2] = s.key;
    out[7] = uint8_t(len - 8);  // additional sense length
    if (len > 12) out[12] = s.asc;
    return len;
}

MemoryUnit::Result MemoryUnit::start_medium_transfer(bool write, bool ten_byte) {
    uint32_t lba, blocks;
    if (ten_byte) {
        if (cdb_[1] & 0x01) return check(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb);  // RelAdr
        lba = be32(&cdb_[2]);
        blocks = be16(&cdb_[7]);
    } else {
        lba = uint32_t(cdb_[1] & 0x1F) << 16 | be16(&cdb_[2]);
        blocks = cdb_[4] == 0 ? 256 : cdb_[4];
    }
    if (lba >= config_.capacity_blocks || blocks > config_.capacity_blocks - lba)
        return check(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange);
    source_ = write ? Source::MediumOut : Source::MediumIn;
    lba_ = lba;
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
    if (result_.status == scsi::kCheckCondition) {
        sense_[initiator_] = {result_.sense_key, result_.asc};
        if (result_.sense_key == scsi::kUnitAttention) unit_attention_mask_ &= uint8_t(~(1u << initiator_));
        return result_.status;
    }
    if (cdb_[0] != 0x03) sense_[initiator_] = {};  // a good command ends the sense the last one left
    return result_.status;
}

void MemoryUnit::abort() {
    source_ = Source::None;
    result_ = {};
}

void MemoryUnit::reset() {
    abort();
    sense_.fill({});
    if (config_.unit_attention) unit_attention_mask_ = 0xFF;
}

}  // namespace bench
