// The QS410 SCSI protocol controller, as the program sees it through its sixteen registers.
//
// Registers (offset: read side / write side):
//   00 / 01  transfer counter low / middle: current count / start count
//   02       FIFO (16 deep): oldest byte out / one byte in
//   03       command register: the command last written / start a command
//   04       status: bit 7 interrupt, 6 illegal command or transfer fault, 5 parity error, 4 count zero,
//            3 valid group, 2-0 the bus phase at the moment of the read / destination ID
//   05       interrupt status (the read clears the interrupt, and status bits 6 and 5) / timeout
//   06       sequence step / synchronous transfer period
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
//   - A command computes its whole effect at once and raises its interrupt after the time the bus
//     would have needed, by one event on the clock. A second interrupt waits until the first is read.
//   - After Reset Chip only NOP is accepted until a NOP has been written; a command not legal in the
//     present state raises interrupt status bit 6 with status bit 6.
//   - Data moves through DMA only while channel 5 is ready for the direction; otherwise the chip waits
//     without an interrupt, and goes on when the channel has been programmed right.
//
// Not modelled: arbitration losses, the test register, REQ/ACK timing, target-mode parity, the
// transfer period's effect on anything but the time a byte takes, and the chip's target mode as a
// target for another board's initiator (its peers are ScsiInitiators).
// A synchronous offset that differs from the pair's agreement lets the bytes of the smaller window
// through and then ends the data phase with status bit 6.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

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

}  // namespace qs410

class Qs410 : public ScsiInitiator, public SelectionListener {
public:
    static constexpr int kFifoDepth = 16;

    Qs410(Clock& clock, ScsiBus& bus, DmaChannel& dma, const ChipConfig& config, const Timings& timings);
    ~Qs410() override;
    Qs410(const Qs410&) = delete;
    Qs410& operator=(const Qs410&) = delete;

    // Register access at offset 0x00-0x0F.
    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);

    // Channel 5 was reprogrammed: a transfer that waits for the channel goes on if it can now.
    void dma_channel_changed();

    // SCSI side.
    bool reselected(int target_id, ScsiTarget* target) override;
    void bus_reset() override;
    bool selected(int initiator_id, bool atn) override;

    // State, for tests.
    int own_id() const { return config1_ & 0x07; }
    bool interrupt_pending() const { return irq_pending_; }
    bool is_connected() const { return target_ != nullptr || peer_ != nullptr; }
    int fifo_count() const { return int(fifo_.size()); }
    uint32_t current_count() const { return curr_count_; }
    uint32_t input_clock_hz() const;
    bool has_esrb() const;

private:
    struct Interrupt {
        uint8_t intstat = 0;
        uint8_t seq = 0;
        uint8_t status_bits = 0;  // status bits 6 and 5 that come with it
    };
    enum class OutResult { Byte, Empty, Stalled };

    // Register file.
    uint8_t read_status() const;
    uint8_t read_fifo();
    void push_fifo(uint8_t value);  // the FIFO data fault applies here
    void reset_chip();
    void attach_at(int id);
    void detach();
    uint8_t config3_readable_mask() const;
    uint8_t config4_readable_mask() const;
    uint16_t fault_counter(uint32_t count) const;

    // Interrupts.
    void raise(uint8_t intstat, uint8_t seq = 0, uint8_t status_bits = 0);
    void complete_in(uint64_t delay_ns, uint8_t intstat, uint8_t seq = 0, uint8_t status_bits = 0);
    void illegal_command();
    void cancel_completions();

    // Commands.
    void command(uint8_t value);
    bool is_initiator_command(uint8_t code) const;
    bool is_target_command(uint8_t code) const;

    // Initiator side (qs410_initiator.cpp).
    void select(uint8_t code, bool dma);
    void select_bytes(uint8_t code, bool dma, bool identify_pending);
    void transfer_information(bool dma);
    void transfer_pad();
    void command_complete_sequence();
    void message_accepted();
    OutResult next_out_byte(bool dma, uint8_t& value);
    bool send_out_phase(bool dma);      // false: stalled on the DMA channel
    bool dma_data_in();                 // false: stalled
    uint8_t take_in_byte();
    uint64_t data_byte_ns(const SyncAgreement& agreement) const;
    // Bytes a data phase may move before it fails: unlimited unless the Synchronous Offset register
    // differs from the agreement of the pair.
    uint32_t data_budget(const SyncAgreement& agreement) const;
    void end_initiator_step(uint8_t intstat, uint8_t seq = 0);
    Phase target_phase() const;
    uint64_t selection_timeout_ns() const;
    uint8_t fifo_fault(uint8_t value) const;

    // Target side (qs410_target.cpp).
    void receive_message_sequence();
    void send_message();
    void send_data(bool dma);
    void receive_data(bool dma);
    void disconnect_sequence(bool terminate);
    void target_disconnect();
    void reselect_sequence();

    Clock& clock_;
    ScsiBus& bus_;
    DmaChannel& dma_;
    ChipConfig config_;
    Timings timings_;

    // Register file.
    uint16_t start_count_ = 0;
    uint32_t curr_count_ = 0;  // 0 to 65536
    uint8_t tc_high_start_ = 0, tc_high_curr_ = 0;
    std::deque<uint8_t> fifo_;
    uint8_t command_reg_ = 0;
    uint8_t dest_id_ = 0, timeout_ = 0, sync_period_ = 0, sync_offset_ = 0;
    uint8_t config1_ = 0, clock_factor_ = 0, config2_ = 0, config3_ = 0, config4_ = 0;
    bool count_zero_ = false;
    bool valid_group_ = false;
    bool nop_required_ = false;  // after Reset Chip until a NOP

    // Interrupt latch and the interrupts that wait behind it.
    bool irq_pending_ = false;
    Interrupt irq_;
    std::deque<Interrupt> waiting_;
    std::vector<Clock::EventId> completions_;

    // Bus side.
    int attached_id_ = -1;
    ScsiInitiator* displaced_initiator_ = nullptr;  // who held our ID's initiator slot before us
    bool selection_enabled_ = false;
    ScsiTarget* target_ = nullptr;     // as initiator: the connected target
    ScsiInitiator* peer_ = nullptr;    // as target: the connected initiator
    int peer_id_ = -1;
    bool ack_held_ = false;            // a Message In byte taken, ACK not yet released
    Phase driven_phase_ = Phase::BusFree;  // as target: the phase the chip drives
    uint32_t bus_resets_seen_ = 0;
    std::function<void()> waiting_for_dma_;  // the transfer that goes on once the channel is ready

    // The command being computed: the time it takes and the status bits its interrupt brings.
    uint64_t step_ns_ = 0;
    uint8_t step_bits_ = 0;
    uint8_t seq_ = 0;
};

}  // namespace bench
