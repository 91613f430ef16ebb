// The process's one reservation ledger, which every read of 32 MiB or more takes its need from
// before it allocates, and gives it back to however the read ends.
#include <pthread.h>

#include "posix/kept_blocks.h"
#include "posix/reservation_ledger.h"
#include "posix/test_pause.h"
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

#ifdef QXPLATFORM_TEST_HOOKS
qxplatform::TestPause refusedQuestionPause;
void StopIfATestAsks() { qxplatform::StopIfATestAsks(refusedQuestionPause); }
#else
void StopIfATestAsks() {}
#endif

// The blocks global memory keeps are not within reach, yet those the host touched hold pages
// that the usage counts. A need refused has them given back, and is asked once more when blocks
// were given back since its question began, by it or by another thread (whose give-back the
// usage it read may not show), so that what the library keeps never refuses a read the machine
// can hold. Once only: a give-back comes after its blocks are unmapped, so the second question
// sees the usage without them.
int ReserveMemoryGivingBackKept(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                                const char* procRoot) {
  const uint64_t giveBacksBefore = qxplatform::KeptBlockGiveBacks();
  const int answer = ReserveMemoryUnder(bytes, reservation, procRoot);
  if (answer != qxplatform::kMemoryOutOfReach) return answer;
  StopIfATestAsks();
  qxplatform::GiveBackKeptBlocks();
  if (qxplatform::KeptBlockGiveBacks() == giveBacksBefore) return answer;
  return ReserveMemoryUnder(bytes, reservation, procRoot);
}

}  // namespace

int qxplatform_ReserveMemory(uint64_t bytes, qxplatform::MemoryReservation* reservation) {
  return ReserveMemoryGivingBackKept(bytes, reservation, "/proc");
}

#ifdef QXPLATFORM_TEST_HOOKS
int qxplatform_ReserveMemoryUnder(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                                  const char* procRoot) {
  return ReserveMemoryGivingBackKept(bytes, reservation, procRoot);
}
void qxplatform_StopNextRefusedMemoryQuestion(void) {
  qxplatform::StopNextThread(refusedQuestionPause);
}
void qxplatform_AwaitStoppedMemoryQuestion(void) {
  qxplatform::AwaitStoppedThread(refusedQuestionPause);
}
void qxplatform_ResumeMemoryQuestion(void) {
  qxplatform::ResumeStoppedThread(refusedQuestionPause);
}
#endif

void qxplatform_GiveBackMemory(qxplatform::MemoryReservation* reservation, uint64_t bytes) {
  qxplatform::GiveBackTo(gLedger, *reservation, bytes);
}
