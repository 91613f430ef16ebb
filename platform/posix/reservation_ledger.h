// What reads in flight have been promised of the memory the process can still be given. The
// ledger is kept without a lock, so that a fork while a read holds it leaves nothing locked: the
// taking is a compare-and-swap. The files that say what is within reach are read before, with
// nothing held, so a part given back meanwhile may be pages that the usage, read before they
// were touched, did not count, and that the reservations no longer hold: it is taken from what
// the files showed. Only a part given back between that comparison and the taking makes the
// comparison be made again; the files are not read again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "posix/lock_free_atomic.h"
#include "posix/memory_headroom.h"
#include "qxplatform/memory_reach.h"

namespace qxplatform {

// What is reserved; the generation, which a child of fork starts anew with nothing reserved,
// since the threads that hold its copy of the count are not in it; and the bytes ever given
// back. Words of the machine, so that no fork finds them locked: a process cannot reserve more
// than its address space, and the generation and the bytes given back are only ever compared
// with an earlier reading, which a wrap leaves right.
struct ReservationLedger {
  LockFreeAtomic<size_t> reserved{0};
  LockFreeAtomic<size_t> generation{1};
  LockFreeAtomic<size_t> givenBack{0};
};

// What the ledger showed before the files were read.
struct LedgerBeforeReading {
  size_t givenBack = 0;
  size_t generation = 0;
};

inline LedgerBeforeReading MarkBeforeReading(const ReservationLedger& ledger) {
  return {ledger.givenBack.load(), ledger.generation.load()};
}

// Whether `bytes` and their margin fit in `reachable` beside `reserved`; in this order no sum
// can wrap.
constexpr bool FitsBeside(uint64_t bytes, uint64_t reachable, uint64_t reserved) {
  if (reachable == kUnbounded) return reserved <= kUnbounded - bytes;
  const uint64_t margin = MemoryMargin(bytes);
  return bytes <= reachable && margin <= reachable - bytes &&
         reserved <= reachable - bytes - margin;
}

// Takes `bytes` into `*reservation` when they fit in `reachable`, which the files showed after
// `before`, less what was given back since: 0, or kMemoryOutOfReach with nothing taken.
inline int TakeWithin(ReservationLedger& ledger, uint64_t bytes, uint64_t reachable,
                      const LedgerBeforeReading& before, MemoryReservation& reservation) {
  size_t reserved = ledger.reserved.load();
  for (;;) {
    const size_t givenBack = ledger.givenBack.load() - before.givenBack;
    const uint64_t within =
        reachable == kUnbounded ? reachable : SubtractOrZero(reachable, givenBack);
    if (!FitsBeside(bytes, within, reserved)) return kMemoryOutOfReach;
    // More than the address space holds is out of reach whatever the files say.
    if (bytes > std::numeric_limits<size_t>::max() - reserved) return kMemoryOutOfReach;
    const size_t after = reserved + static_cast<size_t>(bytes);
    if (!ledger.reserved.compare_exchange_weak(reserved, after)) continue;
    if (ledger.givenBack.load() - before.givenBack == givenBack) break;
    reserved = ledger.reserved.fetch_sub(static_cast<size_t>(bytes)) - static_cast<size_t>(bytes);
  }
  reservation.taken = bytes;
  reservation.generation = before.generation;
  return 0;
}

// Gives back up to `bytes` of `*reservation`; nothing to a ledger of a later generation, which
// the reservation was never taken from.
inline void GiveBackTo(ReservationLedger& ledger, MemoryReservation& reservation, uint64_t bytes) {
  const uint64_t part = std::min(bytes, reservation.taken);
  if (part == 0) return;
  reservation.taken -= part;
  if (reservation.generation != ledger.generation.load()) return;
  // No more than was taken, which fitted in a word.
  ledger.givenBack.fetch_add(static_cast<size_t>(part));
  ledger.reserved.fetch_sub(static_cast<size_t>(part));
}

// A forked child's ledger: nothing reserved, in a generation of its own.
inline void StartNewGeneration(ReservationLedger& ledger) {
  ledger.reserved.store(0);
  ledger.generation.fetch_add(1);
}

}  // namespace qxplatform
