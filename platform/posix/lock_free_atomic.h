// The library's atomics are the machine's own instructions, never a lock: a lock that libatomic
// takes for an atomic the machine cannot do (64 bits on 32-bit MIPS) has no fork handler, so a
// child forked while another thread held it would wait on it for ever. A type that is not always
// lock-free here stops the build.
#pragma once

#include <atomic>

namespace qxplatform {

template <typename T>
struct LockFree {
  static_assert(std::atomic<T>::is_always_lock_free, "an atomic that may be a lock");
  using Atomic = std::atomic<T>;
};

template <typename T>
using LockFreeAtomic = typename LockFree<T>::Atomic;

}  // namespace qxplatform
