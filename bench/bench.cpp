// The bench assembled: port routing, the devices on the cable and the end-of-run report.
#include "bench/bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace bench {

namespace {
constexpr uint16_t kChipBase = 0x100;
constexpr uint16_t kChipLast = 0x10F;
}  // namespace

Bench::Bench(const BenchConfig& config)
    : config_(config), bus_(clock_), dma_(memory_), chip_(clock_, bus_, dma_, config.chip, config.timings) {
    if (!config_.trace_path.empty() && !bus_.trace().open(config_.trace_path))
        std::fprintf(stderr, "bench: cannot write the bus trace to %s\n", config_.trace_path.c_str());
    for (const auto& d : config_.disks) disks_.push_back(std::make_unique<DiskTarget>(bus_, d, config_.timings));
    if (config_.peer.present)
        peer_ = std::make_unique<PeerInitiator>(bus_, config_.peer, config_.timings, config_.board_id_hint);
}

uint8_t Bench::io_read(uint16_t port) {
    clock_.advance(config_.timings.port_access_ns);
    if (port >= kChipBase && port <= kChipLast) return chip_.read(uint8_t(port - kChipBase));
    if (dma_.decodes(port)) return dma_.read(port);
    return 0xFF;
}

void Bench::io_write(uint16_t port, uint8_t value) {
    clock_.advance(config_.timings.port_access_ns);
    if (port >= kChipBase && port <= kChipLast) {
        chip_.write(uint8_t(port - kChipBase), value);
    } else if (dma_.decodes(port)) {
        dma_.write(port, value);
        chip_.dma_channel_changed();  // DREQ is still up: a waiting transfer gets its DACK now
    }
}

DiskTarget* Bench::disk(int id) {
    for (auto& d : disks_)
        if (d->config().id == id) return d.get();
    return nullptr;
}

std::string Bench::report(double wall_seconds) const {
    const double virtual_seconds = double(clock_.now_ns()) / 1e9;
    char line[200];
    std::snprintf(line, sizeof line, "bench: virtual time %.3f s, wall time %.3f s", virtual_seconds, wall_seconds);
    std::string out = line;
    if (wall_seconds > 0) {
        std::snprintf(line, sizeof line, ", virtual/wall %.1f", virtual_seconds / wall_seconds);
        out += line;
    }
    out += "\n";
    if (peer_) out += peer_->report() + "\n";
    return out;
}

}  // namespace bench
