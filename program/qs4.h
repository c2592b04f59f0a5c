// The QS420 bench-test program: its shared state and every operation, in one object.
//
// The program keeps its state as the card's manual describes it: one setup record, one register
// snapshot, a few flags, the CDB buffer and the one DMA buffer, shared by every operation. Operations
// take at most three arguments and return nothing; results travel through the members below. Keeping
// them in one object (not in globals) lets a test, or a second board on the same cable, make another.
//
// The operations are defined by subsystem; each subsystem's own helpers stay in its files:
//   program/     printf and scanf as the program calls them
//   controller/  init, load_regs; AT_DMA: fillbuff, calc_abs_adrs, initIBMdma, dma_xfer_data
//   console/     run (the main menu loop), setup, dumpbuf, read_regs, FIFO_Test, x_count_test
//   scsi/        isr and its phase tables; the initiator primitives, scsi_menu, sync_nego,
//                DMA_CDB, odd_byte, esrb
//   autotest/    test_driver and its cases
//   target/      target_mode, serv_ATN and the target command handlers
#pragma once

#include <cstdint>

#include "host/host.h"

namespace qs4 {

// The setup record: 21 unsigned 32-bit fields in this order. Yes/no fields hold 'y' or 'n' and count as
// set only when equal to 'y'.
struct Parms {
    uint32_t tid;
    uint32_t mid;
    uint32_t atn;
    uint32_t msg_byte;
    uint32_t sync_offset;
    uint32_t sync_period;
    uint32_t blksize;
    uint32_t blkcount;
    uint32_t timeout;
    uint32_t parity;
    uint32_t clock;
    uint32_t burst;
    uint32_t detail;
    uint32_t FASTclk;
    uint32_t FAST_SCSI;
    uint32_t REQ_ACK;
    uint32_t TCT;
    uint32_t ANE;
    uint32_t ESRB;
    uint32_t T8;
    uint32_t DMA;
};

inline constexpr bool is_yes(uint32_t field) { return field == 'y'; }

class Qs4 {
public:
    explicit Qs4(Host& host) : host_(host) {}
    Qs4(const Qs4&) = delete;
    Qs4& operator=(const Qs4&) = delete;

    // The program: init once, then the main menu until 'q'.
    void run();

    // ---- Host services, as the program calls them --------------------------------------------------
    uint8_t inportb(uint16_t port) { return host_.port_in(port); }
    void outportb(uint16_t port, uint8_t value) { host_.port_out(port, value); }
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void clrscr() { host_.clrscr(); }
    int getch() { return host_.getch(); }
    int getche() { return host_.getche(); }
    int kbhit() { return host_.kbhit(); }
    void delay(unsigned ms) { host_.delay(ms); }
    void empty_loop(uint32_t steps) { host_.empty_loop(steps); }
    // Line input of one number, as scanf with "%d%c", "%x%c" or "%x" into a 16-bit target: the number
    // goes into the low half of `target`; with "%c" the character after it goes into `temp`. Input that
    // is not a number leaves `target` unchanged; the rest of the line is discarded.
    void scanf(const char* format, uint32_t& target);
    void scanf(const char* format, uint16_t& target);
    void scanf(const char* format, int16_t& target);
    uint8_t peekb(FarPtr p) { return host_.peekb(p); }
    void pokeb(FarPtr p, uint8_t value) { host_.pokeb(p, value); }
    void peek_block(FarPtr p, uint8_t* out, size_t n) { host_.peek_block(p, out, n); }
    void poke_block(FarPtr p, const uint8_t* in, size_t n) { host_.poke_block(p, in, n); }
    Host& host() { return host_; }

    // ---- Controller access (controller/) ------------------------------------------------------------
    void init();
    void load_regs();
    void fillbuff(uint8_t pattern, uint16_t start);
    void calc_abs_adrs(FarPtr ptr);
    void initIBMdma(FarPtr start_addrs, uint32_t numbytes, char rw);
    void dma_xfer_data(FarPtr start_addrs, uint16_t count, char rw);

    // ---- Operator console (console/) ----------------------------------------------------------------
    void setup();
    void dumpbuf();
    void read_regs();
    void FIFO_Test();
    void x_count_test();
    // After a failed SCSI step: Reset SCSI Bus, Reset Chip, NOP with the DMA bit, the registers
    // loaded again. A synchronous agreement that the bus reset ended goes back to asynchronous.
    void recover();

    // ---- SCSI engine (scsi/) ------------------------------------------------------------------------
    void isr(int16_t phase);
    void select(int cdb_len);
    void DATA_DRIVER(char rw, int cdb_len, uint16_t data_len);
    void nonDMA_xfer_data(FarPtr start_addrs, uint16_t count, char rw);
    void cmdcomp();
    void message();
    void Message_In(char rw);
    void scsi_menu();
    void tur();
    void rqsense(int cdb_len);
    void loop_rw_test();
    void sync_nego(uint16_t period, uint16_t offset);
    void DMA_CDB(char rw);
    void odd_byte(char rw, int cdb_len);
    void esrb();

    // ---- Automatic test (autotest/) -----------------------------------------------------------------
    void test_driver();
    void check_buf(uint16_t start);
    void EXSCSI(char rw);
    void asynch_test();
    void dma_cdb_test();
    void odd_test();
    void synch_test(int16_t type);

    // ---- Target emulation (target/) -----------------------------------------------------------------
    void target_mode();
    void serv_ATN();
    void Ttest_ready();
    void Trqsense();
    void Tread();
    void Twrite();
    void dis_resel();

    // ---- Main menu entries provided by the subsystems (console/qs4.cpp dispatches the keys) ----------
    void entry_scsi_menu();     // 'e' (scsi/)
    void entry_dma_cdb();       // 'c' (scsi/)
    void entry_odd_byte();      // 'o' (scsi/)
    void entry_scatter_read();  // 'O' (scsi/)
    void entry_target_mode();   // 't' (target/)
    void entry_fill_decrementing();  // 'd' (console/)
    void entry_fill_incrementing();  // 'i' (console/)
    void srb_test(uint8_t value);    // 'v' (0x10) and 'w' (0x00): Configuration 3 write/read (console/)
    void hidden_register_test();     // 'T' (console/)
    // 'l' is loop_rw_test (scsi/), '4' is test_driver (autotest/).

    // Verbose mode: the progress texts of the SCSI steps.
    bool verbose() const { return is_yes(parms.detail); }

    // ---- Shared state -------------------------------------------------------------------------------
    Parms parms{};

    // Register snapshot, written by every isr call and by target mode's selection wait.
    uint16_t status = 0;
    uint16_t seq = 0;
    uint16_t intstat = 0;
    uint16_t fifo_flags = 0;
    uint16_t x_count = 0;

    // Flags.
    uint8_t scsi_error = 0;
    uint8_t pause_flag = 0;
    uint8_t cmd_error = 0;
    uint8_t test_error = 0;

    // The DMA buffer, the transfer length and the CDB buffer (16 bytes at `cdb` in the data area).
    FarPtr dmabyte{};
    uint16_t byte_count = 0;
    FarPtr cdb{};
    static constexpr int kCdbBufBytes = 16;
    // The DMA buffer holds the longest transfer the setup permits plus one byte.
    static constexpr uint32_t kDmaBufferBytes = 16384 + 1;

    // Phase outputs.
    uint16_t statbyte = 0;
    uint16_t msg = 0;
    int16_t temp1 = 0;
    int16_t temp2 = 0;
    uint8_t SDTR_out[16]{};
    uint8_t SDTR_in[16]{};
    // 1 while parms.sync_offset holds an offset agreed in an SDTR exchange (as initiator or in target
    // mode), not one the operator typed: a bus reset ends such an agreement, and only such a one.
    uint8_t offset_agreed = 0;
    // 1 when the last sync_nego ended on the target's Message Reject and closed its connection
    // normally: the target refused the rate, and nothing else went wrong.
    uint8_t sdtr_rejected = 0;

    // Chip revision, DMA programming and configuration images.
    uint8_t RCB = 0;
    uint32_t seg = 0;
    uint32_t off = 0;
    uint32_t abs_adrs = 0;
    uint8_t msB = 0;
    uint8_t mdB = 0;
    uint8_t lsB = 0;
    uint8_t config1_image = 0;
    uint8_t config2_image = 0;
    uint8_t config3_image = 0;
    uint8_t config4_image = 0;

    // Scratch.
    char temp = 0;
    char looprw = 'r';
    char cmd = 0;
    char setup_cmd = 0;
    int16_t i = 0;
    int16_t j = 0;
    int16_t page = 0;
    int16_t pagemax = 0;
    uint16_t scsicmd = 0;
    char synch_string[14]{};

    // Target mode.
    uint8_t bus_ID = 0;
    uint8_t ID_msg = 0;
    uint32_t iocount = 0;

private:
    Host& host_;
};

}  // namespace qs4
