// The main menu loop: start-up once, then one key per pass, the entry of that key, and the recovery
// of the controller when a SCSI step below the entry failed.
#include "console/qs4.h"
#include "controller/regs.h"

namespace qs4 {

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
            if (run_entry(cmd)) break;
            printf("\n\nInvalid response.  Enter a case sensitive letter ");
            printf("from the menu.\n\n ? ");
        }

        if (scsi_error) {
            outportb(reg::kCommand, reg::kCmdResetBus);
            outportb(reg::kCommand, reg::kCmdResetChip);
            outportb(reg::kCommand, reg::kCmdNopDma);
            // The bus reset ends every synchronous agreement: each target transfers asynchronously until
            // it is asked again, so the chip must too, or the next data phase fails.
            if (parms.sync_offset != 0) {
                parms.sync_offset = 0;
                printf("\nBus reset: the synchronous agreement ended; offset set to 0 (asynchronous)");
            }
            load_regs();
        }
        if (pause_flag == 1) {
            printf("\nhit any key to return to main menu");
            temp = char(getch());
            pause_flag = 0;
        }
        if (cmd == 'q') return;
    }
}

bool Qs4::run_entry(char key) {
    switch (key) {
    case 'b': dumpbuf(); break;
    case 'c': entry_dma_cdb(); break;
    case 'd': entry_fill_decrementing(); break;
    case 'e': entry_scsi_menu(); break;
    case 'f':
        FIFO_Test();
        pause_flag = 1;
        break;
    case 'i': entry_fill_incrementing(); break;
    case 'j': fillbuff('j', 0); break;
    case 'l': loop_rw_test(); break;
    case 'o': entry_odd_byte(); break;
    case 'O': entry_scatter_read(); break;
    case 'r': read_regs(); break;
    case 'R':
        outportb(reg::kCommand, reg::kCmdResetBus);
        init();
        break;
    case 's': setup(); break;
    case 't': entry_target_mode(); break;
    case 'x': x_count_test(); break;
    case '4': test_driver(); break;
    case 'q': break;
    case 'v':
        srb_test(reg::kCfg3FastScsi);
        pause_flag = 1;
        break;
    case 'w':
        srb_test(0x00);
        pause_flag = 1;
        break;
    case 'T': hidden_register_test(); break;
    default: return false;
    }
    return true;
}

}  // namespace qs4
