#include "support/counting_allocator.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void __libc_free(void* memory);
}

namespace counting_allocator {
namespace {

// A fixed table, so that tracking never allocates. Large enough for the rows of the largest
// canvas, 65535, at half load.
constexpr size_t kSlots = 1 << 17;

struct LiveBlock {
  void* memory;
  size_t bytes;
};

struct ThreadState {
  bool counting = false;
  int spared = 0;
  bool failNextClose = false;
  size_t failAt = 0;
  size_t allocations = 0;
  size_t live = 0;
  size_t liveBytes = 0;
  size_t peakLive = 0;
  size_t peakBytes = 0;
};

thread_local ThreadState state;
// Apart from the state, so that resetting the state builds no table-sized temporary.
thread_local std::array<LiveBlock, kSlots> liveBlocks{};

size_t SlotOf(void* memory) { return (reinterpret_cast<uintptr_t>(memory) >> 4) % kSlots; }

// True when this allocation is to fail; errno is then ENOMEM, as the C library's own sets it.
bool CountAttempt() {
  if (!state.counting) return false;
  ++state.allocations;
  if (state.spared != 0 || state.allocations != state.failAt) return false;
  errno = ENOMEM;
  return true;
}

// Puts a block into the first free slot of its run.
void Place(LiveBlock block) {
  for (size_t slot = SlotOf(block.memory), probes = 0; probes < kSlots;
       slot = (slot + 1) % kSlots, ++probes) {
    if (liveBlocks[slot].memory == nullptr) {
      liveBlocks[slot] = block;
      return;
    }
  }
  // More live blocks than the table holds: a fixture far beyond what this allocator is for.
  std::fputs("counting_allocator: too many live allocations\n", stderr);
  std::abort();
}

void Track(void* memory, size_t bytes) {
  if (!state.counting || memory == nullptr) return;
  Place(LiveBlock{memory, bytes});
  ++state.live;
  state.peakLive = std::max(state.peakLive, state.live);
  state.liveBytes += bytes;
  state.peakBytes = std::max(state.peakBytes, state.liveBytes);
}

void Untrack(void* memory) {
  if (!state.counting || memory == nullptr) return;
  for (size_t slot = SlotOf(memory), probes = 0; probes < kSlots;
       slot = (slot + 1) % kSlots, ++probes) {
    if (liveBlocks[slot].memory == memory) {
      --state.live;
      state.liveBytes -= liveBlocks[slot].bytes;
      liveBlocks[slot] = LiveBlock{};
      // Reinsert the rest of the run so that lookups stay correct.
      for (size_t next = (slot + 1) % kSlots; liveBlocks[next].memory != nullptr;
           next = (next + 1) % kSlots) {
        const LiveBlock moved = liveBlocks[next];
        liveBlocks[next] = LiveBlock{};
        Place(moved);
      }
      return;
    }
    if (liveBlocks[slot].memory == nullptr) return;
  }
}

}  // namespace

void Start(size_t failAt) {
  state = ThreadState{};
  liveBlocks.fill(LiveBlock{});
  state.failAt = failAt;
  state.counting = true;
}

Counts Stop() {
  state.counting = false;
  return Counts{state.allocations, state.live, state.peakLive, state.liveBytes, state.peakBytes};
}

Spare::Spare() { ++state.spared; }
Spare::~Spare() { --state.spared; }

void FailNextClose() { state.failNextClose = true; }

}  // namespace counting_allocator

using counting_allocator::CountAttempt;
using counting_allocator::Track;
using counting_allocator::Untrack;

extern "C" {

#define INTERPOSED __attribute__((visibility("default")))

INTERPOSED void* malloc(size_t size) {
  if (CountAttempt()) return nullptr;
  void* memory = __libc_malloc(size);
  Track(memory, size);
  return memory;
}

INTERPOSED void* calloc(size_t count, size_t size) {
  if (CountAttempt()) return nullptr;
  void* memory = __libc_calloc(count, size);
  Track(memory, count * size);
  return memory;
}

INTERPOSED void* realloc(void* memory, size_t size) {
  if (CountAttempt()) return nullptr;
  void* moved = __libc_realloc(memory, size);
  if (moved != nullptr || size == 0) Untrack(memory);
  Track(moved, size);
  return moved;
}

INTERPOSED void free(void* memory) {
  Untrack(memory);
  __libc_free(memory);
}

// fdopen's allocation is spared: the system's giflib keeps the null stream a failed fdopen gives
// and reads through it, which no caller can mend; the Windows build's giflib, patched, fails its
// open instead.
INTERPOSED FILE* fdopen(int descriptor, const char* mode) {
  using Fdopen = FILE* (*)(int, const char*);
  static const auto real = reinterpret_cast<Fdopen>(dlsym(RTLD_NEXT, "fdopen"));
  counting_allocator::Spare spare;
  return real(descriptor, mode);
}

INTERPOSED int fclose(FILE* stream) {
  using Fclose = int (*)(FILE*);
  static const auto real = reinterpret_cast<Fclose>(dlsym(RTLD_NEXT, "fclose"));
  const int result = real(stream);
  if (!counting_allocator::state.failNextClose) return result;
  counting_allocator::state.failNextClose = false;
  return EOF;
}

}  // extern "C"
