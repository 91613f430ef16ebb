// Global memory as the plug-in and its hosts rely on it: movable blocks of exactly the size
// asked, zero-filled on request, named by a handle that is not their address, with counted locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "qxplatform/global_block.h"
#ifndef _WIN32
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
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

// What a block takes in front of its bytes: its size and lock count.
size_t RecordBytes() {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
  const auto bytes = static_cast<size_t>(static_cast<unsigned char*>(GlobalLock(block)) -
                                         static_cast<unsigned char*>(block));
  GlobalUnlock(block);
  GlobalFree(block);
  return bytes;
}

// A block whose record and bytes fill exactly one huge page is mapped, and kept once freed; one
// byte less comes from malloc.
TEST(GlobalMemory, BlockOfExactlyOneHugePageIsMapped) {
  EmptyTheCache();
  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 2 * kMiB - RecordBytes() - 1));
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), 0u);
  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 2 * kMiB - RecordBytes()));
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), 2 * kMiB);
  EmptyTheCache();
}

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
                      CacheCase{"Exactly128MiB", {63 * kMiB, 63 * kMiB}, 128 * kMiB},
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

// Runs `body` in a child of fork that has 5 seconds to give its answer, 0 to 63, as its exit
// code; -1 when it is ended or answers otherwise. A file read that waits for ever shows so.
template <typename Body>
int AnswerOfChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGALRM, SIG_DFL);
    alarm(5);
    std::_Exit(body());
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) && WEXITSTATUS(status) < 64 ? WEXITSTATUS(status) : -1;
}

// A child's answer when the reading it was asked to make left a descriptor open.
constexpr int kLeaked = 62;

// What a file of a fake sysfs tree holds to be made a FIFO or a folder instead, as one bound
// over a sysfs file.
constexpr char kFifo[] = "{fifo}";
constexpr char kFolder[] = "{folder}";

using TreeFiles = std::vector<std::pair<std::string, std::string>>;

// The facts are read from it as from sysfs while it is there.
struct FakeSysfs {
  explicit FakeSysfs(const TreeFiles& files) {
    struct statfs fileSystem {};
    EXPECT_EQ(statfs(folder.path.c_str(), &fileSystem), 0);
    qxplatform_ExpectGlobalMemoryFactsOn(static_cast<long>(fileSystem.f_type));
    std::filesystem::create_directories(folder.path / "bus/virtio/devices");
    for (const auto& [name, text] : files) {
      std::filesystem::create_directories((folder.path / name).parent_path());
      if (text == kFifo) {
        EXPECT_EQ(mkfifo((folder.path / name).c_str(), 0600), 0);
      } else if (text == kFolder) {
        std::filesystem::create_directory(folder.path / name);
      } else {
        folder.Write(name, {text.begin(), text.end()});
      }
    }
  }
  ~FakeSysfs() { qxplatform_ExpectGlobalMemoryFactsOn(SYSFS_MAGIC); }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;
  giftest::ScratchFolder folder;
};

constexpr const char* kHugePageFile = "kernel/mm/transparent_hugepage/hpage_pmd_size";

// The huge page size the kernel names is the mapping's unit from 1 MiB (the least of the
// architectures built for) up to 32 MiB, as docs/memory-guard.md says: 64 KiB-page Arm kernels name
// 512 MiB, which would make a 33 MiB bitmap's block 512 MiB of huge page and 1 GiB of address
// space. What cannot be read (missing, a FIFO or a folder in its place), or is no power of two,
// is 2 MiB; reading it leaves no descriptor open (each in a child: a read that waits is ended).
TEST(GlobalMemory, HugePageSizeIsReadWithinBounds) {
  const std::pair<const char*, size_t> cases[] = {{"2097152\n", 2 * kMiB},
                                                  {"33554432\n", 32 * kMiB},
                                                  {"1048576\n", kMiB},
                                                  {"16777216\n", 16 * kMiB},
                                                  {"524288\n", 2 * kMiB},
                                                  {"536870912\n", 2 * kMiB},
                                                  {"1099511627776\n", 2 * kMiB},
                                                  {"3145728\n", 2 * kMiB},
                                                  {"0\n", 2 * kMiB},
                                                  {"garbage\n", 2 * kMiB},
                                                  {"", 2 * kMiB},
                                                  {kFifo, 2 * kMiB},
                                                  {kFolder, 2 * kMiB}};
  for (const auto& [text, bytes] : cases) {
    const FakeSysfs sysfs(TreeFiles{{kHugePageFile, text}});
    EXPECT_EQ(AnswerOfChild([&] {
                const size_t descriptors = giftest::OpenDescriptors();
                const size_t read = qxplatform_HugePageSizeUnder(sysfs.folder.path.c_str());
                return giftest::OpenDescriptors() != descriptors ? kLeaked
                                                                 : static_cast<int>(read >> 20);
              }),
              static_cast<int>(bytes >> 20))
        << text;
  }
  EXPECT_EQ(qxplatform_HugePageSizeUnder("/nonexistent"), 2 * kMiB) << "missing";
}

// Only sysfs's own files are read: a tree that is not sysfs, and a file of another file system
// in a sysfs tree (a FUSE file bound over it would make its opening wait for its daemon; here a
// link to one on /dev/shm, which the opening follows), are answered as missing.
TEST(GlobalMemory, FactsAreReadFromSysfsOnly) {
  const FakeSysfs sysfs(TreeFiles{{kHugePageFile, "4194304\n"}});
  const char* root = sysfs.folder.path.c_str();
  ASSERT_EQ(qxplatform_HugePageSizeUnder(root), 4 * kMiB);
  qxplatform_ExpectGlobalMemoryFactsOn(SYSFS_MAGIC);
  EXPECT_EQ(qxplatform_HugePageSizeUnder(root), 2 * kMiB) << "a tree that is not sysfs";
  const FakeSysfs elsewhere(TreeFiles{{kHugePageFile, "4194304\n"}});
  const std::filesystem::path other =
      "/dev/shm/global_memory_test_hpage_" + std::to_string(getpid());
  std::ofstream(other) << "4194304\n";
  std::filesystem::remove(elsewhere.folder.path / kHugePageFile);
  std::filesystem::create_symlink(other, elsewhere.folder.path / kHugePageFile);
  struct stat there {};
  struct stat tree {};
  const bool apart = stat(other.c_str(), &there) == 0 &&
                     stat(elsewhere.folder.path.c_str(), &tree) == 0 && there.st_dev != tree.st_dev;
  const size_t read = qxplatform_HugePageSizeUnder(elsewhere.folder.path.c_str());
  std::filesystem::remove(other);
  if (!apart) GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  EXPECT_EQ(read, 2 * kMiB) << "a file of another file system";
}

// Where the hypervisor takes back free memory, large blocks take small pages: a virtio balloon
// (device 5) that offers free page reporting (feature bit 5, the sixth digit from the left). A
// device or features file that cannot be read (a FIFO in its place) is as a missing one.
struct HostCase {
  const char* name;
  TreeFiles files;
  int reclaims;
};

// By name: GoogleTest would print the record's bytes, its padding among them.
void PrintTo(const HostCase& host, std::ostream* out) { *out << host.name; }

class HostReclaims : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostReclaims, FromTheBalloonsFeatures) {
  const FakeSysfs sysfs(GetParam().files);
  EXPECT_EQ(AnswerOfChild([&] {
              const size_t descriptors = giftest::OpenDescriptors();
              const int reclaims = qxplatform_HostReclaimsFreeMemory(sysfs.folder.path.c_str());
              return giftest::OpenDescriptors() != descriptors ? kLeaked : reclaims;
            }),
            GetParam().reclaims);
}

constexpr const char* kReporting = "0110010100000000000000000000000010\n";
constexpr const char* kNotReporting = "0110000100000000000000000000000010\n";
constexpr const char* kBalloonDevice = "bus/virtio/devices/virtio0/device";
constexpr const char* kBalloonFeatures = "bus/virtio/devices/virtio0/features";
INSTANTIATE_TEST_SUITE_P(
    Cases, HostReclaims,
    ::testing::Values(
        HostCase{"ReportingBalloon",
                 {{"bus/virtio/devices/virtio1/device", "0x0002\n"},
                  {"bus/virtio/devices/virtio1/features", kReporting},
                  {kBalloonDevice, "0x0005\n"},
                  {kBalloonFeatures, kReporting}},
                 1},
        HostCase{"BalloonThatDoesNotReport",
                 {{kBalloonDevice, "0x0005\n"}, {kBalloonFeatures, kNotReporting}},
                 0},
        HostCase{"ReportingBitOfAnotherDevice",
                 {{"bus/virtio/devices/virtio1/device", "0x0002\n"},
                  {"bus/virtio/devices/virtio1/features", kReporting}},
                 0},
        HostCase{"FifoOverTheDevice", {{kBalloonDevice, kFifo}, {kBalloonFeatures, kReporting}}, 0},
        HostCase{
            "FifoOverTheFeatures", {{kBalloonDevice, "0x0005\n"}, {kBalloonFeatures, kFifo}}, 0},
        HostCase{"NoVirtio", {}, 0}),
    [](const ::testing::TestParamInfo<HostCase>& param) { return std::string(param.param.name); });

// The address range an smaps line starts with, "start-end perms ..."; false for a field's line.
bool RangeOfMapping(std::string_view line, uintptr_t& start, uintptr_t& end) {
  const char* last = line.data() + line.size();
  const auto [dash, startError] = std::from_chars(line.data(), last, start, 16);
  if (startError != std::errc{} || dash == last || *dash != '-') return false;
  const auto [blank, endError] = std::from_chars(dash + 1, last, end, 16);
  return endError == std::errc{} && blank != last && *blank == ' ';
}

// The kernel's flags of the mapping that holds `address`, from /proc/self/smaps, each followed
// by a blank; empty when none holds it.
std::string VmFlagsAt(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool holds = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    if (RangeOfMapping(line, start, end)) {
      holds = start <= at && at < end;
    } else if (holds && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return {};
}

// What the facts under a sysfs tree make of a 5 MiB block: its mapping's length in MiB, as kept
// once freed, and the advice its mapping has, hg (huge pages) or nh (none).
struct FactsCase {
  const char* name;
  TreeFiles files;
  int mappedMiB;
  const char* advice;
};

void PrintTo(const FactsCase& facts, std::ostream* out) { *out << facts.name; }

class LargeBlockFacts : public ::testing::TestWithParam<FactsCase> {};

// In a child, which forgets the parent's facts and reads them from the fake tree: its answer is
// the mapping's MiB times 4, plus 0 for hg, 1 for nh, 2 for neither.
TEST_P(LargeBlockFacts, SetTheUnitAndTheAdvice) {
  const FactsCase& c = GetParam();
  const FakeSysfs sysfs(c.files);
  const std::string root = sysfs.folder.path.string();
  const int answer = AnswerOfChild([&] {
    EmptyTheCache();
    qxplatform_ReadGlobalMemoryFactsUnder(root.c_str());
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 5 * kMiB);
    if (block == nullptr) return 63;
    const std::string flags = VmFlagsAt(GlobalLock(block));
    GlobalUnlock(block);
    GlobalFree(block);
    const int advice = flags.find(" hg ") != std::string::npos   ? 0
                       : flags.find(" nh ") != std::string::npos ? 1
                                                                 : 2;
    return static_cast<int>(qxplatform_CachedGlobalBytes() >> 20) * 4 + advice;
  });
  ASSERT_NE(answer, -1) << "the child waited or failed";
  EXPECT_EQ(answer / 4, c.mappedMiB);
  if (giftest::kUnderEmulator || !std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    return;  // the emulator's mappings are not the guest's; without huge pages there is no advice
  }
  EXPECT_STREQ(answer % 4 == 0 ? "hg" : answer % 4 == 1 ? "nh" : "none", c.advice);
}

constexpr const char* kBalloon = "0x0005\n";
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeBlockFacts,
    ::testing::Values(FactsCase{"HugePagesOfTwoMiB", {{kHugePageFile, "2097152\n"}}, 6, "hg"},
                      FactsCase{"HugePagesOfFourMiB", {{kHugePageFile, "4194304\n"}}, 8, "hg"},
                      FactsCase{"SmallPagesUnderAReportingBalloon",
                                {{kHugePageFile, "4194304\n"},
                                 {kBalloonDevice, kBalloon},
                                 {kBalloonFeatures, kReporting}},
                                8,
                                "nh"},
                      FactsCase{"FifoOverTheHugePageSize", {{kHugePageFile, kFifo}}, 6, "hg"},
                      FactsCase{"FolderOverTheHugePageSize", {{kHugePageFile, kFolder}}, 6, "hg"},
                      FactsCase{"FifoOverTheBalloonsFeatures",
                                {{kHugePageFile, "4194304\n"},
                                 {kBalloonDevice, kBalloon},
                                 {kBalloonFeatures, kFifo}},
                                8,
                                "hg"},
                      FactsCase{"NoSysfs", {}, 6, "hg"}),
    [](const ::testing::TestParamInfo<FactsCase>& param) { return std::string(param.param.name); });

// A small block, up to the least huge page less one byte, needs nothing the kernel says of
// large blocks, so a process that makes only small ones reads no sysfs file; the first large one
// reads them once.
TEST(GlobalMemory, OnlyTheFirstLargeBlockReadsTheFacts) {
  EmptyTheCache();
  qxplatform_ReadGlobalMemoryFactsUnder("/sys");
  const uint64_t before = qxplatform_GlobalMemoryFactReadings();
  for (const size_t bytes : {size_t{1300}, kMiB - RecordBytes() - 1}) {
    GlobalFree(GlobalAlloc(GHND, bytes));
  }
  EXPECT_EQ(qxplatform_GlobalMemoryFactReadings(), before) << "small blocks read nothing";
  GlobalFree(GlobalAlloc(GHND, 4 * kMiB));
  GlobalFree(GlobalAlloc(GHND, 6 * kMiB));
  EXPECT_EQ(qxplatform_GlobalMemoryFactReadings(), before + 1);
  EmptyTheCache();
}

// The other thread of the fork test: the process's first large block, whose reading of the facts
// the test stops halfway.
void* FirstLargeBlock(void*) {
  GlobalFree(GlobalAlloc(GHND, 4 * kMiB));
  return nullptr;
}

// A fork while another thread reads the facts, stopped halfway by the test: the child's copy of
// them is not half-made, nor waits for a thread it has no copy of, and its own first large block
// comes at once.
TEST(GlobalMemory, ChildForkedWhileTheFactsAreReadReadsThemItself) {
  qxplatform_ReadGlobalMemoryFactsUnder("/sys");
  qxplatform_StopNextGlobalMemoryFactsReading();
  pthread_t first{};
  ASSERT_EQ(pthread_create(&first, nullptr, FirstLargeBlock, nullptr), 0);
  qxplatform_AwaitStoppedGlobalMemoryFactsReading();
  const int answer = AnswerOfChild([] {
    HGLOBAL block = GlobalAlloc(GHND, 4 * kMiB);
    GlobalFree(block);
    return block != nullptr ? 0 : 1;
  });
  qxplatform_ResumeGlobalMemoryFactsReading();
  pthread_join(first, nullptr);
  EXPECT_EQ(answer, 0) << "-1: the child's first large block waited for ever";
}

// Two threads that read the facts at once and find different huge page sizes (here the file
// changes while the first is stopped halfway, as a reader may fall back to 2 MiB for want of a
// descriptor): the first facts stored stand, and the slower thread maps and frees with them too,
// so both 4 MiB blocks are kept as mappings of 6 MiB, whole 2 MiB pages (the child's answer).
TEST(GlobalMemory, FactsReadByTwoThreadsAtOnceAreTheFirstStored) {
  const FakeSysfs sysfs(TreeFiles{{kHugePageFile, "4194304\n"}});
  const std::string root = sysfs.folder.path.string();
  const int answer = AnswerOfChild([&] {
    EmptyTheCache();
    qxplatform_ReadGlobalMemoryFactsUnder(root.c_str());
    qxplatform_StopNextGlobalMemoryFactsReading();
    pthread_t slower{};
    if (pthread_create(&slower, nullptr, FirstLargeBlock, nullptr) != 0) return 63;
    qxplatform_AwaitStoppedGlobalMemoryFactsReading();
    const std::string twoMiB = "2097152\n";
    sysfs.folder.Write(kHugePageFile, {twoMiB.begin(), twoMiB.end()});
    HGLOBAL first = GlobalAlloc(GHND, 4 * kMiB);
    qxplatform_ResumeGlobalMemoryFactsReading();
    pthread_join(slower, nullptr);
    GlobalFree(first);
    return static_cast<int>(qxplatform_CachedGlobalBytes() >> 20);
  });
  EXPECT_EQ(answer, 12);
}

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
