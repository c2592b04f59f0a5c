// PLACEHOLDER definitions until the SCSI engine lands (its owner deletes this file).
#include "console/qs4.h"

namespace qs4 {
void Qs4::isr(int16_t) {}
void Qs4::entry_scsi_menu() {}
void Qs4::entry_dma_cdb() {}
void Qs4::entry_odd_byte() {}
void Qs4::entry_scatter_read() {}
void Qs4::loop_rw_test() {}
void Qs4::sync_nego(uint16_t, uint16_t) {}
void Qs4::DMA_CDB(char) {}
void Qs4::odd_byte(char, int) {}
void Qs4::esrb() {}
void Qs4::DATA_DRIVER(char, int, uint16_t) {}
}  // namespace qs4
