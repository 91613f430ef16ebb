// The process's one reservation ledger, which every read of 32 MiB or more takes its need from
// before it allocates, and gives it back to however the read ends.
#include <pthread.h>

#include "posix/reservation_ledger.h"
#include "qxplatform/memory_reach.h"

namespace {

qxplatform::ReservationLedger gLedger;

void StartChildsGeneration() { qxplatform::StartNewGeneration(gLedger); }

[[gnu::constructor]] void ForgetReservationsInForkedChildren() {
  pthread_atfork(nullptr, nullptr, StartChildsGeneration);
}

int ReserveMemoryUnder(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                       const char* procRoot) {
  if (bytes < qxplatform::kMemoryAskedFrom) return 0;
  const qxplatform::LedgerBeforeReading before = qxplatform::MarkBeforeReading(gLedger);
  uint64_t reachable = 0;
  if (const int failure = qxplatform_ReachableMemory(procRoot, &reachable); failure != 0) {
    return failure;
  }
  return qxplatform::TakeWithin(gLedger, bytes, reachable, before, *reservation);
}

}  // namespace

int qxplatform_ReserveMemory(uint64_t bytes, qxplatform::MemoryReservation* reservation) {
  return ReserveMemoryUnder(bytes, reservation, "/proc");
}

#ifdef QXPLATFORM_TEST_HOOKS
int qxplatform_ReserveMemoryUnder(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                                  const char* procRoot) {
  return ReserveMemoryUnder(bytes, reservation, procRoot);
}
#endif

void qxplatform_GiveBackMemory(qxplatform::MemoryReservation* reservation, uint64_t bytes) {
  qxplatform::GiveBackTo(gLedger, *reservation, bytes);
}
