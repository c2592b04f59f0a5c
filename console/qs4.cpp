// The main menu loop: start-up once, then one key per pass, the entry of that key, and the recovery
// of the controller when a SCSI step below the entry failed.
#include "program/qs4.h"
#include "controller/regs.h"

namespace qs4 {

static bool run_entry(Qs4& q, char key);  // false: the key has no entry

void Qs4::run() {
    init();
    if (dmabyte.is_null()) return;  // init has said why

    for (;;) {
        clrscr();
        scsi_error = 0;
        printf("\n\n DMA start address = %06lX", static_cast<unsigned long>(abs_adrs));
        printf("\t\t\tchip revision = %02X", RCB);
        printf("\n\n     ********************* Keltra QS420 AT Board Test Menu ********************\n");
        printf("\n  b .................... display buffer memory");
        printf("\n  c .................... DMA CDB into FIFO");
        printf("\n  d .................... init buffer with decrementing pattern");
        printf("\n  e .................... execute an SCSI command");
        printf("\n  f .................... FIFO Test");
        printf("\n  i .................... init buffer with incrementing pattern");
        printf("\n  j .................... fill buffer with alternating 0C 0D");
        printf("\n  l .................... loop on read or write");
        printf("\n  o .................... odd-byte and misaligned boundary test");
        printf("\n  O .................... misaligned and scattered synchronous read");
        printf("\n  r .................... Read QS410 Registers");
        printf("\n  R .................... Reset SCSI bus");
        printf("\n  s .................... setup menu");
        printf("\n  t .................... target mode");
        printf("\n  x .................... Transfer Counter Test");
        printf("\n  4 .................... Automatic Test");
        printf("\n  q .................... Quit; exit this program");
        printf("\n  v .................... Wr/Rd 1 to SRB, config3 bit4");
        printf("\n  w .................... Wr/Rd 0 to SRB, config3 bit4");
        printf("\n\n ? ");

        for (;;) {
            cmd = char(getche());
            // An interrupt left pending by an earlier step would be taken as the first interrupt of
            // the next one: read each away (the Interrupt Status read clears it).
            do {
                status = inportb(reg::kStatus);
                if (status & reg::kStatInterrupt) {
                    intstat = inportb(reg::kIntStatus);
                    printf("INTERRUPT ");
                }
            } while (status & reg::kStatInterrupt);
            if (run_entry(*this, cmd)) break;
            printf("\n\nInvalid response.  Enter a case sensitive letter ");
            printf("from the menu.\n\n ? ");
        }

        if (scsi_error) recover();
        if (pause_flag == 1) {
            printf("\nhit any key to return to main menu");
            temp = char(getch());
            pause_flag = 0;
        }
        if (cmd == 'q') return;
    }
}

void Qs4::recover() {
    outportb(reg::kCommand, reg::kCmdResetBus);
    outportb(reg::kCommand, reg::kCmdResetChip);
    outportb(reg::kCommand, reg::kCmdNopDma);
    // The bus reset ends a synchronous agreement: the target transfers asynchronously until it is
    // asked again, so the chip must too, or the next data phase fails. An offset the operator typed
    // was never agreed and stays as the setup has it.
    if (offset_agreed && parms.sync_offset != 0) {
        parms.sync_offset = 0;
        printf("\nBus reset: the synchronous agreement ended; offset set to 0 (asynchronous)");
    }
    offset_agreed = 0;
    load_regs();
}

static bool run_entry(Qs4& q, char key) {
    switch (key) {
    case 'b': q.dumpbuf(); break;
    case 'c': q.entry_dma_cdb(); break;
    case 'd': q.entry_fill_decrementing(); break;
    case 'e': q.entry_scsi_menu(); break;
    case 'f':
        q.FIFO_Test();
        q.pause_flag = 1;
        break;
    case 'i': q.entry_fill_incrementing(); break;
    case 'j': q.fillbuff('j', 0); break;
    case 'l': q.loop_rw_test(); break;
    case 'o': q.entry_odd_byte(); break;
    case 'O': q.entry_scatter_read(); break;
    case 'r': q.read_regs(); break;
    case 'R':
        q.outportb(reg::kCommand, reg::kCmdResetBus);
        q.init();
        break;
    case 's': q.setup(); break;
    case 't': q.entry_target_mode(); break;
    case 'x': q.x_count_test(); break;
    case '4': q.test_driver(); break;
    case 'q': break;
    case 'v':
        q.srb_test(reg::kCfg3FastScsi);
        q.pause_flag = 1;
        break;
    case 'w':
        q.srb_test(0x00);
        q.pause_flag = 1;
        break;
    case 'T': q.hidden_register_test(); break;
    default: return false;
    }
    return true;
}

}  // namespace qs4
