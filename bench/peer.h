// PLACEHOLDER: the peer initiator model (replaced by its owner).
#pragma once
#include <string>
#include "bench/config.h"
#include "bench/scsi_bus.h"

namespace bench {

class PeerInitiator : public ScsiInitiator {
public:
    PeerInitiator(ScsiBus& bus, const PeerConfig& config, const Timings& timings, int board_id)
        : bus_(bus), config_(config), timings_(timings), board_id_(board_id) {
        bus_.attach_initiator(config_.id, this);
    }
    ~PeerInitiator() override { bus_.attach_initiator(config_.id, nullptr); }
    bool reselected(int, ScsiTarget*) override { return false; }
    std::string report() const { return "peer: no commands"; }

private:
    ScsiBus& bus_;
    PeerConfig config_;
    Timings timings_;
    int board_id_;
};

}  // namespace bench
