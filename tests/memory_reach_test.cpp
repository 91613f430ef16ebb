// What the platform layer learns about the memory the process can have, from small trees shaped
// like /proc and /sys/fs/cgroup.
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

std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

struct ReachCase {
  const char* name;
  // Files of the fake tree: "proc/..." or "cgroup/...", and their text.
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t expected;
};

class Reach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(Reach, IsTheLeastOfWhatIsKnown) {
  ScratchFolder folder;
  for (const auto& [name, text] : GetParam().files) {
    std::filesystem::create_directories((folder.path / name).parent_path());
    folder.Write(name, Text(text));
  }
  const std::string proc = (folder.path / "proc").string();
  const std::string cgroup = (folder.path / "cgroup").string();
  EXPECT_EQ(qxplatform::ReachableMemory(proc.c_str(), cgroup.c_str()), GetParam().expected);
}

constexpr char kMeminfo[] =
    "MemTotal:       16000000 kB\n"
    "MemFree:          100000 kB\n"
    "MemAvailable:    4096000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1024000 kB\n";
constexpr uint64_t kMeminfoBytes = (4096000 + 1024000) * uint64_t{1024};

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
                   {"cgroup/box/job/memory.max", "2147483648\n"},
                   {"cgroup/box/job/memory.current", "1073741824\n"}},
                  1024 * kMiB},
        // A limit higher up binds too; "max" is no limit.
        ReachCase{"CgroupV2ParentLimit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/box/job\n"},
                   {"cgroup/box/job/memory.max", "max\n"},
                   {"cgroup/box/job/memory.current", "1000\n"},
                   {"cgroup/box/memory.max", "300000000\n"},
                   {"cgroup/box/memory.current", "100000000\n"}},
                  200000000},
        ReachCase{"CgroupV2UnlimitedLeavesMeminfo",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"cgroup/job/memory.max", "max\n"},
                   {"cgroup/job/memory.current", "1000\n"}},
                  kMeminfoBytes},
        ReachCase{"CgroupOverItsLimit",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"cgroup/job/memory.max", "1000\n"},
                   {"cgroup/job/memory.current", "4096\n"}},
                  0},
        ReachCase{"CgroupV1MemoryHierarchy",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "5:cpu,cpuacct:/job\n4:memory:/job\n0::/\n"},
                   {"cgroup/memory/job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        // A cgroup namespace's root, and a container whose mount is its own cgroup: the
        // nearest level that has the files answers.
        ReachCase{"CgroupV1NamespaceRoot",
                  {{"proc/self/cgroup", "4:memory:/\n"},
                   {"cgroup/memory/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"CgroupV1PathNotUnderTheMount",
                  {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
                   {"cgroup/memory/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/memory/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"GarbageIsIgnored",
                  {{"proc/meminfo", "MemAvailable: lots\n"},
                   {"proc/self/cgroup", "no colons here\n0::/job\n"},
                   {"cgroup/job/memory.max", "\n"},
                   {"cgroup/job/memory.current", "1\n"}},
                  kUnknown}),
    CaseName<ReachCase>);

TEST(MemoryWithinReach, SmallNeedsAreAlwaysWithinReach) {
  EXPECT_TRUE(qxplatform::MemoryWithinReach(32 * kMiB - 1));
  EXPECT_FALSE(qxplatform::MemoryWithinReach(kUnknown - 1));
}

}  // namespace
}  // namespace giftest
