// The freed large blocks global memory keeps for reuse, as the memory question sees them.
#pragma once

#include <cstdint>

namespace qxplatform {

// Unmaps every kept block; the bytes given back, 0 when none was kept.
uint64_t GiveBackKeptBlocks();

}  // namespace qxplatform
