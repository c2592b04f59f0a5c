#include "bench/memory_unit.h"

#include <algorithm>
#include <cstring>

namespace bench {

namespace {

using scsi::be32;
using scsi::Op;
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
    {Op::TestUnitReady, &MemoryUnit::test_unit_ready},
    {Op::RequestSense, &MemoryUnit::request_sense},
    {Op::Read6, &MemoryUnit::read},
    {Op::Write6, &MemoryUnit::write},
    {Op::Inquiry, &MemoryUnit::inquiry},
    {Op::ReadCapacity10, &MemoryUnit::read_capacity},
    {Op::Read10, &MemoryUnit::read},
    {Op::Write10, &MemoryUnit::write},
};

MemoryUnit::MemoryUnit(const DiskConfig& config)
    : config_(config), block_size_(config.block_size ? config.block_size : 512), zero_block_(block_size_, 0) {}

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

UnitPlan MemoryUnit::start(const UnitCommand& c) {
    abort();
    const Opcode* op = nullptr;
    for (const Opcode& o : kOpcodes)
        if (o.op == c.op()) op = &o;
    UnitStatus status = check_common(op, c);
    if (status.status == scsi::kGood) status = (this->*(op->run))(c);
    if (status.status != scsi::kGood) {
        abort();
        return UnitPlan::ends(std::move(status));
    }
    switch (source_) {
        case Source::None: break;
        case Source::Reply:
            if (reply_len_ > 0) return UnitPlan::data_in(reply_len_);
            break;  // an INQUIRY that allocates nothing
        case Source::MediumIn:
            if (config_.short_read >= 0 && medium_bytes_ > uint64_t(config_.short_read)) {
                // The medium fails part way: the data phase ends there, and the status says why.
                medium_bytes_ = uint64_t(config_.short_read);
                cut_short_ = true;
            }
            if (medium_bytes_ > 0) return UnitPlan::data_in(medium_bytes_, true);
            break;
        case Source::MediumOut:
            if (medium_bytes_ > 0) return UnitPlan::data_out(medium_bytes_, true);
            break;
    }
    // No data phase: a read cut short to nothing, or a write of no blocks to a protected medium, ends
    // here in its CHECK CONDITION.
    return UnitPlan::ends(finish(0));
}

// The checks every command passes before its handler runs.
UnitStatus MemoryUnit::check_common(const Opcode* op, const UnitCommand& c) const {
    if (!op) return check({scsi::kIllegalRequest, scsi::kAscInvalidOpcode});
    if (c.cdb[c.length - 1] & 0x01) return check({scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb});  // link
    // REQUEST SENSE still answers, with the sense of the failure.
    if (config_.always_check && op->op != Op::RequestSense)
        return check({scsi::kHardwareError, scsi::kAscInternalTargetFailure});
    return {};
}

UnitStatus MemoryUnit::reply(const uint8_t* data, size_t n) {
    reply_len_ = std::min(n, reply_.size());
    std::copy_n(data, reply_len_, reply_.begin());
    source_ = Source::Reply;
    return {};
}

UnitStatus MemoryUnit::inquiry(const UnitCommand& c) {
    const uint8_t* cdb = c.cdb.data();
    // EVPD, or a page code without it: this unit has no vital product data pages.
    if ((cdb[1] & 0x01) || cdb[2] != 0) return check({scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb});
    std::array<uint8_t, scsi::kInquiryLength> data{};
    data[0] = c.lun == 0 ? 0x00 : 0x7F;  // direct-access device; at another LUN: qualifier 3, no device
    data[2] = 0x02;                      // ANSI version: SCSI-2
    data[3] = 0x02;                      // response data format: SCSI-2
    data[4] = uint8_t(scsi::kInquiryLength - 5);
    data[7] = config_.reject_sdtr ? 0x00 : 0x10;  // Sync: answers SDTR
    std::memcpy(&data[8], kVendor, 8);
    std::memcpy(&data[16], kProduct, 16);
    std::memcpy(&data[32], kRevision, 4);
    return reply(data.data(), std::min<size_t>(data.size(), cdb[4]));  // allocation length 0: no data
}

UnitStatus MemoryUnit::read_capacity(const UnitCommand& c) {
    const uint8_t* cdb = c.cdb.data();
    if (cdb[1] & 0x01) return check({scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb});  // RelAdr
    const uint32_t lba = be32(&cdb[2]);
    const bool pmi = cdb[8] & 0x01;
    // Without PMI the block address must be 0; with it the answer is the last block before a delay in
    // data transfer, which a medium in memory never has: the last block of the unit.
    if (!pmi && lba != 0) return check({scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb});
    if (lba >= config_.capacity_blocks) return check({scsi::kIllegalRequest, scsi::kAscLbaOutOfRange});
    std::array<uint8_t, scsi::kCapacityLength> data{};
    put_be32(&data[0], config_.capacity_blocks - 1);
    put_be32(&data[4], block_size_);
    return reply(data.data(), data.size());
}

// Reached only with no sense held for the initiator: nothing to report, unless the unit fails every
// command.
UnitStatus MemoryUnit::request_sense(const UnitCommand& c) {
    const scsi::Sense none;
    const scsi::Sense failing{scsi::kHardwareError, scsi::kAscInternalTargetFailure};
    const std::vector<uint8_t> sense = scsi::fixed_sense(config_.always_check ? failing : none, sense_form());
    return reply(sense.data(), std::min(sense.size(), scsi::sense_allocation(c.cdb.data())));
}

UnitStatus MemoryUnit::start_medium_transfer(const UnitCommand& c, bool write) {
    const uint8_t* cdb = c.cdb.data();
    if (!scsi::is_six_byte(cdb) && (cdb[1] & 0x01))
        return check({scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb});  // RelAdr
    const uint32_t lba = scsi::rw_lba(cdb);
    const uint32_t blocks = scsi::rw_blocks(cdb);
    if (lba >= config_.capacity_blocks || blocks > config_.capacity_blocks - lba)
        return check({scsi::kIllegalRequest, scsi::kAscLbaOutOfRange});
    source_ = write ? Source::MediumOut : Source::MediumIn;
    lba_ = lba;
    medium_bytes_ = uint64_t(blocks) * block_size_;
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

UnitStatus MemoryUnit::finish(uint64_t transferred) {
    (void)transferred;  // the medium holds whatever came
    const bool cut_short = cut_short_, protected_write = protected_write_;
    abort();
    // The block the read failed in.
    if (cut_short)
        return check({scsi::kMediumError, scsi::kAscUnrecoveredReadError, 0,
                      lba_ + uint32_t(uint64_t(config_.short_read) / block_size_)});
    if (protected_write) return check({scsi::kDataProtect, scsi::kAscWriteProtected});
    return {};
}

void MemoryUnit::abort() {
    source_ = Source::None;
    cut_short_ = false;
    protected_write_ = false;
    reply_len_ = 0;
}

}  // namespace bench
