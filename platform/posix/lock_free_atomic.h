// The library's atomics are words of the machine or less, which every architecture built for
// does with its own instructions (armel through the kernel's helpers). A wider one may be
// libatomic's, which takes a lock chosen by the address for it (32-bit MIPS) and has no fork
// handler: a child forked while another thread held that lock would wait on it for ever. A wider
// type stops the build.
#pragma once

#include <atomic>

namespace qxplatform {

template <typename T>
struct LockFree {
  static_assert(sizeof(T) <= sizeof(void*), "an atomic wider than the machine's word");
  using Atomic = std::atomic<T>;
};

template <typename T>
using LockFreeAtomic = typename LockFree<T>::Atomic;

}  // namespace qxplatform
