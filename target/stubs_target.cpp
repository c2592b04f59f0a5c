// PLACEHOLDER definitions until target emulation lands (its owner deletes this file).
#include "console/qs4.h"

namespace qs4 {
void Qs4::entry_target_mode() {}
}  // namespace qs4
