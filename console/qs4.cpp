// PLACEHOLDER main menu loop (replaced by its owner).
#include "console/qs4.h"

namespace qs4 {

void Qs4::run() {}

}  // namespace qs4
