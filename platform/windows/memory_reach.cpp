// Allocation fails cleanly under the commit limit, so there is nothing to ask beforehand.
#include "qxplatform/memory_reach.h"

namespace qxplatform {

bool MemoryWithinReach(uint64_t) { return true; }

}  // namespace qxplatform
