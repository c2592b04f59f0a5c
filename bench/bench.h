// The simulated bench, assembled: one or more QS420 boards (each a QS410 chip at ports 0x100-0x10F in a
// PC/AT with its DMA controller and conventional memory, bench/board.h), a SCSI cable with disks and a
// peer initiator, and the virtual clock that runs it all.
//
//   board 0 ---+
//   board 1 ---+--- SCSI bus --- disks, peer initiator         (one virtual clock for all of it)
//   ...     ---+
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/at_dma.h"
#include "bench/board.h"
#include "bench/bus_trace.h"
#include "bench/clock.h"
#include "bench/command_summary.h"
#include "bench/config.h"
#include "bench/disk.h"
#include "bench/iscsi_transport.h"
#include "bench/memory.h"
#include "bench/options.h"  // the command line: parse_options, options_help
#include "bench/peer.h"
#include "bench/qs410.h"
#include "bench/scheduler.h"
#include "bench/scsi_bus.h"
#include "bench/vcd_writer.h"

namespace bench {

class Bench {
public:
    // A disk with an iSCSI URL reaches its target as `connect` says (libiscsi, notices on the standard
    // error, when it is empty).
    explicit Bench(const BenchConfig& config = {}, const IscsiConnector& connect = {});
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // The first board: its port bus (every access costs one ISA I/O cycle of virtual time, then reaches
    // the chip or the DMA controller; ports nobody decodes read 0xFF), its delays and its parts.
    uint8_t io_read(uint16_t port) { return boards_[0]->io_read(port); }
    void io_write(uint16_t port, uint8_t value) { boards_[0]->io_write(port, value); }
    void delay_ms(unsigned ms) { boards_[0]->delay_ms(ms); }
    bool idle() const { return boards_[0]->idle(); }
    uint64_t now_ns() const { return boards_[0]->now_ns(); }
    Memory& memory() { return boards_[0]->memory(); }
    AtDma& dma() { return boards_[0]->dma(); }
    Qs410& chip() { return boards_[0]->chip(); }

    // Every board: 0 is the first, then those of BenchConfig::boards in their order.
    int boards() const { return int(boards_.size()); }
    Board& board(int k) { return *boards_[size_t(k)]; }
    // The turns of the boards' programs (null with one board).
    Scheduler* scheduler() { return scheduler_.get(); }

    Clock& clock() { return clock_; }
    ScsiBus& bus() { return bus_; }
    BusTrace& trace() { return trace_; }
    VcdWriter& vcd() { return vcd_; }
    // What the cable carried, command by command (always kept: the end-of-run report shows it).
    CommandSummary& summary() { return summary_; }
    const CommandSummary& summary() const { return summary_; }
    DiskTarget* disk(int id);
    PeerInitiator* peer() { return peer_.get(); }
    const BenchConfig& config() const { return config_; }

    // The short report printed on standard error when the program ends: the times, the peer's and the
    // real targets' counts, the table of the commands on the cable and the sense of their CHECK
    // CONDITIONs.
    std::string report(double wall_seconds) const;
    // The devices that failed during the run (a real target lost), by name ("disk 0").
    std::vector<std::string> failed_devices() const;
    // Asked by every wait in wall time for a real target: true gives the wait up at once (a signal
    // asked the program to end).
    void set_interrupt_check(const std::function<bool()>& check);

private:
    BenchConfig config_;
    Clock clock_;
    ScsiBus bus_;
    BusTrace trace_;
    VcdWriter vcd_;
    CommandSummary summary_;
    std::unique_ptr<Scheduler> scheduler_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<std::unique_ptr<DiskTarget>> disks_;
    std::unique_ptr<PeerInitiator> peer_;
};

}  // namespace bench
