// Allocation fails cleanly under the commit limit, which counts every allocation made, so there
// is nothing to ask or to reserve beforehand.
#include "qxplatform/memory_reach.h"

int qxplatform_ReserveMemory(uint64_t, qxplatform::MemoryReservation*) { return 0; }

void qxplatform_GiveBackMemory(qxplatform::MemoryReservation*, uint64_t) {}

void qxplatform_GiveBackKeptBlocksUnlike(uint64_t) {}
