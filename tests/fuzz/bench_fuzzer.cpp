// libFuzzer harness of the bench: the first bytes choose the bench (chip revision and faults, the disks
// on the cable and their settings, the peer initiator and its script); the rest is a program of port
// reads and writes to the chip (0x100-0x10F) and the DMA controller, channel 5 programming, FIFO and
// memory loads, selections and clock steps. After every step the harness checks what must always hold:
//
//   - the FIFO never holds more than 16 bytes, and FIFO Flags shows its count (less any fault set);
//   - the current transfer count stays within 16 bits, or is the 65536 of a start count of 0, and the
//     counter registers show its low 16 bits (less any fault set);
//   - status bit 7 is set exactly while an interrupt is latched; reading the interrupt status clears
//     the latch (an interrupt that waited behind it may take its place, so a few reads in a row, with
//     no time passing, always empty it); with nothing latched the interrupt status reads 0;
//   - DMA touches memory only inside the 1 MiB and only inside the 128 KiB blocks that channel 5's page
//     register has selected; all other memory stays as it was.
//
// Disks may stand for real targets reached over iSCSI: the iSCSI unit then runs behind a transport of
// the harness's own, which answers each command from the input (any status, sense of any announced and
// real length, data short or long of what the CDB asked, a connection that fails in any of the ways
// libiscsi tells, a wait given up by the interrupt check) and checks what the unit sends: nothing after
// the connection was reported lost, a write only with all of its data, a read asking for exactly what
// its CDB says.
//
// An input may go beyond one board and the bench's settings: a second board whose program waits on the
// boards' scheduler, the listing and the waveform bounded far below the command line's bound or on a
// full device, and a command line through the bench's parser (see Reach below).
//
// Any other failure (a crash, an exception, a sanitizer report) ends the run as well. The input format
// is a plain byte stream read from the front (a missing byte reads 0), so seeds can be written by hand:
// see tests/fuzz/README.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_error.h"
#include "bench/iscsi_transport.h"
#include "bench/iscsi_unit.h"
#include "bench/report_json.h"
#include "bench/scsi_codes.h"

namespace {

constexpr uint16_t kChip = 0x100;
constexpr uint8_t kCommands[] = {
    0x00, 0x01, 0x02, 0x03,                    // NOP, Flush FIFO, Reset Chip, Reset SCSI Bus
    0x10, 0x11, 0x12, 0x18,                    // initiator: Transfer Information, Command Complete, Message Accepted, Transfer Pad
    0x20, 0x22, 0x23, 0x24, 0x27, 0x28, 0x2A,  // target: Send Message/Data, Disconnect and Terminate Sequence, Disconnect, Receive Message/Data
    0x40, 0x41, 0x42, 0x43, 0x44,              // Reselect, Select without/with ATN, with ATN and stop, Enable Selection
};
constexpr uint16_t kDmaPorts[] = {0xC4, 0xC6, 0xD0, 0xD2, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE, 0x8B};
constexpr uint8_t kRevisions[] = {0x11, 0xA2, 0x91, 0x42};
using bench::scsi::Op;
// In this order (the seeds pick by index); FFh is a vendor-specific opcode.
constexpr uint8_t kOpcodes[] = {
    uint8_t(Op::TestUnitReady), uint8_t(Op::RequestSense), uint8_t(Op::Read6),   uint8_t(Op::Write6),
    uint8_t(Op::Read10),        uint8_t(Op::Write10),      uint8_t(Op::Inquiry), uint8_t(Op::ReadCapacity10),
    0xFF,
};
constexpr uint32_t kBlockSizes[] = {512, 256, 1024, 2048, 4096, 8192, 16384};
constexpr bench::PeerStep kSteps[] = {
    bench::PeerStep::Sdtr,          bench::PeerStep::TestUnitReady,     bench::PeerStep::Write6,
    bench::PeerStep::Read6,         bench::PeerStep::RequestSense,      bench::PeerStep::Write10Disconnect,
    bench::PeerStep::Read10Disconnect, bench::PeerStep::Inquiry,        bench::PeerStep::ReservedGroup,
    bench::PeerStep::NoAtnTestUnitReady, bench::PeerStep::BusReset,     bench::PeerStep::CaseAA,
    bench::PeerStep::Wdtr,          bench::PeerStep::ShortSdtr,
};

template <typename T, size_t N>
constexpr const T& pick(const T (&table)[N], uint8_t selector) {
    return table[selector % N];
}

// The input, read from the front; past its end every byte reads 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // The next `n` bytes (as many as there are) as an input of their own.
    Input take(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        Input part(data_ + pos_, n);
        pos_ += n;
        return part;
    }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint8_t peek() const { return pos_ < size_ ? data_[pos_] : 0; }
    uint16_t word() {
        const uint8_t lo = byte();
        return uint16_t(lo | (byte() << 8));
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] void broken(const char* what, unsigned a = 0, unsigned b = 0) {
    std::fprintf(stderr, "bench invariant broken: %s (%u, %u)\n", what, a, b);
    std::abort();
}

// ---- Disks on real targets, with the harness's transport in libiscsi's place ----------------------

// A bit per bus ID whose disk stands for a real target (a disk is added where there is none), then the
// length of the targets' answers and the answers (see FuzzTransport). They are kept apart from the
// steps, so that a seed's steps stay where they are whatever the targets are asked.
void read_iscsi_disks(Input& in, bench::BenchConfig& cfg, Input& answers) {
    const uint8_t ids = in.byte();
    answers = in.take(in.byte());
    for (int id = 0; id < 8; ++id) {
        if (!(ids & (1u << id)) || id == cfg.board_id_hint) continue;
        auto d = std::find_if(cfg.disks.begin(), cfg.disks.end(), [&](const bench::DiskConfig& c) { return c.id == id; });
        if (d == cfg.disks.end()) d = cfg.disks.insert(cfg.disks.end(), bench::DiskConfig{.id = id});
        d->iscsi_url = "iscsi://fuzz/iqn.2026-01.test.qs4:fuzz/" + std::to_string(id);
        if (cfg.peer.present && cfg.peer.id == id) cfg.peer.present = false;  // a real target starts no commands
    }
}

// The target's side of an iSCSI connection, answering from the answers' bytes (past their end every
// byte reads 0: a good disk that answers GOOD with what was asked). The first two bytes choose how the
// connection starts (mostly a good disk of some size and block length, else a failed login or answers
// as random as the rest); then each command takes its answer from the bytes that come next:
//   what     low nibble: 0-9 the target answers, 10 the connection is reset, 11 no answer in time,
//            12 libiscsi fails the command, 13 the interrupt check gives the wait up, 14 closed, 15 a
//            status past one byte; bit 4: the connection is found closed before the next command
//   status   GOOD, CHECK CONDITION, BUSY, RESERVATION CONFLICT, TASK SET FULL, CONDITION MET, ... (by index)
//   length   how much of what was asked comes (exact, less, more, none) and by how much
//   seed     the bytes' values; with CHECK CONDITION, the sense's key and code and its announced length
class FuzzTransport : public bench::IscsiTransport {
public:
    explicit FuzzTransport(Input& in) : in_(in) { address_ = {"fuzz:3260", "iqn.2026-01.test.qs4:fuzz", 0, false, false}; }

    const bench::IscsiAddress& address() const override { return address_; }

    bench::IscsiOutcome login() override {
        using Kind = bench::IscsiOutcome::Kind;
        const uint8_t how = in_.byte();
        const uint8_t size = in_.byte();
        block_size_ = pick(kBlockSizes, size >> 5);
        last_lba_ = uint32_t(size & 0x1F) << 16 | 0xFFFF;
        switch (how % 16) {
            case 12: lost_ = true; return {Kind::LoginRejected, {}, uint16_t(0x0200 | in_.byte())};
            case 13: lost_ = true; return bench::IscsiOutcome::failed(Kind::TargetNotProven, "it proves nothing");
            case 14: lost_ = true; return bench::IscsiOutcome::failed(Kind(1 + in_.byte() % 8));
            case 15: random_setup_ = true; break;  // INQUIRY and READ CAPACITY answered as any command
            default: break;
        }
        if (how & 0x10) block_size_ = 0;  // a block length of 0 refuses the disk
        if (how & 0x20) last_lba_ = 0xFFFFFFFF;  // READ CAPACITY (16) then
        return {};
    }

    bench::IscsiReply command(int, const uint8_t* cdb, size_t length, bench::IscsiDirection direction,
                              size_t expected, const std::vector<uint8_t>& out) override {
        using Kind = bench::IscsiOutcome::Kind;
        using bench::scsi::Op;
        if (lost_) broken("a command was sent after the connection was reported lost");
        if (ended_) broken("a command was sent after the logout");
        if (length == 0 || length > 16) broken("a CDB of impossible length", unsigned(length));
        const Op op = Op(cdb[0]);
        bench::IscsiReply reply;
        // The connection's own questions, while the unit connects.
        if (!connected_ && !random_setup_) {
            if (op == Op::Inquiry) {
                reply.data.assign(36, ' ');
                reply.data[0] = 0x00;  // a disk
                return reply;
            }
            if (op == Op::ReadCapacity10) {
                reply.data.resize(8);
                bench::scsi::put_be32(reply.data.data(), last_lba_);
                bench::scsi::put_be32(reply.data.data() + 4, block_size_);
                if (last_lba_ != 0xFFFFFFFF) connected_ = true;
                return reply;
            }
            if (cdb[0] == 0x9E) {
                reply.data.assign(32, 0);
                bench::scsi::put_be32(reply.data.data() + 4, 0x0FFF);
                bench::scsi::put_be32(reply.data.data() + 8, block_size_);
                last_lba_ = 0x0FFF;
                connected_ = true;
                return reply;
            }
        }
        // What the unit sends, held against the CDB: a read asks for its blocks, a write sends all
        // (known where the harness gave the block length).
        const bool medium = op == Op::Read6 || op == Op::Read10 || op == Op::Write6 || op == Op::Write10;
        if (connected_ && medium) {
            const uint64_t bytes = uint64_t(bench::scsi::rw_blocks(cdb)) * block_size_;
            const bool write = op == Op::Write6 || op == Op::Write10;
            // A write of 0 blocks (WRITE (10) with transfer length 0) moves no data.
            if (write ? bytes > 0 && direction != bench::IscsiDirection::Write : direction == bench::IscsiDirection::Write)
                broken("a medium command in the wrong direction");
            if (write && out.size() != bytes)
                broken("a write sent without all of its data", unsigned(out.size()), unsigned(bytes));
            if (!write && bytes && expected != bytes) broken("a read asks for other than its blocks", unsigned(expected));
        }

        const uint8_t what = in_.byte();
        closes_after_ = what & 0x10;
        switch (what & 0x0F) {
            case 10: return lose(Kind::Closed, "the connection failed: Connection reset by peer");
            case 11: return lose(Kind::Timeout);
            case 12: return lose(Kind::Failed, (what & 0x20) ? "Data Digest Error" : "");
            case 13: return lose(Kind::Interrupted);
            case 14: return lose(Kind::Closed);
            case 15: return lose(Kind::Failed, "the target redirects the command");
            default: break;
        }
        static constexpr uint8_t kStatuses[] = {0x00, 0x00, 0x00, 0x02, 0x02, 0x08, 0x18, 0x28, 0x04, 0x30, 0x40, 0x10};
        const uint8_t pick_status = in_.byte();
        reply.status = pick_status < 0xF0 ? pick(kStatuses, pick_status) : uint8_t(pick_status << 4);
        const uint8_t how_much = in_.byte();
        const uint8_t seed = in_.byte();
        size_t n = 0;
        switch (how_much & 3) {
            case 0: n = expected; break;
            case 1: n = expected * (how_much >> 2) / 64; break;
            case 2: n = expected + (how_much >> 2) * 9; break;
            default: break;
        }
        if (reply.status == bench::scsi::kCheckCondition) {
            // The SenseLength field (as announced) and sense data (as many as came).
            std::vector<uint8_t> sense = bench::scsi::fixed_sense({uint8_t(seed & 0x0F), uint8_t(seed * 7)});
            sense.resize(std::min<size_t>(n, 40), uint8_t(seed));
            const size_t announced = (how_much & 0x80) ? size_t(how_much) * 3 : sense.size();
            if (how_much == 0x03) return reply;  // no sense at all
            reply.data = {uint8_t(announced >> 8), uint8_t(announced)};
            reply.data.insert(reply.data.end(), sense.begin(), sense.end());
            return reply;
        }
        reply.data.resize(std::min<size_t>(n, 1 << 18));
        for (size_t k = 0; k < reply.data.size(); ++k) reply.data[k] = uint8_t(seed + k * 13);
        return reply;
    }

    bench::IscsiOutcome check() override {
        if (!closes_after_) return {};
        lost_ = true;
        return bench::IscsiOutcome::failed(bench::IscsiOutcome::Kind::Closed, "the target closed the connection");
    }

    void logout() override {
        if (lost_) broken("a logout after the connection was reported lost");
        if (ended_) broken("a second logout");
        ended_ = true;
    }

private:
    bench::IscsiReply lose(bench::IscsiOutcome::Kind kind, const char* detail = "") {
        lost_ = true;
        return {bench::IscsiOutcome::failed(kind, detail), 0, {}};
    }

    Input& in_;
    bench::IscsiAddress address_;
    uint32_t block_size_ = 512;
    uint32_t last_lba_ = 0xFFFF;
    bool random_setup_ = false;
    bool connected_ = false;
    bool closes_after_ = false;
    bool lost_ = false;
    bool ended_ = false;
};

bench::IscsiConnector iscsi_connector(Input& answers) {
    return {[&answers](const std::string&) { return std::make_unique<FuzzTransport>(answers); },
            [](const std::string&) {}};  // the units' notices: nobody reads them here
}

// What holds for every iSCSI unit on the cable, after every step.
void check_iscsi_units(bench::Bench& b) {
    for (const bench::DiskConfig& d : b.config().disks) {
        const auto* unit = dynamic_cast<const bench::IscsiUnit*>(&b.disk(d.id)->unit());
        if (!unit) continue;
        const bench::IscsiUnit::Counts& c = unit->counts();
        if (c.good + c.check > c.sent)
            broken("more commands answered than sent", unsigned(c.good + c.check), unsigned(c.sent));
        if (c.check_without_sense > c.check) broken("more CHECK CONDITIONs without sense than in all");
        if (c.network_errors > 1) broken("a connection lost more than once", unsigned(c.network_errors));
        if ((unit->failed() || unit->interrupted()) && unit->available()) broken("a lost unit available again");
    }
}

// ---- Beyond one board: a second board's program, the files' bounds and failed writes, the command line

// What the revision byte's bit 7 asks for (after everything else the settings read): a byte of what,
// then
//   bit 0  the listing and the waveform each to a file in memory, bounded at (the next byte + 16) x 256
//          bytes (far below the 1 MiB the command line allows, not below the waveform's header):
//          after the input it holds no more than that, and one that reached it ends with its closing
//          line;
//   bit 1  the listing to /dev/full, bit 2 the waveform to /dev/full: the first write fails, and is
//          reported once;
//   bit 3  a second board on the cable, whose program is the next byte x 4 bytes of steps (its own
//          memory, its own checks, and its waits on the scheduler);
//   bit 4  a command line: the next byte's worth of bytes (after the second board's), split at NUL
//          into arguments for the bench's parser, which names any error in one line and parses the
//          same line the same way twice; when it parses, its bench is the one run (its files to
//          /dev/null, its real targets the harness's), with the bits above applied to it.
struct Reach {
    bool bounded_files = false;
    uint64_t bound = 0;
    Input board_program{nullptr, 0};
};

bench::BenchConfig parsed_command_line(Input line, const bench::BenchConfig& otherwise) {
    std::vector<std::string> words{"qs4", ""};
    while (!line.empty()) {
        const uint8_t b = line.byte();
        if (b == 0) words.emplace_back();
        else words.back().push_back(char(b));
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    bench::BenchConfig first, second;
    const bench::OptionsResult a = bench::parse_options(int(argv.size()), argv.data(), first);
    const bench::OptionsResult b = bench::parse_options(int(argv.size()), argv.data(), second);
    if (a.ok != b.ok || a.error != b.error || a.help != b.help || a.version != b.version)
        broken("the same command line parsed two ways");
    if (!a.ok) {
        if (a.error.empty() || a.error.find('\n') != std::string::npos) broken("an option error that is not one line");
        return otherwise;
    }
    if (bench::json_text(bench::settings_json(first)) != bench::json_text(bench::settings_json(second)))
        broken("the same command line gave two benches");
    if (first.boards.size() > 1) first.boards.resize(1);  // the harness drives at most two boards
    first.trace_path = first.trace_path.empty() ? "" : "/dev/null";
    first.vcd_path = first.vcd_path.empty() ? "" : "/dev/null";
    first.report_path.clear();
    for (bench::BoardConfig& board : first.boards) board.screen_path.clear();
    return first;
}

void read_reach(Input& in, bench::BenchConfig& cfg, Reach& reach) {
    const uint8_t what = in.byte();
    const uint8_t bound = in.byte();
    if (what & 0x08) reach.board_program = in.take(size_t(in.byte()) * 4);
    if (what & 0x10) cfg = parsed_command_line(in.take(in.byte()), cfg);
    if (what & 0x01) {
        reach.bounded_files = true;
        reach.bound = (uint64_t(bound) + 16) * 256;
    }
    if (what & 0x02) cfg.trace_path = "/dev/full";
    if (what & 0x04) cfg.vcd_path = "/dev/full";
    if ((what & 0x08) && cfg.boards.empty()) cfg.boards.push_back({});
}

// The bench's settings; `answers` gets the bytes the iSCSI disks' targets answer from, `reach` what the
// revision byte's bit 7 asks for beyond them.
bench::BenchConfig read_config(Input& in, Input& answers, Reach& reach) {
    bench::BenchConfig cfg;
    const uint8_t revision = in.byte();  // the low two bits pick the revision
    cfg.chip.revision = pick(kRevisions, revision);
    const uint8_t fault = in.byte();
    const uint8_t fault_arg = in.byte();
    switch (fault % 5) {
        case 1:
            cfg.chip.faults.fifo_bit_stuck = fault_arg & 7;
            cfg.chip.faults.fifo_bit_stuck_value = (fault_arg >> 3) & 1;
            break;
        case 2: cfg.chip.faults.fifo_count_offset = int(fault_arg % 33) - 16; break;
        case 3:
            cfg.chip.faults.counter_bit_stuck = fault_arg & 15;
            cfg.chip.faults.counter_bit_stuck_value = (fault_arg >> 4) & 1;
            break;
        default: break;  // no fault
    }
    // Disks: a bit per bus ID (0x05 is the standard cable, 0 and 2), then six bytes for each.
    const uint8_t disks = in.byte();
    cfg.disks.clear();
    for (int id = 0; id < 8; ++id) {
        if (!(disks & (1u << id))) continue;
        bench::DiskConfig d{.id = id};
        const uint8_t flags = in.byte();
        d.never_disconnect = flags & 0x01;
        d.reject_sdtr = flags & 0x02;
        d.unit_attention = flags & 0x04;
        d.always_check = flags & 0x08;
        d.unsupported_message = flags & 0x10;
        d.parity_fault = flags & 0x20;
        d.short_sense = flags & 0x40;
        d.corrupt_read = flags & 0x80;
        const uint8_t sync = in.byte();
        if (sync & 0x80) d.min_period_ns = 100 + (sync & 0x0F) * 25;
        if (sync & 0x40) d.reject_sdtr_below_ns = 100 + ((sync >> 4) & 0x03) * 75;
        const uint8_t geometry = in.byte();
        d.max_offset = uint8_t(15 - (geometry & 0x0F));
        d.block_size = pick(kBlockSizes, uint8_t(geometry >> 4));
        if (geometry & 0x80) d.capacity_blocks = 1u + (geometry & 0x3F);
        // The bus side's and the unit's faults, and their numbers.
        const uint8_t faults = in.byte();
        const uint8_t n1 = in.byte();
        const uint8_t n2 = in.byte();
        d.ignore_atn = faults & 0x01;
        d.stay_connected = faults & 0x02;
        d.save_only = faults & 0x04;
        d.bad_identify = faults & 0x08;
        d.wrong_data_phase = faults & 0x10;
        d.zero_sense_length = faults & 0x20;
        if (faults & 0x40) d.reject_sdtr_after = n1 & 0x03;
        if (faults & 0x80) d.short_read = n1 * 8;
        if (n2 & 0x80) d.reply_offset = n2 & 0x1F;
        if (n2 & 0x40) d.reply_period_ns = (n2 & 0x3F) * 16;
        cfg.disks.push_back(d);
    }
    // The peer initiator: present, ID, gap; its SDTR (bits 6 and 7: once in the run, a short sense
    // allocation); a script of up to 15 commands.
    const uint8_t peer = in.byte();
    cfg.peer.present = (peer & 0x01) == 0;  // 0 keeps the standard peer
    cfg.peer.id = (peer >> 1) & 7;
    cfg.peer.gap_ns = uint64_t(peer >> 4) * 50'000 + 1'000;
    const uint8_t sdtr = in.byte();
    cfg.peer.sdtr_period_ns = 100 + (sdtr & 0x3F) * 25;
    cfg.peer.sdtr_offset = uint8_t((sdtr >> 2) & 0x0F);
    cfg.peer.sdtr_after_reset = !(sdtr & 0x40);
    if (sdtr & 0x80) cfg.peer.sense_allocation = uint8_t(sdtr & 0x1F);
    // The same byte: the bus listing and the waveform, written to /dev/null (their code runs all the same).
    const uint8_t script = in.byte();
    if (script & 0x10) cfg.trace_path = "/dev/null";
    if (script & 0x20) cfg.vcd_path = "/dev/null";
    for (uint8_t k = 0; k < (script & 0x0F); ++k) cfg.peer.script.push_back(pick(kSteps, in.byte()));
    if (script & 0x40) read_iscsi_disks(in, cfg, answers);
    // Bit 7 of the same byte: the disks' later faults (one byte, for every disk) and the peer's faults
    // (two bytes) follow.
    if (script & 0x80) {
        const uint8_t x = in.byte();
        for (bench::DiskConfig& d : cfg.disks) {
            d.drop_command = x & 0x01;
            d.reject_extended = x & 0x02;
        }
        const uint8_t f = in.byte();
        const uint8_t arg = in.byte();
        auto point = [](uint8_t v) { return v <= 6 ? bench::PeerPoint(v) : bench::PeerPoint::None; };
        bench::PeerFaults& pf = cfg.peer.faults;
        pf.atn_at = point(f & 7);
        if (pf.atn_at == bench::PeerPoint::MessageOut) pf.atn_at = bench::PeerPoint::None;
        pf.atn_late = f & 0x08;
        pf.reset_at = point((f >> 4) & 7);
        pf.parity_error = f & 0x80;
        pf.atn_early = (arg & 0xC0) == 0 && (arg & 0x01);
        if (arg & 0x80) pf.reselect_delay_ns = (arg & 0x40) ? -1 : int64_t(arg & 0x3F) * 10'000'000;
        else if (arg & 0x40) pf.stop_after_bytes = (arg & 0x3F) * 16;
    }
    if (revision & 0x80) read_reach(in, cfg, reach);
    return cfg;
}

// The program of one board: the steps of the input on its ports, clock and memory, and the checks
// after each. A board that shares the bench with others may also step aside (a byte F0h or more), as a
// program polling its controller does: until an interrupt, a standstill or a moment of bench time.
class Driver {
public:
    // `after_step` checks what else must hold after each step.
    Driver(const bench::ChipFaults& faults, bench::Board& board, std::function<void()> after_step = {})
        : faults_(faults), board_(board), after_step_(std::move(after_step)) {
        blocks_.insert(0);
    }

    void run(Input& in) {
        for (steps_ = 0; !in.empty() && steps_ < kMaxSteps; ++steps_) {
            if (board_.shares_bench() && board_.index() > 0 && in.peek() >= 0xF0) {
                wait(in);
            } else {
                step(in);
            }
            check();
            if (after_step_) after_step_();
        }
        check_memory();
    }

private:
    static constexpr unsigned kMaxSteps = 4096;
    // Delays stop here: a busy cable (the peer's commands to a disk) costs wall time for each
    // millisecond, and an input is meant to take milliseconds.
    static constexpr uint64_t kMaxBenchNs = 500'000'000;

    bench::Qs410& chip() { return board_.chip(); }

    uint8_t read(uint16_t port) { return board_.io_read(port); }
    void write(uint16_t port, uint8_t value) {
        if (port == bench::AtDma::kPagePort) blocks_.insert(value & 0xFE);
        ++writes_;
        board_.io_write(port, value);
    }

    // The program steps aside, as a board's program does while its controller has nothing for it:
    // F0h-F3h until an interrupt, a standstill (a key), for good, or a moment; the next byte the
    // moment, in 100 us from now. Whatever ended the wait, the clock has not gone back, a wait that
    // ended on an interrupt finds it latched, and one that ended at its moment is there.
    void wait(Input& in) {
        const uint8_t how = in.byte() & 0x03;
        const uint64_t until = board_.now_ns() + uint64_t(in.byte()) * 100'000;
        const uint64_t before = board_.now_ns();
        static constexpr bench::WaitFor kFor[] = {bench::WaitFor::Interrupt, bench::WaitFor::Key,
                                                  bench::WaitFor::Never, bench::WaitFor::Key};
        if (before >= kMaxBenchNs) return;
        const bench::Woken woken = board_.wait(kFor[how], how == 3 ? until : bench::Turns::kNever);
        if (board_.now_ns() < before) broken("a wait ended before it began", unsigned(before / 1000));
        if (woken == bench::Woken::Interrupt && !chip().interrupt_pending())
            broken("a wait ended on an interrupt that is not latched");
        if (woken == bench::Woken::Time && (how != 3 || board_.now_ns() < until))
            broken("a wait ended at a moment that had not come", unsigned(board_.now_ns() / 1000));
    }

    void step(Input& in) {
        const uint8_t op = in.byte();
        switch (op % 14) {
            case 0: {  // any chip register
                const uint8_t offset = in.byte() & 0x0F;
                write(uint16_t(kChip + offset), in.byte());
                break;
            }
            case 1: read(uint16_t(kChip + (in.byte() & 0x0F))); break;
            case 2: {  // a command the chip knows, with or without DMA
                const uint8_t b = in.byte();
                write(kChip + bench::qs410::kCommand, uint8_t(pick(kCommands, b & 0x7F) | (b & 0x80)));
                break;
            }
            case 3: {
                const uint16_t port = pick(kDmaPorts, in.byte());
                write(port, in.byte());
                break;
            }
            case 4: read(pick(kDmaPorts, in.byte())); break;
            case 5: program_dma(in); break;
            case 6: {
                const uint8_t ms = in.byte() & 0x07;
                if (board_.now_ns() < kMaxBenchNs) board_.delay_ms(ms);
                break;
            }
            case 7: {  // until the hardware has nothing left to do, for at most 200 ms
                for (int ms = 0; ms < 200 && !board_.idle() && board_.now_ns() < kMaxBenchNs; ++ms) board_.delay_ms(1);
                break;
            }
            case 8: check_interrupt_read(); break;
            case 9: {  // bytes into the FIFO
                const uint8_t n = in.byte() % 20;
                for (uint8_t k = 0; k < n; ++k) write(kChip + bench::qs410::kFifo, in.byte());
                break;
            }
            case 10: fill_memory(in); break;
            case 11: select(in); break;
            case 12: {  // start count and TC High
                write(kChip + bench::qs410::kTcLow, in.byte());
                write(kChip + bench::qs410::kTcMid, in.byte());
                write(kChip + bench::qs410::kTcHigh, in.byte());
                break;
            }
            case 13: {  // the registers a program loads before it starts: ID, clock, timeout, sync
                const uint8_t id = in.byte();  // mostly the standard ID 6; bit 4 is parity checking
                write(kChip + bench::qs410::kConfig1, uint8_t(((id & 0x20) ? (id & 0x07) : 6) | (id & 0x10)));
                write(kChip + bench::qs410::kClockFactor, in.byte() & 0x07);
                write(kChip + bench::qs410::kIntStatus, in.byte());      // selection timeout
                write(kChip + bench::qs410::kSeqStep, in.byte());        // synchronous period
                write(kChip + bench::qs410::kFifoFlags, in.byte() & 0x1F);  // synchronous offset
                write(kChip + bench::qs410::kCommand, 0x00);
                break;
            }
        }
    }

    // Channel 5 as a program sets it up: mask, mode, flip-flop, address, count, page, unmask.
    void program_dma(Input& in) {
        const uint8_t how = in.byte();
        const uint8_t mode = uint8_t(((how & 1) ? bench::AtDma::kModeTypeRead : bench::AtDma::kModeTypeWrite) |
                                     ((how & 2) ? bench::AtDma::kModeAutoInit : 0) |
                                     ((how & 4) ? bench::AtDma::kModeDecrement : 0) | ((how & 8) ? 0x00 : 0x40) |
                                     bench::AtDma::kChannel);
        const uint16_t address = in.word();
        const uint16_t count = in.word();
        const uint8_t page = in.byte();
        write(bench::AtDma::kSingleMaskPort, 0x04 | bench::AtDma::kChannel);
        write(bench::AtDma::kModePort, mode);
        write(bench::AtDma::kClearFlipFlopPort, 0);
        write(bench::AtDma::kAddressPort, uint8_t(address));
        write(bench::AtDma::kAddressPort, uint8_t(address >> 8));
        write(bench::AtDma::kCountPort, uint8_t(count));
        write(bench::AtDma::kCountPort, uint8_t(count >> 8));
        write(bench::AtDma::kPagePort, page);
        if (!(how & 0x10)) write(bench::AtDma::kSingleMaskPort, bench::AtDma::kChannel);
    }

    // Data for a memory-to-device transfer, inside a block the channel may use.
    void fill_memory(Input& in) {
        const uint32_t block = uint32_t(*std::next(blocks_.begin(), in.byte() % blocks_.size())) << 16;
        const uint32_t at = block + (uint32_t(in.word()) << 1);
        const uint8_t n = in.byte();
        const uint8_t seed = in.byte();
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t a = block | ((at + k) & 0x1FFFF);
            if (a < bench::Memory::kSize) board_.memory().write(a, uint8_t(seed + k * 7));
        }
    }

    // A selection as the initiator code makes it: destination, identify and CDB in the FIFO, command.
    void select(Input& in) {
        const uint8_t how = in.byte();
        const uint8_t op = pick(kOpcodes, in.byte());
        const uint8_t blocks = in.byte();
        write(kChip + bench::qs410::kStatus, how & 0x07);
        const bool atn = how & 0x08;
        if (atn) write(kChip + bench::qs410::kFifo, (how & 0x10) ? 0xC0 : 0x80);
        const bool group1 = op >= 0x20 && op < 0x60;
        const uint8_t cdb6[6] = {op, 0, 1, 0, blocks, 0};
        const uint8_t cdb10[10] = {op, 0, 0, 0, 1, 0, 0, 0, blocks, 0};
        if (group1) for (uint8_t b : cdb10) write(kChip + bench::qs410::kFifo, b);
        else for (uint8_t b : cdb6) write(kChip + bench::qs410::kFifo, b);
        const uint8_t code = atn ? ((how & 0x20) ? 0x43 : 0x42) : 0x41;
        write(kChip + bench::qs410::kCommand, uint8_t(code | (how & 0x80)));
    }

    // A register read first brings a transfer under way up to the present: every byte whose handshake
    // is over by now moves, and whatever that lets go on too. Configuration 1 reads back without any
    // other effect: a second read at the same moment must find nothing more to move.
    void settle() {
        bench::Qs410& c = chip();
        c.read(bench::qs410::kConfig1);
        const int fifo = c.fifo_count();
        const uint32_t count = c.current_count();
        const bool pending = c.interrupt_pending();
        c.read(bench::qs410::kConfig1);
        if (fifo != c.fifo_count() || count != c.current_count() || pending != c.interrupt_pending())
            broken("two register reads at one moment see different states: the first left bytes due");
    }

    // The interrupt latch, read from the chip with no time passing in between.
    void check_interrupt_read() {
        bench::Qs410& c = chip();
        settle();
        if (!c.interrupt_pending()) {
            if (c.read(bench::qs410::kIntStatus) != 0) broken("interrupt status not 0 with nothing latched");
            if (c.interrupt_pending()) broken("reading the interrupt status latched an interrupt");
            return;
        }
        // Each read takes the latched interrupt; those that waited come one by one, never more than
        // the port writes that could have raised them.
        for (unsigned reads = 0; c.interrupt_pending(); ++reads) {
            if (reads > 2 * writes_ + 64) broken("reading the interrupt status never clears the latch", reads);
            c.read(bench::qs410::kIntStatus);
            if (bool(c.read(bench::qs410::kStatus) & bench::qs410::kStInterrupt) != c.interrupt_pending())
                broken("status bit 7 disagrees with the latch after an interrupt status read");
        }
        if (c.read(bench::qs410::kIntStatus) != 0) broken("interrupt status not 0 after the latch emptied");
    }

    // Each register is compared with the state right after its own read (the read brings a transfer
    // under way up to the present first).
    void check() {
        bench::Qs410& c = chip();
        settle();
        const auto& faults = faults_;
        const unsigned flags = c.read(bench::qs410::kFifoFlags) & 0x1F;
        const int fifo = c.fifo_count();
        if (fifo < 0 || fifo > bench::Qs410::kFifoDepth) broken("FIFO count out of range", unsigned(fifo));
        const int shown = std::clamp(fifo + faults.fifo_count_offset, 0, 31);
        if (flags != unsigned(shown)) broken("FIFO Flags disagree with the FIFO", flags, unsigned(fifo));

        const unsigned low = c.read(bench::qs410::kTcLow);
        const uint32_t count = c.current_count();
        if (count > 65536) broken("transfer count beyond 16 bits", count);
        const unsigned mid = c.read(bench::qs410::kTcMid);
        const uint32_t count_at_mid = c.current_count();
        if (count_at_mid > 65536) broken("transfer count beyond 16 bits", count_at_mid);
        if (faults.counter_bit_stuck < 0 && (low != (count & 0xFF) || mid != ((count_at_mid >> 8) & 0xFF)))
            broken("counter registers disagree with the count", low | mid << 8, count);

        const bool bit7 = c.read(bench::qs410::kStatus) & bench::qs410::kStInterrupt;
        if (bit7 != c.interrupt_pending()) broken("status bit 7 disagrees with the interrupt latch", bit7);
    }

    // Memory outside the blocks that channel 5 could reach is still all zero (as the bench starts),
    // but for what the harness put there itself (only inside those blocks). A megabyte a run: scanned
    // without coverage and sanitizer checks, which would make it most of the run's time.
    __attribute__((no_sanitize("coverage", "address", "undefined"))) void check_memory() {
        static uint8_t block_bytes[0x20000];
        const bench::Memory& m = board_.memory();
        for (uint32_t block = 0; block < bench::Memory::kSize; block += 0x20000) {
            if (blocks_.count(uint8_t(block >> 16))) continue;
            m.read_block(block, block_bytes, sizeof block_bytes);
            uint8_t any = 0;
            for (size_t k = 0; k < sizeof block_bytes; ++k) any |= block_bytes[k];
            if (any) broken("DMA wrote outside the channel's blocks", block);
        }
        if (m.read(bench::Memory::kSize) != 0xFF) broken("memory beyond 1 MiB reads other than FF");
    }

    bench::ChipFaults faults_;
    bench::Board& board_;
    std::function<void()> after_step_;
    std::set<uint8_t> blocks_;  // page register values & 0xFE written so far (the reset value is 0)
    unsigned steps_ = 0;
    unsigned writes_ = 0;
};


// ---- The harness -----------------------------------------------------------------------------------

// A file in memory, named by a path that opens it again.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("bench_fuzzer", 0)) {}
    ~MemoryFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    std::string text() const {
        std::string out;
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
            at += n;
        }
    }

private:
    int fd_;
};

// The bench of one input: the first board's program on the harness's own stack, a second board's (if
// any) as a coroutine on the bench's scheduler; then the files are written out and checked.
class Harness {
public:
    // The targets of iSCSI disks answer from `answers`.
    Harness(const bench::BenchConfig& cfg, const Reach& reach, Input& answers)
        : cfg_(with_files(cfg, reach)), bench_(cfg_, iscsi_connector(answers)), reach_(reach) {
        bench_.trace().on_write_error([this](const std::string&) { ++trace_errors_; });
        bench_.vcd().on_write_error([this](const std::string&) { ++vcd_errors_; });
    }

    void run(Input& in) {
        Driver first(cfg_.chip.faults, bench_.board(0), [this] { check_iscsi_units(bench_); });
        std::unique_ptr<Driver> second;
        Input program = reach_.board_program;
        if (bench_.boards() > 1 && !program.empty()) {
            second = std::make_unique<Driver>(cfg_.chip.faults, bench_.board(1));
            bench_.scheduler()->start(1, [&] { second->run(program); });
        }
        first.run(in);
        if (bench::Scheduler* s = bench_.scheduler()) s->stop();
        bench_.bus().record().flush();
        check_files();
        // The end-of-run reports, whatever the devices' counts came to.
        static_cast<void>(bench_.report(0.0));
        static_cast<void>(bench::json_text(bench::report_json(bench_, 0.0)));
    }

private:
    bench::BenchConfig with_files(bench::BenchConfig cfg, const Reach& reach) const {
        if (!reach.bounded_files) return cfg;
        cfg.trace_limit_bytes = reach.bound;
        if (cfg.trace_path != "/dev/full") cfg.trace_path = trace_file_.path();
        if (cfg.vcd_path != "/dev/full") cfg.vcd_path = vcd_file_.path();
        return cfg;
    }

    // A file on a full device reports its first failed write, and only that; a bounded one holds no
    // more than its bound, and ends with its closing line once it reached it.
    void check_files() {
        if (trace_errors_ > 1 || vcd_errors_ > 1) broken("a failed write reported more than once");
        if (cfg_.trace_path == "/dev/full" && (trace_errors_ != 1 || !bench_.trace().failed()))
            broken("the listing on a full device, and no failed write", unsigned(trace_errors_));
        if (cfg_.vcd_path == "/dev/full" && (vcd_errors_ != 1 || !bench_.vcd().failed()))
            broken("the waveform on a full device, and no failed write", unsigned(vcd_errors_));
        if (!reach_.bounded_files) return;
        const struct {
            const MemoryFile& file;
            bool used, reached;
            const char* last;
        } files[] = {
            {trace_file_, cfg_.trace_path == trace_file_.path(), bench_.trace().limit_reached(),
             " bytes reached: nothing after this moment is listed\n"},
            {vcd_file_, cfg_.vcd_path == vcd_file_.path(), bench_.vcd().limit_reached(),
             " ns: nothing after this moment is recorded $end\n"},
        };
        for (const auto& f : files) {
            if (!f.used) continue;
            const std::string text = f.file.text();
            if (text.size() > reach_.bound) broken("a file past its bound", unsigned(text.size()), unsigned(reach_.bound));
            if (f.reached && !text.empty() && !text.ends_with(f.last)) broken("a file at its bound without its closing line");
        }
    }

    MemoryFile trace_file_, vcd_file_;
    bench::BenchConfig cfg_;
    bench::Bench bench_;
    Reach reach_;
    int trace_errors_ = 0, vcd_errors_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Input answers(nullptr, 0);
    Reach reach;
    bench::BenchConfig cfg = read_config(in, answers, reach);
    // To see what an input does on the cable: BENCH_FUZZ_TRACE=FILE bench_fuzzer INPUT
    static const char* const trace = std::getenv("BENCH_FUZZ_TRACE");
    if (trace) {
        cfg.trace_path = trace;
        reach.bounded_files = false;  // the whole listing, in that file
    }
    try {
        Harness h(cfg, reach, answers);
        h.run(in);
    } catch (const bench::BenchError&) {
        // An iSCSI unit refused its target (the login, INQUIRY, READ CAPACITY): the bench is not built.
    }
    return 0;
}
