// For tests and fuzzers of builds without Windows: how many global memory blocks are allocated
// and not yet freed, across the process, and how many bytes of freed blocks are kept for reuse.
// Only the tests' build of libqxplatform has them; the shipped library and the plug-ins do not
// export them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxplatform/windows_api.h"

extern "C" QXPLATFORM_API size_t qxplatform_LiveGlobalBlocks(void);
extern "C" QXPLATFORM_API uint64_t qxplatform_CachedGlobalBytes(void);
extern "C" QXPLATFORM_API void qxplatform_LockGlobalCache(int lock);
// The huge page size as read from the sysfs tree at `sysfsRoot`, and 1 when that tree shows a
// virtio balloon that reports free memory to the hypervisor, where large blocks take small pages.
extern "C" QXPLATFORM_API size_t qxplatform_HugePageSizeUnder(const char* sysfsRoot);
extern "C" QXPLATFORM_API int qxplatform_HostReclaimsFreeMemory(const char* sysfsRoot);
// The file system (statfs's f_type) whose tree the facts are read from, sysfs's until a test
// names the one its fake tree is on.
extern "C" QXPLATFORM_API void qxplatform_ExpectGlobalMemoryFactsOn(long fileSystem);
// Forgets what was read of large blocks (the huge page size, the balloon), to be read again
// under `sysfsRoot`, a string the caller keeps, at the next large block. Only while no large
// block is allocated or kept, as their lengths follow from the huge page size.
extern "C" QXPLATFORM_API void qxplatform_ReadGlobalMemoryFactsUnder(const char* sysfsRoot);
// How many times those facts were read in the process.
extern "C" QXPLATFORM_API uint64_t qxplatform_GlobalMemoryFactReadings(void);
// The next reading of the facts stops halfway, on whichever thread makes it, until resumed;
// Await returns once one has stopped.
extern "C" QXPLATFORM_API void qxplatform_StopNextGlobalMemoryFactsReading(void);
extern "C" QXPLATFORM_API void qxplatform_AwaitStoppedGlobalMemoryFactsReading(void);
extern "C" QXPLATFORM_API void qxplatform_ResumeGlobalMemoryFactsReading(void);
