#include "support/counting_allocator.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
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

struct ThreadState {
  bool counting = false;
  int spared = 0;
  bool failNextClose = false;
  size_t failAt = 0;
  size_t allocations = 0;
  size_t live = 0;
  size_t peakLive = 0;
  std::array<void*, kSlots> liveBlocks{};
};

thread_local ThreadState state;

size_t SlotOf(void* memory) { return (reinterpret_cast<uintptr_t>(memory) >> 4) % kSlots; }

// True when this allocation is to fail.
bool CountAttempt() {
  if (!state.counting) return false;
  ++state.allocations;
  return state.spared == 0 && state.allocations == state.failAt;
}

void Track(void* memory) {
  if (!state.counting || memory == nullptr) return;
  for (size_t slot = SlotOf(memory), probes = 0; probes < kSlots;
       slot = (slot + 1) % kSlots, ++probes) {
    if (state.liveBlocks[slot] == nullptr) {
      state.liveBlocks[slot] = memory;
      ++state.live;
      state.peakLive = std::max(state.peakLive, state.live);
      return;
    }
  }
  // More live blocks than the table holds: a fixture far beyond what this allocator is for.
  std::fputs("counting_allocator: too many live allocations\n", stderr);
  std::abort();
}

void Untrack(void* memory) {
  if (!state.counting || memory == nullptr) return;
  for (size_t slot = SlotOf(memory), probes = 0; probes < kSlots;
       slot = (slot + 1) % kSlots, ++probes) {
    if (state.liveBlocks[slot] == memory) {
      // Reinsert the rest of the run so that lookups stay correct.
      state.liveBlocks[slot] = nullptr;
      --state.live;
      for (size_t next = (slot + 1) % kSlots; state.liveBlocks[next] != nullptr;
           next = (next + 1) % kSlots) {
        void* moved = state.liveBlocks[next];
        state.liveBlocks[next] = nullptr;
        --state.live;
        Track(moved);
      }
      return;
    }
    if (state.liveBlocks[slot] == nullptr) return;
  }
}

}  // namespace

void Start(size_t failAt) {
  state = ThreadState{};
  state.failAt = failAt;
  state.counting = true;
}

Counts Stop() {
  state.counting = false;
  return Counts{state.allocations, state.live, state.peakLive};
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
  Track(memory);
  return memory;
}

INTERPOSED void* calloc(size_t count, size_t size) {
  if (CountAttempt()) return nullptr;
  void* memory = __libc_calloc(count, size);
  Track(memory);
  return memory;
}

INTERPOSED void* realloc(void* memory, size_t size) {
  if (CountAttempt()) return nullptr;
  void* moved = __libc_realloc(memory, size);
  if (moved != nullptr || size == 0) Untrack(memory);
  Track(moved);
  return moved;
}

INTERPOSED void free(void* memory) {
  Untrack(memory);
  __libc_free(memory);
}

// glibc's fdopen cannot report its own allocation failing to giflib, which then reads through
// a null stream; that allocation is outside what a read can answer for, so it is spared.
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
