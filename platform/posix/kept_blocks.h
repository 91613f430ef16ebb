// The freed large blocks global memory keeps for reuse, as the memory question sees them.
#pragma once

#include <cstdint>

namespace qxplatform {

// How many times kept blocks were given back in the process, each counted once its blocks are
// unmapped, by whichever thread gave them back.
uint64_t KeptBlockGiveBacks();

// Unmaps every kept block.
void GiveBackKeptBlocks();

}  // namespace qxplatform
