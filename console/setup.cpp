// The setup menu: every field of the setup record, one key each. Nothing reaches the controller
// until the menu is left; then load_regs carries the record into the registers.
#include <cctype>

#include "program/qs4.h"

namespace qs4 {

namespace {

// At this size the transfer limit still allows 4 blocks (16384 / 4096).
constexpr uint32_t kMaxBlockSize = 4096;
constexpr uint32_t kMaxTransferBytes = 16384;  // what the DMA buffer holds for one transfer
// load_regs puts the own ID into Configuration 1 without masking it, so this bound protects the
// bits above: an ID of 16 would set the parity bit, 0x10.
constexpr uint32_t kMaxBusId = 7;
// The offset shares its register with the REQ/ACK nibble in bits 7-4; 16 would spill into that
// nibble.
constexpr uint32_t kMaxSyncOffset = 15;
constexpr uint32_t kMinSyncPeriod = 4;
constexpr uint32_t kMaxSyncPeriod = 35;
constexpr uint32_t kMaxClockFactor = 7;
constexpr uint32_t kInvalidClockFactor = 1;
constexpr uint32_t kClockFactor40MHz = 0;
constexpr uint32_t kClockFactor25MHz = 5;
constexpr uint32_t kMaxReqAckNibble = 15;

// The cast comes first because tolower is defined only for EOF and values that fit an unsigned
// char; a negative char would be out of its range.
uint32_t fold(int key) { return uint32_t(std::tolower(static_cast<unsigned char>(key))); }

}  // namespace

// Repeats the question until the folded key is y or n, so 'Y' is stored as 'y'. The field holds
// the letter itself, not 0 or 1. Each key goes into the field before it is tested, so a rejected
// key overwrites the old setting until a valid answer replaces it.
static void yes_no(Qs4& q, const char* question, uint32_t& field) {
    do {
        q.printf("%s", question);
        field = fold(q.getche());
    } while (field != 'y' && field != 'n');
}

// The outer loop redraws the menu from parms after each completed entry; the inner one takes keys
// until one is known. Entries change parms at once, so there is no way to leave with the old
// values: q loads whatever the record holds by then.
void Qs4::setup() {
    for (;;) {
        clrscr();
        printf("\n\n     **************************** Set-Up Menu ****************************\n");
        printf("\n  a - select with ATN ....................    %c", int(parms.atn));
        printf("\n  A - Active Negation Enable.............     %c", int(parms.ANE));
        printf("\n  b - block size (bytes per block)........ %4d", int(parms.blksize));
        printf("\n  B - block count (blocks to transfer).... %4d", int(parms.blkcount));
        printf("\t  total bytes: %ld", long(uint32_t(parms.blksize * parms.blkcount)));
        printf("\n  c - Check Parity .......................    %c", int(parms.parity));
        printf("\n  D - DMA Transfers during Data Phase.....    %c", int(parms.DMA));
        printf("\n  f - FAST SCSI ..........................    %c", int(parms.FAST_SCSI));
        printf("\n  F - FAST clock .........................    %c", int(parms.FASTclk));
        printf("\n  i - ID message byte ....................   %02X", unsigned(parms.msg_byte));
        printf("\n  m - My ID ..............................   %02X", unsigned(parms.mid));
        printf("\n  o - synchronous offset .................   %2d", int(parms.sync_offset));
        printf("\n  p - synchronous transfer period ........   %2d", int(parms.sync_period));
        printf("\n  z - clock conversion factor ............   %2d", int(parms.clock));
        printf("\n  r - Timeout register value..............  %3d", int(parms.timeout));
        printf("\n  t - Target ID ..........................    %d", int(parms.tid));
        printf("\n  v - Detailed Messages to CRT ...........    %c", int(parms.detail));
        printf("\n  1 - REQ/ACK Assert/Deassert nibble .....    %1d", int(parms.REQ_ACK));
        printf("\n  8 - DMA Burst mode......................    %c", int(parms.burst));
        printf("\n  q - Exit this menu");
        printf("\n\n ? ");

        // Only the default case sets known back to false, so a wrong key asks again below the menu
        // instead of clearing the screen and the error text with it.
        for (bool known = false; !known;) {
            // The key is not folded here: a and A, b and B, f and F are different entries.
            setup_cmd = char(getche());
            known = true;
            switch (setup_cmd) {
            case 'a':
                yes_no(*this, "\n Select with Attention  (y/n) ?", parms.atn);
                if (parms.atn == 'y') {
                    printf("\n ID Message byte in hex ?");
                    scanf("%x%c", parms.msg_byte);
                }
                break;
            case 'A': yes_no(*this, "\n Enable Active Negation  (y/n) ?", parms.ANE); break;
            case 'b':
                // A block size of 0 is refused as well: the block-count limit divides by it.
                do {
                    printf("\n New Block Size in decimal (4096 max) ? ");
                    scanf("%d%c", parms.blksize);
                } while (parms.blksize > kMaxBlockSize || parms.blksize == 0);
                // A new size can make the old count too large, so the count is asked again: 32
                // blocks fit at 512 bytes, but at 4096 they would make 131072 bytes.
                [[fallthrough]];
            case 'B':
                // The limit is tested on a 64-bit product, since 4096 * 1048576 would wrap to 0 in
                // 32 bits and pass. An accepted product also fits the 16-bit byte_count that
                // load_regs computes from it.
                do {
                    printf("\n Block Size * Block Count = 16384 bytes maximum");
                    // The quotient rounds down: 512 gives 32, 3000 gives 5. The test for 0 avoids
                    // a division by zero.
                    printf("\n New Block Count in decimal (%d max) ? ",
                           int(parms.blksize ? kMaxTransferBytes / parms.blksize : kMaxTransferBytes));
                    scanf("%d%c", parms.blkcount);
                } while (uint64_t(parms.blksize) * parms.blkcount > kMaxTransferBytes);
                break;
            case 'c': yes_no(*this, "\n Enable automatic Parity Checking ? ", parms.parity); break;
            case 'D': yes_no(*this, "\n Use DMA during Data Phase ? ", parms.DMA); break;
            // With 'y' here, load_regs also forces ANE to 'y' on leaving, whatever was answered
            // under A.
            case 'f': yes_no(*this, "\nSynchronous Transfer greater than 5.0 MB/s (y or n) ? ", parms.FAST_SCSI); break;
            case 'F':
                yes_no(*this, "\nExternal CLK = 40 MHz (y or n) ? ", parms.FASTclk);
                // This replaces a factor entered under z, so a special factor has to be entered
                // after F. The z entry leaves FASTclk as it is.
                parms.clock = parms.FASTclk == 'y' ? kClockFactor40MHz : kClockFactor25MHz;
                break;
            case 'i':
                printf("\nnew ID Message Byte in hex ? ");
                scanf("%x%c", parms.msg_byte);
                break;
            case 'm':
                do {
                    printf("\n New ID of this machine in decimal ? ");
                    scanf("%d%c", parms.mid);
                } while (parms.mid > kMaxBusId);
                break;
            case 'o':
                do {
                    printf("\nNew synchronous offset in decimal (0-15) ? ");
                    scanf("%d%c", parms.sync_offset);
                } while (parms.sync_offset > kMaxSyncOffset);
                offset_agreed = 0;  // the operator's offset, agreed with no target
                break;
            case 'p':
                do {
                    printf("\n New Synchronous Period in decimal (4-35) ? ");
                    scanf("%d%c", parms.sync_period);
                } while (parms.sync_period < kMinSyncPeriod || parms.sync_period > kMaxSyncPeriod);
                break;
            case 'z':
                // A plain upper bound is not enough: 0 is a valid factor, while 1 inside the range
                // is refused.
                do {
                    printf("\n Enter Clock Conversion Factor (0,2,3,4,5,6,7)");
                    scanf("%d%c", parms.clock);
                } while (parms.clock == kInvalidClockFactor || parms.clock > kMaxClockFactor);
                break;
            case 'r':
                printf("\nNew decimal value to be loaded into Timeout register ?");
                scanf("%d%c", parms.timeout);
                break;
            case 't':
                do {
                    printf("\nnew Target ID in decimal (0-7) ? ");
                    scanf("%d%c", parms.tid);
                } while (parms.tid > kMaxBusId);
                break;
            case 'v':
                printf("\n Verbose mode during SCSI (y/n) ? ");
                // The key goes to temp first, unlike in yes_no, so that another key leaves the
                // setting alone and ends the entry without a second question.
                temp = char(fold(getche()));
                if (temp == 'y' || temp == 'n')
                    parms.detail = uint32_t(temp);
                else
                    printf("\n\nDetail setting not changed");
                break;
            case '1':
                // Asked as a hexadecimal nibble but read in decimal, as it always was.
                do {
                    printf("\nnew REQ/ACK Assertion/Deasertion timing nibble (hex) ? ");
                    scanf("%d%c", parms.REQ_ACK);
                } while (parms.REQ_ACK > kMaxReqAckNibble);
                break;
            // The answer is used in two places: load_regs sets the burst bits in the Configuration
            // 3 image, and initIBMdma chooses demand mode instead of single mode for channel 5.
            case '8': yes_no(*this, "\nEnable DMA Burst Mode (y or n) ? ", parms.burst); break;
            case 'q':
                // Runs even when nothing was changed, and also recomputes byte_count and the
                // configuration images from the record.
                load_regs();
                return;
            default:
                known = false;
                printf("Invalid response.  Enter a case sensitive letter ");
                printf("from the menu.\n ? ");
                break;
            }
        }
    }
}

}  // namespace qs4
