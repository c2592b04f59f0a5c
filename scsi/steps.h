// Steps that the initiator's operations share inside the SCSI engine (scsi/ only).
#pragma once

#include <cstdint>

#include "program/qs4.h"

namespace qs4 {

// True (and the command refused with a one-line note, scsi_error and pause_flag set) when a data phase
// of `len` bytes cannot run: zero bytes, or more than the DMA buffer holds. scsi/initiator.cpp.
bool data_length_refused(Qs4& q, uint32_t len);
// Data In or Data Out at dmabyte: by DMA when the setup asks for it or for a read, else through the
// FIFO. scsi/initiator.cpp.
void data_phase(Qs4& q, char rw, uint16_t len);
// The Status and Message In phases, Message Accepted and bus free: the command ends.
// scsi/initiator.cpp.
void command_end(Qs4& q);
// 08/0A 00 01 00 n 00 at cdb: Read or Write (6) of logical block 256. scsi/menu.cpp.
void write_rw_cdb6(Qs4& q, char rw);

}  // namespace qs4
