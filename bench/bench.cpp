// The bench assembled: port routing, the devices on the cable, the end-of-run report and the bench
// options (the cables and jumpers of the bench, given on the command line).
#include "bench/bench.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "bench/bench_error.h"
#include "bench/iscsi_unit.h"

namespace bench {

namespace {
constexpr uint16_t kChipBase = 0x100;
constexpr uint16_t kChipLast = 0x10F;

// The logical unit behind a disk's bus side: a real target when the disk has an iSCSI URL (connected
// and logged in now, before the program starts), else null for the simulated unit.
std::unique_ptr<LogicalUnit> make_unit(const DiskConfig& d) {
    if (d.iscsi_url.empty()) return nullptr;
    const std::string name = "disk " + std::to_string(d.id);
#ifdef QS4_HAVE_ISCSI
    return std::make_unique<IscsiUnit>(d.iscsi_url, name);
#else
    throw BenchError(name + ": built without iSCSI support");
#endif
}
}  // namespace

Bench::Bench(const BenchConfig& config)
    : config_(config), bus_(clock_), dma_(memory_), chip_(clock_, bus_, dma_, config.chip, config.timings) {
    if (!config_.trace_path.empty() && !bus_.trace().open(config_.trace_path))
        std::fprintf(stderr, "bench: cannot write the bus trace to %s\n", config_.trace_path.c_str());
    for (const auto& d : config_.disks)
        disks_.push_back(std::make_unique<DiskTarget>(bus_, d, config_.timings, make_unit(d)));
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
    for (const auto& d : disks_)
        if (const std::string lines = d->unit().report(); !lines.empty()) out += lines + "\n";
    return out;
}

// ---- options --------------------------------------------------------------------------------------

namespace {

std::optional<long> parse_long(const std::string& text, int base, long lo, long hi) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
    return v;
}

// "A:B" into two numbers.
bool parse_pair(const std::string& text, long hi_a, long hi_b, long& a, long& b) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    auto x = parse_long(text.substr(0, colon), 10, 0, hi_a);
    auto y = parse_long(text.substr(colon + 1), 10, 0, hi_b);
    if (!x || !y) return false;
    a = *x;
    b = *y;
    return true;
}

std::optional<PeerStep> peer_step(const std::string& name) {
    static const struct {
        const char* name;
        PeerStep step;
    } kSteps[] = {
        {"sdtr", PeerStep::Sdtr},           {"tur", PeerStep::TestUnitReady},
        {"write6", PeerStep::Write6},       {"read6", PeerStep::Read6},
        {"sense", PeerStep::RequestSense},  {"write10d", PeerStep::Write10Disconnect},
        {"read10d", PeerStep::Read10Disconnect}, {"inquiry", PeerStep::Inquiry},
        {"reserved", PeerStep::ReservedGroup}, {"noatn", PeerStep::NoAtnTestUnitReady},
        {"reset", PeerStep::BusReset},      {"aa", PeerStep::CaseAA},
    };
    for (const auto& s : kSteps)
        if (name == s.name) return s.step;
    return std::nullopt;
}

DiskConfig* find_disk(BenchConfig& config, int id) {
    for (auto& d : config.disks)
        if (d.id == id) return &d;
    return nullptr;
}

// One disk setting; false: not a setting we know or a bad number.
bool apply_disk_setting(DiskConfig& d, const std::string& setting) {
    const auto eq = setting.find('=');
    const std::string name = setting.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    static const struct {
        const char* name;
        bool DiskConfig::*flag;
    } kFlags[] = {
        {"never-disconnect", &DiskConfig::never_disconnect}, {"reject-sdtr", &DiskConfig::reject_sdtr},
        {"unit-attention", &DiskConfig::unit_attention},     {"always-check", &DiskConfig::always_check},
        {"unsupported-message", &DiskConfig::unsupported_message}, {"parity-fault", &DiskConfig::parity_fault},
        {"short-sense", &DiskConfig::short_sense},           {"corrupt-read", &DiskConfig::corrupt_read},
    };
    for (const auto& f : kFlags) {
        if (name == f.name) {
            if (eq != std::string::npos) return false;
            d.*f.flag = true;
            return true;
        }
    }
    if (eq == std::string::npos) return false;
    if (name == "min-period") {
        auto v = parse_long(value, 10, 0, 1'000'000);
        if (!v) return false;
        d.min_period_ns = uint32_t(*v);
        return true;
    }
    if (name == "reject-below") {
        auto v = parse_long(value, 10, 0, 1'000'000);
        if (!v) return false;
        d.reject_sdtr_below_ns = uint32_t(*v);
        return true;
    }
    if (name == "max-offset") {
        auto v = parse_long(value, 10, 0, 15);
        if (!v) return false;
        d.max_offset = uint8_t(*v);
        return true;
    }
    if (name == "capacity") {
        auto v = parse_long(value, 10, 1, 0x1FFFFF + 1L);
        if (!v) return false;
        d.capacity_blocks = uint32_t(*v);
        return true;
    }
    return false;
}

}  // namespace

OptionsResult parse_options(int argc, char** argv, BenchConfig& config) {
    OptionsResult result;
    auto fail = [&](const std::string& message) {
        result.ok = false;
        result.error = message;
        return result;
    };
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool has_value = false;
        if (const auto eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            has_value = true;
        }
        static const char* const kNoValue[] = {"--help", "--no-peer"};
        bool takes_value = true;
        for (const char* n : kNoValue)
            if (option == n) takes_value = false;
        if (takes_value && !has_value) {
            if (i + 1 >= argc) {
                static const char* const kKnown[] = {"--chip", "--fifo-stuck", "--fifo-count-off", "--counter-stuck",
                                                     "--no-disk", "--disk", "--disk-opt", "--peer-id", "--peer-gap",
                                                     "--peer-sdtr", "--peer-script", "--trace", "--iscsi"};
                for (const char* n : kKnown)
                    if (option == n) return fail("option " + option + " needs a value");
                return fail("unknown option " + option + " (try --help)");
            }
            value = argv[++i];
        } else if (!takes_value && has_value) {
            return fail("option " + option + " takes no value");
        }
        const std::string bad = "bad value for " + option + ": '" + value + "'";

        if (option == "--help") {
            result.help = true;
        } else if (option == "--no-peer") {
            config.peer.present = false;
        } else if (option == "--chip") {
            auto v = parse_long(value, 16, 0, 0xFF);
            if (!v) return fail(bad);
            config.chip.revision = uint8_t(*v);
        } else if (option == "--fifo-stuck" || option == "--counter-stuck") {
            const bool fifo = option == "--fifo-stuck";
            long bit, level;
            if (!parse_pair(value, fifo ? 7 : 15, 1, bit, level)) return fail(bad);
            if (fifo) {
                config.chip.faults.fifo_bit_stuck = int(bit);
                config.chip.faults.fifo_bit_stuck_value = int(level);
            } else {
                config.chip.faults.counter_bit_stuck = int(bit);
                config.chip.faults.counter_bit_stuck_value = int(level);
            }
        } else if (option == "--fifo-count-off") {
            auto v = parse_long(value, 10, -16, 16);
            if (!v) return fail(bad);
            config.chip.faults.fifo_count_offset = int(*v);
        } else if (option == "--no-disk" || option == "--disk") {
            auto v = parse_long(value, 10, 0, 7);
            if (!v) return fail(bad);
            const int id = int(*v);
            if (option == "--no-disk") std::erase_if(config.disks, [id](const DiskConfig& d) { return d.id == id; });
            else if (!find_disk(config, id)) config.disks.push_back(DiskConfig{.id = id});
        } else if (option == "--disk-opt") {
            const auto colon = value.find(':');
            auto id = parse_long(value.substr(0, colon), 10, 0, 7);
            if (colon == std::string::npos || !id) return fail(bad);
            DiskConfig* d = find_disk(config, int(*id));
            if (!d) return fail("option --disk-opt: no disk at ID " + std::to_string(*id));
            if (!apply_disk_setting(*d, value.substr(colon + 1))) return fail(bad);
        } else if (option == "--peer-id") {
            auto v = parse_long(value, 10, 0, 7);
            if (!v) return fail(bad);
            config.peer.id = int(*v);
        } else if (option == "--peer-gap") {
            auto v = parse_long(value, 10, 0, 60'000'000);
            if (!v) return fail(bad);
            config.peer.gap_ns = uint64_t(*v) * 1000;
        } else if (option == "--peer-sdtr") {
            long period, offset;
            if (!parse_pair(value, 1020, 15, period, offset) || period == 0) return fail(bad);
            config.peer.sdtr_period_ns = uint32_t(period);
            config.peer.sdtr_offset = uint8_t(offset);
        } else if (option == "--peer-script") {
            std::vector<PeerStep> script;
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                auto step = peer_step(item);
                if (!step) return fail(bad);
                script.push_back(*step);
            }
            if (script.empty()) return fail(bad);
            config.peer.script = std::move(script);
        } else if (option == "--iscsi") {
            const auto colon = value.find(':');
            auto id = parse_long(value.substr(0, colon), 10, 0, 7);
            if (colon == std::string::npos || !id || colon + 1 == value.size())
                return fail("bad value for --iscsi: '" + IscsiUnit::mask_password(value) + "'");
            if (!find_disk(config, int(*id))) config.disks.push_back(DiskConfig{.id = int(*id)});
            find_disk(config, int(*id))->iscsi_url = value.substr(colon + 1);
        } else if (option == "--trace") {
            if (value.empty()) return fail(bad);
            config.trace_path = value;
        } else {
            return fail("unknown option " + option + " (try --help)");
        }
    }
    return result;
}

std::string options_help() {
    return "Bench options (the program itself takes none; the defaults need none):\n"
           "  --help                     this list\n"
           "  --chip HEX                 chip revision code, hexadecimal (default 11)\n"
           "  --fifo-stuck BIT:0|1       FIFO data bit 0-7 stuck at 0 or 1\n"
           "  --fifo-count-off N         FIFO Flags read N off the true count (e.g. -1 or 1)\n"
           "  --counter-stuck BIT:0|1    transfer counter bit 0-15 stuck at 0 or 1\n"
           "  --no-disk ID, --disk ID    remove / add a disk target (default: disks at 0 and 2)\n"
           "  --disk-opt ID:SETTING      never-disconnect, reject-sdtr, min-period=NS, max-offset=N,\n"
           "                             unit-attention, always-check, unsupported-message, parity-fault,\n"
           "                             short-sense, corrupt-read, capacity=BLOCKS, reject-below=NS\n"
           "                             (Message Reject for a synchronous request faster than NS)\n"
           "  --iscsi ID:URL             the disk at ID runs its commands on a real SCSI target over iSCSI,\n"
           "                             URL iscsi://[user[%password]@]host[:port]/target-iqn/lun\n"
           "  --no-peer                  no peer initiator on the cable\n"
           "  --peer-id ID               bus ID of the peer initiator (default 0)\n"
           "  --peer-gap US              microseconds between Enable Selection and the peer's command (200)\n"
           "  --peer-sdtr NS:OFFSET      the peer's synchronous request (default 200:15)\n"
           "  --peer-script LIST         comma list of sdtr,tur,write6,read6,sense,write10d,read10d,inquiry,\n"
           "                             reserved,noatn,reset,aa (default: the standard script, repeated)\n"
           "  --trace FILE               write a bus trace to FILE\n";
}

}  // namespace bench
