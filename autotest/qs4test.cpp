// The automatic test: unattended passes of the chip self-tests and of write / read back / compare
// cases against the attached target, over a cycle of selection, threshold and burst settings.
#include <algorithm>
#include <cstdint>

#include "autotest/soak_cycle.h"
#include "program/qs4.h"
#include "controller/regs.h"
#include "scsi/scsi_codes.h"

namespace qs4 {

namespace {

constexpr const char* kProgressField = "                            ";  // 28 columns
constexpr const char* kBackspaces28 = "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";
constexpr const char* kBackspaces27 = "\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";
constexpr const char* kBlanks26 = "                          ";

const char* yes_no_text(uint32_t field) { return field == 'n' ? "No" : "Yes"; }

// One write / read back / compare case: the texts, the first fill value and the transfer.
struct TransferCase {
    const char* title;               // the case's line, printed before anything runs
    uint16_t start;                  // the incrementing fill value written first
    void (Qs4::*transfer)(char rw);  // EXSCSI or DMA_CDB
    const char* write_error;         // after a failed Data Out command
    const char* read_error;          // after a failed Data In command
};

// Asynchronous negotiation, then the case's write, read back and buffer compare.
void transfer_case(Qs4& q, const TransferCase& c);

// The write or read just run did not do its work: a step failed, or the target ended it with CHECK
// CONDITION (a write-protected medium, a medium error), which phase 3 reports on the case's line but
// does not count as a failure. A read back after a refused write would find what an earlier pass left
// on the medium and compare good.
bool transfer_failed(const Qs4& q) { return q.scsi_error || q.statbyte == scsi::kStatusCheckCondition; }

}  // namespace

void Qs4::test_driver() {
    uint32_t pass_count = 0;
    uint16_t test_word = 0;
    test_error = 0;
    parms.detail = 'n';

    Date start{};
    Time begin{};
    host_.getdate(start);
    host_.gettime(begin);
    const int32_t start_time = host_.time();

    // After a failed case: the operator goes on with the space bar or stops with q.
    auto quit_after_failure = [this]() {
        if (!test_error) return false;
        do {
            printf("\n\nspace bar to continue or q to quit");
            temp = char(getch());
        } while (temp != ' ' && temp != 'q' && temp != 'Q');
        if (temp != ' ') {
            pause_flag = 0;
            return true;
        }
        // A failed step may have left the target connected, holding the bus: the next case would fail
        // at its selection for this one's fault. Released as the main menu does after a failure.
        if (scsi_error) recover();
        return false;
    };

    do {
        Date today{};
        Time now{};
        host_.getdate(today);
        host_.gettime(now);
        const int32_t current_time = host_.time();
        const ElapsedTime elapsed = split_elapsed(int32_t(uint32_t(current_time) - uint32_t(start_time)));

        clrscr();
        printf("\n\n*+*+*+*+*+*+*+*+*+*+*+*+*+*  QS420 Automatic Test *+*+*+*+*+*+*+*+*+*+*+*+*+*");
        printf("\n\npass count      = %12lu d", (unsigned long)pass_count);
        printf("\tStart test on %02d/%02d/%04d", start.da_mon, start.da_day, start.da_year);
        printf("  at %02d:%02d", begin.ti_hour, begin.ti_min);
        printf("\t\t\t\t\t\tcurrent loop  %02d/%02d/%04d", today.da_mon, today.da_day, today.da_year);
        printf("  at %02d:%02d", now.ti_hour, now.ti_min);
        printf("\n\t\t\t\t\t%d days", int(elapsed.days));
        printf("  %d hours", int(elapsed.hours));
        printf("  %d minutes", int(elapsed.minutes));

        printf("\nSelect with ATN = ");
        printf("%s", yes_no_text(parms.atn));
        parms.msg_byte = 0xC0;  // identify with disconnect privilege whenever ATN goes with the selection
        printf("\nThreshold 8     = ");
        printf("%s", yes_no_text(parms.T8));
        printf("\nBurst Mode      = ");
        printf("%s", yes_no_text(parms.burst));

        load_regs();

        FIFO_Test();
        if (quit_after_failure()) return;
        x_count_test();
        if (quit_after_failure()) return;
        asynch_test();
        if (quit_after_failure()) return;
        dma_cdb_test();
        if (quit_after_failure()) return;
        odd_test();
        if (quit_after_failure()) return;
        synch_test(0);
        if (quit_after_failure()) return;
        if (RCB == reg::kRevision11 || RCB == reg::kRevisionA2) {  // the revisions with the misaligned scatter read
            parms.blkcount = 3;
            parms.blksize = 512;
            byte_count = uint16_t(parms.blksize * parms.blkcount);
            synch_test(1);
            if (quit_after_failure()) return;
        }

        ++pass_count;
        test_word = next_test_word(test_word);
        parms.atn = (test_word & 1) ? 'y' : 'n';
        parms.T8 = (test_word & 2) ? 'y' : 'n';
        parms.burst = (test_word & 4) ? 'y' : 'n';
    } while (test_error == 0 && pass_count != 0);

    printf("\n\n\n All tests complete");
    pause_flag = 1;
}

void Qs4::check_buf(uint16_t start) {
    test_error = 0;
    uint8_t chunk[512];  // the buffer is read a few hundred bytes at a time
    for (uint32_t at = 0; at < byte_count; at += sizeof chunk) {
        const uint32_t n = std::min<uint32_t>(sizeof chunk, uint32_t(byte_count) - at);
        peek_block(dmabyte + int(at), chunk, n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint16_t k = uint16_t(at + i);
            const unsigned element = chunk[i];
            const unsigned expect = (k + start) & 0xFFu;
            if (element == expect) continue;
            if (!test_error) {
                printf("ERROR!");
                printf("\n  error beginning at location %04X", unsigned(k));
                printf("\n  buffer start = %04X", unsigned(start));
                printf("\n  buffer value = %04X    expected %04X\n", element, expect);
            }
            test_error = 1;
        }
    }
}

void Qs4::EXSCSI(char rw) {
    const uint8_t bytes[6] = {uint8_t(rw == 'w' ? 0x0A : 0x08), 0x00, 0x01, 0x00, uint8_t(parms.blkcount), 0x00};
    for (int n = 0; n < 6; ++n) pokeb(cdb + n, bytes[n]);
    DATA_DRIVER(rw, 6, byte_count);
}

void Qs4::asynch_test() {
    static const TransferCase kCase = {"\nInitiator Asynchronous test .............. ", 0x10, &Qs4::EXSCSI,
                                       "\n  ERROR in sending data!", "\n  ERROR in reading data!"};
    transfer_case(*this, kCase);
}

void Qs4::dma_cdb_test() {
    static const TransferCase kCase = {"\nDMA the CDB Test ......................... ", 0x50, &Qs4::DMA_CDB,
                                       "\n  ERROR! in sending data", "\n  ERROR! in reading data"};
    transfer_case(*this, kCase);
}

namespace {

void transfer_case(Qs4& q, const TransferCase& c) {
    q.test_error = 0;
    q.printf("%s", c.title);
    q.sync_nego(200, 0);
    if (q.scsi_error) {
        q.printf("\n  asynchronous negotiation failed");
        q.test_error = 1;
        return;
    }
    q.fillbuff('i', c.start);
    (q.*c.transfer)('w');
    if (transfer_failed(q)) {
        q.printf("%s", c.write_error);
        q.test_error = 1;
        return;
    }
    q.fillbuff('d', 0xFF);
    (q.*c.transfer)('r');
    if (transfer_failed(q)) {
        q.printf("%s", c.read_error);
        q.test_error = 1;
        return;
    }
    q.check_buf(c.start);
    q.printf(q.test_error ? "FAIL\n  Data In not equal to Data Out" : "pass");
}

}  // namespace

void Qs4::odd_test() {
    test_error = 0;
    printf("\nOdd Byte and Misaligned Boundary Test .... ");
    const uint8_t bytes[6] = {0x0A, 0x00, 0x01, 0x00, uint8_t(parms.blkcount), 0x00};
    for (int n = 0; n < 6; ++n) pokeb(cdb + n, bytes[n]);
    fillbuff('i', 0x60);
    odd_byte('w', 6);
    if (transfer_failed(*this)) {
        if (!scsi_error) printf("\n");  // the status stands on the line: the reason goes below it
        printf("ERROR! in sending data");
        test_error = 1;
        return;
    }
    fillbuff('d', 0xFF);
    pokeb(cdb, 0x08);
    odd_byte('r', 6);
    if (transfer_failed(*this)) {
        if (!scsi_error) printf("\n");
        printf("ERROR! in reading data");
        test_error = 1;
        return;
    }
    // The odd-byte read moves offsets 1 on; byte 0 keeps the read-back fill unless it was written.
    if (peekb(dmabyte) == 0xFF) pokeb(dmabyte, 0x60);
    check_buf(0x60);
    printf(test_error ? "FAIL\n  Data In not equal to Data Out" : "pass");
}

void Qs4::synch_test(int16_t type) {
    test_error = 0;
    printf(type == 0 ? "\nInitiator Synchronous test ..." : "\nMisaligned Scatter/Gather ....");
    printf("%s", kProgressField);

    uint16_t start = 32;
    const bool fast_clock = is_yes(parms.FASTclk);
    const int max_period = fast_clock ? 875 : 1000;
    const int min_period = fast_clock ? 100 : 200;
    const int increment = fast_clock ? 25 : 40;

    for (int period = max_period; period >= min_period; period -= increment) {
        const int max_offset = (is_yes(parms.burst) || is_yes(parms.T8)) ? 7 : 15;
        for (int offset = max_offset; offset >= 1; --offset) {
            sync_nego(uint16_t(period), uint16_t(offset));
            if (scsi_error) {
                // Excused only when the target refused the fast rate with Message Reject, and the
                // exchange closed normally; a time-out, a key, a failed check or a reply outside the
                // chip's limits fail the case.
                if (period <= 200 && sdtr_rejected) {
                    printf("\n  Target cannot support FAST SCSI transfer rate");
                    scsi_error = 0;
                    return;
                }
                printf("\n\n  failed synchronous negotiation");
                test_error = 1;
                return;
            }
            printf("%s", kBackspaces28);
            printf(" Period = %04d  Offset = %02d ", period, offset);
            // A target that answers with offset 0 agrees to asynchronous transfers only: what follows
            // would run asynchronously and say nothing of the synchronous paths.
            if (parms.sync_offset == 0) {
                printf("\n  Target agreed to asynchronous transfer only");
                return;
            }

            fillbuff('i', start);
            EXSCSI('w');
            if (transfer_failed(*this)) {
                printf("\n  ERROR in sending data!");
                test_error = 1;
                return;
            }
            fillbuff('d', 0xFF);
            if (type == 0)
                EXSCSI('r');
            else
                esrb();  // a read it refuses to start leaves test_error set
            if (transfer_failed(*this) || test_error) {
                printf("\n  ERROR in reading data!");
                test_error = 1;
                return;
            }
            // The scatter read leaves every byte one offset further on and the last one at offset 0.
            check_buf(type == 0 ? start : uint16_t(start - 1));
            if (test_error) {
                printf("FAIL\n  Data In not equal to Data Out");
                return;
            }
            ++start;
        }
    }
    printf("%s", kBackspaces27);
    printf("%s", kBlanks26);
    printf("%s", kBackspaces27);
    printf("............ pass");
}

}  // namespace qs4
