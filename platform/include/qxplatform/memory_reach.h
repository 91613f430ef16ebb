// Whether the process can be given a large amount of memory before it asks for it. On Linux an
// allocation succeeds whatever memory there is, and the kernel ends the process when the pages
// are touched; this asks first, and counts what reads in flight on other threads have been
// promised, as the commit charge does on Windows.
#pragma once

#include <cstdint>

#include "qxplatform/windows_api.h"

namespace qxplatform {

// Needs below this are let through without reading the limits, and take nothing.
inline constexpr uint64_t kMemoryAskedFrom = uint64_t{32} << 20;

// What a need must leave free beside itself: a fixed part for giflib, the kernel and the host's
// own growth, and a part that grows with the need for the kernel's page tables and bookkeeping.
constexpr uint64_t MemoryMargin(uint64_t bytes) { return (uint64_t{64} << 20) + bytes / 32; }

// qxplatform_ReserveMemory's answer for a need that does not fit; its other answers are 0 for
// one that does and the error number that kept a limit from being read.
inline constexpr int kMemoryOutOfReach = -1;

// What one read has reserved (qxplatform_ReserveMemory), given back however the read ends. The
// generation is the process's at the reservation: a child of fork starts a new one, holding
// nothing, and what its copy of a parent's reservation would give back is not its own.
struct MemoryReservation {
  MemoryReservation() = default;
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  uint64_t taken = 0;
  uint64_t generation = 0;
};

}  // namespace qxplatform

// Only the plug-in and the tests call these: on Linux they are in the platform library's private
// symbol version, with C linkage and its prefix.
extern "C" {

// Takes `bytes` from the memory the process can still be given, when they fit there with their
// margin beside what other reservations still hold, into `*reservation`, which holds nothing
// before. 0 when taken (nothing is taken for a need below kMemoryAskedFrom); kMemoryOutOfReach
// when the need does not fit, even once the global memory blocks kept for reuse are given back;
// else the error number with which a file that holds a limit could not be read (EMFILE or
// ENFILE: no descriptor left; EACCES; ENOMEM; EIO; ENXIO: not a regular file; EFBIG: longer than
// any the kernel writes; ENAMETOOLONG: a cgroup path or mount that cannot be followed; ENODEV: a
// listed cgroup mount hidden by another; EBADMSG: a limit or usage file that holds no number),
// since a limit not read may still bind. Nothing is
// taken when the answer is not 0. The files are read before the reservation is taken, with no
// lock held, and none can block. On Windows always 0 with nothing taken: there an allocation
// beyond the commit limit fails by itself. The files are those under /proc. Allocates nothing.
QXPLATFORM_API int qxplatform_ReserveMemory(uint64_t bytes,
                                            qxplatform::MemoryReservation* reservation);

#ifndef _WIN32
// qxplatform_ReserveMemory with the files under `procRoot`, a small tree of /proc's shape. Only
// the tests' build of the library has it (QXPLATFORM_TEST_HOOKS), so a read never asks a tree
// other than the kernel's.
QXPLATFORM_API int qxplatform_ReserveMemoryUnder(uint64_t bytes,
                                                 qxplatform::MemoryReservation* reservation,
                                                 const char* procRoot);
// Also only the tests' build: the next question refused stops before it has the kept blocks given
// back, on whichever thread asks it, until resumed; Await returns once one has stopped.
QXPLATFORM_API void qxplatform_StopNextRefusedMemoryQuestion(void);
QXPLATFORM_API void qxplatform_AwaitStoppedMemoryQuestion(void);
QXPLATFORM_API void qxplatform_ResumeMemoryQuestion(void);
#endif

// Gives back up to `bytes` of what `*reservation` holds: all of it when the read ends, and a part
// once the read has touched that part's pages, which the usage counts from then on.
QXPLATFORM_API void qxplatform_GiveBackMemory(qxplatform::MemoryReservation* reservation,
                                              uint64_t bytes);

// Gives back the freed global memory blocks kept for reuse that a block of `bytes` could not
// reuse, before a read makes the canvas beside its bitmap of that size: a kept block of another
// length would be given back only when the bitmap is allocated, and the host's pages in it would
// count beside the canvas until then. A block under the huge page size comes from malloc and
// gives back nothing. Allocates nothing; on Windows, which keeps no blocks, does nothing.
QXPLATFORM_API void qxplatform_GiveBackKeptBlocksUnlike(uint64_t bytes);

#ifndef _WIN32
// The memory the process can still be given, reservations aside, into `*bytes`: available memory
// plus the free swap the process may use, from `procRoot`/meminfo (free memory, buffers and free
// swap from sysinfo when there is none), bounded by the limit less the usage of the process's
// memory cgroup and of each cgroup above it that the mounts show. Usage counts the cgroup's file
// cache only where it is dirty or under writeback, since the kernel reclaims the rest before it
// runs out. Swap counts only as far as every cgroup may swap. The cgroups are found from
// `procRoot`/self/cgroup and the mounts in `procRoot`/self/mountinfo, the highest v2 mount that
// shows the cgroup; one whose folder cannot be named from there (a private namespace without a
// mount of its own) is unknown. UINT64_MAX when nothing can be learnt. 0, or as
// qxplatform_ReserveMemory the error number of a limit that could not be read, with `*bytes`
// then unset. Only with `procRoot` /proc are the mounts asked their file system.
QXPLATFORM_API int qxplatform_ReachableMemory(const char* procRoot, uint64_t* bytes);
#endif

}  // extern "C"

inline qxplatform::MemoryReservation::~MemoryReservation() {
  qxplatform_GiveBackMemory(this, taken);
}
