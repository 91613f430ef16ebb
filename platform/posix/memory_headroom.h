// The memory the process can still be given, reservations aside: what the machine has left,
// bounded by what its memory cgroups leave it (qxplatform_ReachableMemory in
// qxplatform/memory_reach.h). Its numbers come from files a hostile process may write as large
// as it likes, so every sum stops at kUnbounded rather than wrap.
#pragma once

#include <cstdint>
#include <limits>

namespace qxplatform {

// No bound known; a sum or product that would pass it.
inline constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

constexpr uint64_t SubtractOrZero(uint64_t value, uint64_t less) {
  return value > less ? value - less : 0;
}

constexpr uint64_t AddCapped(uint64_t value, uint64_t more) {
  return more > kUnbounded - value ? kUnbounded : value + more;
}

constexpr uint64_t MultiplyCapped(uint64_t value, uint64_t factor) {
  return factor != 0 && value > kUnbounded / factor ? kUnbounded : value * factor;
}

}  // namespace qxplatform
