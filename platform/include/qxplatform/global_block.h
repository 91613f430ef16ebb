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

// Holds one lock on a block from its construction to its end. The address is null when the
// block could not be locked, and there is then nothing to unlock.
struct GlobalBlockLock {
  explicit GlobalBlockLock(HGLOBAL handle) : block(handle), address(GlobalLock(handle)) {}
  ~GlobalBlockLock() {
    if (address != nullptr) GlobalUnlock(block);
  }
  GlobalBlockLock(const GlobalBlockLock&) = delete;
  GlobalBlockLock& operator=(const GlobalBlockLock&) = delete;

  template <typename Pointee>
  Pointee* As() const {
    return static_cast<Pointee*>(address);
  }

  HGLOBAL const block;
  void* const address;
};

}  // namespace qxplatform
