// Whether the process can be given a large amount of memory before it asks for it. On Linux an
// allocation succeeds whatever memory there is, and the kernel ends the process when the pages
// are touched; this asks first, and counts what reads in flight on other threads have been
// promised, as the commit charge does on Windows.
#pragma once

#include <cstdint>

#include "qxplatform/windows_api.h"

namespace qxplatform {

// Needs below this are let through without a question and take nothing.
inline constexpr uint64_t kMemoryAskedFrom = uint64_t{32} << 20;

// What a need must leave free beside itself: a fixed part for giflib, the kernel and the host's
// own growth, and a part that grows with the need for the kernel's page tables and bookkeeping.
constexpr uint64_t MemoryMargin(uint64_t bytes) { return (uint64_t{64} << 20) + bytes / 32; }

// Takes `bytes` from the memory the process can still be given, when they fit there with their
// margin beside what earlier reservations still hold, and sets `taken` to what was taken (0 for
// a need below kMemoryAskedFrom). False, with nothing taken, when they do not fit. On Windows
// always true with nothing taken: there an allocation beyond the commit limit fails by itself.
// `procRoot` is /proc, or a small tree of the same shape in tests. Allocates nothing.
QXPLATFORM_API bool ReserveMemory(uint64_t bytes, uint64_t& taken, const char* procRoot = "/proc");

// Gives back what ReserveMemory took.
QXPLATFORM_API void ReleaseMemory(uint64_t taken);

// What one read has reserved, given back however the read ends.
struct MemoryReservation {
  MemoryReservation() = default;
  ~MemoryReservation() { ReleaseMemory(taken); }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  uint64_t taken = 0;
};

#ifndef _WIN32
// The memory the process can still be given, reservations aside: available memory plus free
// swap from `procRoot`/meminfo, bounded by the limit less the usage of the process's memory
// cgroup and of each cgroup above it. Usage counts the cgroup's file cache only where it is dirty
// or under writeback, since the kernel reclaims the rest before it runs out. The cgroups are
// found from `procRoot`/self/cgroup and the mounts in `procRoot`/self/mountinfo; one whose folder
// cannot be named from there (a private namespace without a mount of its own) is unknown.
// UINT64_MAX when nothing can be learnt.
QXPLATFORM_API uint64_t ReachableMemory(const char* procRoot);
#endif

}  // namespace qxplatform
