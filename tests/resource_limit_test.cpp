// Reads against the limits of memory and of the process: a tiny file that declares the largest
// screen, under an address-space limit, in a memory cgroup and with the memory at hand; the
// 32-bit size limit; a file of many frames; and many failing reads in a row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/little_endian.h"
#include "bitmap/packed_dib.h"
#include "gif_import/frame_assembly.h"
#include "qxplatform/global_block.h"
#include "qxplatform/global_memory_count.h"
#include "qxplatform/memory_reach.h"
#include "support/broken_gifs.h"
#include "support/counting_allocator.h"
#include "support/gif_bytes.h"
#include "support/plugin_calls.h"

namespace giftest {
namespace {

using giftest::PrintTo;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A screen of `width` x `height` with one pixel of index 1 in its bottom-right corner.
std::vector<uint8_t> LargeScreenGif(uint16_t width, uint16_t height, bool transparent) {
  GifBytes gif;
  gif.Header().Screen(width, height, 2, FourColours()).ControlExtension(transparent, 0);
  gif.Image({.left = static_cast<uint16_t>(width - 1),
             .top = static_cast<uint16_t>(height - 1),
             .width = 1,
             .height = 1,
             .pixels = {1}});
  return gif.Trailer().bytes;
}

// What the process can still be given; 0 when the question fails.
uint64_t ReachableMemory() {
  uint64_t bytes = 0;
  return qxplatform_ReachableMemory("/proc", &bytes) == 0 ? bytes : 0;
}

uint64_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024;
    meminfo.ignore(256, '\n');
  }
  return 0;
}

uint64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// In a child process, with the address space limited to `headroom` bytes beyond what it uses,
// reads `path` and exits with 0 when the read failed cleanly, and the import's own code for
// `failure`, else a bit for each fault.
[[noreturn]] void ReadWithHeadroom(const WCHAR* path, uint64_t headroom, ImportFailure failure) {
  // No wider than the host's limits: a 32-bit host's largest is its whole address space.
  const auto limit = static_cast<rlim_t>(
      std::min<uint64_t>(AddressSpaceInUse() + headroom, std::numeric_limits<rlim_t>::max()));
  const rlimit addressSpace{limit, limit};
  if (setrlimit(RLIMIT_AS, &addressSpace) != 0) std::_Exit(8);
  const size_t blocksBefore = qxplatform_LiveGlobalBlocks();
  counting_allocator::Start(0);
  const ReadOutcome outcome = ReadWithSentinels(path);
  const counting_allocator::Counts counts = counting_allocator::Stop();
  int faults = FailedUntouched(outcome) ? 0 : 1;
  if (counts.live != 0) faults |= 2;
  if (qxplatform_LiveGlobalBlocks() != blocksBefore) faults |= 4;
  if (outcome.lastError != ExpectedLastError(failure)) faults |= 32;
  if (ReadFirstImage(path).failure != failure) faults |= 16;
  std::_Exit(faults);
}

struct HeadroomCase {
  const char* name;
  uint64_t headroom;
  ImportFailure failure;
};

class AddressSpaceLimit : public ::testing::TestWithParam<HeadroomCase> {};

// 65535 x 65535: the canvas takes 4 GiB and the bitmap 4 GiB more. Either one that does not fit
// fails the read, with everything released.
TEST_P(AddressSpaceLimit, LargestScreenFailsCleanly) {
  if (kUnderEmulator) {
    GTEST_SKIP() << "the emulator ignores setrlimit(RLIMIT_AS): the limit would not bind";
  }
  if (sizeof(void*) == 4 && GetParam().headroom > 4 * kGiB) {
    GTEST_SKIP() << "a 32-bit process has no address space for that headroom";
  }
  // Before it allocates, the read asks whether the machine could give it those 8 GiB.
  if (ReachableMemory() < 9 * kGiB) {
    GTEST_SKIP() << "the machine could not give the read 8 GiB";
  }
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("large.gif", LargeScreenGif(65535, 65535, false)));
  ReadGif(SingleImageGif(1, 1, {0}).bytes);  // one-time allocations of the C library, made here
  // A 32-bit process has no room for the 8 GiB at all: the question refuses them before anything
  // is allocated, whatever the machine has.
  const ImportFailure failure =
      sizeof(void*) == 4 ? ImportFailure::kMemoryOutOfReach : GetParam().failure;
  EXPECT_EXIT(ReadWithHeadroom(path.c_str(), GetParam().headroom, failure),
              ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressSpaceLimit,
                         ::testing::Values(HeadroomCase{"NoRoomForTheCanvas", kGiB / 16,
                                                        ImportFailure::kNoMemoryForCanvas},
                                           HeadroomCase{"RoomForTheCanvasOnly", 9 * kGiB / 2,
                                                        ImportFailure::kNoMemoryForBitmap}),
                         CaseName<HeadroomCase>);

std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A memory cgroup of its own with a limit, in the v2 tree when that has the memory controller,
// else in the v1 memory hierarchy; removed when the object goes, and the controller it enabled
// for the v2 tree's children disabled again. `why` says what stood in the way when none could be
// made.
struct MemoryCgroup {
  explicit MemoryCgroup(uint64_t limit) {
    if (!QXGIF_ROOT_TESTS) {
      why = "the build leaves out the tests that change the machine as root";
      return;
    }
    const std::string name = "qxgif-test-" + std::to_string(getpid());
    if (FileText(kMount / "cgroup.controllers").find("memory") != std::string::npos) {
      const std::string enabled = FileText(kMount / "cgroup.subtree_control");
      if (enabled.find("memory") == std::string::npos) {
        if (!WriteText(kMount / "cgroup.subtree_control", "+memory")) {
          why = "cannot enable the memory controller for cgroups under " + kMount.string();
          return;
        }
        enabledController = true;
      }
      folder = kMount / name;
      limitFile = "memory.max";
    } else if (std::filesystem::exists(kMount / "memory" / "memory.limit_in_bytes")) {
      folder = kMount / "memory" / name;
      limitFile = "memory.limit_in_bytes";
    } else {
      why = "no memory cgroup controller is mounted under " + kMount.string();
      return;
    }
    std::error_code made;
    if (!std::filesystem::create_directory(folder, made)) {
      why = "cannot make " + folder.string() + ": " + (made ? made.message() : "it exists");
      folder.clear();
      return;
    }
    if (!WriteText(folder / limitFile, std::to_string(limit))) {
      why = "cannot set " + (folder / limitFile).string();
    }
  }
  ~MemoryCgroup() {
    if (!folder.empty()) rmdir(folder.c_str());
    if (enabledController) WriteText(kMount / "cgroup.subtree_control", "-memory");
  }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Moves the calling process into the cgroup.
  bool Enter() const { return WriteText(folder / "cgroup.procs", std::to_string(getpid())); }

  static inline const std::filesystem::path kMount = "/sys/fs/cgroup";
  std::filesystem::path folder;
  std::string limitFile;
  bool enabledController = false;
  std::string why;
};

// Cgroups made one in the other below `top`, `depth` deep, each folder opened from the one above
// so that their path may be longer than PATH_MAX; removed when the object goes.
struct NestedCgroups {
  NestedCgroups(const std::filesystem::path& top, std::string folderName, int depth)
      : name(std::move(folderName)) {
    folders.push_back(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (folders.back() != -1 && static_cast<int>(folders.size()) <= depth) {
      if (mkdirat(folders.back(), name.c_str(), 0755) != 0) break;
      folders.push_back(openat(folders.back(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    made = static_cast<int>(folders.size()) == depth + 1 && folders.back() != -1;
  }
  ~NestedCgroups() {
    for (size_t level = folders.size() - 1; level > 0; --level) {
      close(folders[level]);
      unlinkat(folders[level - 1], name.c_str(), AT_REMOVEDIR);
    }
    close(folders[0]);
  }
  NestedCgroups(const NestedCgroups&) = delete;
  NestedCgroups& operator=(const NestedCgroups&) = delete;

  // Writes `text` into `file` of the deepest cgroup.
  bool Write(const char* file, const std::string& text) const {
    const int descriptor = openat(folders.back(), file, O_WRONLY | O_CLOEXEC);
    const bool written =
        descriptor != -1 && write(descriptor, text.data(), text.size()) == ssize_t(text.size());
    if (descriptor != -1) close(descriptor);
    return written;
  }
  bool Enter() const { return Write("cgroup.procs", std::to_string(getpid())); }

  std::string name;
  std::vector<int> folders;
  bool made = false;
};

// Why no memory cgroup can be tried here; empty when one can.
std::string CgroupUnavailable(const MemoryCgroup& cgroup) {
  if (getuid() != 0) return "making a memory cgroup needs root";
  return cgroup.why;
}

// Runs `body` in a child process moved into `cgroup` (a MemoryCgroup or NestedCgroups); the
// child's exit code says what failed, 0 for nothing. A child the kernel ends for want of memory
// fails the test.
template <typename Cgroup, typename Body>
void ExpectLivesInCgroup(const Cgroup& cgroup, Body body) {
  auto child = [&] {
    if (!cgroup.Enter()) std::_Exit(64);
    std::_Exit(body());
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Canvas and bitmap of an 8-bit `width` x `height` read.
uint64_t ReadNeed(int32_t width, int32_t height) {
  return IndexCanvasBytes(width, height) + PackedDibBytes(PackedBitCount(-1), width, height);
}

// 0 when the read of `path` succeeded, its bitmap freed at once.
int ReadsAndFrees(const WCHAR* path) {
  const ImportOutcome outcome = ReadFirstImage(path);
  GlobalFree(outcome.bitmap);
  return outcome.failure == ImportFailure::kNone ? 0 : 1;
}

// In a child limited to 2 GiB by its cgroup, the 8 GiB the largest screen needs are refused
// before they are touched: without that the kernel ends the child once the canvas is filled.
TEST(MemoryCgroup, LargestScreenFailsAndTheProcessLives) {
  const MemoryCgroup cgroup(2 * kGiB);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("large.gif", LargeScreenGif(65535, 65535, false)));
  ExpectLivesInCgroup(cgroup, [&] {
    const ReadOutcome read = ReadWithSentinels(path.c_str());
    int faults = FailedUntouched(read) ? 0 : 1;
    if (ReadFirstImage(path.c_str()).failure != ImportFailure::kMemoryOutOfReach) faults |= 2;
    if (read.lastError != ERROR_NOT_ENOUGH_MEMORY) faults |= 4;
    return faults;
  });
}

// A cgroup that has read and written files for a while is full of clean cache, which the kernel
// drops as soon as memory is wanted: a read of 94 MiB in 512 MiB that hold 440 MiB of it fits.
TEST(MemoryCgroup, CleanFileCacheIsWithinReach) {
  const MemoryCgroup cgroup(512 << 20);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ScratchFolder folder;
  struct statfs fileSystem {};
  if (statfs(folder.path.c_str(), &fileSystem) != 0 || fileSystem.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the scratch folder is on tmpfs, whose pages are shared memory, not cache";
  }
  const qxplatform::WideString path =
      WidePath(folder.Write("large.gif", LargeScreenGif(7000, 7000, false)));
  const std::filesystem::path cached = folder.path / "cached";
  ExpectLivesInCgroup(cgroup, [&] {
    // Written and synced from inside the cgroup, so its pages are clean cache charged there.
    const int descriptor = open(cached.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<char> chunk(1 << 20, 'c');
    for (int mebibyte = 0; mebibyte < 440; ++mebibyte) {
      if (write(descriptor, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        return 32;
      }
    }
    if (fsync(descriptor) != 0 || close(descriptor) != 0) return 32;
    return ReadsAndFrees(path.c_str());
  });
}

// Two reads of 1.2 GiB started together in 2 GiB: each asks before either has allocated, so
// only what the first has reserved keeps the second from being let through as well.
TEST(MemoryCgroup, ReadsOnTwoThreadsAtOnceShareWhatIsLeft) {
  const MemoryCgroup cgroup(2 * kGiB);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  constexpr int32_t kWidth = 32768;
  constexpr int32_t kHeight = 19660;
  ASSERT_GT(ReadNeed(kWidth, kHeight), 6 * kGiB / 5);
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("large.gif", LargeScreenGif(kWidth, kHeight, false)));
  ExpectLivesInCgroup(cgroup, [&] {
    std::array<ImportFailure, 2> failures{};
    std::latch start(2);
    auto read = [&](ImportFailure& failure) {
      start.arrive_and_wait();
      const ImportOutcome outcome = ReadFirstImage(path.c_str());
      failure = outcome.failure;
      GlobalFree(outcome.bitmap);
    };
    std::thread other(read, std::ref(failures[1]));
    read(failures[0]);
    other.join();
    int faults = 0;
    for (const ImportFailure failure : failures) {
      if (failure != ImportFailure::kNone && failure != ImportFailure::kMemoryOutOfReach) {
        faults |= 1;
      }
    }
    if (failures[0] != ImportFailure::kNone && failures[1] != ImportFailure::kNone) faults |= 2;
    return faults;
  });
}

// The margin is what the kernel, giflib and the host need beside a read: a read that leaves a
// little more than it is read, one that would leave less is refused. Without a margin the kernel
// ends the process while the second one fills its bitmap.
TEST(MemoryCgroup, MarginJustLeftReadsAndJustShortIsRefused) {
  const MemoryCgroup cgroup(2 * kGiB);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ScratchFolder folder;
  ExpectLivesInCgroup(cgroup, [&] {
    constexpr int32_t kWidth = 32768;
    constexpr uint64_t kSlack = 8 << 20;
    const uint64_t reachable = ReachableMemory();
    auto withMargin = [&](int32_t height) {
      const uint64_t need = ReadNeed(kWidth, height);
      return need + qxplatform::MemoryMargin(need);
    };
    // Under leaves the margin and a little more; over leaves a little, far less than the margin.
    int32_t under = 1;
    while (withMargin(under + 1) + kSlack <= reachable) ++under;
    int32_t over = under;
    while (ReadNeed(kWidth, over + 1) + 2 * kSlack <= reachable) ++over;
    // The refusal first: it allocates nothing, where the read leaves its heap behind.
    const qxplatform::WideString overPath = WidePath(
        folder.Write("over.gif", LargeScreenGif(kWidth, static_cast<uint16_t>(over), false)));
    const qxplatform::WideString underPath = WidePath(
        folder.Write("under.gif", LargeScreenGif(kWidth, static_cast<uint16_t>(under), false)));
    int faults = 0;
    if (ReadFirstImage(overPath.c_str()).failure != ImportFailure::kMemoryOutOfReach) faults |= 1;
    if (ReadsAndFrees(underPath.c_str()) != 0) faults |= 2;
    return faults;
  });
}

// The blocks global memory keeps are not within reach, and a read gives back those its bitmap
// cannot reuse before it asks. The second read is sized to fit only once they are given back: a
// kept bitmap's pages go back to the cgroup and the read fits; a block never touched (a host's
// GHND block freed unused: its pages were never the process's) gives back nothing and the read
// is refused. Either way the process lives.
struct KeptBlockCase {
  const char* name;
  bool touched;
  ImportFailure failure;
};

class KeptBlocks : public ::testing::TestWithParam<KeptBlockCase> {};

TEST_P(KeptBlocks, ReadLetThroughBesideThemFits) {
  const MemoryCgroup cgroup(512 << 20);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ScratchFolder folder;
  constexpr int32_t kWidth = 32768;
  constexpr uint64_t kMiB = 1 << 20;
  const qxplatform::WideString firstPath =
      WidePath(folder.Write("first.gif", LargeScreenGif(kWidth, 3800, false)));
  const bool touched = GetParam().touched;
  const ImportFailure failure = GetParam().failure;
  ExpectLivesInCgroup(cgroup, [&] {
    if (touched) {
      if (ReadsAndFrees(firstPath.c_str()) != 0) return 1;  // its bitmap, 119 MiB, kept
      malloc_trim(0);  // its canvas rows given back, as glibc may
    } else {
      GlobalFree(GlobalAlloc(GHND, 119 * kMiB));  // kept, never touched
    }
    const uint64_t cached = qxplatform_CachedGlobalBytes();
    if (cached < 100 * kMiB) return 2;
    // Touched filler leaves 8 MiB within reach beside the kept block.
    const uint64_t before = ReachableMemory();
    if (before < 16 * kMiB) return 3;
    const size_t fillerBytes = static_cast<size_t>(before - 8 * kMiB);
    auto* filler = static_cast<unsigned char*>(std::malloc(fillerBytes));
    if (filler == nullptr) return 4;
    std::memset(filler, 1, fillerBytes);
    const uint64_t reachable = ReachableMemory() + cached;
    int32_t height = 1;
    auto withMargin = [](int32_t h) {
      const uint64_t need = ReadNeed(kWidth, h);
      return need + qxplatform::MemoryMargin(need);
    };
    while (withMargin(height + 1) + 4 * kMiB <= reachable) ++height;
    const qxplatform::WideString path = WidePath(
        folder.Write("second.gif", LargeScreenGif(kWidth, static_cast<uint16_t>(height), false)));
    const ImportOutcome outcome = ReadFirstImage(path.c_str());
    GlobalFree(outcome.bitmap);
    std::free(filler);
    return outcome.failure == failure ? 0 : 5;
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptBlocks,
                         ::testing::Values(KeptBlockCase{"ReadBitmap", true, ImportFailure::kNone},
                                           KeptBlockCase{"UntouchedHostBlock", false,
                                                         ImportFailure::kMemoryOutOfReach}),
                         CaseName<KeptBlockCase>);

// A read gives back the kept blocks its bitmap cannot reuse before it makes its canvas, however
// small its need (a read under 32 MiB asks no question), so that the host's pages in them do not
// count beside the canvas; the read here ends before its bitmap, its image's data cut off. A
// kept block of the bitmap's length stays for it, and a bitmap from malloc leaves every kept
// block kept: what is kept stays within its bound.
struct KeptBeforeCanvasCase {
  const char* name;
  uint16_t side;
  bool keptOfTheBitmapsLength;
  bool givenBack;
};

class KeptBlocksBeforeTheCanvas : public ::testing::TestWithParam<KeptBeforeCanvasCase> {};

TEST_P(KeptBlocksBeforeTheCanvas, AreGivenBackUnlessTheBitmapCanReuseThem) {
  const KeptBeforeCanvasCase& c = GetParam();
  constexpr SIZE_T kMiB = SIZE_T{1} << 20;
  const uint64_t bitmap = PackedDibBytes(PackedBitCount(-1), c.side, c.side);
  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 130 * kMiB));  // beyond the bound: the cache is emptied
  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, c.keptOfTheBitmapsLength ? bitmap : 20 * kMiB));
  const uint64_t kept = qxplatform_CachedGlobalBytes();
  ASSERT_NE(kept, 0u);
  ScratchFolder folder;
  GifBytes gif;
  gif.Header().Screen(c.side, c.side, 0, FourColours());
  gif.ImageDescriptor({.width = c.side, .height = c.side}).Raw({2});  // its code size, no data
  const qxplatform::WideString path = WidePath(folder.Write("cut.gif", gif.bytes));
  EXPECT_EQ(ReadFirstImage(path.c_str()).failure, ImportFailure::kImageDataEndsEarly);
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), c.givenBack ? 0 : kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptBlocksBeforeTheCanvas,
    ::testing::Values(KeptBeforeCanvasCase{"OfAnotherLength", 2048, false, true},
                      KeptBeforeCanvasCase{"OfTheBitmapsLength", 2048, true, false},
                      KeptBeforeCanvasCase{"BesideABitmapFromMalloc", 256, false, false}),
    CaseName<KeptBeforeCanvasCase>);

// A read of 707 MB in a cgroup of 512 MiB: 20000 x 17675 at 8 bits.
constexpr int32_t kOverHalfGiBWidth = 20000;
constexpr int32_t kOverHalfGiBHeight = 17675;

// 0 when the read of `path` was refused before it allocated with `failure`, else a bit for each
// fault. A read let through is ended by the kernel before it can say so.
int RefusedWith(const WCHAR* path, ImportFailure failure, DWORD code) {
  const ReadOutcome read = ReadWithSentinels(path);
  int faults = FailedUntouched(read) ? 0 : 1;
  if (read.lastError != code) faults |= 2;
  if (ReadFirstImage(path).failure != failure) faults |= 4;
  return faults;
}

// The file takes the last descriptor the process has, or one of the last few, and the question
// has too few left to read every limit: the read is refused with ERROR_TOO_MANY_OPEN_FILES,
// never let through unasked, or, with enough left, refused for want of memory. Either way the
// process lives.
TEST(MemoryCgroup, LastDescriptorsLeaveTheLimitUnreadAndTheReadRefused) {
  const MemoryCgroup cgroup(512 << 20);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write(
      "large.gif", LargeScreenGif(kOverHalfGiBWidth, kOverHalfGiBHeight, /*transparent=*/false)));
  ExpectLivesInCgroup(cgroup, [&] {
    ReadGif(SingleImageGif(1, 1, {0}).bytes);  // what the first read loads, loaded here
    const rlimit few{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 64;
    std::vector<int> taken;
    for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) {
      taken.push_back(descriptor);
    }
    int faults = 0;
    for (int free = 1; free <= 6; ++free) {
      close(taken.back());
      taken.pop_back();
      const ImportOutcome outcome = ReadFirstImage(path.c_str());
      const bool noDescriptor = outcome.failure == ImportFailure::kMemoryLimitUnreadable &&
                                outcome.memoryQuestionError == EMFILE;
      if (free == 1 && !noDescriptor) faults |= 1;
      if (!noDescriptor && outcome.failure != ImportFailure::kMemoryOutOfReach) faults |= 2;
    }
    close(taken.back());
    taken.pop_back();
    faults |= RefusedWith(path.c_str(), ImportFailure::kMemoryOutOfReach, ERROR_NOT_ENOUGH_MEMORY)
              << 2;
    while (!taken.empty()) {
      close(taken.back());
      taken.pop_back();
    }
    return faults;
  });
}

struct DeepCase {
  const char* name;
  int depth;
  size_t nameLength;
  ImportFailure failure;
  DWORD code;
};

class DeepCgroup : public ::testing::TestWithParam<DeepCase> {};

// Cgroups nested below the test's, 512 MiB at the deepest, whose path with the mount point is
// longer than PATH_MAX: the deepest limit binds. Deeper still, the kernel cuts the path in
// /proc/self/cgroup, and the limit cannot be found, so the read is refused as unreadable.
TEST_P(DeepCgroup, LimitAtTheDeepestBindsOrTheReadIsRefused) {
  const DeepCase& c = GetParam();
  const MemoryCgroup cgroup(2 * kGiB);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  const NestedCgroups deep(cgroup.folder, std::string(c.nameLength, 'n'), c.depth);
  if (!deep.made) GTEST_SKIP() << "cannot make " << c.depth << " nested cgroups here";
  ASSERT_TRUE(deep.Write(cgroup.limitFile.c_str(), std::to_string(512 << 20)));
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write(
      "large.gif", LargeScreenGif(kOverHalfGiBWidth, kOverHalfGiBHeight, /*transparent=*/false)));
  ExpectLivesInCgroup(deep, [&] { return RefusedWith(path.c_str(), c.failure, c.code); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepCgroup,
    ::testing::Values(DeepCase{"SixteenOf253", 16, 253, ImportFailure::kMemoryOutOfReach,
                               ERROR_NOT_ENOUGH_MEMORY},
                      DeepCase{"SeventeenOf250", 17, 250, ImportFailure::kMemoryLimitUnreadable,
                               ERROR_READ_FAULT}),
    CaseName<DeepCase>);

// A v1 memory hierarchy mounted from a sub-cgroup, as container runtimes mount it, in a mount
// namespace of the child's own: the limit of 512 MiB is on the cgroup above the mount's root,
// which the mount does not show, and binds all the same. v2 names no such limit: there it
// cannot be seen.
TEST(MemoryCgroup, V1LimitAboveTheMountsRootBinds) {
  const MemoryCgroup cgroup(512 << 20);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  if (cgroup.limitFile != "memory.limit_in_bytes") {
    GTEST_SKIP() << "the memory controller is in the v2 tree here, which names no limit above a "
                    "mount's root";
  }
  const NestedCgroups job(cgroup.folder, "job", 1);
  if (!job.made) GTEST_SKIP() << "cannot make a cgroup below " << cgroup.folder;
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write(
      "large.gif", LargeScreenGif(kOverHalfGiBWidth, kOverHalfGiBHeight, /*transparent=*/false)));
  const std::filesystem::path mountPoint = folder.path / "mount";
  std::filesystem::create_directory(mountPoint);
  const std::filesystem::path jobFolder = cgroup.folder / job.name;
  const std::filesystem::path hierarchy = cgroup.folder.parent_path();
  ExpectLivesInCgroup(job, [&] {
    if (unshare(CLONE_NEWNS) != 0) return 64;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 65;
    if (mount(jobFolder.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) return 66;
    if (umount2(hierarchy.c_str(), MNT_DETACH) != 0) return 67;
    return RefusedWith(path.c_str(), ImportFailure::kMemoryOutOfReach, ERROR_NOT_ENOUGH_MEMORY);
  });
}

// A tmpfs mounted over the hierarchy's mount point, or over the folder above it, in a mount
// namespace of the child's own: mountinfo still lists the cgroup mount, which shows nothing
// now, while the limit of 512 MiB binds all the same. The read is refused as one whose limit
// cannot be read; taken for no limit, the kernel would end the child.
struct ShadowCase {
  const char* name;
  int levelsAbove;
};

class ShadowedCgroupMount : public ::testing::TestWithParam<ShadowCase> {};

TEST_P(ShadowedCgroupMount, RefusesTheRead) {
  const MemoryCgroup cgroup(512 << 20);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write(
      "large.gif", LargeScreenGif(kOverHalfGiBWidth, kOverHalfGiBHeight, /*transparent=*/false)));
  std::filesystem::path shadowed = cgroup.folder.parent_path();
  for (int level = 0; level < GetParam().levelsAbove; ++level) shadowed = shadowed.parent_path();
  ExpectLivesInCgroup(cgroup, [&] {
    if (unshare(CLONE_NEWNS) != 0) return 64;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 65;
    if (mount("none", shadowed.c_str(), "tmpfs", 0, nullptr) != 0) return 66;
    return RefusedWith(path.c_str(), ImportFailure::kMemoryLimitUnreadable, ERROR_READ_FAULT);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadowedCgroupMount,
                         ::testing::Values(ShadowCase{"MountPoint", 0},
                                           ShadowCase{"FolderAbove", 1}),
                         CaseName<ShadowCase>);

// Pages a read has touched are in the usage: given back from its reservation, they count once.
// In 2 GiB, after 700 MiB reserved and 600 MiB of them touched and given back, 1.1 GiB more fit;
// counted twice, only about 650 MiB would.
TEST(MemoryCgroup, TouchedPartOfAReservationCountsOnce) {
  const MemoryCgroup cgroup(2 * kGiB);
  if (const std::string why = CgroupUnavailable(cgroup); !why.empty()) GTEST_SKIP() << why;
  ExpectLivesInCgroup(cgroup, [&] {
    constexpr uint64_t kTouched = uint64_t{600} << 20;
    qxplatform::MemoryReservation first;
    if (qxplatform_ReserveMemory(kTouched + (100 << 20), &first) != 0) return 1;
    auto* pages = static_cast<char*>(std::malloc(kTouched));
    if (pages == nullptr) return 2;
    std::memset(pages, 1, kTouched);
    asm volatile("" : : "r"(pages) : "memory");  // the pages stay written
    qxplatform_GiveBackMemory(&first, kTouched);
    qxplatform::MemoryReservation second;
    const int answer = qxplatform_ReserveMemory(11 * kGiB / 10, &second);
    std::free(pages);
    return answer == 0 ? 0 : 4;
  });
}

// A read gives back its canvas's part of the reservation once the canvas is filled, so that
// reads on other threads meanwhile are not refused for memory the usage counts already. Stopped
// as it allocates its bitmap (at the tests' pause in the first reading of what the kernel says of
// large blocks), the read still holds the bitmap's part and no more: a question on a tree whose
// memory fits a need beside that part and half the canvas is answered.
TEST(Reservation, CanvasPartIsGivenBackBeforeTheBitmap) {
  constexpr uint16_t kSide = 4096;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t canvas = IndexCanvasBytes(kSide, kSide);
  const uint64_t bitmap = PackedDibBytes(PackedBitCount(-1), kSide, kSide);
  ASSERT_GE(canvas + bitmap, qxplatform::kMemoryAskedFrom);
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("large.gif", LargeScreenGif(kSide, kSide, false)));
  const std::string available = "MemAvailable: " + std::to_string(kGiB / 1024) + " kB\n";
  std::filesystem::create_directory(folder.path / "proc");
  folder.Write("proc/meminfo", {available.begin(), available.end()});
  const uint64_t room = kGiB - bitmap - canvas / 2;
  const uint64_t need = (room - 64 * kMiB) / 33 * 32;
  ASSERT_LE(need + qxplatform::MemoryMargin(need), room);

  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 130 * kMiB));  // no kept block serves the bitmap
  qxplatform_ReadGlobalMemoryFactsUnder("/sys");
  qxplatform_StopNextGlobalMemoryFactsReading();
  ImportFailure failure = ImportFailure::kNone;
  std::atomic<bool> readEnded{false};
  std::thread reading([&] {
    const ImportOutcome outcome = ReadFirstImage(path.c_str());
    failure = outcome.failure;
    GlobalFree(outcome.bitmap);
    // A read refused before its bitmap never stops: the test ends rather than waits.
    readEnded.store(true);
    qxplatform_ResumeGlobalMemoryFactsReading();
  });
  qxplatform_AwaitStoppedGlobalMemoryFactsReading();
  const bool stoppedAtTheBitmap = !readEnded.load();
  qxplatform::MemoryReservation beside;
  const int answer = qxplatform_ReserveMemoryUnder(need, &beside, (folder.path / "proc").c_str());
  qxplatform_ResumeGlobalMemoryFactsReading();
  reading.join();
  EXPECT_TRUE(stoppedAtTheBitmap);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(failure, ImportFailure::kNone);
}

struct LargeCase {
  const char* name;
  uint16_t width;
  uint16_t height;
  bool transparent;
  uint64_t blockSize;
};

class LargeScreen : public ::testing::TestWithParam<LargeCase> {};

// Looked at in place: a copy would double the memory needed.
TEST_P(LargeScreen, ReadsWithTheMemoryAvailable) {
  const LargeCase& c = GetParam();
  if (sizeof(void*) == 4) GTEST_SKIP() << "a 32-bit process has no room for these blocks";
  if (AvailableMemory() < 10 * kGiB) GTEST_SKIP() << "not enough memory here";
  ScratchFolder folder;
  const qxplatform::WideString path =
      WidePath(folder.Write("large.gif", LargeScreenGif(c.width, c.height, c.transparent)));
  const ReadOutcome outcome = ReadWithSentinels(path.c_str());
  ASSERT_EQ(outcome.result, S_OK);
  qxplatform::OwnedGlobalBlock block(outcome.handle);
  ASSERT_EQ(GlobalSize(block.get()), c.blockSize);
  const qxplatform::GlobalBlockLock lock(block.get());
  const auto* start = lock.As<const uint8_t>();
  const BITMAPINFOHEADER header = LoadDibHeader(start);
  EXPECT_EQ(header.biWidth, c.width);
  EXPECT_EQ(header.biHeight, c.height);
  EXPECT_EQ(uint64_t{header.biSizeImage}, c.blockSize - 40 - 4 * uint64_t{header.biClrUsed});
  // The first row in the block is the bottom one, whose last pixel is the image's.
  const uint8_t* bottom = start + 40 + 4 * size_t{header.biClrUsed};
  if (!c.transparent) {
    EXPECT_EQ(bottom[0], 2);
    EXPECT_EQ(bottom[c.width - 1], 1);
    EXPECT_EQ(bottom[c.width], 0) << "padding";
  } else {
    EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 4), (std::vector<uint8_t>{0, 0xFF, 0, 255}));
    const uint8_t* corner = bottom + 4 * size_t{c.width - 1u};
    EXPECT_EQ(std::vector<uint8_t>(corner, corner + 4), (std::vector<uint8_t>{0, 0, 0xFF, 255}));
  }
}

// 8 bits per pixel always fit the 32-bit sizes; 32 bits per pixel at 65535 columns fit up to
// 16384 rows: 40 + 4 x 65535 x 16384 is 2^32 - 65496.
INSTANTIATE_TEST_SUITE_P(Cases, LargeScreen,
                         ::testing::Values(LargeCase{"EightBitLargest", 65535, 65535, false,
                                                     40u + 1024u + 65536ull * 65535u},
                                           LargeCase{"ThirtyTwoBitTallestThatFits", 65535, 16384,
                                                     true, 40u + 4ull * 65535u * 16384u}),
                         CaseName<LargeCase>);

uint64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

struct TooLargeCase {
  const char* name;
  uint16_t width;
  uint16_t height;
};

class TooLargeToPack : public ::testing::TestWithParam<TooLargeCase> {};

// A 32-bit bitmap too large for the header's sizes is known at the first image's descriptor,
// where the transparent index is settled: the read fails there, before the canvas is made, and
// its peak memory stays small, measured in a child process of its own.
TEST_P(TooLargeToPack, RefusedBeforeTheCanvasIsMade) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write(
      "large.gif", LargeScreenGif(GetParam().width, GetParam().height, /*transparent=*/true)));
  auto readAndMeasure = [&] {
    const uint64_t peakBefore = PeakResidentBytes();
    const ReadOutcome read = ReadWithSentinels(path.c_str());
    int faults = FailedUntouched(read) ? 0 : 1;
    if (ReadFirstImage(path.c_str()).failure != ImportFailure::kBitmapTooLarge) faults |= 2;
    if (PeakResidentBytes() - peakBefore > 4 * (uint64_t{1} << 20)) faults |= 4;
    if (read.lastError != ERROR_ARITHMETIC_OVERFLOW) faults |= 8;
    std::_Exit(faults);
  };
  EXPECT_EXIT(readAndMeasure(), ::testing::ExitedWithCode(0), "");
}

// 65535 x 16384 is the tallest that fits at 65535 columns; one row more does not.
INSTANTIATE_TEST_SUITE_P(Cases, TooLargeToPack,
                         ::testing::Values(TooLargeCase{"OneRowMoreThanFits", 65535, 16385},
                                           TooLargeCase{"LargestScreen", 65535, 65535}),
                         CaseName<TooLargeCase>);

// Frames of one pixel, each with its own colour table, behind a first frame that is drawn.
std::vector<uint8_t> ManyFrames(int frames) {
  GifBytes gif;
  gif.Header().Screen(2, 1, 0, FourColours());
  gif.Image({.width = 2, .height = 1, .pixels = {3, 1}});
  for (int i = 1; i < frames; ++i) {
    gif.Image({.left = static_cast<uint16_t>(i % 2),
               .width = 1,
               .height = 1,
               .localTable = {{1, 2, 3}, {4, 5, 6}},
               .pixels = {1}});
  }
  return gif.Trailer().bytes;
}

// Memory stays what one frame needs however many frames follow.
TEST(ManyFrames, ReadInMemoryThatDoesNotGrowWithTheFrames) {
  ScratchFolder folder;
  auto peakOfRead = [&](int frames) {
    const qxplatform::WideString path = WidePath(folder.Write("frames.gif", ManyFrames(frames)));
    counting_allocator::Start(0);
    const ReadOutcome outcome = ReadWithSentinels(path.c_str());
    const counting_allocator::Counts counts = counting_allocator::Stop();
    EXPECT_EQ(outcome.result, S_OK);
    if (outcome.result == S_OK) {
      EXPECT_EQ(TakeDib(outcome.handle).Picture(), (std::vector<uint32_t>{3, 1}));
    }
    EXPECT_EQ(counts.live, 1u) << "only the bitmap outlives the read";
    return counts.peakLive;
  };
  EXPECT_EQ(peakOfRead(10000), peakOfRead(10));
}

TEST(FailingReads, TenThousandInARowLeaveNothingBehind) {
  ScratchFolder folder;
  std::vector<qxplatform::WideString> paths;
  for (const BrokenGif& broken : BrokenGifs()) {
    paths.push_back(WidePath(folder.Write(broken.name, broken.bytes)));
  }
  const size_t descriptorsBefore = OpenDescriptors();
  const size_t blocksBefore = qxplatform_LiveGlobalBlocks();
  counting_allocator::Start(0);
  size_t cleanFailures = 0;
  for (int read = 0; read < 10000; ++read) {
    const qxplatform::WideString& path = paths[static_cast<size_t>(read) % paths.size()];
    if (FailedUntouched(ReadWithSentinels(path.c_str()))) ++cleanFailures;
  }
  const counting_allocator::Counts counts = counting_allocator::Stop();
  EXPECT_EQ(cleanFailures, 10000u);
  EXPECT_EQ(counts.live, 0u);
  EXPECT_EQ(qxplatform_LiveGlobalBlocks(), blocksBefore);
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace giftest
