// RAII guards over global memory blocks: one that frees a block it owns, one that holds a lock.
#pragma once

#include <memory>
#include <type_traits>

#include "qxplatform/windows_api.h"

namespace qxplatform {

using BlockHandle = std::remove_pointer_t<HGLOBAL>;

struct GlobalBlockFreer {
  void operator()(BlockHandle* block) const { GlobalFree(block); }
};
// Owns a block until release() hands it on.
using OwnedGlobalBlock = std::unique_ptr<BlockHandle, GlobalBlockFreer>;

struct GlobalBlockUnlocker {
  void operator()(BlockHandle* block) const { GlobalUnlock(block); }
};
// Holds one lock on a block; the address comes from the GlobalLock that preceded it.
using GlobalBlockLock = std::unique_ptr<BlockHandle, GlobalBlockUnlocker>;

}  // namespace qxplatform
