// Global memory as the plug-in and its hosts rely on it: movable blocks of exactly the size
// asked, zero-filled on request, named by a handle that is not their address, with counted locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qxplatform/global_block.h"
#ifndef _WIN32
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "qxplatform/global_memory_count.h"
#include "support/fixtures.h"
#endif

namespace {

TEST(GlobalMemory, MovableZeroFilledBlockOfExactlyTheSizeAsked) {
  qxplatform::OwnedGlobalBlock block(GlobalAlloc(GHND, 1000));
  ASSERT_TRUE(block);
  EXPECT_EQ(GlobalSize(block.get()), 1000u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block.get()));
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(static_cast<void*>(bytes), block.get()) << "a handle is not an address";
  EXPECT_TRUE(std::all_of(bytes, bytes + 1000, [](unsigned char b) { return b == 0; }));
  GlobalUnlock(block.get());
}

TEST(GlobalMemory, LocksAreCountedAndGiveTheSameAddress) {
  qxplatform::OwnedGlobalBlock block(GlobalAlloc(GHND, 16));
  void* first = GlobalLock(block.get());
  EXPECT_EQ(GlobalLock(block.get()), first);
  EXPECT_TRUE(GlobalUnlock(block.get())) << "one lock is still held";
  EXPECT_FALSE(GlobalUnlock(block.get())) << "that was the last lock";
  EXPECT_FALSE(GlobalUnlock(block.get())) << "an unlocked block stays unlocked";
}

// The stand-in for builds without Windows: what it refuses (the system's own also gives fixed
// blocks), and the count of live blocks it keeps for leak checks.
#ifndef _WIN32
TEST(GlobalMemory, OnlyMovableBlocksAndFittingSizesAreGiven) {
  EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 16), nullptr) << "a fixed block's handle is its address";
  EXPECT_EQ(GlobalAlloc(GHND | 0x8000u, 16), nullptr);
  EXPECT_EQ(GlobalAlloc(GHND, SIZE_MAX - 8), nullptr);
  EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(GlobalMemory, LiveBlocksAreCountedUntilFreed) {
  const size_t before = qxplatform_LiveGlobalBlocks();
  HGLOBAL first = GlobalAlloc(GHND, 8);
  HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, 8);
  EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 8), nullptr);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), before + 2);
  GlobalFree(first);
  GlobalFree(nullptr);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), before + 1);
  GlobalFree(second);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), before);
}

// Large blocks: a freed one is kept for the next of its length, up to two blocks and 128 MiB.
constexpr size_t kMiB = size_t{1} << 20;

bool AllZero(const unsigned char* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

// Gives back whatever the cache holds: a large block of a length it does not hold empties it,
// and one beyond the cache's bound is not kept itself.
void EmptyTheCache() { GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 130 * kMiB)); }

// A block filled with 0xAB, freed, and asked for again a little smaller, in the same whole huge
// pages: the same memory comes back, zeroed when asked so, its size the new one.
TEST(GlobalMemory, ReusedBlockIsZeroedAndHasTheSizeAsked) {
  EmptyTheCache();
  for (const UINT flags : {UINT{GHND}, UINT{GMEM_MOVEABLE}}) {
    const size_t live = qxplatform_LiveGlobalBlocks();
    HGLOBAL dirty = GlobalAlloc(GHND, 41 * kMiB);
    ASSERT_NE(dirty, nullptr);
    void* address = GlobalLock(dirty);
    std::memset(address, 0xAB, 41 * kMiB);
    GlobalUnlock(dirty);
    GlobalFree(dirty);
    EXPECT_EQ(qxplatform_CachedGlobalBytes(), 42 * kMiB) << "whole huge pages";
    EXPECT_EQ(qxplatform_LiveGlobalBlocks(), live) << "a cached block is not the host's";
    qxplatform::OwnedGlobalBlock again(GlobalAlloc(flags, 40 * kMiB + 1000));
    ASSERT_TRUE(again);
    EXPECT_EQ(qxplatform_LiveGlobalBlocks(), live + 1);
    EXPECT_EQ(qxplatform_CachedGlobalBytes(), 0u);
    EXPECT_EQ(GlobalSize(again.get()), 40 * kMiB + 1000);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(again.get()));
    EXPECT_EQ(bytes, address) << "the cached block is reused";
    if (flags == GHND) {
      EXPECT_TRUE(AllZero(bytes, 40 * kMiB + 1000));
    }
    GlobalUnlock(again.get());
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A host's second GlobalFree of a block still cached (AddressSanitizer reports it in its build)
// does not cache it twice: two allocations would then share it.
TEST(GlobalMemory, BlockFreedTwiceIsHandedOutOnce) {
  EmptyTheCache();
  const size_t live = qxplatform_LiveGlobalBlocks();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 41 * kMiB);
  GlobalFree(block);
  GlobalFree(block);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), live);
  qxplatform::OwnedGlobalBlock first(GlobalAlloc(GMEM_MOVEABLE, 41 * kMiB));
  qxplatform::OwnedGlobalBlock second(GlobalAlloc(GMEM_MOVEABLE, 41 * kMiB));
  ASSERT_TRUE(first && second);
  EXPECT_NE(GlobalLock(first.get()), GlobalLock(second.get()));
  GlobalUnlock(first.get());
  GlobalUnlock(second.get());
}
#endif

struct CacheCase {
  const char* name;
  std::vector<size_t> freed;  // sizes, freed in this order
  uint64_t cached;
};

class GlobalMemoryCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(GlobalMemoryCache, KeepsAtMostTwoBlocksAnd128MiB) {
  EmptyTheCache();
  std::vector<HGLOBAL> blocks;
  for (const size_t size : GetParam().freed) blocks.push_back(GlobalAlloc(GMEM_MOVEABLE, size));
  for (HGLOBAL block : blocks) {
    ASSERT_NE(block, nullptr);
    GlobalFree(block);
  }
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), GetParam().cached);
  EmptyTheCache();
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalMemoryCache,
    ::testing::Values(CacheCase{"SmallBlocksAreNotKept", {kMiB, kMiB}, 0},
                      CacheCase{"TwoOfOneLength", {48 * kMiB, 48 * kMiB}, 100 * kMiB},
                      CacheCase{"NoThird", {48 * kMiB, 48 * kMiB, 48 * kMiB}, 100 * kMiB},
                      CacheCase{"TwoLengths", {48 * kMiB, 20 * kMiB}, 72 * kMiB},
                      CacheCase{"NotBeyond128MiB", {100 * kMiB, 48 * kMiB}, 102 * kMiB},
                      CacheCase{"NoneLargerThan128MiB", {130 * kMiB}, 0}),
    [](const ::testing::TestParamInfo<CacheCase>& param) { return std::string(param.param.name); });

// Threads taking and giving back blocks of two lengths at once (ThreadSanitizer watches in its
// build): each GHND block they get reads all zero although every one was dirtied, and the cache
// ends within its bound.
TEST(GlobalMemory, ThreadsShareTheCache) {
  EmptyTheCache();
  std::atomic<int> dirtyBlocks{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &dirtyBlocks] {
      for (int round = 0; round < 40; ++round) {
        const size_t size = ((t + round) % 2 == 0 ? 3 : 5) * kMiB;
        qxplatform::OwnedGlobalBlock block(GlobalAlloc(GHND, size));
        if (!block) continue;
        auto* bytes = static_cast<unsigned char*>(GlobalLock(block.get()));
        if (!AllZero(bytes, size)) dirtyBlocks.fetch_add(1);
        std::memset(bytes, 0xCD, size);
        GlobalUnlock(block.get());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dirtyBlocks.load(), 0);
  EXPECT_LE(qxplatform_CachedGlobalBytes(), 12 * kMiB) << "two blocks of 6 MiB at most";
}

// The other thread of the fork test, which takes and gives back unzeroed blocks dirtied at one
// byte, so that it spends most of its time in the cache. A plain thread: a child of fork has no
// copy of it, and so none of what std::thread allocates, which Valgrind would find lost.
void* Churn(void* argument) {
  const auto& done = *static_cast<std::atomic<bool>*>(argument);
  while (!done.load()) {
    qxplatform::OwnedGlobalBlock block(GlobalAlloc(GMEM_MOVEABLE, 3 * kMiB));
    if (block) *static_cast<unsigned char*>(GlobalLock(block.get())) = 0xEF;
  }
  return nullptr;
}

// Forks while another thread takes and gives back blocks: each child finds the cache whole, not
// locked by a thread it has no copy of, and its cached bytes are blocks it can take, zeroed.
TEST(GlobalMemory, ForkedChildFindsTheCacheWhole) {
  EmptyTheCache();
  std::atomic<bool> done{false};
  pthread_t churning{};
  ASSERT_EQ(pthread_create(&churning, nullptr, Churn, &done), 0);
  for (int child = 0; child < 20; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      int faults = 0;
      for (int taken = 0; qxplatform_CachedGlobalBytes() != 0; ++taken) {
        HGLOBAL block = GlobalAlloc(GHND, 3 * kMiB);
        if (taken == 2 || block == nullptr) std::_Exit(1);
        if (!AllZero(static_cast<unsigned char*>(GlobalLock(block)), 3 * kMiB)) faults |= 2;
      }
      std::_Exit(faults);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  done.store(true);
  pthread_join(churning, nullptr);
}

// A fork while another thread holds the cache's lock waits for it: the child's copy of the lock
// is free, and its first large block comes at once rather than never.
void* HoldTheCacheLock(void* argument) {
  auto& held = *static_cast<std::atomic<bool>*>(argument);
  qxplatform_LockGlobalCache(1);
  held.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  qxplatform_LockGlobalCache(0);
  return nullptr;
}

TEST(GlobalMemory, ForkWaitsForTheCacheLock) {
  std::atomic<bool> held{false};
  pthread_t holder{};
  ASSERT_EQ(pthread_create(&holder, nullptr, HoldTheCacheLock, &held), 0);
  while (!held.load()) sched_yield();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(5);
    GlobalFree(GlobalAlloc(GHND, 3 * kMiB));
    std::_Exit(0);
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  pthread_join(holder, nullptr);
}

// The huge page size the kernel names is the mapping's unit up to 32 MiB, as the README says:
// 64 KiB-page Arm kernels name 512 MiB, which would make a 33 MiB bitmap's block 512 MiB of huge
// page and 1 GiB of address space. What cannot be read, or is no power of two, is 2 MiB.
TEST(GlobalMemory, HugePageSizeIsReadWithinBounds) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qxgif-hpage-" + std::to_string(getpid()));
  const std::pair<const char*, size_t> cases[] = {
      {"2097152\n", 2 * kMiB},   {"33554432\n", 32 * kMiB},
      {"536870912\n", 2 * kMiB}, {"1099511627776\n", 2 * kMiB},
      {"3145728\n", 2 * kMiB},   {"0\n", 2 * kMiB},
      {"garbage\n", 2 * kMiB},   {"", 2 * kMiB}};
  for (const auto& [text, bytes] : cases) {
    std::ofstream(file) << text;
    EXPECT_EQ(qxplatform_HugePageSizeFrom(file.c_str()), bytes) << text;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(qxplatform_HugePageSizeFrom(file.c_str()), 2 * kMiB) << "missing";
}

// Where the hypervisor takes back free memory, large blocks take small pages: a virtio balloon
// (device 5) that offers free page reporting (feature bit 5, the sixth digit from the left).
struct HostCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  int reclaims;
};

// By name: GoogleTest would print the record's bytes, its padding among them.
void PrintTo(const HostCase& host, std::ostream* out) { *out << host.name; }

class HostReclaims : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostReclaims, FromTheBalloonsFeatures) {
  const giftest::ScratchFolder sysfs;
  std::filesystem::create_directories(sysfs.path / "bus/virtio/devices");
  for (const auto& [name, text] : GetParam().files) {
    std::filesystem::create_directories((sysfs.path / name).parent_path());
    sysfs.Write(name, {text.begin(), text.end()});
  }
  EXPECT_EQ(qxplatform_HostReclaimsFreeMemory(sysfs.path.c_str()), GetParam().reclaims);
}

constexpr const char* kReporting = "0110010100000000000000000000000010\n";
constexpr const char* kNotReporting = "0110000100000000000000000000000010\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, HostReclaims,
    ::testing::Values(HostCase{"ReportingBalloon",
                               {{"bus/virtio/devices/virtio1/device", "0x0002\n"},
                                {"bus/virtio/devices/virtio1/features", kReporting},
                                {"bus/virtio/devices/virtio0/device", "0x0005\n"},
                                {"bus/virtio/devices/virtio0/features", kReporting}},
                               1},
                      HostCase{"BalloonThatDoesNotReport",
                               {{"bus/virtio/devices/virtio0/device", "0x0005\n"},
                                {"bus/virtio/devices/virtio0/features", kNotReporting}},
                               0},
                      HostCase{"ReportingBitOfAnotherDevice",
                               {{"bus/virtio/devices/virtio1/device", "0x0002\n"},
                                {"bus/virtio/devices/virtio1/features", kReporting}},
                               0},
                      HostCase{"NoVirtio", {}, 0}),
    [](const ::testing::TestParamInfo<HostCase>& param) { return std::string(param.param.name); });

#if defined(__SANITIZE_ADDRESS__)
// A host's write to a large block after GlobalFree is caught while the block is cached.
TEST(GlobalMemoryDeathTest, UseOfCachedBlockIsCaught) {
  EmptyTheCache();
  HGLOBAL block = GlobalAlloc(GHND, 40 * kMiB);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  GlobalFree(block);
  EXPECT_DEATH(bytes[1000] = 1, "use-after-poison");
}

// A host's write just past GlobalSize of a large block is caught, as it was when malloc gave it,
// for a fresh block and for one taken from the cache: odd sizes, and sizes that fill the block's
// huge pages all but one byte.
TEST(GlobalMemoryDeathTest, WritePastTheSizeOfALargeBlockIsCaught) {
  for (const size_t size : {40 * kMiB + 1, 40 * kMiB - 15, 4 * kMiB - 17}) {
    for (const bool reused : {false, true}) {
      EmptyTheCache();
      if (reused) GlobalFree(GlobalAlloc(GHND, size));
      HGLOBAL block = GlobalAlloc(GHND, size);
      auto* bytes = static_cast<volatile unsigned char*>(GlobalLock(block));
      EXPECT_DEATH(bytes[size] = 1, "") << size << (reused ? " reused" : " fresh");
      GlobalUnlock(block);
      GlobalFree(block);
    }
  }
}
#endif
#endif

}  // namespace
