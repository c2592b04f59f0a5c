// PLACEHOLDER definitions until the automatic test lands (its owner deletes this file).
#include "console/qs4.h"

namespace qs4 {
void Qs4::test_driver() {}
}  // namespace qs4
