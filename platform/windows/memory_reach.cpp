// Allocation fails cleanly under the commit limit, which counts every allocation made, so there
// is nothing to ask or to reserve beforehand.
#include "qxplatform/memory_reach.h"

bool qxplatform_ReserveMemory(uint64_t, uint64_t* taken, const char*) {
  *taken = 0;
  return true;
}

void qxplatform_ReleaseMemory(uint64_t) {}
