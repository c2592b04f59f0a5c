// PLACEHOLDER: the disk target model (replaced by its owner).
#pragma once
#include "bench/config.h"
#include "bench/scsi_bus.h"

namespace bench {

class DiskTarget : public ScsiTarget {
public:
    DiskTarget(ScsiBus& bus, const DiskConfig& config, const Timings& timings)
        : bus_(bus), config_(config), timings_(timings) {
        bus_.attach_target(config_.id, this);
    }
    ~DiskTarget() override { bus_.attach_target(config_.id, nullptr); }
    bool select(int, bool) override { return false; }
    Phase phase() const override { return Phase::BusFree; }
    void write_byte(uint8_t) override {}
    uint8_t read_byte() override { return 0; }
    void set_atn(bool) override {}
    void bus_reset() override {}
    uint64_t take_busy_ns() override { return 0; }
    SyncAgreement agreement(int) const override { return {}; }
    bool parity_fault() const override { return false; }
    const DiskConfig& config() const { return config_; }

private:
    ScsiBus& bus_;
    DiskConfig config_;
    Timings timings_;
};

}  // namespace bench
