// PLACEHOLDER assembly (replaced by its owner).
#include "bench/bench.h"

namespace bench {

Bench::Bench(const BenchConfig& config)
    : config_(config), bus_(clock_), dma_(memory_), chip_(clock_, bus_, dma_, config.chip, config.timings) {
    for (const auto& d : config_.disks) disks_.push_back(std::make_unique<DiskTarget>(bus_, d, config_.timings));
    if (config_.peer.present)
        peer_ = std::make_unique<PeerInitiator>(bus_, config_.peer, config_.timings, config_.board_id_hint);
}

uint8_t Bench::io_read(uint16_t port) {
    clock_.advance(config_.timings.port_access_ns);
    if (port >= 0x100 && port <= 0x10F) return chip_.read(uint8_t(port - 0x100));
    if (dma_.decodes(port)) return dma_.read(port);
    return 0xFF;
}

void Bench::io_write(uint16_t port, uint8_t value) {
    clock_.advance(config_.timings.port_access_ns);
    if (port >= 0x100 && port <= 0x10F) chip_.write(uint8_t(port - 0x100), value);
    else if (dma_.decodes(port)) dma_.write(port, value);
}

DiskTarget* Bench::disk(int id) {
    for (auto& d : disks_)
        if (d->config().id == id) return d.get();
    return nullptr;
}

std::string Bench::report(double) const { return {}; }

OptionsResult parse_options(int, char**, BenchConfig&) { return {}; }
std::string options_help() { return {}; }

}  // namespace bench
