// Everything that can be set on the bench: the cables and jumpers of a real test bench. The defaults
// are the standard bench: a revision 0x11 board at ID 6, disks at IDs 0 and 2, the peer initiator at 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Faults built into the chip model, for the self-tests.
struct ChipFaults {
    int fifo_bit_stuck = -1;        // FIFO data bit 0-7 stuck, -1: none
    int fifo_bit_stuck_value = 0;   // stuck at 0 or 1
    int fifo_count_offset = 0;      // FIFO Flags reads this much off the true count (e.g. -1, +1)
    int counter_bit_stuck = -1;     // transfer counter bit 0-15 stuck, -1: none
    int counter_bit_stuck_value = 0;
};

struct ChipConfig {
    uint8_t revision = 0x11;  // revision code read back through TC High/ID
    ChipFaults faults;
};

// A disk target and its settings.
struct DiskConfig {
    int id = 0;
    // Blocks. By default the whole reach of a 6-byte CDB's 21-bit block address (1 GiB), so that every
    // block the program's CDBs name exists (its DMA CDB names block 123456h); storage is allocated only
    // for blocks written.
    uint32_t capacity_blocks = 0x200000;
    bool never_disconnect = false;
    bool reject_sdtr = false;          // answers SDTR with Message Reject
    uint32_t min_period_ns = 100;      // SDTR: smallest period it agrees to
    uint8_t max_offset = 15;           // SDTR: largest offset it agrees to
    bool unit_attention = false;       // UNIT ATTENTION after power-on and bus reset
    bool always_check = false;         // CHECK CONDITION on every command
    bool unsupported_message = false;  // sends an unsupported message instead of Disconnect
    bool parity_fault = false;         // bytes it sends carry a parity error
    bool short_sense = false;          // Request Sense returns 8 bytes
    bool corrupt_read = false;         // one byte of read data corrupted
    // Added with the disk model:
    uint32_t reject_sdtr_below_ns = 0;  // SDTR asking for a shorter period: Message Reject (0: never)
    uint32_t block_size = 512;          // bytes per logical block of the simulated unit
    // Faults of the bus side, each the behaviour of a real target that a failure path of an initiator
    // meets on the cable:
    int reject_sdtr_after = -1;      // agrees to this many SDTRs since power-on, then Message Reject (-1: never)
    int reply_offset = -1;           // SDTR replies carry this offset whatever was asked (-1: as agreed)
    int reply_period_ns = -1;        // SDTR replies carry this period (sent as NS/4) whatever was asked
    bool ignore_atn = false;         // after the identify no further message out (SCSI-1): ATN ignored
    bool stay_connected = false;     // after COMMAND COMPLETE asks for another command instead of bus free
    bool save_only = false;          // Save Data Pointers, then the data phase without Disconnect
    bool bad_identify = false;       // reselects with identify bit 7 clear (00h for LUN 0)
    bool wrong_data_phase = false;   // after a reselection the other data phase (Data Out for a read)
    bool drop_command = false;       // after the command bytes, bus free: no status, no message
    bool reject_extended = false;    // takes no extended message: MESSAGE REJECT after its first byte (SCSI-1)
    // Faults of the simulated unit:
    int short_read = -1;             // a read's Data In ends after this many bytes: MEDIUM ERROR (-1: never)
    bool zero_sense_length = false;  // sense data announce 0 additional bytes (byte 7) but all 18 come
    // The medium is write protected after this many writes (0: from power-on; -1: never): a later
    // write's data are taken and dropped, and it ends in CHECK CONDITION, DATA PROTECT. Reads go on
    // returning what the blocks hold.
    int write_protect_after = -1;
    // Not empty: the commands go to a real SCSI target over iSCSI (libiscsi's URL form,
    // iscsi://[user[%password]@]host[:port]/target-iqn/lun) instead of the simulated unit.
    std::string iscsi_url{};
};

// One command of the peer initiator's script.
enum class PeerStep {
    Sdtr,               // SDTR (period, offset), once after each reset
    TestUnitReady,
    Write6,             // 1 block
    Read6,              // 1 block, compared with what was written
    RequestSense,
    Write10Disconnect,  // 2 blocks, identify grants disconnect
    Read10Disconnect,   // 2 blocks, disconnect, compared
    Inquiry,            // unsupported by the board
    Wdtr,               // WIDE DATA TRANSFER REQUEST under ATN: a message the board does not support
    ShortSdtr,          // an SDTR one byte short (length 2, no offset byte) under ATN
    ReservedGroup,      // an opcode of group 2, 3 or 4
    NoAtnTestUnitReady, // selection without ATN
    BusReset,
    CaseAA,             // a CDB whose byte 5 is 0xAA
};

// Where in a command the peer initiator does what one of its faults makes it do: as the board first
// drives a phase of the command (the message-out point is the one after the identify: the board asks
// for the messages that follow it), or as the peer answers the board's reselection.
enum class PeerPoint : uint8_t { None, DataIn, DataOut, Status, MessageIn, MessageOut, Reselection };

// Faults of the peer initiator, each what a faulty or badly timed initiator does on a real cable.
struct PeerFaults {
    // Raises ATN at this point, on the byte's handshake (before its ACK), for a message it wants to
    // send: MESSAGE REJECT in MESSAGE IN, ABORT at the reselection, INITIATOR DETECTED ERROR elsewhere.
    PeerPoint atn_at = PeerPoint::None;
    // Its ATN changes come one handshake late: raised after the ACK of the byte it concerns, dropped
    // after the last message byte's handshake instead of before its ACK.
    bool atn_late = false;
    // Drops ATN right after the identify when more message bytes follow (an SDTR): the target may
    // take that as the end of the messages and go on to the command, so the rest is never sent.
    bool atn_early = false;
    PeerPoint reset_at = PeerPoint::None;  // asserts RST at this point
    // Answers a reselection only once SEL has been up this long (0: at once; -1: never).
    int64_t reselect_delay_ns = 0;
    bool parity_error = false;  // every byte it sends carries a parity error
    // In a data phase it answers no REQ after this many bytes of the command's data (its transfer count
    // ran out, or it went off the cable): the board's data phase never ends (-1: never).
    int64_t stop_after_bytes = -1;
};

struct PeerConfig {
    bool present = true;
    int id = 0;
    uint64_t gap_ns = 200'000;        // between the board's Enable Selection and the next command
    uint32_t sdtr_period_ns = 200;
    uint8_t sdtr_offset = 15;
    bool sdtr_after_reset = true;     // negotiates again after each bus reset (false: once in the run)
    uint8_t sense_allocation = 18;    // allocation length of its Request Sense (0 asks for 4 bytes)
    std::vector<PeerStep> script;     // empty: the default script
    PeerFaults faults;
};

struct Timings {
    uint64_t port_access_ns = 1'000;
    uint64_t async_byte_ns = 1'000;
    uint64_t dma_word_ns = 500;
    uint64_t selection_ns = 5'000;          // arbitration and selection
    uint64_t command_overhead_ns = 20'000;  // target command overhead
    uint64_t disk_access_ns = 2'000'000;    // disk Read/Write access
    uint64_t reselect_ns = 1'000'000;       // reselection after a disconnect
};

// Another QS420 board on the same cable, running its own copy of the program.
struct BoardConfig {
    int id = -1;              // the bus ID its program's setup is given first (My ID), -1: none
    std::string keys;         // its keyboard input, C escapes already decoded (\r, \\, \xHH)
    std::string screen_path;  // empty: its screen is kept off screen, the last one printed in the report
};

struct BenchConfig {
    int board_id_hint = 6;  // informational: the board's ID is what Configuration 1 says
    ChipConfig chip;
    std::vector<DiskConfig> disks{DiskConfig{.id = 0}, DiskConfig{.id = 2}};
    PeerConfig peer;
    Timings timings;
    std::string trace_path;  // empty: no bus trace
    bool trace_cable_only = false;  // the listing shows the cable alone (no chip or device lines)
    std::string vcd_path;    // empty: no waveform (beside a file FILE.vcd goes FILE.gtkw)
    std::string summary_path;  // empty: the command table in the end-of-run report only, not as CSV too
    std::string report_path; // empty: the end-of-run report on standard error only, not as JSON too
    uint64_t trace_limit_bytes = 64ull << 20;  // bound of the trace, the waveform and each board's screen file, each
    std::vector<BoardConfig> boards;  // the boards after the first, in the order given
    // Seconds since the epoch (local time) at which the program's date and time of day start; unset:
    // the wall clock's when the program starts. The host's clocks then follow the bench's virtual time.
    bool has_start_time = false;
    int64_t start_time = 0;
    // Keys typed ahead for the first board's program (escapes decoded); its keyboard follows them.
    std::string keys;
    // Bench time runs at most this many times wall time (0: as fast as it can).
    double pace = 0;
};

}  // namespace bench
