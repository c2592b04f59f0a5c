// The DMA buffer on the screen, 256 bytes a page, and the fill entries of the main menu.
#include <cctype>

#include "program/qs4.h"

namespace qs4 {

namespace {
constexpr int kPageBytes = 256;
constexpr int kRowBytes = 16;
}  // namespace

void Qs4::dumpbuf() {
    pagemax = int16_t(byte_count / kPageBytes);
    if (pagemax < 1) pagemax = 1;  // a short transfer still shows one whole page
    page = 0;
    clrscr();
    for (;;) {
        printf("\n\n");
        for (int row = 0; row < kPageBytes / kRowBytes; ++row) {
            printf("\n");
            for (int col = 0; col < kRowBytes; ++col)
                printf("%02X  ", peekb(dmabyte + (page * kPageBytes + row * kRowBytes + col)));
        }
        ++page;
        printf("\n\n   %d pages left.  ", pagemax - page);
        printf("\n space bar to continue or q to quit");
        temp = char(std::tolower(getch()));
        if (temp == 'q' || page >= pagemax) return;
    }
}

void Qs4::entry_fill_decrementing() {
    printf("\n Initialize memory buffer with an decrementing pattern");
    printf("\n Enter starting value in hex ? ");
    scanf("%x%c", j);
    fillbuff('d', uint16_t(j));
}

void Qs4::entry_fill_incrementing() {
    printf("\n Initialize memory buffer with an incrementing pattern");
    printf("\n Enter starting value in hex ? ");
    scanf("%x%c", j);
    fillbuff('i', uint16_t(j));
}

}  // namespace qs4
