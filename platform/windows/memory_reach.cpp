// Allocation fails cleanly under the commit limit, which counts every allocation made, so there
// is nothing to ask or to reserve beforehand.
#include "qxplatform/memory_reach.h"

namespace qxplatform {

bool ReserveMemory(uint64_t, uint64_t& taken, const char*) {
  taken = 0;
  return true;
}

void ReleaseMemory(uint64_t) {}

}  // namespace qxplatform
