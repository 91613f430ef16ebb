// What the platform layer learns about the memory the process can have, from small trees shaped
// like /proc and the cgroup file systems, and how reads in flight share it.
#include "qxplatform/memory_reach.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "posix/cgroup_location.h"
#include "posix/reservation_ledger.h"
#include "qxplatform/global_memory_count.h"
#include "support/fixtures.h"

namespace giftest {
namespace {

using giftest::PrintTo;

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using TreeFiles = std::vector<std::pair<std::string, std::string>>;

// What a file of a fake tree holds to be made a FIFO instead, as one bound over a proc file.
constexpr char kFifo[] = "{fifo}";
// What a file of a fake tree starts with to be made a symbolic link to the rest instead.
constexpr std::string_view kLinkTo = "{link}";

// `path` as mountinfo names a mount point: a blank, a tab, a newline and a backslash in octal,
// as the kernel escapes them (a TMPDIR may hold any of them).
std::string AsMountinfoNames(const std::string& path) {
  std::string named;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto byte = static_cast<unsigned char>(c);
      named += {'\\', static_cast<char>('0' + (byte >> 6)),
                static_cast<char>('0' + ((byte >> 3) & 7)), static_cast<char>('0' + (byte & 7))};
    } else {
      named += c;
    }
  }
  return named;
}

// A fake tree in a scratch folder: "proc/..." and "cgroup/..." files. "{cgroup}" in a text stands
// for the absolute path of the fake cgroup folder, as mountinfo names mount points.
struct FakeTree {
  explicit FakeTree(const TreeFiles& files) {
    const std::string cgroup = AsMountinfoNames((folder.path / "cgroup").string());
    for (const auto& [name, text] : files) {
      std::string filled = text;
      for (size_t at; (at = filled.find("{cgroup}")) != std::string::npos;) {
        filled.replace(at, 8, cgroup);
      }
      std::filesystem::create_directories((folder.path / name).parent_path());
      if (filled == kFifo) {
        EXPECT_EQ(mkfifo((folder.path / name).c_str(), 0600), 0);
      } else if (filled.starts_with(kLinkTo)) {
        std::filesystem::create_directory_symlink(filled.substr(kLinkTo.size()),
                                                  folder.path / name);
      } else {
        folder.Write(name, {filled.begin(), filled.end()});
      }
    }
  }
  std::string Proc() const { return (folder.path / "proc").string(); }
  ScratchFolder folder;
};

// What the question answers for the tree at `proc`: the bytes, or the error number.
struct Answer {
  int failure = 0;
  uint64_t bytes = 0;
  bool operator==(const Answer&) const = default;
};

Answer Reachable(const std::string& proc) {
  Answer answer;
  answer.failure = qxplatform_ReachableMemory(proc.c_str(), &answer.bytes);
  return answer;
}

void PrintTo(const Answer& answer, std::ostream* out) {
  *out << "failure " << answer.failure << ", " << answer.bytes << " bytes";
}

struct ReachCase {
  const char* name;
  TreeFiles files;
  uint64_t expected;
  int failure = 0;
};

class Reach : public ::testing::TestWithParam<ReachCase> {};

constexpr char kMeminfo[] =
    "MemTotal:       16000000 kB\n"
    "MemFree:          100000 kB\n"
    "MemAvailable:    4096000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1024000 kB\n";
constexpr uint64_t kMeminfoBytes = (4096000 + 1024000) * uint64_t{1024};

// A case of the cgroups alone is given kMeminfo: without a meminfo the answer is bounded by the
// machine's free memory, which may be below the case's limit (a busy machine; 32-bit programs
// under qemu-user, whose sysinfo cuts the counts to 32 bits and keeps a unit of one byte).
TEST_P(Reach, IsTheLeastOfWhatIsKnown) {
  TreeFiles files = GetParam().files;
  const auto named = [](const auto& file) { return file.first == "proc/meminfo"; };
  if (std::none_of(files.begin(), files.end(), named)) files.emplace_back("proc/meminfo", kMeminfo);
  const FakeTree tree(files);
  EXPECT_EQ(Reachable(tree.Proc()), (Answer{GetParam().failure, GetParam().expected}));
}

// The v1 memory hierarchy and the v2 tree, mounted where a system mounts them.
constexpr char kV1Mount[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / {cgroup}/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / {cgroup}/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr char kV2Mount[] = "26 1 0:25 / {cgroup} rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";

std::string Repeated(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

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
        ReachCase{"AvailablePlusFreeSwap", {{"proc/meminfo", kMeminfo}}, kMeminfoBytes},
        // Kernels before 3.14 have no MemAvailable: free memory alone would refuse too much.
        ReachCase{
            "NoAvailableLine", {{"proc/meminfo", "MemFree: 100 kB\nSwapFree: 100 kB\n"}}, kUnknown},
        ReachCase{"NoSwapLine", {{"proc/meminfo", "MemAvailable: 100 kB\n"}}, 102400},
        // A last line too long for the reader's buffer is skipped whole, and what follows its
        // last full buffer is no line of its own.
        ReachCase{"TailOfALongLastLineIsNoLine",
                  {{"proc/meminfo",
                    "MemAvailable: 100 kB\n" + std::string(4096, 'x') + "MemAvailable: 1 kB"}},
                  102400},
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
        // A mount of the cgroup itself listed before the hierarchy's: the highest root counts,
        // as only it shows the limits above.
        ReachCase{
            "CgroupV2MountOfItsOwnCgroupListedFirst",
            {{"proc/meminfo", kMeminfo},
             {"proc/self/cgroup", "0::/box/job\n"},
             {"proc/self/mountinfo",
              "90 1 0:25 /box/job {cgroup}/job rw - cgroup2 cgroup2 rw\n" + std::string(kV2Mount)},
             {"cgroup/job/memory.max", "max\n"},
             {"cgroup/job/memory.current", "1000\n"},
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
        // A blank at the end of the mount point is the field's last escape.
        ReachCase{"CgroupV1MountPointEndingInABlank",
                  {{"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo",
                    "90 1 0:36 / {cgroup}/place\\040 rw - cgroup none rw,memory\n"},
                   {"cgroup/place /job/memory.limit_in_bytes", "536870912\n"},
                   {"cgroup/place /job/memory.usage_in_bytes", "268435456\n"}},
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
        // A cgroup two levels above the namespace's root and a mount of the level just above
        // it: the mount cannot show the cgroup, and the ".." left of its path below the mount's
        // root would lead out of the hierarchy, to a folder whose files are no cgroup's.
        ReachCase{"CgroupAboveTheMountsRootOutsideTheNamespace",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/../../job\n"},
                   {"proc/self/mountinfo", "26 1 0:25 /.. {cgroup} rw - cgroup2 cgroup2 rw\n"},
                   {"cgroup/memory.current", "0\n"},
                   {"job/memory.max", "1000\n"},
                   {"job/memory.current", "0\n"}},
                  kMeminfoBytes},
        // A cgroup above the namespace's root and a mount of that root: the ".." of its path
        // would lead from the mount point out of the hierarchy.
        ReachCase{"CgroupAboveTheNamespaceOfTheMount",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/../job\n"},
                   {"proc/self/mountinfo", "26 1 0:25 / {cgroup} rw - cgroup2 cgroup2 rw\n"},
                   {"cgroup/memory.current", "0\n"},
                   {"job/memory.max", "1000\n"},
                   {"job/memory.current", "0\n"}},
                  kMeminfoBytes},
        // The level just above the namespace's root is above the mount's root too.
        ReachCase{"CgroupJustAboveTheNamespaceOfTheMount",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/..\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/memory.current", "0\n"},
                   {"memory.max", "1000\n"},
                   {"memory.current", "0\n"}},
                  kMeminfoBytes},
        // A mount whose root lies above the namespace's shows a cgroup beside the namespace's
        // root below it, and its limit binds.
        ReachCase{"CgroupBesideTheNamespaceUnderAMountAboveIt",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/../job\n"},
                   {"proc/self/mountinfo", "26 1 0:25 /.. {cgroup} rw - cgroup2 cgroup2 rw\n"},
                   {"cgroup/job/memory.max", "536870912\n"},
                   {"cgroup/job/memory.current", "268435456\n"}},
                  256 * kMiB},
        // The namespace's own mount is found past the one it inherited.
        ReachCase{"PrivateNamespaceWithItsOwnMount",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo",
                    "26 1 0:25 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
                    "90 1 0:25 / {cgroup} rw - cgroup2 cgroup2 rw\n"},
                   {"cgroup/job/memory.max", "536870912\n"},
                   {"cgroup/job/memory.current", "268435456\n"}},
                  256 * kMiB},
        // A mount listed whose folder is not there is hidden by a later mount over the folder
        // above (a tmpfs over /sys/fs/cgroup): its limit may bind all the same.
        ReachCase{"CgroupMountPointHidden",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo",
                    "40 36 0:36 / {cgroup}/memory rw - cgroup cgroup rw,memory\n"}},
                  0,
                  ENODEV},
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
        // v1 mounted from a sub-cgroup, as container runtimes mount it: the limit of a cgroup
        // above the mount's root binds, and only the root's memory.stat names it.
        ReachCase{"CgroupV1LimitAboveTheMountsRoot",
                  {{"proc/self/cgroup", "4:memory:/docker/abc/job\n"},
                   {"proc/self/mountinfo",
                    "90 1 0:36 /docker/abc {cgroup}/memory rw - cgroup cgroup rw,memory\n"},
                   {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                   {"cgroup/memory/memory.usage_in_bytes", "268435456\n"},
                   {"cgroup/memory/memory.stat",
                    "hierarchical_memory_limit 536870912\nhierarchical_memsw_limit "
                    "9223372036854771712\n"},
                   {"cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "268435456\n"}},
                  256 * kMiB},
        // Free swap is within reach only as far as every cgroup may swap: not at all where v2's
        // swap.max is 0 or v1's limit of memory and swap together is the memory limit.
        ReachCase{"CgroupV2SwapMaxZero",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "max\n"},
                   {"cgroup/job/memory.current", "0\n"},
                   {"cgroup/job/memory.swap.max", "0\n"}},
                  4096000 * uint64_t{1024}},
        ReachCase{"CgroupV2SwapLeftBelowItsMax",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/memory.swap.max", "104857600\n"},
                   {"cgroup/memory.swap.current", "41943040\n"},
                   {"cgroup/job/memory.max", "max\n"},
                   {"cgroup/job/memory.current", "0\n"},
                   {"cgroup/job/memory.swap.max", "max\n"}},
                  4096000 * uint64_t{1024} + 60 * kMiB},
        ReachCase{"CgroupV1MemswEqualToTheLimit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/job/memory.limit_in_bytes", "8589934592\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "0\n"},
                   {"cgroup/memory/job/memory.memsw.limit_in_bytes", "8589934592\n"}},
                  4096000 * uint64_t{1024}},
        // A file put in place of one that holds a limit cannot make the question wait or read
        // on: a FIFO or a folder is refused, a file longer than the kernel writes is cut off,
        // and either fails the question, since the limit may still bind.
        ReachCase{"FifoInPlaceOfALimit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", kFifo},
                   {"cgroup/job/memory.current", "0\n"}},
                  0,
                  ENXIO},
        // No cgroup folder is a link: one is followed nowhere, as it could lead to any file.
        ReachCase{"CgroupFolderThatIsALink",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job", std::string(kLinkTo) + "../elsewhere"},
                   {"elsewhere/memory.max", "1000\n"},
                   {"elsewhere/memory.current", "0\n"}},
                  0,
                  ENOTDIR},
        // A limit or usage that holds no number is not taken for no limit: only a missing file
        // and "max" are.
        ReachCase{"EmptyLineInPlaceOfTheLimit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "\n"},
                   {"cgroup/job/memory.current", "0\n"}},
                  0,
                  EBADMSG},
        ReachCase{"WordsInPlaceOfTheV1Limit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo", kV1Mount},
                   {"cgroup/memory/job/memory.limit_in_bytes", "garbage\n"},
                   {"cgroup/memory/job/memory.usage_in_bytes", "0\n"}},
                  0,
                  EBADMSG},
        ReachCase{"EmptyUsage",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "1073741824\n"},
                   {"cgroup/job/memory.current", ""}},
                  0,
                  EBADMSG},
        ReachCase{"WordsInPlaceOfTheSwapLimit",
                  {{"proc/meminfo", kMeminfo},
                   {"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", kV2Mount},
                   {"cgroup/job/memory.max", "max\n"},
                   {"cgroup/job/memory.swap.max", "unlimited\n"}},
                  0,
                  EBADMSG},
        ReachCase{"FolderInPlaceOfMeminfo", {{"proc/meminfo/x", ""}}, 0, ENXIO},
        ReachCase{"MeminfoOfExactlyTheBound",
                  {{"proc/meminfo",
                    std::string(kMeminfo) + std::string(65536 - sizeof kMeminfo + 1, '\n')}},
                  kMeminfoBytes},
        ReachCase{"MeminfoLongerThanTheKernelWrites",
                  {{"proc/meminfo", std::string(kMeminfo) + std::string(70000, '\n')}},
                  0,
                  EFBIG},
        // The kernel cuts a longer path to PATH_MAX - 1 characters.
        ReachCase{"CgroupPathTheKernelMayHaveCut",
                  {{"proc/self/cgroup", "0::/" + std::string(PATH_MAX - 2, 'p') + "\n"}},
                  0,
                  ENAMETOOLONG},
        // A mountinfo line longer than the reader's buffer is skipped: one that is not a cgroup's
        // costs nothing, but one that is may show the limit, and a cgroup left unplaced fails
        // the question. Blanks in a mount point are written as \040, four bytes each.
        ReachCase{"LongLineBeforeTheMountIsSkipped",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo",
                    "1 1 0:1 / /x rw - overlay o rw," + std::string(20000, 'o') + "\n" + kV2Mount},
                   {"cgroup/job/memory.max", "536870912\n"},
                   {"cgroup/job/memory.current", "268435456\n"}},
                  256 * kMiB},
        ReachCase{"CgroupMountLineLongerThanTheBuffer",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", "26 1 0:25 / {cgroup}/" + Repeated("\\040", 2400) +
                                               " rw - cgroup2 cgroup2 rw\n"}},
                  0,
                  ENAMETOOLONG},
        ReachCase{"CgroupV1MountLineLongerThanTheBuffer",
                  {{"proc/self/cgroup", "4:memory:/job\n"},
                   {"proc/self/mountinfo", "40 36 0:36 / {cgroup}/" + Repeated("\\040", 2400) +
                                               " rw - cgroup cgroup rw,memory\n"}},
                  0,
                  ENAMETOOLONG},
        // A cgroup mount point that fits the line but not a path cannot be followed either.
        ReachCase{"CgroupMountPointLongerThanAPath",
                  {{"proc/self/cgroup", "0::/job\n"},
                   {"proc/self/mountinfo", "26 1 0:25 / {cgroup}/" + std::string(PATH_MAX, 'm') +
                                               " rw - cgroup2 cgroup2 rw\n"}},
                  0,
                  ENAMETOOLONG},
        // Garbage anywhere but in a limit's or a usage's file is ignored.
        ReachCase{"GarbageBesideTheLimitsIsIgnored",
                  {{"proc/meminfo", "MemAvailable: lots\n"},
                   {"proc/self/cgroup", "no colons here\n0::/job\n"},
                   {"proc/self/mountinfo", "garbage\n" + std::string(kV2Mount)},
                   {"cgroup/job/memory.max", "max\n"},
                   {"cgroup/job/memory.current", "1\n"}},
                  kUnknown}),
    CaseName<ReachCase>);

// A cgroup whose folder and mount point together are longer than PATH_MAX: 16 nested folders of
// 253 characters, made and removed one from the other, with the limit at the deepest.
TEST(Reach, CgroupDeeperThanOnePathCanNameIsWalked) {
  const std::string name(253, 'n');
  std::string cgroupPath;
  const FakeTree tree({{"proc/meminfo", kMeminfo}, {"proc/self/mountinfo", kV2Mount}});
  std::filesystem::create_directory(tree.folder.path / "cgroup");
  std::vector<int> folders{open((tree.folder.path / "cgroup").c_str(), O_PATH | O_DIRECTORY)};
  for (int depth = 0; depth < 16 && folders.back() != -1; ++depth) {
    EXPECT_EQ(mkdirat(folders.back(), name.c_str(), 0755), 0);
    folders.push_back(openat(folders.back(), name.c_str(), O_PATH | O_DIRECTORY));
    cgroupPath += "/" + name;
  }
  auto writeDeepest = [&](const char* file, std::string_view text) {
    const int descriptor = openat(folders.back(), file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(descriptor);
  };
  ASSERT_NE(folders.back(), -1);
  ASSERT_GT((tree.folder.path / "cgroup").string().size() + cgroupPath.size(), size_t{PATH_MAX});
  writeDeepest("memory.max", "536870912\n");
  writeDeepest("memory.current", "0\n");
  {
    std::ofstream out(tree.folder.path / "proc/self/cgroup");
    out << "0::" << cgroupPath << "\n";
  }
  EXPECT_EQ(Reachable(tree.Proc()), (Answer{0, 512 * kMiB}));
  for (size_t depth = folders.size() - 1; depth > 0; --depth) {
    unlinkat(folders[depth], "memory.max", 0);
    unlinkat(folders[depth], "memory.current", 0);
    close(folders[depth]);
    unlinkat(folders[depth - 1], name.c_str(), AT_REMOVEDIR);
  }
  close(folders[0]);
}

// A cgroup path's folder names are copied with their NUL, and one longer than NAME_MAX, which no
// folder can have, ends the walk.
TEST(Reach, CgroupFolderNamesFitWithTheirEnd) {
  for (const size_t length : {size_t{NAME_MAX}, size_t{NAME_MAX + 1}}) {
    const std::string path = "//" + std::string(length, 'n') + "/next";
    qxplatform::FolderName name;
    name.fill('x');
    size_t at = 0;
    bool tooLong = false;
    const bool named = qxplatform::NextFolderName(path, at, name, tooLong);
    EXPECT_EQ(named, length <= NAME_MAX) << length;
    EXPECT_EQ(tooLong, length > NAME_MAX) << length;
    if (named) {
      EXPECT_EQ(std::string_view(name.data()), std::string(length, 'n'));
      EXPECT_EQ(path.substr(at), "/next");
    }
  }
}

// Without meminfo (no /proc, or one mounted with subset=pid) the kernel's free memory, buffers
// and free swap bound what is within reach: never unknown, never more than the machine has.
TEST(Reach, NothingToReadIsBoundByTheMachine) {
  if (QXGIF_UNDER_EMULATOR && sizeof(void*) == 4) {
    GTEST_SKIP() << "qemu-user hands a 32-bit program sysinfo's counts cut to 32 bits with a unit "
                    "of one byte: the machine's total is not its own";
  }
  const FakeTree tree({});
  struct sysinfo machine {};
  ASSERT_EQ(sysinfo(&machine), 0);
  const Answer answer = Reachable(tree.Proc());
  EXPECT_EQ(answer.failure, 0);
  EXPECT_GT(answer.bytes, 0u);
  EXPECT_LE(answer.bytes,
            (uint64_t{machine.totalram} + machine.totalswap) * uint64_t{machine.mem_unit});
}

// A limit the process may not read (a sandbox's policy, or another user's cgroup) may bind all
// the same: the question fails with EACCES. The tree is read as a user other than root, who
// would read it anyway.
TEST(Reach, LimitThatMayNotBeReadFailsTheQuestion) {
  const FakeTree tree({{"proc/meminfo", kMeminfo},
                       {"proc/self/cgroup", "0::/job\n"},
                       {"proc/self/mountinfo", kV2Mount},
                       {"cgroup/job/memory.max", "536870912\n"},
                       {"cgroup/job/memory.current", "0\n"}});
  ASSERT_EQ(chmod((tree.folder.path / "cgroup/job/memory.max").c_str(), 0), 0);
  auto child = [&] {
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) std::_Exit(64);
    std::_Exit(Reachable(tree.Proc()) == Answer{EACCES, 0} ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A machine with exactly `available` bytes to give, in whole KiB; kUnknown: a meminfo that does
// not say.
TreeFiles Available(uint64_t available) {
  if (available == kUnknown) return {{"proc/meminfo", "MemFree: 100 kB\n"}};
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
  qxplatform::MemoryReservation reservation;
  const int answer = qxplatform_ReserveMemoryUnder(c.need, &reservation, tree.Proc().c_str());
  EXPECT_EQ(answer, c.fits ? 0 : qxplatform::kMemoryOutOfReach);
  EXPECT_EQ(reservation.taken, c.fits && c.need >= qxplatform::kMemoryAskedFrom ? c.need : 0);
}

constexpr uint64_t kNeed = 256 * kMiB;
constexpr uint64_t kNeedWithMargin = kNeed + 64 * kMiB + kNeed / 32;
// Far beyond the machine, within the address space, which bounds a need whatever the files say.
constexpr uint64_t kNothingKnownNeed = std::min<uint64_t>(64 * kGiB, SIZE_MAX / 2);

INSTANTIATE_TEST_SUITE_P(
    Cases, Reserve,
    ::testing::Values(ReserveCase{"JustBelowTheQuestion", 0, 32 * kMiB - 1, true},
                      ReserveCase{"FromTheQuestionOn", 0, 32 * kMiB, false},
                      ReserveCase{"MarginJustLeft", kNeedWithMargin, kNeed, true},
                      ReserveCase{"MarginShortByOneKiB", kNeedWithMargin - 1024, kNeed, false},
                      ReserveCase{"NeedBeyondAnySum", 64 * kGiB, kUnknown - 1, false},
                      ReserveCase{"NothingKnown", kUnknown, kNothingKnownNeed, true}),
    CaseName<ReserveCase>);

constexpr uint64_t kTwelveTenthsGiB = 12 * kGiB / 10;

// Two reads of 1.2 GiB in 2 GiB: the second is refused while the first holds its memory, let
// through once the first has given back the half it touched (which the usage then counts), and
// refused again once it holds both.
TEST(Reserve, ReadsInFlightCountAgainstWhatIsLeft) {
  const FakeTree tree(Available(2 * kGiB));
  qxplatform::MemoryReservation second;
  {
    qxplatform::MemoryReservation first;
    ASSERT_EQ(qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &first, tree.Proc().c_str()), 0);
    EXPECT_EQ(qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &second, tree.Proc().c_str()),
              qxplatform::kMemoryOutOfReach);
    EXPECT_EQ(second.taken, 0u);
    qxplatform_GiveBackMemory(&first, kTwelveTenthsGiB / 2);
    EXPECT_EQ(first.taken, kTwelveTenthsGiB / 2);
    ASSERT_EQ(qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &second, tree.Proc().c_str()), 0);
    qxplatform::MemoryReservation third;
    EXPECT_EQ(qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &third, tree.Proc().c_str()),
              qxplatform::kMemoryOutOfReach);
  }
  qxplatform_GiveBackMemory(&second, kUnknown);
  qxplatform::MemoryReservation again;
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &again, tree.Proc().c_str()), 0);
}

// Reads that end or fill their canvas while another asks give back parts all the time on a busy
// host; that question takes what was given back meanwhile from what it found, rather than being
// asked again until no part was given back during it, which a mount table of a few MB, read
// while parts come back every 100 us, would never see.
TEST(Reserve, PartsGivenBackWhileAskedDoNotStarveTheQuestion) {
  const FakeTree tree({{"proc/meminfo", "MemAvailable: 16777216 kB\n"},
                       {"proc/self/cgroup", "0::/job\n"},
                       {"proc/self/mountinfo", std::string(4 << 20, '\n') + kV2Mount},
                       {"cgroup/job/memory.max", "max\n"}});
  qxplatform::MemoryReservation held;
  ASSERT_EQ(qxplatform_ReserveMemoryUnder(kGiB, &held, tree.Proc().c_str()), 0);
  std::atomic<bool> asked{false};
  std::thread givingBack([&] {
    while (!asked.load()) {
      qxplatform_GiveBackMemory(&held, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  qxplatform::MemoryReservation reservation;
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kGiB, &reservation, tree.Proc().c_str()), 0);
  asked.store(true);
  givingBack.join();
}

// A part given back while the files were read may be pages the usage did not count yet: it is
// taken from what they showed. Here 1 GiB with its margin fits in 2 GiB beside the 512 MiB still
// held, but not in the 1.5 GiB left once the 512 MiB given back during the reading are taken off.
TEST(Reserve, PartGivenBackWhileTheFilesWereReadIsTakenFromWhatTheyShowed) {
  qxplatform::ReservationLedger ledger;
  qxplatform::MemoryReservation first;
  qxplatform::MemoryReservation second;
  ASSERT_EQ(
      qxplatform::TakeWithin(ledger, kGiB, 2 * kGiB, qxplatform::MarkBeforeReading(ledger), first),
      0);
  const qxplatform::LedgerBeforeReading before = qxplatform::MarkBeforeReading(ledger);
  qxplatform::GiveBackTo(ledger, first, kGiB / 2);
  EXPECT_EQ(qxplatform::TakeWithin(ledger, kGiB, 2 * kGiB, before, second),
            qxplatform::kMemoryOutOfReach);
  EXPECT_EQ(
      qxplatform::TakeWithin(ledger, kGiB, 2 * kGiB, qxplatform::MarkBeforeReading(ledger), second),
      0);
  // The test's own ledger holds them: the process's is given nothing back.
  qxplatform::GiveBackTo(ledger, first, kUnknown);
  qxplatform::GiveBackTo(ledger, second, kUnknown);
}

// Threads that reserve and give back at once share one count: room for two reads of 256 MiB,
// never more than two hold theirs together, and once all are done the count is back at nothing,
// two fit again and a third does not. The count is a word of the machine's own atomics, on
// 32-bit Arm and MIPS too, where 64-bit ones would be libatomic's locks.
TEST(Reserve, ThreadsReservingAtOnceShareOneCount) {
  const FakeTree tree(Available(kNeedWithMargin + kNeed));
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  constexpr int kParts = 64;
  std::atomic<int> holding{0};
  std::atomic<int> mostHolding{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        qxplatform::MemoryReservation reservation;
        if (qxplatform_ReserveMemoryUnder(kNeed, &reservation, tree.Proc().c_str()) != 0) continue;
        const int now = holding.fetch_add(1) + 1;
        for (int most = mostHolding.load();
             now > most && !mostHolding.compare_exchange_weak(most, now);) {
        }
        holding.fetch_sub(1);
        // In parts, as a read gives back what it touched: many more updates of the count.
        for (int part = 0; part < kParts; ++part) {
          qxplatform_GiveBackMemory(&reservation, kNeed / kParts);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(mostHolding.load(), 1);
  EXPECT_LE(mostHolding.load(), 2);
  qxplatform::MemoryReservation first;
  qxplatform::MemoryReservation second;
  qxplatform::MemoryReservation third;
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kNeed, &first, tree.Proc().c_str()), 0);
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kNeed, &second, tree.Proc().c_str()), 0);
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kNeed, &third, tree.Proc().c_str()),
            qxplatform::kMemoryOutOfReach);
}

// A limit the question could not read is not taken for no limit: a reservation asked for then
// is refused with the reason and takes nothing.
TEST(Reserve, UnreadableLimitRefusesWithItsReason) {
  const FakeTree tree(TreeFiles{{"proc/meminfo", kFifo}});
  qxplatform::MemoryReservation reservation;
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kNeed, &reservation, tree.Proc().c_str()), ENXIO);
  EXPECT_EQ(reservation.taken, 0u);
}

// The blocks global memory keeps for reuse are not within reach: a block the host freed
// untouched holds no memory, and one the next bitmap can reuse stays kept for it. With nothing
// available but a kept 100 MiB block a read is refused, once the block is given back and the
// question asked again.
TEST(Reserve, KeptGlobalBlocksAreNotWithinReach) {
  const FakeTree tree(Available(0));
  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 100 * kMiB));
  ASSERT_NE(qxplatform_CachedGlobalBytes(), 0u);
  qxplatform::MemoryReservation reservation;
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(32 * kMiB, &reservation, tree.Proc().c_str()),
            qxplatform::kMemoryOutOfReach);
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), 0u);
}

// Two reads at once after blocks were kept: the second's question read the usage while the kept
// block was still mapped, and the first took it (its bitmap is of another length) before the
// second had the blocks given back, which then finds none. The second is asked once more, and
// the tree, rewritten meanwhile, shows the memory the block left.
TEST(Reserve, KeptBlocksGivenBackByAnotherReadDuringTheQuestionAreAskedAgain) {
  const FakeTree tree(Available(0));
  GlobalFree(GlobalAlloc(GMEM_MOVEABLE, 100 * kMiB));
  ASSERT_NE(qxplatform_CachedGlobalBytes(), 0u);
  qxplatform_StopNextRefusedMemoryQuestion();
  qxplatform::MemoryReservation reservation;
  int answer = 1;
  std::thread second(
      [&] { answer = qxplatform_ReserveMemoryUnder(kNeed, &reservation, tree.Proc().c_str()); });
  qxplatform_AwaitStoppedMemoryQuestion();
  const HGLOBAL firstsBitmap = GlobalAlloc(GMEM_MOVEABLE, 50 * kMiB);
  EXPECT_EQ(qxplatform_CachedGlobalBytes(), 0u);
  const std::string meminfo = Available(2 * kGiB)[0].second;
  tree.folder.Write("proc/meminfo", {meminfo.begin(), meminfo.end()});
  qxplatform_ResumeMemoryQuestion();
  second.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(reservation.taken, kNeed);
  GlobalFree(firstsBitmap);
}

// The other thread of the fork test, which holds 1.2 GiB of the tree at `proc` until it is done.
// A plain thread: a child of fork has no copy of it, and so none of what std::thread allocates.
struct HoldingThread {
  std::string proc;
  std::latch held{1};
  std::latch done{1};
};

void* HoldReservation(void* argument) {
  auto& holding = *static_cast<HoldingThread*>(argument);
  qxplatform::MemoryReservation othersOwn;
  EXPECT_EQ(qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &othersOwn, holding.proc.c_str()), 0);
  holding.held.count_down();
  holding.done.wait();
  return nullptr;
}

// A fork while a reservation is held, on another thread or on the forking one: the child starts
// with nothing reserved, and its copy of the parent's reservation gives nothing back when it
// goes, so what the child reserves itself still counts.
TEST(Reserve, ForkedChildStartsWithNothingReserved) {
  const FakeTree tree(Available(2 * kGiB));
  qxplatform::MemoryReservation forkingThreads;
  ASSERT_EQ(
      qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB / 4, &forkingThreads, tree.Proc().c_str()), 0);
  HoldingThread holding{tree.Proc()};
  pthread_t other{};
  ASSERT_EQ(pthread_create(&other, nullptr, HoldReservation, &holding), 0);
  holding.held.wait();
  const pid_t pid = fork();
  if (pid == 0) {
    int faults = 0;
    qxplatform_GiveBackMemory(&forkingThreads, kUnknown);
    qxplatform::MemoryReservation first;
    qxplatform::MemoryReservation second;
    if (qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &first, tree.Proc().c_str()) != 0)
      faults |= 1;
    if (qxplatform_ReserveMemoryUnder(kTwelveTenthsGiB, &second, tree.Proc().c_str()) !=
        qxplatform::kMemoryOutOfReach) {
      faults |= 2;
    }
    std::_Exit(faults);
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  holding.done.count_down();
  pthread_join(other, nullptr);
}

}  // namespace
}  // namespace giftest
