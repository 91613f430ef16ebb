// What the platform library's global memory keeps of freed blocks for reuse, for the memory
// guard: those bytes are the process's again without asking the kernel. Not exported.
#pragma once

#include <cstdint>

namespace qxplatform {

uint64_t CachedGlobalBytes();

}  // namespace qxplatform
