// Global memory blocks for builds without Windows. A handle names a record that holds the
// block's size and lock count in front of its bytes, so the handle is never the address that
// GlobalLock gives.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "qxplatform/global_memory_count.h"
#include "qxplatform/windows_api.h"

namespace {

std::atomic<size_t> liveBlocks{0};

struct BlockRecord {
  SIZE_T size = 0;
  std::atomic<uint32_t> lockCount{0};
  // cppcheck-suppress unusedStructMember ; reached through its offset, as GlobalLock gives it
  alignas(std::max_align_t) unsigned char bytes[1]{};
};

constexpr SIZE_T kBytesOffset = offsetof(BlockRecord, bytes);

BlockRecord* RecordOf(HGLOBAL block) { return static_cast<BlockRecord*>(block); }

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~GHND) != 0 || (flags & GMEM_MOVEABLE) == 0) return nullptr;
  if (bytes > SIZE_MAX - kBytesOffset) return nullptr;
  const SIZE_T total = kBytesOffset + bytes;
  void* memory = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(1, total) : std::malloc(total);
  if (memory == nullptr) return nullptr;
  auto* record = new (memory) BlockRecord;
  record->size = bytes;
  record->lockCount.store(0, std::memory_order_relaxed);
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return record;
}

LPVOID GlobalLock(HGLOBAL block) {
  if (block == nullptr) return nullptr;
  BlockRecord* record = RecordOf(block);
  record->lockCount.fetch_add(1, std::memory_order_acq_rel);
  return reinterpret_cast<unsigned char*>(record) + kBytesOffset;
}

BOOL GlobalUnlock(HGLOBAL block) {
  if (block == nullptr) return FALSE;
  BlockRecord* record = RecordOf(block);
  uint32_t count = record->lockCount.load(std::memory_order_acquire);
  while (count != 0 &&
         !record->lockCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  return count > 1 ? TRUE : FALSE;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block != nullptr) {
    RecordOf(block)->~BlockRecord();
    std::free(block);
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  }
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL block) { return block == nullptr ? 0 : RecordOf(block)->size; }

#ifdef QXPLATFORM_TEST_HOOKS
size_t qxplatform_LiveGlobalBlocks(void) { return liveBlocks.load(std::memory_order_relaxed); }
#endif

}  // extern "C"
