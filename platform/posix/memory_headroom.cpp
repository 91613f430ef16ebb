// A file that holds a limit and cannot be read fails the answer, since the limit may still bind;
// one that is not there is no limit. The files are read through buffers on the stack.
#include "posix/memory_headroom.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "posix/bounded_reader.h"
#include "posix/cgroup_location.h"
#include "qxplatform/memory_reach.h"

namespace qxplatform {
namespace {

// The decimal number at the start of `text`, after blanks; kUnbounded when there is none.
uint64_t LeadingNumber(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return kUnbounded;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  return error == std::errc{} ? value : kUnbounded;
}

// The number in a limit's or a usage's file; kUnbounded where the file is not there or says
// "max", which are no limit. A file that holds no number (empty, or words) is recorded as a limit
// that cannot be read (EBADMSG), since the limit it stands for may still bind.
uint64_t NumberInFile(int folder, const char* name, FirstFileError& unreadLimit) {
  std::array<char, 64> buffer{};
  BoundedLineReader reader(folder, name, buffer, kSmallFileBytes, unreadLimit);
  std::string_view line;
  const bool read = reader.Next(line);
  // cppcheck-suppress knownConditionTrueFalse ; Next() fills `line` through its reference
  if (reader.missing || (read && line == "max")) return kUnbounded;
  const uint64_t number = read ? LeadingNumber(line) : kUnbounded;
  if (number == kUnbounded) unreadLimit.Record(EBADMSG);
  return number;
}

// The number after each of `keys` on the line that starts with it, in a file of "key value"
// lines; an empty key is none. `missing`, when given, says whether the file is not there.
template <size_t N>
std::array<uint64_t, N> KeyedNumbers(int folder, const char* name,
                                     const std::array<std::string_view, N>& keys,
                                     FirstFileError& unreadLimit, bool* missing = nullptr) {
  std::array<uint64_t, N> values{};
  values.fill(kUnbounded);
  std::array<char, 256> buffer{};
  BoundedLineReader reader(folder, name, buffer, kSmallFileBytes, unreadLimit);
  for (std::string_view line; reader.Next(line);) {
    for (size_t i = 0; i < N; ++i) {
      if (!keys[i].empty() && line.starts_with(keys[i])) {
        values[i] = LeadingNumber(line.substr(keys[i].size()));
      }
    }
  }
  if (missing != nullptr) *missing = reader.missing;
  return values;
}

// What the cgroups leave the process: the least of their limits less their usage, and the least
// swap they may still use.
struct CgroupHeadroom {
  uint64_t memory = kUnbounded;
  uint64_t swap = kUnbounded;
};

// The keys of memory.stat, in this order: those whose file cache the kernel can reclaim without
// writing (inactive + active - dirty - writeback), then v1's limits of the cgroup and all above.
enum StatKey : size_t {
  kInactiveFile,
  kActiveFile,
  kDirtyFile,
  kFileUnderWriteback,
  kLimitAbove,
  kMemoryAndSwapLimitAbove,
  kStatKeys
};
using StatNumbers = std::array<uint64_t, kStatKeys>;

// One cgroup hierarchy's files: the limit, the usage, the swap limit and usage (v1 has one file
// for memory and swap together, whose limit less the memory limit is the swap a cgroup may use),
// the keys of memory.stat; and the magic number of the hierarchy's file system.
struct CgroupFiles {
  const char* limit = nullptr;
  const char* usage = nullptr;
  const char* swapLimit = nullptr;
  const char* swapUsage = nullptr;
  std::array<std::string_view, kStatKeys> statKeys{};
  decltype(statfs::f_type) fileSystem = 0;
};
constexpr CgroupFiles kV2Files{"memory.max",
                               "memory.current",
                               "memory.swap.max",
                               "memory.swap.current",
                               {"inactive_file ", "active_file ", "file_dirty ", "file_writeback "},
                               CGROUP2_SUPER_MAGIC};
constexpr CgroupFiles kV1Files{
    "memory.limit_in_bytes",
    "memory.usage_in_bytes",
    "memory.memsw.limit_in_bytes",
    nullptr,
    {"total_inactive_file ", "total_active_file ", "total_dirty ", "total_writeback ",
     "hierarchical_memory_limit ", "hierarchical_memsw_limit "},
    CGROUP_SUPER_MAGIC};

uint64_t ReclaimableCache(const StatNumbers& stat) {
  const uint64_t inactive = stat[kInactiveFile];
  const uint64_t active = stat[kActiveFile];
  const uint64_t dirty = stat[kDirtyFile];
  const uint64_t writeback = stat[kFileUnderWriteback];
  if (inactive == kUnbounded || active == kUnbounded) return 0;
  const uint64_t cache = inactive + active;
  const uint64_t unclean =
      (dirty == kUnbounded ? 0 : dirty) + (writeback == kUnbounded ? 0 : writeback);
  return cache > unclean ? cache - unclean : 0;
}

// Lowers `headroom` to what the cgroup whose folder is open at `folder` allows. "max" (v2) is no
// limit; a cgroup without the files adds nothing. memory.stat costs the kernel most to write, so
// it is read only where the cgroup could bind, and at the mount's root in v1, whose stat names
// the limits of the cgroups above it, which the mount does not show.
void LowerToCgroup(int folder, const CgroupFiles& files, bool mountRoot, CgroupHeadroom& headroom,
                   FirstFileError& unreadLimit) {
  uint64_t limit = NumberInFile(folder, files.limit, unreadLimit);
  const uint64_t usage = NumberInFile(folder, files.usage, unreadLimit);
  uint64_t swapLimit = NumberInFile(folder, files.swapLimit, unreadLimit);
  const bool namesLimitsAbove = mountRoot && files.swapUsage == nullptr;
  StatNumbers stat{};
  stat.fill(kUnbounded);
  if (namesLimitsAbove) {
    stat = KeyedNumbers(folder, "memory.stat", files.statKeys, unreadLimit);
    limit = std::min(limit, stat[kLimitAbove]);
    swapLimit = std::min(swapLimit, stat[kMemoryAndSwapLimitAbove]);
  }
  if (limit != kUnbounded && usage != kUnbounded &&
      (limit <= usage || limit - usage < headroom.memory)) {
    if (!namesLimitsAbove) stat = KeyedNumbers(folder, "memory.stat", files.statKeys, unreadLimit);
    headroom.memory = std::min(
        headroom.memory, SubtractOrZero(limit, SubtractOrZero(usage, ReclaimableCache(stat))));
  }
  if (swapLimit == kUnbounded) return;
  if (files.swapUsage == nullptr) {
    headroom.swap = std::min(headroom.swap,
                             limit == kUnbounded ? kUnbounded : SubtractOrZero(swapLimit, limit));
    return;
  }
  const uint64_t swapUsage = NumberInFile(folder, files.swapUsage, unreadLimit);
  headroom.swap =
      std::min(headroom.swap, SubtractOrZero(swapLimit, swapUsage == kUnbounded ? 0 : swapUsage));
}

// Whether the folder open at `folder`, a mount point that mountinfo lists, shows the hierarchy:
// a file system mounted over it later (a tmpfs over /sys/fs/cgroup/memory) hides the cgroups,
// and their limits still bind. A fake tree in tests is on an ordinary file system and is not
// asked.
bool ShowsTheHierarchy(int folder, const CgroupFiles& files, bool kernelsMounts) {
  struct statfs fileSystem {};
  return !kernelsMounts ||
         (fstatfs(folder, &fileSystem) == 0 && fileSystem.f_type == files.fileSystem);
}

// Lowers `headroom` to what `cgroup` and every cgroup above it up to its mount's root allow. The
// folders are opened one from the other, never through a link, so a path of any length is
// walked. A mount point that cannot be opened, or that does not show the hierarchy, fails the
// answer: mountinfo lists the mount, so a limit may bind there unseen.
void LowerAlongCgroupPath(const MemoryCgroup& cgroup, const CgroupFiles& files, bool kernelsMounts,
                          CgroupHeadroom& headroom, FirstFileError& unreadLimit) {
  int opened = open(cgroup.mountPoint.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  OwnedDescriptor folder(-1);
  FolderName name{};
  bool tooLong = false;
  for (size_t at = 0;;) {
    const bool atMountRoot = at == 0;
    // A cgroup removed since /proc/self/cgroup named it holds no process; a mount point that is
    // not there is hidden by another mount.
    if (opened == -1) {
      if (errno != ENOENT) unreadLimit.Record(errno);
      if (errno == ENOENT && atMountRoot) unreadLimit.Record(ENODEV);
      return;
    }
    folder.Replace(opened);
    if (atMountRoot && !ShowsTheHierarchy(folder.value, files, kernelsMounts)) {
      unreadLimit.Record(ENODEV);
      return;
    }
    LowerToCgroup(folder.value, files, atMountRoot, headroom, unreadLimit);
    if (!NextFolderName(cgroup.folderBelowMount, at, name, tooLong)) {
      if (tooLong) unreadLimit.Record(ENAMETOOLONG);
      return;
    }
    opened = openat(folder.value, name.data(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
}

CgroupHeadroom CgroupHeadroomUnder(const char* procRoot, FirstFileError& unreadLimit) {
  ProcessMemoryCgroups cgroups;
  LocateMemoryCgroups(procRoot, cgroups, unreadLimit);
  // Only the kernel's mount table names mount points whose file system can be asked.
  const bool kernelsMounts = std::string_view(procRoot) == "/proc";
  CgroupHeadroom headroom;
  if (cgroups.v2.mountFound) {
    LowerAlongCgroupPath(cgroups.v2, kV2Files, kernelsMounts, headroom, unreadLimit);
  }
  if (cgroups.v1.mountFound) {
    LowerAlongCgroupPath(cgroups.v1, kV1Files, kernelsMounts, headroom, unreadLimit);
  }
  return headroom;
}

struct MachineMemory {
  uint64_t available = kUnbounded;
  uint64_t freeSwap = kUnbounded;
};

// Available memory and free swap in bytes, from "Key:   123 kB" lines. Without meminfo (no
// /proc, or one that shows only processes) the kernel's free and buffer memory and free swap
// bound them instead: less than meminfo counts available, never nothing.
MachineMemory MachineMemoryUnder(const char* procRoot, FirstFileError& unreadLimit) {
  PathBuffer path;
  if (!JoinPath(path, procRoot, "meminfo")) return {};
  bool missing = false;
  const auto [availableKiB, swapKiB] =
      KeyedNumbers<2>(AT_FDCWD, path.data(), {"MemAvailable:", "SwapFree:"}, unreadLimit, &missing);
  struct sysinfo machine {};
  if (missing && sysinfo(&machine) == 0) {
    return {MultiplyCapped(AddCapped(machine.freeram, machine.bufferram), machine.mem_unit),
            MultiplyCapped(machine.freeswap, machine.mem_unit)};
  }
  return {MultiplyCapped(availableKiB, 1024),
          swapKiB == kUnbounded ? 0 : MultiplyCapped(swapKiB, 1024)};
}

}  // namespace
}  // namespace qxplatform

int qxplatform_ReachableMemory(const char* procRoot, uint64_t* bytes) {
  using namespace qxplatform;
  FirstFileError unreadLimit;
  const MachineMemory machine = MachineMemoryUnder(procRoot, unreadLimit);
  const CgroupHeadroom cgroups = CgroupHeadroomUnder(procRoot, unreadLimit);
  if (unreadLimit.value != 0) return unreadLimit.value;
  const uint64_t system =
      AddCapped(machine.available,
                machine.available == kUnbounded ? 0 : std::min(machine.freeSwap, cgroups.swap));
  *bytes = std::min(system, cgroups.memory);
  return 0;
}
