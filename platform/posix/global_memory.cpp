// Global memory blocks for builds without Windows. A handle names a record that holds the
// block's size and lock count in front of its bytes, so the handle is never the address that
// GlobalLock gives.
//
// Small blocks come from malloc. A large one is mapped by itself, aligned to the huge page size and
// marked for huge pages, so that its first touch costs one fault per huge page rather than one per
// 4 KiB page; its length is whole huge pages. Not on a virtual machine whose balloon reports free
// memory to the hypervisor, which drops what it is told of, free blocks of a huge page and more:
// there a huge page the guest left free for a few seconds is backed again by the host at its first
// touch, several times slower than 4 KiB pages, which the kernel takes from memory it used lately;
// those blocks are marked for small pages instead. A freed large block is kept for the next one of
// the same length (a host reading pictures of one size), up to kCachedBlocks blocks and
// kCachedBytesMost bytes; the cache gives back what it holds when a large block of another length
// is asked for. The kernel takes the rest at exit (the library is never unloaded). The memory guard
// does not count kept blocks as within reach: one the host freed untouched holds no memory, and one
// of another length is given back only when the bitmap is allocated, after the canvas is filled
// beside it. Cached blocks are poisoned for AddressSanitizer, so a use after GlobalFree is still
// caught in that build.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "qxplatform/global_memory_count.h"
#include "qxplatform/windows_api.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXPLATFORM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QXPLATFORM_ASAN)
#include <sanitizer/asan_interface.h>
#define QXPLATFORM_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define QXPLATFORM_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define QXPLATFORM_POISON(address, bytes) static_cast<void>(0)
#define QXPLATFORM_UNPOISON(address, bytes) static_cast<void>(0)
#endif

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

// Blocks of one huge page and more are mapped. Where the kernel names no huge page size (no
// transparent huge pages), or one above kHugePageMost (512 MiB with 64 KiB pages, which would
// make a block of a few MiB take a gigabyte of address space), 2 MiB serves as the mapping's
// alignment and unit, and the kernel ignores the advice.
constexpr size_t kHugePageMost = size_t{32} << 20;
constexpr size_t kFallbackHugePage = size_t{2} << 20;
constexpr size_t kCachedBlocks = 2;
constexpr size_t kCachedBytesMost = size_t{128} << 20;

// The huge page size that `path` names, for pages of `page` bytes.
size_t ReadHugePageSize(const char* path, size_t page) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file == -1) return kFallbackHugePage;
  std::array<char, 32> text{};
  const ssize_t got = read(file, text.data(), text.size());
  close(file);
  size_t bytes = 0;
  if (got <= 0) return kFallbackHugePage;
  const auto [end, error] = std::from_chars(text.data(), text.data() + got, bytes);
  const bool power = bytes != 0 && (bytes & (bytes - 1)) == 0;
  const bool fits = bytes >= page && bytes <= kHugePageMost;
  return error == std::errc{} && power && fits ? bytes : kFallbackHugePage;
}

size_t HugePage() {
  static const size_t bytes = ReadHugePageSize("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size",
                                               static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  return bytes;
}

// The text of a small file of `folder`, or an empty view where it cannot be read.
std::string_view ReadSmallFile(int folder, const char* name, std::span<char> buffer) {
  const int file = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (file == -1) return {};
  const ssize_t got = read(file, buffer.data(), buffer.size());
  close(file);
  return got > 0 ? std::string_view(buffer.data(), static_cast<size_t>(got)) : std::string_view();
}

// Whether a virtio balloon under `sysfsRoot` (its bus/virtio/devices) offers free page
// reporting: device 5, feature bit 5 of the bits that sysfs lists lowest first.
bool HostReclaimsFreeMemory(const char* sysfsRoot) {
  constexpr std::string_view kBalloon = "0x0005";
  constexpr size_t kReportingFeature = 5;
  std::array<char, 512> path{};
  if (std::snprintf(path.data(), path.size(), "%s/bus/virtio/devices", sysfsRoot) <= 0) {
    return false;
  }
  DIR* devices = opendir(path.data());
  if (devices == nullptr) return false;
  bool reclaims = false;
  // cppcheck-suppress readdirCalled ; a stream of its own, which readdir reads safely
  for (const dirent* entry; !reclaims && (entry = readdir(devices)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    const int device = openat(dirfd(devices), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (device == -1) continue;
    std::array<char, 32> kind{};
    std::array<char, 256> features{};
    const std::string_view named = ReadSmallFile(device, "device", kind);
    const std::string_view offered = ReadSmallFile(device, "features", features);
    reclaims = named.starts_with(kBalloon) && offered.size() > kReportingFeature &&
               offered[kReportingFeature] == '1';
    close(device);
  }
  closedir(devices);
  return reclaims;
}

// MADV_HUGEPAGE where huge pages pay, else MADV_NOHUGEPAGE, which holds also where the kernel
// gives huge pages to every mapping (transparent_hugepage/enabled: always).
int HugePageAdvice() {
  static const int advice = HostReclaimsFreeMemory("/sys") ? MADV_NOHUGEPAGE : MADV_HUGEPAGE;
  return advice;
}

// The mapping of a block of `total` bytes, record included: whole huge pages; 0 for a block
// from malloc. SIZE_MAX for one whose rounding would wrap.
size_t MappingLength(size_t total) {
  if (total < HugePage()) return 0;
  const size_t unit = HugePage();
  return total > SIZE_MAX - (unit - 1) ? SIZE_MAX : (total + unit - 1) / unit * unit;
}

void* MapAligned(size_t length) {
  const size_t unit = HugePage();
  if (length > SIZE_MAX - unit) return nullptr;
  void* mapped =
      // cppcheck-suppress invalidFunctionArg ; an anonymous mapping names no file, as -1
      mmap(nullptr, length + unit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + (unit - 1)) / unit * unit;
  if (aligned != start) munmap(mapped, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + length), start + unit - aligned);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, length, HugePageAdvice());
  return block;
}

// Freed large blocks, each with its mapping's length. A spin lock guards them: it is held for a
// few stores, with no call made under it, and fork takes it so that a child's copy of the cache
// is whole, its blocks and their bytes alike (the child's copy of each mapping is its own).
struct CachedBlock {
  void* start = nullptr;
  size_t length = 0;
};

struct BlockCache {
  std::atomic_flag locked;
  std::array<CachedBlock, kCachedBlocks> blocks{};
  std::atomic<uint64_t> bytes{0};
};

BlockCache cache;

void Lock() {
  while (cache.locked.test_and_set(std::memory_order_acquire)) {
    cache.locked.wait(true, std::memory_order_relaxed);
  }
}

void Unlock() {
  cache.locked.clear(std::memory_order_release);
  cache.locked.notify_one();
}

[[gnu::constructor]] void KeepTheCacheWholeAcrossFork() { pthread_atfork(Lock, Unlock, Unlock); }

// A cached block of `length` bytes, taken out of the cache; nullptr when none is. Any cached
// block of another length is moved into `released` for the caller to unmap.
void* TakeCached(size_t length, std::array<CachedBlock, kCachedBlocks>& released) {
  void* taken = nullptr;
  Lock();
  for (size_t i = 0; i < kCachedBlocks; ++i) {
    CachedBlock& slot = cache.blocks[i];
    if (slot.start == nullptr) continue;
    if (taken == nullptr && slot.length == length) {
      taken = slot.start;
    } else if (slot.length != length) {
      released[i] = slot;
    } else {
      continue;
    }
    cache.bytes.fetch_sub(slot.length, std::memory_order_relaxed);
    slot = {};
  }
  Unlock();
  return taken;
}

// What became of a freed large block: kept, not kept (no free place, or beyond the bound), or
// kept already, freed a second time by a host while still cached, which must not make it two
// cached blocks that two allocations would share.
enum class Caching { kKept, kRefused, kKeptAlready };

Caching Cache(void* start, size_t length) {
  Caching outcome = Caching::kRefused;
  CachedBlock* place = nullptr;
  Lock();
  for (CachedBlock& slot : cache.blocks) {
    if (slot.start == start) outcome = Caching::kKeptAlready;
    if (slot.start == nullptr && place == nullptr) place = &slot;
  }
  const bool fits = cache.bytes.load(std::memory_order_relaxed) + length <= kCachedBytesMost;
  if (outcome == Caching::kRefused && place != nullptr && fits) {
    *place = {start, length};
    cache.bytes.fetch_add(length, std::memory_order_relaxed);
    outcome = Caching::kKept;
  }
  Unlock();
  return outcome;
}

// Unpoisoned first, as the shadow of an address range outlives its mapping.
void Unmap(void* start, size_t length) {
  QXPLATFORM_UNPOISON(start, length);
  munmap(start, length);
}

void* AllocateMapped(size_t length, size_t total, bool zeroed) {
  std::array<CachedBlock, kCachedBlocks> released{};
  void* block = TakeCached(length, released);
  for (const CachedBlock& other : released) {
    if (other.start != nullptr) Unmap(other.start, other.length);
  }
  // A fresh mapping is zero-filled by the kernel; only a reused block is zeroed again.
  const bool reused = block != nullptr;
  if (!reused) block = MapAligned(length);
  if (block == nullptr) return nullptr;
  // The bytes past the block's size are the host's to touch no more than malloc's redzone.
  QXPLATFORM_UNPOISON(block, total);
  QXPLATFORM_POISON(static_cast<unsigned char*>(block) + total, length - total);
  if (zeroed && reused) std::memset(block, 0, total);
  return block;
}

// Poisoned before it is cached, as another thread may take it from there at once. False for a
// block that was freed already.
bool FreeMapped(void* block, size_t length) {
  QXPLATFORM_POISON(block, length);
  const Caching outcome = Cache(block, length);
  if (outcome == Caching::kRefused) Unmap(block, length);
  return outcome != Caching::kKeptAlready;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if ((flags & ~GHND) != 0 || (flags & GMEM_MOVEABLE) == 0) return nullptr;
  if (bytes > SIZE_MAX - kBytesOffset) return nullptr;
  const SIZE_T total = kBytesOffset + bytes;
  const bool zeroed = (flags & GMEM_ZEROINIT) != 0;
  const size_t length = MappingLength(total);
  void* memory = length != 0 ? AllocateMapped(length, total, zeroed)
                 : zeroed    ? std::calloc(1, total)
                             : std::malloc(total);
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
    BlockRecord* record = RecordOf(block);
    const size_t length = MappingLength(kBytesOffset + record->size);
    record->~BlockRecord();
    bool freed = true;
    if (length != 0) {
      freed = FreeMapped(block, length);
    } else {
      std::free(block);
    }
    if (freed) liveBlocks.fetch_sub(1, std::memory_order_relaxed);
  }
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL block) { return block == nullptr ? 0 : RecordOf(block)->size; }

#ifdef QXPLATFORM_TEST_HOOKS
size_t qxplatform_LiveGlobalBlocks(void) { return liveBlocks.load(std::memory_order_relaxed); }
uint64_t qxplatform_CachedGlobalBytes(void) { return cache.bytes.load(std::memory_order_relaxed); }
void qxplatform_LockGlobalCache(int lock) {
  if (lock != 0) {
    Lock();
  } else {
    Unlock();
  }
}
size_t qxplatform_HugePageSizeFrom(const char* file) {
  return ReadHugePageSize(file, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}
size_t qxplatform_HugePageSizeForPages(const char* file, size_t pageBytes) {
  return ReadHugePageSize(file, pageBytes);
}
int qxplatform_HostReclaimsFreeMemory(const char* sysfsRoot) {
  return HostReclaimsFreeMemory(sysfsRoot) ? 1 : 0;
}
#endif

}  // extern "C"
