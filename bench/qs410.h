// The QS410 SCSI protocol controller, as the program sees it through its sixteen registers, and as
// the cable sees it: a device that selects and talks to targets as an initiator, and that answers
// selection and drives the phases as a target.
//
// Registers (offset: read side / write side):
//   00 / 01  transfer counter low / middle: current count / start count
//   02       FIFO (16 deep): oldest byte out (empty: the last byte that left it again) / one byte in
//   03       command register: the command last written / start a command
//   04       status: bit 7 interrupt, 6 illegal command or transfer fault, 5 parity error, 4 count zero,
//            3 valid group, 2-0 the bus phase at the moment of the read / destination ID
//   05       interrupt status (the read clears the interrupt, and status bits 6 and 5) / timeout
//   06       sequence step / synchronous transfer period: clock cycles per byte, 4 to 35, kept in five
//            bits (0-3 stand for 32-35)
//   07       FIFO flags (bits 4-0: bytes in the FIFO) / synchronous offset (bits 3-0)
//   08       configuration 1: bits 2-0 own bus ID, bit 4 parity checking
//   09       - / clock conversion factor       0A  - / test register
//   0B       configuration 2: bit 6 makes a read of 0E return the revision code
//   0C       configuration 3: bit 2 residual mode (a lone byte stays in the FIFO)
//   0D       configuration 4: bit 0 ESRB (stop with one count and one byte left while in Data In)
//   0E       TC high/ID: a byte copied by every DMA command that never counts
//   0F       - / FIFO bottom: one byte placed where the next FIFO read takes it
//
// Behaviour the model guarantees:
//   - A command with the DMA bit copies the start count into the current count (0 counts as 65536) and
//     clears the count-zero latch; a DMA transfer that runs the counter to zero sets it. A command
//     without DMA that sends FIFO bytes as initiator (a selection, Transfer Information in an out
//     phase) also clears it: that transfer is not counted, so the bit no longer describes it.
//   - A command moves bytes only in handshakes with the other side of the connection, at the cable's
//     timing; it ends when its part is done and the target asks for what comes next (its next REQ, in
//     the same phase or a new one), or at once where the chip holds ACK on a message byte. A second
//     interrupt waits until the first is read.
//   - After Reset Chip only NOP is accepted until a NOP has been written; a command not legal in the
//     present state raises interrupt status bit 6 with status bit 6.
//   - Data moves through DMA only while channel 5 is ready for the direction; otherwise the FIFO fills
//     (or empties) and the chip waits without an interrupt, going on when the channel is programmed right.
//   - A (re)selection waits for the bus to be free, arbitrates (the highest ID wins), and lasts until the
//     destination answers or the selection time-out runs out. As a target the chip answers only while its
//     selection response is enabled (Enable Selection/Reselection).
//   - An empty FIFO reads the byte that last left it (by a read, onto the cable or into memory) again:
//     its output stage holds it. A missing byte therefore shows as a repeat of its neighbour, which no
//     pattern fill puts there, rather than as a plausible 00. After Reset Chip it reads 00.
//   - Synchronous timing: the period register paces the REQ or ACK pulses the chip sends. A receiver
//     that agreed to a longer period than the chip sends at misses its pulses: after the bytes of one
//     offset window the two sides' counts no longer agree and the data phase stops with status bit 6,
//     as it does when the two offsets differ. As a receiver the chip takes bytes at whatever period
//     they come (its own pulses pace the other side).
//   - As target, ATN from the initiator: a command that ends while ATN is asserted adds bus service
//     (interrupt status bit 4) to its interrupt; Terminate Sequence and Disconnect Sequence stop at
//     the byte ATN came with, before bus free (bus service and function complete, sequence step 1
//     after the status byte or the messages of a Disconnect Sequence, 2 after a Terminate Sequence's
//     message); ATN raised while no command runs raises bus service alone. Bytes received with a
//     parity error set status bit 5 with the command's interrupt when parity checking is on.
//   - As initiator, a selection whose target goes bus free after taking the command bytes ends with
//     function complete and disconnect (28h, sequence step 4); bus free before that is disconnect alone.
//
// Not modelled, because nothing the program reads depends on it on this bench:
//   - the test register; REQ/ACK assertion timing (the nibble above the offset) and active negation
//     (configuration 4 bit 2): pulse shapes and line levels, below the cable's level of this model;
//   - configuration 3 bits 0 and 1 (DMA threshold 8, burst): they decide when the chip asks the channel
//     for words, and the channel's own time is not modelled (the FIFO hides it behind the handshakes);
//     at a phase change or count zero the same bytes are in memory either way;
//   - configuration 3 bit 3 (the input clock is above 25 MHz): the input clock is the board's crystal,
//     which the revision profile gives (40 or 25 MHz); the bit only tunes the chip's inner timing;
//   - configuration 3 bit 4 (FAST SCSI): the chip's pulse timing for transfers faster than 200 ns. A
//     synchronous transfer below 200 ns with the bit clear runs at the period register's pace as it
//     does with the bit set. The program writes configuration 3 only around its odd-byte and scatter
//     reads, so its synchronous sweep down to 100 ns runs with the bit as it was last left: clear
//     after Reset Chip, set after a scatter read on a revision that does fast SCSI (the read writes
//     its setup's configuration 3 and nothing clears it before the next reset); a model that failed
//     the transfers with the bit clear would fail the program's own automatic test on every bench;
//   - configuration 4 bit 1: the program never sets it (its setup field has no menu entry); the bit is
//     kept and read back like the others;
//   - configuration 2 bit 7: the program sets it only for the synchronous odd-byte read, whose first
//     byte it places with the FIFO Bottom Register; the model moves a byte waiting in the FIFO to
//     memory with the first word of a DMA transfer into memory whatever the bit, and nothing else
//     writes the FIFO Bottom Register;
//   - the DMA channel's own time (the FIFO hides it behind the handshakes).
#pragma once

#include <cstdint>
#include <deque>

#include "bench/at_dma.h"
#include "bench/clock.h"
#include "bench/config.h"
#include "bench/scsi_bus.h"

namespace bench {

namespace qs410 {

enum Reg : uint8_t {
    kTcLow = 0x00,
    kTcMid = 0x01,
    kFifo = 0x02,
    kCommand = 0x03,
    kStatus = 0x04,       // read; write: destination ID
    kIntStatus = 0x05,    // read; write: timeout
    kSeqStep = 0x06,      // read; write: synchronous period
    kFifoFlags = 0x07,    // read; write: synchronous offset
    kConfig1 = 0x08,
    kClockFactor = 0x09,  // write only
    kTestReg = 0x0A,      // write only
    kConfig2 = 0x0B,
    kConfig3 = 0x0C,
    kConfig4 = 0x0D,
    kTcHigh = 0x0E,
    kFifoBottom = 0x0F,   // write only
};

// Status register bits.
constexpr uint8_t kStInterrupt = 0x80;
constexpr uint8_t kStGrossError = 0x40;
constexpr uint8_t kStParity = 0x20;
constexpr uint8_t kStCountZero = 0x10;
constexpr uint8_t kStValidGroup = 0x08;

// Interrupt status bits.
constexpr uint8_t kIntReset = 0x80;
constexpr uint8_t kIntIllegal = 0x40;
constexpr uint8_t kIntDisconnect = 0x20;
constexpr uint8_t kIntBusService = 0x10;
constexpr uint8_t kIntFunctionComplete = 0x08;
constexpr uint8_t kIntReselected = 0x04;
constexpr uint8_t kIntSelectedAtn = 0x02;
constexpr uint8_t kIntSelected = 0x01;

constexpr uint8_t kCfg1Parity = 0x10;
constexpr uint8_t kCfg2RevisionRead = 0x40;
constexpr uint8_t kCfg3Residual = 0x04;
constexpr uint8_t kCfg4Esrb = 0x01;

constexpr uint8_t kCmdDma = 0x80;

// Command codes (bits 6-0).
enum Cmd : uint8_t {
    kNop = 0x00,
    kFlushFifo = 0x01,
    kResetChip = 0x02,
    kResetBus = 0x03,
    kTransferInfo = 0x10,
    kCommandComplete = 0x11,
    kMessageAccepted = 0x12,
    kTransferPad = 0x18,
    kSendMessage = 0x20,
    kSendData = 0x22,
    kDisconnectSequence = 0x23,
    kTerminateSequence = 0x24,
    kDisconnect = 0x27,
    kReceiveMessage = 0x28,
    kReceiveData = 0x2A,
    kReselectSequence = 0x40,
    kSelect = 0x41,
    kSelectAtn = 0x42,
    kSelectAtnStop = 0x43,
    kEnableSelection = 0x44,
};

const char* command_name(uint8_t code);  // by bits 6-0: "Select with ATN", "Transfer Information", ...

}  // namespace qs410

class Qs410 : public BusDevice {
public:
    static constexpr int kFifoDepth = 16;

    // `board` tags the chip's timers and names it in the record (0 for the first board).
    Qs410(Clock& clock, ScsiBus& bus, DmaChannel& dma, const ChipConfig& config, int board = 0);
    ~Qs410() override;
    Qs410(const Qs410&) = delete;
    Qs410& operator=(const Qs410&) = delete;

    // Register access at offset 0x00-0x0F.
    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);
    // The same for the registers the program uses most, while no run of bytes on the cable involves
    // the chip (nothing an access must first bring up to date); false: take read or write.
    bool read_quick(uint8_t offset, uint8_t& value) {
        switch (offset) {
            case qs410::kStatus: value = read_status(); return true;
            case qs410::kTcLow:
            case qs410::kTcMid:
            case qs410::kFifo:
            case qs410::kCommand:
            case qs410::kSeqStep:
                if (needs_settle()) return false;
                break;
            default: return false;
        }
        // As read() does once the cable is settled, without the call.
        switch (offset) {
            case qs410::kTcLow: value = uint8_t(fault_counter(curr_count_)); break;
            case qs410::kTcMid: value = uint8_t(fault_counter(curr_count_) >> 8); break;
            case qs410::kFifo: value = pop_fifo(); break;
            case qs410::kCommand: value = command_reg_; break;
            default: value = seq_; break;
        }
        return true;
    }
    bool write_quick(uint8_t offset, uint8_t value) {
        if (needs_settle()) return false;
        if (store(offset, value)) return true;
        if (offset != qs410::kCommand || !is_nop_dma(value)) return false;
        nop_dma();
        return true;
    }

    // Channel 5 was reprogrammed: a transfer that waits for the channel goes on if it can now.
    void dma_channel_changed();

    // Called whenever the chip raises an interrupt (a program waiting for its hardware may go on).
    void set_interrupt_hook(void (*hook)(void*), void* owner) {
        hook_ = hook;
        hook_owner_ = owner;
    }

    // BusDevice
    const char* kind() const override { return "board"; }
    bool selected(int initiator_id, bool atn) override;
    bool reselected(int target_id) override;
    void selection_done(bool answered) override;
    size_t target_ready() override;
    size_t initiator_ready(Phase p) override;
    void send(Phase p, uint8_t* out, size_t n) override;
    void receive(Phase p, const uint8_t* in, size_t n, bool parity_error) override;
    void transfer_done(Phase p, size_t n) override;
    void requested(Phase p) override;
    void transfer_fault() override;
    void atn_changed(bool asserted) override;
    void bus_free() override;
    void bus_reset() override;
    SyncAgreement agreement(int other_id) const override;
    uint32_t receive_period_ns(int) const override { return 0; }  // its own pulses pace the sender

    // State, for tests and for the bench.
    int own_id() const { return config1_ & 0x07; }
    bool interrupt_pending() const { return irq_pending_; }
    bool is_connected() const { return role_ != Role::None; }
    bool is_target() const { return role_ == Role::Target; }
    bool is_listening() const { return selection_enabled_; }
    // Nothing under way on the chip's SCSI side: no command waiting for the cable, no selection.
    bool is_quiet() const { return op_ == Op::None && role_ == Role::None && !selecting_; }
    int fifo_count() const { return fifo_count_; }
    uint32_t current_count() const { return curr_count_; }
    uint32_t input_clock_hz() const;
    bool has_esrb() const;

private:
    enum class Role : uint8_t { None, Initiator, Target };
    // The chip's command under way on the SCSI side.
    enum class Op : uint8_t {
        None,
        // initiator
        Select, TransferInfo, TransferPad, CommandComplete, MessageAccepted, Reselected,
        // target
        SelectionResponse, ReceiveMessage, SendMessage, SendData, ReceiveData, DisconnectSequence,
        TerminateSequence, Reselect,
    };
    struct Interrupt {
        uint8_t intstat = 0;
        uint8_t seq = 0;
        uint8_t status_bits = 0;  // status bits 6 and 5 that come with it
    };

    // Register file. The registers the program reads and writes most are handled inline.
    uint8_t read_status() const {
        uint8_t s = 0;
        if (irq_pending_) s |= qs410::kStInterrupt | irq_.status_bits;
        if (count_zero_) s |= qs410::kStCountZero;
        if (valid_group_) s |= qs410::kStValidGroup;
        if (role_ != Role::None) s |= phase_bits(bus_.phase());
        return s;
    }
    uint8_t read_other(uint8_t offset);
    void write_other(uint8_t offset, uint8_t value);
    void push_fifo(uint8_t value) {  // the FIFO data fault applies here
        if (fifo_count_ >= kFifoDepth) return;
        fifo_[(fifo_head_ + fifo_count_) % kFifoDepth] = fifo_fault(value);
        ++fifo_count_;
    }
    uint8_t pop_fifo() {
        if (fifo_count_ == 0) return fifo_last_;  // the output stage still holds the last byte
        const uint8_t b = fifo_last_ = fifo_[fifo_head_];
        fifo_head_ = uint8_t((fifo_head_ + 1) % kFifoDepth);
        --fifo_count_;
        return b;
    }
    // A run of bytes on the cable that this chip is part of is brought up to now before a register is
    // looked at (the Status Register, which such a run does not change, excepted).
    bool needs_settle() const { return role_ != Role::None && bus_.run_active(); }
    void settle() {
        if (needs_settle()) [[unlikely]]
            bus_.settle();
    }
    // The registers whose write only stores the value: the start count and the FIFO. False: another.
    bool store(uint8_t offset, uint8_t value) {
        switch (offset) {
            case qs410::kTcLow: set_start_count((start_count_ & 0xFF00u) | value); return true;
            case qs410::kTcMid: set_start_count((start_count_ & 0x00FFu) | uint32_t(value) << 8); return true;
            case qs410::kFifo: push_fifo(value); return true;
            default: return false;
        }
    }
    // The start count is stored whole, never one byte of it: the command that loads the counter
    // follows at once, and a whole read of a value just written in parts would wait for the parts to
    // land (the empty asm keeps the compiler from narrowing the store to the byte that changed).
    void set_start_count(uint32_t count) {
        asm("" : "+r"(count));
        start_count_ = count;
    }
    // A command with the DMA bit copies the start count into the current count (0 counts 65536).
    void load_counter() {
        curr_count_ = start_count_ ? start_count_ : 65536u;
        tc_high_curr_ = tc_high_start_;
        count_zero_ = false;
    }
    // NOP with the DMA bit only loads the counter: the program's most frequent command.
    bool is_nop_dma(uint8_t value) const { return value == qs410::kCmdDma && !nop_required_; }
    void nop_dma() {
        command_reg_ = qs410::kCmdDma;
        valid_group_ = false;
        load_counter();
    }
    void reset_chip();
    void attach_at(int id);
    uint8_t config3_readable_mask() const;
    uint8_t config4_readable_mask() const;
    static uint32_t stick(uint32_t value, int bit, int stuck_value) {
        if (bit < 0) return value;
        return stuck_value ? (value | (1u << bit)) : (value & ~(1u << bit));
    }
    uint16_t fault_counter(uint32_t count) const {
        return uint16_t(stick(count & 0xFFFF, config_.faults.counter_bit_stuck, config_.faults.counter_bit_stuck_value));
    }
    uint8_t fifo_fault(uint8_t value) const {
        return uint8_t(stick(value, config_.faults.fifo_bit_stuck, config_.faults.fifo_bit_stuck_value));
    }

    // Interrupts.
    void raise(uint8_t intstat, uint8_t seq = 0, uint8_t status_bits = 0);
    void finish(uint8_t intstat, uint8_t seq = 0);  // the command under way ends with this interrupt
    // As target: bus service while the initiator asserts ATN (it has a message for the target).
    uint8_t atn_service() const { return bus_.atn() ? qs410::kIntBusService : 0; }
    void illegal_command();
    void record_command(uint8_t value);

    // Commands.
    void command(uint8_t value);
    bool is_initiator_command(uint8_t code) const;
    bool is_target_command(uint8_t code) const;
    void begin(Op op, bool dma);
    void begin_transfer(Op op, bool dma);  // initiator: Transfer Information, Transfer Pad, the sequence

    // The data paths between the FIFO, the DMA channel and the cable.
    size_t out_available() const;          // bytes the chip can put on the cable now
    void take_out(uint8_t* out, size_t n);  // FIFO first, then words from memory
    size_t in_capacity() const;            // bytes a DMA transfer into memory can take now
    void put_in(const uint8_t* in, size_t n);
    void drain_to_memory();                // FIFO words into memory while the count and channel allow
    bool dma_in_done(Phase p);             // a DMA Data In transfer has done its part (may move a lone byte)
    bool is_stalled_on_dma() const;

    // Initiator side (qs410_initiator.cpp).
    void select(uint8_t code, bool dma);
    void transfer_information(bool dma);
    void transfer_pad();
    void command_complete_sequence();
    void message_accepted();
    size_t select_ready(Phase p);
    void select_requested(Phase p);
    size_t ti_ready(Phase p);
    void ti_requested(Phase p);
    uint64_t selection_timeout_ns() const;

    // Target side (qs410_target.cpp).
    void receive_message_sequence();
    void send_message();
    void send_data(bool dma);
    void receive_data(bool dma);
    void disconnect_sequence(bool terminate);
    void target_disconnect();
    void reselect_sequence();
    size_t message_bytes_wanted() const;

    Clock& clock_;
    ScsiBus& bus_;
    DmaChannel& dma_;
    ChipConfig config_;
    int board_;
    void (*hook_)(void*) = nullptr;
    void* hook_owner_ = nullptr;

    // Register file.
    uint32_t start_count_ = 0;  // 0 to 65535
    uint32_t curr_count_ = 0;  // 0 to 65536
    uint8_t tc_high_start_ = 0, tc_high_curr_ = 0;
    uint8_t fifo_[kFifoDepth]{};
    uint8_t fifo_head_ = 0, fifo_count_ = 0;
    uint8_t fifo_last_ = 0;  // the byte that last left the FIFO, which an empty FIFO reads again
    uint8_t command_reg_ = 0;
    uint8_t dest_id_ = 0, timeout_ = 0, sync_period_ = 0, sync_offset_ = 0;
    uint8_t config1_ = 0, clock_factor_ = 0, config2_ = 0, config3_ = 0, config4_ = 0;
    bool count_zero_ = false;
    bool valid_group_ = false;
    bool nop_required_ = false;  // after Reset Chip until a NOP
    bool id_loaded_ = false;     // Configuration 1 written since power-up or Reset Chip
    int record_id() const { return id_loaded_ ? own_id() : -1; }  // "board ?" until then

    // Interrupt latch and the interrupts that wait behind it.
    bool irq_pending_ = false;
    Interrupt irq_;
    std::deque<Interrupt> waiting_;
    uint8_t seq_ = 0;

    // The SCSI side.
    int attached_id_ = -1;
    bool selection_enabled_ = false;
    bool selecting_ = false;
    Role role_ = Role::None;
    int other_id_ = -1;  // the other side of the connection

    // The command under way.
    Op op_ = Op::None;
    bool op_dma_ = false;
    bool op_done_ = false;           // its bytes are through; it ends at the target's next request
    Phase op_phase_ = Phase::BusFree;  // the phase its transfer runs in (fixed by the first REQ)
    bool op_started_ = false;        // a byte of it has moved
    uint8_t select_code_ = 0;
    // How far a selection (as initiator) or the selection response (as target) has got: the identify,
    // the command bytes, or stopped in Message Out after the identify (ATN kept up) / held after the CDB.
    enum Stage : uint8_t { kStageIdentify, kStageCommand, kStageHeld };
    Stage select_stage_ = kStageIdentify;
    uint32_t cdb_sent_ = 0;
    uint8_t step_bits_ = 0;          // status bits 6 and 5 gathered for the command's interrupt
    int taken_ = 0;                  // bytes taken by a command that takes a fixed number
    // Target side: the bytes the selection response or Receive Message Sequence still waits for.
    size_t msg_got_ = 0;
    uint8_t msg_first_ = 0;
    uint8_t fifo_message_length_ = 0;  // an extended message's length byte
    uint8_t last_in_ = 0;              // the last byte the initiator sent
    bool selected_with_atn_ = false;
};

inline uint8_t Qs410::read(uint8_t offset) {
    offset &= 0x0F;
    if (offset == qs410::kStatus) return read_status();  // polled: a run under way does not change it
    settle();
    switch (offset) {
        case qs410::kTcLow: return uint8_t(fault_counter(curr_count_));
        case qs410::kTcMid: return uint8_t(fault_counter(curr_count_) >> 8);
        case qs410::kFifo: return pop_fifo();
        case qs410::kCommand: return command_reg_;
        case qs410::kSeqStep: return seq_;
        default: return read_other(offset);
    }
}

inline void Qs410::write(uint8_t offset, uint8_t value) {
    settle();
    offset &= 0x0F;
    if (store(offset, value)) return;
    if (offset != qs410::kCommand) write_other(offset, value);
    else if (is_nop_dma(value)) nop_dma();
    else command(value);
}

}  // namespace bench
