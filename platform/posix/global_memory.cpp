// Global memory blocks for builds without Windows. A handle names a record that holds the
// block's size and lock count in front of its bytes, so the handle is never the address that
// GlobalLock gives.
//
// Small blocks come from malloc. A large one is mapped by itself in whole huge pages, advised for
// huge pages or, under a balloon that reports free memory, for small ones: docs/memory-guard.md
// (Large blocks) says why. What the kernel says of large blocks (the huge page size, the balloon)
// is read at the first block of 1 MiB or more, never for a smaller one, through the bounded reader
// and only from sysfs, so that a FIFO, device or file of another file system bound over a sysfs
// file (a FUSE file, whose opening waits for its daemon) is answered as a missing file; it is kept
// in one atomic word, with no lock or guard that a fork could leave held. A freed large block is
// kept for the next one of the same length, up to kCachedBlocks blocks and kCachedBytesMost bytes,
// and given back when a block or a read's bitmap of another length is asked for or the memory
// question would refuse a need; the kernel takes the rest at exit (the library is never unloaded).
// Cached blocks are poisoned for AddressSanitizer, so a use after GlobalFree is still caught in
// that build.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "posix/bounded_reader.h"
#include "posix/kept_blocks.h"
#include "posix/lock_free_atomic.h"
#include "posix/test_pause.h"
#include "qxplatform/global_memory_count.h"
#include "qxplatform/memory_reach.h"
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

qxplatform::LockFreeAtomic<size_t> liveBlocks{0};

struct BlockRecord {
  SIZE_T size = 0;
  qxplatform::LockFreeAtomic<uint32_t> lockCount{0};
  // cppcheck-suppress unusedStructMember ; reached through its offset, as GlobalLock gives it
  alignas(std::max_align_t) unsigned char bytes[1]{};
};

constexpr SIZE_T kBytesOffset = offsetof(BlockRecord, bytes);

BlockRecord* RecordOf(HGLOBAL block) { return static_cast<BlockRecord*>(block); }

// Blocks of one huge page and more are mapped. Where the kernel names no huge page size (no
// transparent huge pages), or one outside kHugePageLeast..kHugePageMost (512 MiB with 64 KiB
// pages would make a block of a few MiB take a gigabyte of address space; 1 MiB is the least of
// the architectures the library is built for), 2 MiB serves as the mapping's alignment and unit,
// and the kernel ignores the advice.
constexpr size_t kHugePageLeast = size_t{1} << 20;
constexpr size_t kHugePageMost = size_t{32} << 20;
constexpr size_t kFallbackHugePage = size_t{2} << 20;
constexpr size_t kCachedBlocks = 2;
constexpr size_t kCachedBytesMost = size_t{128} << 20;
// Far beyond the few bytes the kernel writes in each file read here.
constexpr size_t kSysfsFileBytes = size_t{4} << 10;

#ifdef QXPLATFORM_TEST_HOOKS
// The file system of the tests' fake sysfs trees, which are on a disk or tmpfs.
qxplatform::LockFreeAtomic<long> factsFileSystem{SYSFS_MAGIC};
long FactsFileSystem() { return factsFileSystem.load(); }
#else
constexpr long FactsFileSystem() { return SYSFS_MAGIC; }
#endif

// The device of the file open at `descriptor`, as the kernel holds it: statx that does not sync
// asks no file system (a FUSE file's attributes from a daemon that may never answer).
bool DeviceOf(int descriptor, dev_t& device) {
  struct statx status {};
  if (statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) != 0) return false;
  device = makedev(status.stx_dev_major, status.stx_dev_minor);
  return true;
}

// The sysfs tree the facts are read from: its folder, and the device its files are on. The
// folder is -1 where it is not sysfs, which is answered as no sysfs.
struct SysfsTree {
  explicit SysfsTree(const char* root) : folder(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    struct statfs fileSystem {};
    const bool sysfs = folder.value != -1 && fstatfs(folder.value, &fileSystem) == 0 &&
                       static_cast<long>(fileSystem.f_type) == FactsFileSystem();
    if (!sysfs || !DeviceOf(folder.value, device)) folder.Replace(-1);
  }
  qxplatform::OwnedDescriptor folder;
  dev_t device = 0;
};

// The first line of the file `name` in `folder`, read through `buffer` so that no file can make
// the caller wait: a FIFO or device bound over it is refused, and so is a file of another file
// system than the tree's `device` (a FUSE file bound over it, whose opening alone waits for its
// daemon), which is told from its device before it is opened for reading. Empty where it cannot
// be read, which is answered as where it is missing.
std::string_view FirstLine(int folder, const char* name, std::span<char> buffer, dev_t device) {
  const qxplatform::OwnedDescriptor located(openat(folder, name, O_PATH | O_CLOEXEC));
  dev_t locatedOn = 0;
  if (located.value == -1 || !DeviceOf(located.value, locatedOn) || locatedOn != device) return {};
  qxplatform::FirstFileError ignored;
  qxplatform::BoundedLineReader reader(folder, name, buffer, kSysfsFileBytes, ignored);
  std::string_view line;
  return reader.Next(line) ? line : std::string_view();
}

size_t ReadHugePageSize(const SysfsTree& sysfs) {
  std::array<char, 32> text{};
  const std::string_view line = FirstLine(
      sysfs.folder.value, "kernel/mm/transparent_hugepage/hpage_pmd_size", text, sysfs.device);
  size_t bytes = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), bytes);
  const bool power = bytes != 0 && (bytes & (bytes - 1)) == 0;
  const bool fits = bytes >= kHugePageLeast && bytes <= kHugePageMost;
  return !line.empty() && error == std::errc{} && power && fits ? bytes : kFallbackHugePage;
}

// Whether a virtio balloon under the sysfs tree open at `sysfs` (its bus/virtio/devices) offers
// free page reporting: device 5, feature bit 5 of the bits that sysfs lists lowest first.
bool HostReclaimsFreeMemory(const SysfsTree& sysfs) {
  constexpr std::string_view kBalloon = "0x0005";
  constexpr size_t kReportingFeature = 5;
  const int folder =
      openat(sysfs.folder.value, "bus/virtio/devices", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder == -1) return false;
  DIR* devices = fdopendir(folder);
  if (devices == nullptr) {
    close(folder);
    return false;
  }
  bool reclaims = false;
  // cppcheck-suppress readdirCalled ; a stream of its own, which readdir reads safely
  for (const dirent* entry; !reclaims && (entry = readdir(devices)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    const qxplatform::OwnedDescriptor device(
        openat(dirfd(devices), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (device.value == -1) continue;
    std::array<char, 32> kind{};
    std::array<char, 256> features{};
    const std::string_view named = FirstLine(device.value, "device", kind, sysfs.device);
    const std::string_view offered = FirstLine(device.value, "features", features, sysfs.device);
    reclaims = named.starts_with(kBalloon) && offered.size() > kReportingFeature &&
               offered[kReportingFeature] == '1';
  }
  closedir(devices);
  return reclaims;
}

// What the kernel says of large blocks, which no block under kHugePageLeast needs: the huge page
// size, a power of two, with its lowest bit set where the host reclaims free memory; 0 until
// they are read, at the first large block. No lock and no guard: a fork while another thread
// reads them leaves the child's copy unknown, and the child reads them itself; threads that find
// them unknown at once each read them, and the first to store them wins: the others take its
// facts, not their own (one that fell back to 2 MiB for want of a descriptor would otherwise
// free a block with another unit than it was mapped with).
constexpr size_t kHostReclaimsBit = 1;
qxplatform::LockFreeAtomic<size_t> largeBlockFacts{0};

#ifdef QXPLATFORM_TEST_HOOKS
// Where the tests' build reads the facts, how often it has, and where a reading stops halfway.
qxplatform::LockFreeAtomic<const char*> factsSysfsRoot{"/sys"};
qxplatform::LockFreeAtomic<size_t> factReadings{0};
qxplatform::TestPause factsPause;

const char* FactsSysfsRoot() {
  factReadings.fetch_add(1);
  return factsSysfsRoot.load();
}

void StopIfATestAsks() { qxplatform::StopIfATestAsks(factsPause); }
#else
const char* FactsSysfsRoot() { return "/sys"; }
void StopIfATestAsks() {}
#endif

size_t ReadLargeBlockFacts() {
  const SysfsTree sysfs(FactsSysfsRoot());
  const size_t hugePage = ReadHugePageSize(sysfs);
  StopIfATestAsks();
  return hugePage | (HostReclaimsFreeMemory(sysfs) ? kHostReclaimsBit : 0);
}

size_t LargeBlockFacts() {
  size_t stored = largeBlockFacts.load(std::memory_order_relaxed);
  if (stored != 0) return stored;
  const size_t read = ReadLargeBlockFacts();
  return largeBlockFacts.compare_exchange_strong(stored, read, std::memory_order_relaxed) ? read
                                                                                          : stored;
}

size_t HugePage() { return LargeBlockFacts() & ~kHostReclaimsBit; }

// MADV_HUGEPAGE where huge pages pay, else MADV_NOHUGEPAGE, which holds also where the kernel
// gives huge pages to every mapping (transparent_hugepage/enabled: always).
int HugePageAdvice() {
  return (LargeBlockFacts() & kHostReclaimsBit) != 0 ? MADV_NOHUGEPAGE : MADV_HUGEPAGE;
}

// The mapping of a block of `total` bytes, record included: whole huge pages; 0 for a block
// from malloc. SIZE_MAX for one whose rounding would wrap.
size_t MappingLength(size_t total) {
  if (total < kHugePageLeast || total < HugePage()) return 0;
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

// Freed large blocks, each with its mapping's length, and how many times blocks were given back.
// A spin lock guards them: it is held for a few stores and the unmapping of blocks given back, and
// fork takes it, so that a child's copy of the cache is whole, its blocks and their bytes alike
// (the child's copy of each mapping is its own), and no block is out of the cache yet still
// mapped in a child.
struct CachedBlock {
  void* start = nullptr;
  size_t length = 0;
};

struct BlockCache {
  std::atomic_flag locked;
  std::array<CachedBlock, kCachedBlocks> blocks{};
  qxplatform::LockFreeAtomic<size_t> bytes{0};
  qxplatform::LockFreeAtomic<size_t> giveBacks{0};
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

// Unpoisoned first, as the shadow of an address range outlives its mapping.
void Unmap(void* start, size_t length) {
  QXPLATFORM_UNPOISON(start, length);
  munmap(start, length);
}

// Gives back every cached block of another length than `length`: unmapped, and counted once it
// is, so that a memory question that began before sees that the usage may have fallen since.
// When `take`, a cached block of `length` is taken out of the cache too; nullptr when none is.
void* KeepOnly(size_t length, bool take) {
  void* taken = nullptr;
  bool gaveBack = false;
  Lock();
  for (CachedBlock& slot : cache.blocks) {
    if (slot.start == nullptr) continue;
    if (take && taken == nullptr && slot.length == length) {
      taken = slot.start;
    } else if (slot.length != length) {
      Unmap(slot.start, slot.length);
      gaveBack = true;
    } else {
      continue;
    }
    cache.bytes.fetch_sub(slot.length, std::memory_order_relaxed);
    slot = {};
  }
  if (gaveBack) cache.giveBacks.fetch_add(1, std::memory_order_release);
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

void* AllocateMapped(size_t length, size_t total, bool zeroed) {
  void* block = KeepOnly(length, true);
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

uint64_t qxplatform::KeptBlockGiveBacks() {
  return cache.giveBacks.load(std::memory_order_acquire);
}

// No cached block has length 0: every one is given back.
void qxplatform::GiveBackKeptBlocks() { KeepOnly(0, false); }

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

// Nothing kept: the facts, which kept blocks imply, are not read for it. A block from malloc
// gives back nothing, as what is kept stays within its bound; one that cannot be had gives back
// every kept block.
void qxplatform_GiveBackKeptBlocksUnlike(uint64_t bytes) {
  if (cache.bytes.load(std::memory_order_relaxed) == 0) return;
  const size_t length = bytes > SIZE_MAX - kBytesOffset
                            ? SIZE_MAX
                            : MappingLength(kBytesOffset + static_cast<size_t>(bytes));
  if (length != 0) KeepOnly(length, false);
}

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
size_t qxplatform_HugePageSizeUnder(const char* sysfsRoot) {
  return ReadHugePageSize(SysfsTree(sysfsRoot));
}
int qxplatform_HostReclaimsFreeMemory(const char* sysfsRoot) {
  return HostReclaimsFreeMemory(SysfsTree(sysfsRoot)) ? 1 : 0;
}
void qxplatform_ExpectGlobalMemoryFactsOn(long fileSystem) { factsFileSystem.store(fileSystem); }
void qxplatform_ReadGlobalMemoryFactsUnder(const char* sysfsRoot) {
  factsSysfsRoot.store(sysfsRoot);
  largeBlockFacts.store(0);
}
uint64_t qxplatform_GlobalMemoryFactReadings(void) { return factReadings.load(); }
void qxplatform_StopNextGlobalMemoryFactsReading(void) { qxplatform::StopNextThread(factsPause); }
void qxplatform_AwaitStoppedGlobalMemoryFactsReading(void) {
  qxplatform::AwaitStoppedThread(factsPause);
}
void qxplatform_ResumeGlobalMemoryFactsReading(void) {
  qxplatform::ResumeStoppedThread(factsPause);
}
#endif

}  // extern "C"
