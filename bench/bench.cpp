// The bench assembled: port routing, the devices on the cable and the end-of-run report.
#include "bench/bench.h"

#include <cstdio>

#include "bench/bench_error.h"
#include "bench/iscsi_unit.h"
#ifdef QS4_HAVE_ISCSI
#include "bench/libiscsi_transport.h"
#endif

namespace bench {

namespace {

// The logical unit behind a disk's bus side: a real target when the disk has an iSCSI URL (connected
// and logged in now, before the program starts), else null for the simulated unit.
std::unique_ptr<LogicalUnit> make_unit(const DiskConfig& d, const IscsiConnector& connect) {
    if (d.iscsi_url.empty()) return nullptr;
    const std::string name = "disk " + std::to_string(d.id);
    std::unique_ptr<IscsiTransport> transport;
    // A supplied transport factory wins even in a build with libiscsi, and is the only way to
    // reach a target in a build without it.
    if (connect.transport) {
        transport = connect.transport(d.iscsi_url);
    } else {
#ifdef QS4_HAVE_ISCSI
        transport = libiscsi_transport(d.iscsi_url);
#else
        // Leaves through the Bench constructor, so no bench exists after it.
        throw BenchError(name + ": built without iSCSI support");
#endif
    }
    // The transport was given the full URL; the unit gets only the masked form.
    return std::make_unique<IscsiUnit>(std::move(transport), IscsiUnit::mask_password(d.iscsi_url), name, connect.notice);
}

}  // namespace

// The three recorders bind to the bus's record, so bus_ has to be declared before them in the
// class, and clock_ before bus_: members are initialised in declaration order, whatever this list
// says.
Bench::Bench(const BenchConfig& config, const IscsiConnector& connect)
    : config_(config), bus_(clock_, config.timings), trace_(bus_.record()), vcd_(bus_.record()),
      summary_(bus_.record()) {
    trace_.cable_only(config_.trace_cable_only);
    // A trace that cannot be opened costs only a message; the bench still runs without it.
    if (!config_.trace_path.empty() && !trace_.open(config_.trace_path, config_.trace_limit_bytes))
        std::fprintf(stderr, "bench: cannot write the bus trace to %s\n", config_.trace_path.c_str());
    if (!config_.vcd_path.empty() && !vcd_.open(config_.vcd_path, config_.trace_limit_bytes))
        std::fprintf(stderr, "bench: cannot write the waveform to %s\n", config_.vcd_path.c_str());
    const int boards = 1 + int(config_.boards.size());
    // Has to exist before the boards, which take its raw pointer; with a single board they get
    // null.
    if (boards > 1) scheduler_ = std::make_unique<Scheduler>(clock_, boards);
    // Board 0 comes on top of the configured extras, so two entries in config_.boards make boards
    // 0, 1 and 2, all with the same chip and timings.
    for (int k = 0; k < boards; ++k)
        boards_.push_back(std::make_unique<Board>(clock_, bus_, config_.chip, config_.timings, k, scheduler_.get()));
    // Connections to real targets are made in this loop, one disk after another, and an exception
    // from one ends the construction.
    for (const auto& d : config_.disks)
        disks_.push_back(std::make_unique<DiskTarget>(bus_, d, config_.timings, make_unit(d, connect)));
    if (config_.peer.present)
        peer_ = std::make_unique<PeerInitiator>(bus_, config_.peer, config_.timings, config_.board_id_hint);
    if (config_.pace > 0) pacer_ = std::make_unique<Pacer>(clock_, config_.pace);
}

// Returns the first match in configuration order, or null when no disk has the ID; the bench keeps
// ownership.
DiskTarget* Bench::disk(int id) {
    for (auto& d : disks_)
        if (d->config().id == id) return d.get();
    return nullptr;
}

// Builds the text piece by piece in one fixed buffer, where snprintf cuts off anything too long. A
// clock at 5,000,000,000 ns with 2 s of wall time prints 5.000 s and a ratio of 2.5.
std::string Bench::report(double wall_seconds) const {
    const double virtual_seconds = double(clock_.now_ns()) / 1e9;
    char line[320];
    std::snprintf(line, sizeof line, "bench: virtual time %.3f s, wall time %.3f s", virtual_seconds, wall_seconds);
    std::string out = line;
    // Without this test a run with zero wall time would divide by zero; the ratio is simply left
    // out.
    if (wall_seconds > 0) {
        std::snprintf(line, sizeof line, ", virtual/wall %.1f", virtual_seconds / wall_seconds);
        out += line;
    }
    // No pacer exists unless config_.pace is above zero.
    if (pacer_) {
        std::snprintf(line, sizeof line, ", paced at most %gx (held back %.3f s)", pacer_->factor(),
                      double(pacer_->held_ns()) / 1e9);
        out += line;
    }
    out += "\n";
    // Both the count and the first clash come from the bus, and first_id_clash() is read only when
    // there was at least one.
    if (const uint64_t clashes = bus_.id_clashes(); clashes > 0) {
        // Two devices at one ID: what the programs showed after it may not hold on a cable.
        std::snprintf(line, sizeof line,
                      "bench: %llu arbitration%s won at an ID that another device on the cable has (first: ID %d at "
                      "%.3f us); on a cable both answer at it and their selections can collide, so the screens "
                      "may not hold: give each board its own ID\n",
                      (unsigned long long)clashes, clashes == 1 ? "" : "s", bus_.first_id_clash().id,
                      double(bus_.first_id_clash().time_ns) / 1e3);
        out += line;
    }
    if (peer_) out += peer_->report() + "\n";
    for (const auto& d : disks_)
        if (const std::string lines = d->unit().report(); !lines.empty()) out += lines + "\n";
    out += summary_.report();
    return out;
}

// Names have the same form as those make_unit() gives its units, in configuration order; an empty
// list means that no unit reports a failure.
std::vector<std::string> Bench::failed_devices() const {
    std::vector<std::string> names;
    for (const auto& d : disks_)
        if (d->unit().failed()) names.push_back("disk " + std::to_string(d->config().id));
    return names;
}

// Only units backed by an iSCSI target take the check, and the cast skips the rest. The disks are
// created in the constructor, so the check cannot cover the connecting done there.
void Bench::set_interrupt_check(const std::function<bool()>& check) {
    for (auto& d : disks_)
        if (auto* unit = dynamic_cast<IscsiUnit*>(&d->unit())) unit->set_interrupt_check(check);
}

}  // namespace bench
