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
// 1 when the sysfs tree at `sysfsRoot` shows a virtio balloon that reports free memory to the
// hypervisor, where large blocks take small pages.
extern "C" QXPLATFORM_API void qxplatform_LockGlobalCache(int lock);
extern "C" QXPLATFORM_API size_t qxplatform_HugePageSizeFrom(const char* file);
// The same for pages of `pageBytes` (64 KiB on POWER and some 64-bit Arm kernels).
extern "C" QXPLATFORM_API size_t qxplatform_HugePageSizeForPages(const char* file,
                                                                 size_t pageBytes);
extern "C" QXPLATFORM_API int qxplatform_HostReclaimsFreeMemory(const char* sysfsRoot);
