// What the platform layer learns about the memory the process can have, from small trees shaped
// like /proc and the cgroup file systems, and how reads in flight share it.
#include "qxplatform/memory_reach.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace giftest {
namespace {

using giftest::PrintTo;

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using TreeFiles = std::vector<std::pair<std::string, std::string>>;

// A fake tree in a scratch folder: "proc/..." and "cgroup/..." files. "{cgroup}" in a text stands
// for the absolute path of the fake cgroup folder, as mountinfo names mount points.
struct FakeTree {
  explicit FakeTree(const TreeFiles& files) {
    const std::string cgroup = (folder.path / "cgroup").string();
    for (const auto& [name, text] : files) {
      std::string filled = text;
      for (size_t at; (at = filled.find("{cgroup}")) != std::string::npos;) {
        filled.replace(at, 8, cgroup);
      }
      std::filesystem::create_directories((folder.path / name).parent_path());
      folder.Write(name, {filled.begin(), filled.end()});
    }
  }
  std::string Proc() const { return (folder.path / "proc").string(); }
  ScratchFolder folder;
};

struct ReachCase {
  const char* name;
  TreeFiles files;
  uint64_t expected;
};

class Reach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(Reach, IsTheLeastOfWhatIsKnown) {
  const FakeTree tree(GetParam().files);
  EXPECT_EQ(qxplatform::ReachableMemory(tree.Proc().c_str()), GetParam().expected);
}

constexpr char kMeminfo[] =
    "MemTotal:       16000000 kB\n"
    "MemFree:          100000 kB\n"
    "MemAvailable:    4096000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1024000 kB\n";
constexpr uint64_t kMeminfoBytes = (4096000 + 1024000) * uint64_t{1024};

// The v1 memory hierarchy and the v2 tree, mounted where a system mounts them.
constexpr char kV1Mount[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / {cgroup}/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / {cgroup}/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kV2Mount[] = "26 1 0:25 / {cgroup} rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";

// A path of 1000 characters, for lines that make /proc/self/cgroup longer than 4 KiB.
const std::string kLongPath = "/" + std::string(999, 'p');

// 512 MiB used, 460 MiB of it file cache, 12 MiB of that dirty or being written back, and
// shared memory, which the kernel cannot drop.
constexpr char kV2Stat[] =
    "anon 52428800\nfile 482344960\nshmem 104857600\nfile_dirty 8388608\n"
    "file_writeback 4194304\ninactive_file 377487360\nactive_file 104857600\n";
constexpr char kV1Stat[] =
    "cache 482344960\ninactive_file 1\nactive_file 1\ndirty 1\n"
    "total_cache 482344960\ntotal_shmem 104857600\ntotal_dirty 8388608\n"
    "total_writeback 4194304\ntotal_inactive_file 377487360\ntotal_active_file 104857600\n";
constexpr uint64_t kUsedBeyondCleanCache = 512 * kMiB - (460 - 12) * kMiB;

INSTANTIATE_TEST_SUITE_P(
    Cases, Reach,
    ::testing::Values(
        ReachCase{"NothingToRead", {}, kUnknown},
        ReachCase{"AvailablePlusFreeSwap", {{"proc/meminfo", kMeminfo}}, kMeminfoBytes},
        // Kernels before 3.14 have no MemAvailable: free memory alone would refuse too much.
        ReachCase{
            "NoAvailableLine", {{"proc/meminfo", "MemFree: 100 kB\nSwapFree: 100 kB\n"}}, kUnknown},
        ReachCase{"NoSwapLine", {{"proc/meminfo", "MemAvailable: 100 kB\n"}}, 102400},
        ReachCase{"CgroupV2LimitLessUsage",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/box/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/box/job/memory.max", "2147483648\n"},
                   {"cgroup/box/job/memory.current", "1073741824\n"}},
                  1024 * kMiB},
        // A limit higher up binds too; "max" is no limit.
        ReachCase{"CgroupV2ParentLimit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/box/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/box/job/memory.max", "max\n"},
                   {"cgroup/box/job/memory.current", "1000\n"},
                   {"cgroup/box/memory.max", "300000000\n"},
                   {"cgroup/box/memory.current", "100000000\n"}},
                  200000000},
        ReachCase{"CgroupV2UnlimitedLeavesMeminfo",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "max\n"},
                   {"cgroup/job/memory.current", "1000\n"}},
                  kMeminfoBytes},
        ReachCase{"CgroupOverItsLimit",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "1000\n"},
                   {"cgroup/job/memory.current", "4096\n"}},
                  0},
        // Clean file cache is dropped before the kernel runs out; dirty pages, pages under
        // writeback and shared memory are not. v1 counts the whole subtree in its total_ keys.
        ReachCase{"CgroupV2CleanCacheIsWithinReach",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "536870912\n"},
                   {"cgroup/job/memory.current", "536870912\n"},
                   {"cgroup/job/memory.stat", kV2Stat}},
                  512 * kMiB - kUsedBeyondCleanCache},
        ReachCase{"CgroupV1CleanCacheIsWithinReach",
                  {{"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "536870912\n"},
                   {"cgroup/memory/job/memory.stat", kV1Stat}},
                  512 * kMiB - kUsedBeyondCleanCache},
        ReachCase{"CgroupV1MemoryHierarchy",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "5:cpu,cpuacct:/job\n4:memory:/job\n0::/\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        // A cgroup namespace's root, and a container whose mount is its own cgroup: the
        // nearest level that has the files answers.
        ReachCase{"CgroupV1NamespaceRoot",
                  {{"proc/self/cgroup", "4:memory:/\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"CgroupV1PathNotUnderTheMount",
                  {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        // The hierarchy is found where mountinfo says it is mounted, and a mount of a cgroup
        // below the top shows that cgroup at the mount point.
        ReachCase{"CgroupV1MountedElsewhere",
                  {{"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo",
                    "90 1 0:36 / {cgroup}/other\\040place rw - cgroup none rw,memory,cpu\n"},
                   {"cgroup/other place/job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/other place/job/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"CgroupV1MountOfItsOwnCgroup",
                  {{"proc/self/cgroup", "4:memory:/docker/abc/job\n"},
                   {"proc/self/mountinfo",
                    "90 1 0:36 /docker/abc {cgroup}/memory rw - cgroup cgroup rw,memory\n"},
                   {"cgroup/memory/job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        // In a private cgroup namespace without a mount of its own, the mounted root lies above
        // the namespace's and no folder of the process's cgroup can be named.
        ReachCase{
            "PrivateNamespaceWithoutItsOwnMount",
            {{"proc/meminfo", kMeminfo},
             {"proc/self/cgroup", "0::/\n"},
             {"proc/self/mountinfo", "26 1 0:25 /../../.. {cgroup} rw - cgroup2 cgroup2 rw\n"},
             {"cgroup/memory.max", "1000\n"},
             {"cgroup/memory.current", "0\n"}},
            kMeminfoBytes},
        // The namespace's own mount is found past the one it inherited.
        ReachCase{"PrivateNamespaceWithItsOwnMount",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo",
                    "26 1 0:25 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
                    "90 1 0:25 / {cgroup} rw - cgroup2 cgroup2 rw\n"},
                   {"cgroup/job/memory.max", "536870912\n"},
                   {"cgroup/job/memory.current", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"CgroupFileSystemHidden",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"cgroup/job/memory.max", "1000\n"},
                   {"cgroup/job/memory.current", "0\n"}},
                  kMeminfoBytes},
        ReachCase{"CgroupFileLongerThanFourKiB",
                  {{"proc/self/cgroup", "9:name=systemd:" + kLongPath + "\n8:pids:" + kLongPath +
                                            "\n7:blkio:" + kLongPath + "\n6:freezer:" + kLongPath +
                                            "\n5:devices:" + kLongPath + "\n4:memory:/job\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"GarbageIsIgnored",
                  {{"proc/meminfo", "MemAvailable: lots\n"},
                   {"proc/self/cgroup", "no colons here\n0::/job\n"},
                   {"proc/self/mountinfo", "garbage\n" + std::string(kV2Mount)},
                   {"cgroup/job/memory.max", "\n"},
                   {"cgroup/job/memory.current", "1\n"}},
                  kUnknown}),
    CaseName<ReachCase>);

// A machine with exactly `available` bytes to give, in whole KiB; kUnknown: nothing to read.
TreeFiles Available(uint64_t available) {
  if (available == kUnknown) return {};
  return {{"proc/meminfo", "MemAvailable: " + std::to_string(available / 1024) + " kB\n"}};
}

struct ReserveCase {
  const char* name;
  uint64_t available;
  uint64_t need;
  bool fits;
};

class Reserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(Reserve, KeepsTheMarginFree) {
  const ReserveCase& c = GetParam();
  const FakeTree tree(Available(c.available));
  uint64_t taken = 1;
  EXPECT_EQ(qxplatform::ReserveMemory(c.need, taken, tree.Proc().c_str()), c.fits);
  EXPECT_EQ(taken, c.fits && c.need >= qxplatform::kMemoryAskedFrom ? c.need : 0);
  qxplatform::ReleaseMemory(taken);
}

constexpr uint64_t kNeed = 256 * kMiB;
constexpr uint64_t kNeedWithMargin = kNeed + 64 * kMiB + kNeed / 32;

INSTANTIATE_TEST_SUITE_P(
    Cases, Reserve,
    ::testing::Values(ReserveCase{"JustBelowTheQuestion", 0, 32 * kMiB - 1, true},
                      ReserveCase{"FromTheQuestionOn", 0, 32 * kMiB, false},
                      ReserveCase{"MarginJustLeft", kNeedWithMargin, kNeed, true},
                      ReserveCase{"MarginShortByOneKiB", kNeedWithMargin - 1024, kNeed, false},
                      ReserveCase{"NeedBeyondAnySum", 64 * kGiB, kUnknown - 1, false},
                      ReserveCase{"NothingKnown", kUnknown, 64 * kGiB, true}),
    CaseName<ReserveCase>);

// Two reads of 1.2 GiB in 2 GiB: the second is refused while the first holds its memory, and
// let through once the first has given it back.
TEST(Reserve, ReadsInFlightCountAgainstWhatIsLeft) {
  const FakeTree tree(Available(2 * kGiB));
  const uint64_t need = 12 * kGiB / 10;
  uint64_t second = 0;
  {
    qxplatform::MemoryReservation first;
    ASSERT_TRUE(qxplatform::ReserveMemory(need, first.taken, tree.Proc().c_str()));
    EXPECT_FALSE(qxplatform::ReserveMemory(need, second, tree.Proc().c_str()));
    EXPECT_EQ(second, 0u);
  }
  EXPECT_TRUE(qxplatform::ReserveMemory(need, second, tree.Proc().c_str()));
  qxplatform::ReleaseMemory(second);
}

}  // namespace
}  // namespace giftest
