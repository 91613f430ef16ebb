// Whether the process can be given a large amount of memory before it asks for it. On Linux an
// allocation succeeds whatever memory there is, and the kernel ends the process when the pages
// are touched; this asks first.
#pragma once

#include <cstdint>

#include "qxplatform/windows_api.h"

namespace qxplatform {

// True when `bytes` more memory is within the process's reach, or when `bytes` is small (below
// 32 MiB, answered without a system call), or when nothing can be learnt. On Windows always
// true: there an allocation beyond the commit limit fails by itself. Allocates nothing.
QXPLATFORM_API bool MemoryWithinReach(uint64_t bytes);

#ifndef _WIN32
// The memory the process can still be given: available memory plus free swap from
// `procRoot`/meminfo, bounded by the limit less the usage of the process's memory cgroup and of
// each cgroup above it, found from `procRoot`/self/cgroup under `cgroupRoot` (v2 at its top, v1
// in its memory folder). UINT64_MAX when nothing can be learnt. The roots are /proc and
// /sys/fs/cgroup, or small trees of the same shape in tests.
QXPLATFORM_API uint64_t ReachableMemory(const char* procRoot, const char* cgroupRoot);
#endif

}  // namespace qxplatform
