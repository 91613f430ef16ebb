// How much memory the process can still be given, from /proc/meminfo and the memory cgroups,
// and the reservations of reads in flight. A read asks before it allocates, so nothing here
// allocates: the small files are read through buffers on the stack by the bounded reader, which
// none of them can make wait. A file that holds a limit and cannot be read fails the question,
// since the limit may still bind; one that is not there is no limit.
#include "qxplatform/memory_reach.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string_view>

#include "posix/bounded_reader.h"
#include "posix/kept_blocks.h"

namespace qxplatform {
namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

// What each file may hold at most: the mount table grows with the mounts (a host of containers
// has thousands, 150 bytes each), the others are a few KiB.
constexpr size_t kSmallFileBytes = size_t{64} << 10;
constexpr size_t kMountTableBytes = size_t{16} << 20;

using PathBuffer = std::array<char, PATH_MAX>;

// The three parts joined into `out`; false when they do not fit.
bool JoinPath(PathBuffer& out, std::string_view root, std::string_view middle,
              std::string_view file) {
  const int length = std::snprintf(
      out.data(), out.size(), "%.*s%.*s/%.*s", static_cast<int>(root.size()), root.data(),
      static_cast<int>(middle.size()), middle.data(), static_cast<int>(file.size()), file.data());
  return length > 0 && static_cast<size_t>(length) < out.size();
}

// The decimal number at the start of `text`, after blanks; kUnknown when there is none.
uint64_t LeadingNumber(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return kUnknown;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  return error == std::errc{} ? value : kUnknown;
}

uint64_t NumberInFile(int folder, const char* name, FirstFileError& question) {
  std::array<char, 64> buffer{};
  BoundedLineReader reader(folder, name, buffer, kSmallFileBytes, question);
  std::string_view line;
  return reader.Next(line) ? LeadingNumber(line) : kUnknown;
}

// The number after `key` on the line that starts with it, in a file of "key value" lines; an
// empty key is none. `missing`, when given, says whether the file is not there.
template <size_t N>
std::array<uint64_t, N> KeyedNumbers(int folder, const char* name,
                                     const std::array<std::string_view, N>& keys,
                                     FirstFileError& question, bool* missing = nullptr) {
  std::array<uint64_t, N> values{};
  values.fill(kUnknown);
  std::array<char, 256> buffer{};
  BoundedLineReader reader(folder, name, buffer, kSmallFileBytes, question);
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
// swap they may still use. kUnknown where none says.
struct CgroupReach {
  uint64_t memory = kUnknown;
  uint64_t swap = kUnknown;
};

// One cgroup hierarchy's files: the limit, the usage, the swap limit and usage (v1 has one file
// for memory and swap together, whose limit less the memory limit is the swap a cgroup may use),
// and the keys of memory.stat: those whose file cache the kernel can reclaim without writing
// (inactive + active - dirty - writeback), then v1's limits of the cgroup and all above it; and
// the magic number of the hierarchy's file system.
struct CgroupFiles {
  const char* limit = nullptr;
  const char* usage = nullptr;
  const char* swapLimit = nullptr;
  const char* swapUsage = nullptr;
  std::array<std::string_view, 6> statKeys{};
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

using StatNumbers = std::array<uint64_t, 6>;

uint64_t ReclaimableCache(const StatNumbers& stat) {
  const uint64_t inactive = stat[0];
  const uint64_t active = stat[1];
  const uint64_t dirty = stat[2];
  const uint64_t writeback = stat[3];
  if (inactive == kUnknown || active == kUnknown) return 0;
  const uint64_t cache = inactive + active;
  const uint64_t unclean =
      (dirty == kUnknown ? 0 : dirty) + (writeback == kUnknown ? 0 : writeback);
  return cache > unclean ? cache - unclean : 0;
}

uint64_t Less(uint64_t value, uint64_t less) { return value > less ? value - less : 0; }

// A sum that stops at kUnknown, for numbers a hostile file may make as large as it likes.
uint64_t Sum(uint64_t value, uint64_t more) {
  return more > kUnknown - value ? kUnknown : value + more;
}

// A product that stops at kUnknown, as Sum does.
uint64_t Times(uint64_t value, uint64_t factor) {
  return factor != 0 && value > kUnknown / factor ? kUnknown : value * factor;
}

uint64_t KiBToBytes(uint64_t kib) { return Times(kib, 1024); }

// Lowers `reach` to what the cgroup whose folder is open at `folder` allows. "max" (v2) is no
// limit; a cgroup without the files adds nothing. memory.stat costs the kernel most to write, so
// it is read only where the cgroup could bind, and at the mount's root in v1, whose stat names
// the limits of the cgroups above it, which the mount does not show.
void LowerToCgroup(int folder, const CgroupFiles& files, bool mountRoot, CgroupReach& reach,
                   FirstFileError& question) {
  uint64_t limit = NumberInFile(folder, files.limit, question);
  const uint64_t usage = NumberInFile(folder, files.usage, question);
  uint64_t swapLimit = NumberInFile(folder, files.swapLimit, question);
  const bool namesLimitsAbove = mountRoot && files.swapUsage == nullptr;
  StatNumbers stat{};
  stat.fill(kUnknown);
  if (namesLimitsAbove) {
    stat = KeyedNumbers(folder, "memory.stat", files.statKeys, question);
    limit = std::min(limit, stat[4]);
    swapLimit = std::min(swapLimit, stat[5]);
  }
  if (limit != kUnknown && usage != kUnknown && (limit <= usage || limit - usage < reach.memory)) {
    if (!namesLimitsAbove) stat = KeyedNumbers(folder, "memory.stat", files.statKeys, question);
    reach.memory = std::min(reach.memory, Less(limit, Less(usage, ReclaimableCache(stat))));
  }
  if (swapLimit == kUnknown) return;
  if (files.swapUsage == nullptr) {
    reach.swap = std::min(reach.swap, limit == kUnknown ? kUnknown : Less(swapLimit, limit));
    return;
  }
  const uint64_t swapUsage = NumberInFile(folder, files.swapUsage, question);
  reach.swap = std::min(reach.swap, Less(swapLimit, swapUsage == kUnknown ? 0 : swapUsage));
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

// Lowers `reach` to what the cgroup at `cgroupFolder` under `mount` and every cgroup above it up
// to the mount's root allow. The folders are opened one from the other, so a path of any length
// is walked. A mount point that cannot be opened, or that does not show the hierarchy, fails
// the question: mountinfo lists the mount, so a limit may bind there unseen.
void LowerToCgroupHeadroom(const char* mount, std::string_view cgroupFolder,
                           const CgroupFiles& files, bool kernelsMounts, CgroupReach& reach,
                           FirstFileError& question) {
  int opened = open(mount, O_PATH | O_DIRECTORY | O_CLOEXEC);
  OwnedDescriptor folder(-1);
  for (size_t at = 0;;) {
    // A cgroup removed since /proc/self/cgroup named it holds no process; a mount point that is
    // not there is hidden by another mount.
    if (opened == -1) {
      if (errno != ENOENT) question.Record(errno);
      if (errno == ENOENT && at == 0) question.Record(ENODEV);
      return;
    }
    folder.Replace(opened);
    if (at == 0 && !ShowsTheHierarchy(folder.value, files, kernelsMounts)) {
      question.Record(ENODEV);
      return;
    }
    LowerToCgroup(folder.value, files, at == 0, reach, question);
    at = cgroupFolder.find_first_not_of('/', at);
    if (at == std::string_view::npos) return;
    const size_t end = std::min(cgroupFolder.find('/', at), cgroupFolder.size());
    std::array<char, NAME_MAX + 1> name{};
    if (end - at >= name.size()) {
      question.Record(ENAMETOOLONG);
      return;
    }
    cgroupFolder.copy(name.data(), end - at, at);
    at = end;
    opened = openat(folder.value, name.data(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
}

bool ListsItem(std::string_view list, std::string_view item) {
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

// The next blank-separated field of `line` from `at`.
std::string_view NextField(std::string_view line, size_t& at) {
  const size_t start = std::min(line.find_first_not_of(' ', at), line.size());
  const size_t end = std::min(line.find(' ', start), line.size());
  at = end;
  return line.substr(start, end - start);
}

// A path field of mountinfo, where blanks, tabs, newlines and backslashes are written as \ooo.
bool UnescapeMountPath(std::string_view field, PathBuffer& out) {
  size_t used = 0;
  for (size_t at = 0; at < field.size(); ++at) {
    char character = field[at];
    if (character == '\\' && at + 3 < field.size()) {
      int code = 0;
      const auto [end, error] =
          std::from_chars(field.data() + at + 1, field.data() + at + 4, code, 8);
      if (error == std::errc{} && end == field.data() + at + 4) {
        character = static_cast<char>(code);
        at += 3;
      }
    }
    if (used + 1 >= out.size()) return false;
    out[used++] = character;
  }
  out[used] = '\0';
  return true;
}

// A memory cgroup of the process: its path in its hierarchy, from /proc/self/cgroup, and once a
// mount that shows it is found, the mount point and the cgroup's folder below it. v2 names the
// limits above a mount's root nowhere, so of its mounts the one with the highest root counts;
// v1's root names them in its memory.stat, so the first one does.
struct ProcessCgroup {
  explicit ProcessCgroup(bool highestRootCounts) : seeksTop(highestRootCounts) {}
  bool seeksTop;
  bool listed = false;
  bool placed = false;
  bool atTop = false;
  PathBuffer path{};
  PathBuffer mount{};
  std::string_view folder;
};

// Whether `cgroup` is the process's and a mount that would show it better may still be listed.
bool Sought(const ProcessCgroup& cgroup) {
  return cgroup.listed && (!cgroup.placed || (cgroup.seeksTop && !cgroup.atTop));
}

// Places `cgroup` in the mount of its hierarchy whose root is `root`, mounted at `mountPoint`,
// unless that mount cannot show it: its root is a cgroup that does not hold the process's, or
// the process's lies above it (paths outside the process's cgroup namespace begin with "/.." in
// both files, and a ".." left below the mount's root would lead out of the mount); or a mount it
// is placed in already has a root as high (a longer folder below the root is a higher root).
void PlaceCgroup(std::string_view root, std::string_view mountPoint, ProcessCgroup& cgroup) {
  const std::string_view path = cgroup.path.data();
  const std::string_view below =
      root == "/" ? path : path.substr(std::min(root.size(), path.size()));
  // A mount of a cgroup below the hierarchy's top shows that cgroup at its mount point.
  const bool holds = root == "/" || (path.starts_with(root) && (below.empty() || below[0] == '/'));
  const bool climbs = below == "/.." || below.starts_with("/../");
  if (!holds || climbs || mountPoint.size() >= cgroup.mount.size()) return;
  if (cgroup.placed && below.size() <= cgroup.folder.size()) return;
  mountPoint.copy(cgroup.mount.data(), mountPoint.size());
  cgroup.mount[mountPoint.size()] = '\0';
  cgroup.folder = below;
  cgroup.placed = true;
  cgroup.atTop = root == "/";
}

// Finds where the hierarchies of `v2` and `v1` are mounted, in one pass over mountinfo, which
// ends once neither is sought any more, since the kernel takes long to write a table of
// thousands of mounts. A mountinfo line: id, parent, major:minor, root, mount
// point, options, optional fields, "-", file system type, source, super options.
void PlaceCgroups(const char* mountinfo, ProcessCgroup& v2, ProcessCgroup& v1,
                  FirstFileError& question) {
  std::array<char, 2 * PATH_MAX + 512> buffer{};
  BoundedLineReader reader(AT_FDCWD, mountinfo, buffer, kMountTableBytes, question);
  for (std::string_view line; (Sought(v2) || Sought(v1)) && reader.Next(line);) {
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    size_t at = separator + 3;
    const std::string_view type = NextField(line, at);
    NextField(line, at);  // source
    const std::string_view superOptions = NextField(line, at);
    ProcessCgroup* cgroup = nullptr;
    if (type == "cgroup2") cgroup = &v2;
    if (type == "cgroup" && ListsItem(superOptions, "memory")) cgroup = &v1;
    if (cgroup == nullptr || !Sought(*cgroup)) continue;
    at = 0;
    for (int skipped = 0; skipped < 3; ++skipped) NextField(line, at);
    PathBuffer root;
    PathBuffer mountPoint;
    if (UnescapeMountPath(NextField(line, at), root) &&
        UnescapeMountPath(NextField(line, at), mountPoint)) {
      PlaceCgroup(root.data(), mountPoint.data(), *cgroup);
    } else {
      question.Record(ENAMETOOLONG);
    }
  }
  // A line too long for the buffer may be the mount that shows a cgroup still sought: its
  // limit may bind all the same.
  if ((Sought(v2) || Sought(v1)) && reader.skippedLongLine) question.Record(ENAMETOOLONG);
}

// What the process's memory cgroups allow. Each line of /proc/self/cgroup is
// "id:controllers:path": v2 has id 0 and no controllers, a v1 hierarchy lists its controllers.
// The kernel cuts a path longer than PATH_MAX - 1 to that length, so a path of that length may
// name another cgroup, or none: it fails the question.
CgroupReach CgroupMemory(const char* procRoot, FirstFileError& question) {
  CgroupReach reach;
  PathBuffer path;
  if (!JoinPath(path, procRoot, "", "self/cgroup")) return reach;
  ProcessCgroup v2(true);
  ProcessCgroup v1(false);
  {
    std::array<char, PATH_MAX + 256> buffer{};
    BoundedLineReader reader(AT_FDCWD, path.data(), buffer, kSmallFileBytes, question);
    for (std::string_view line; reader.Next(line);) {
      const size_t first = line.find(':');
      const size_t second = line.find(':', first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos) continue;
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const bool version2 = line.substr(0, first) == "0" && controllers.empty();
      if (!version2 && !ListsItem(controllers, "memory")) continue;
      ProcessCgroup& cgroup = version2 ? v2 : v1;
      const std::string_view cgroupPath = line.substr(second + 1);
      if (cgroupPath.size() >= cgroup.path.size() - 1) {
        question.Record(ENAMETOOLONG);
        continue;
      }
      cgroupPath.copy(cgroup.path.data(), cgroupPath.size());
      cgroup.path[cgroupPath.size()] = '\0';
      cgroup.listed = true;
    }
  }
  if (!v2.listed && !v1.listed) return reach;
  if (!JoinPath(path, procRoot, "", "self/mountinfo")) return reach;
  PlaceCgroups(path.data(), v2, v1, question);
  // Only the kernel's mount table names mount points whose file system can be asked.
  const bool kernelsMounts = std::string_view(procRoot) == "/proc";
  if (v2.placed) {
    LowerToCgroupHeadroom(v2.mount.data(), v2.folder, kV2Files, kernelsMounts, reach, question);
  }
  if (v1.placed) {
    LowerToCgroupHeadroom(v1.mount.data(), v1.folder, kV1Files, kernelsMounts, reach, question);
  }
  return reach;
}

// Available memory and free swap in bytes, from "Key:   123 kB" lines. Without meminfo (no
// /proc, or one that shows only processes) the kernel's free and buffer memory and free swap
// bound them instead: less than meminfo counts available, never nothing.
std::array<uint64_t, 2> SystemMemory(const char* procRoot, FirstFileError& question) {
  PathBuffer path;
  if (!JoinPath(path, procRoot, "", "meminfo")) return {kUnknown, kUnknown};
  bool missing = false;
  const auto [availableKiB, swapKiB] =
      KeyedNumbers<2>(AT_FDCWD, path.data(), {"MemAvailable:", "SwapFree:"}, question, &missing);
  struct sysinfo machine {};
  if (missing && sysinfo(&machine) == 0) {
    return {Times(Sum(machine.freeram, machine.bufferram), machine.mem_unit),
            Times(machine.freeswap, machine.mem_unit)};
  }
  return {KiBToBytes(availableKiB), swapKiB == kUnknown ? 0 : KiBToBytes(swapKiB)};
}

// What reads in flight have been promised, taken and given back without a lock, so that a fork
// while a read holds it leaves nothing locked; the generation, which a child of fork starts anew
// with nothing promised, since the threads that hold its copy of the count are not in it; and
// the bytes ever given back, of which those given back while a question read its files are
// taken from what it found within reach.
std::atomic<uint64_t> gReserved{0};
std::atomic<uint64_t> gGeneration{1};
std::atomic<uint64_t> gGivenBack{0};

void StartChildsGeneration() {
  gReserved.store(0);
  gGeneration.fetch_add(1);
}

[[gnu::constructor]] void ForgetReservationsInForkedChildren() {
  pthread_atfork(nullptr, nullptr, StartChildsGeneration);
}

// Whether `bytes` and their margin fit in `reachable` beside `reserved`; in this order no sum
// can wrap.
bool Fits(uint64_t bytes, uint64_t reachable, uint64_t reserved) {
  if (reachable == kUnknown) return reserved <= kUnknown - bytes;
  const uint64_t margin = MemoryMargin(bytes);
  return bytes <= reachable && margin <= reachable - bytes &&
         reserved <= reachable - bytes - margin;
}

}  // namespace
}  // namespace qxplatform

using qxplatform::kMemoryAskedFrom;
using qxplatform::kMemoryOutOfReach;

int qxplatform_ReachableMemory(const char* procRoot, uint64_t* bytes) {
  qxplatform::FirstFileError question;
  const auto [available, swap] = qxplatform::SystemMemory(procRoot, question);
  const qxplatform::CgroupReach cgroups = qxplatform::CgroupMemory(procRoot, question);
  if (question.value != 0) return question.value;
  const uint64_t system = qxplatform::Sum(
      available, available == qxplatform::kUnknown ? 0 : std::min(swap, cgroups.swap));
  *bytes = std::min(system, cgroups.memory);
  return 0;
}

namespace {

// A part given back while the files were read may be pages that the usage, read before they
// were touched, did not count, and that the reservations no longer hold: it is taken from what
// the question found. Only a part given back between that comparison and the taking asks the
// comparison again; the files are not read again.
int ReserveMemoryUnder(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                       const char* procRoot) {
  if (bytes < kMemoryAskedFrom) return 0;
  const uint64_t givenBackBefore = qxplatform::gGivenBack.load();
  const uint64_t generation = qxplatform::gGeneration.load();
  uint64_t reachable = 0;
  if (const int failure = qxplatform_ReachableMemory(procRoot, &reachable); failure != 0) {
    return failure;
  }
  uint64_t reserved = qxplatform::gReserved.load();
  for (;;) {
    const uint64_t givenBack = qxplatform::gGivenBack.load() - givenBackBefore;
    const uint64_t reach =
        reachable == qxplatform::kUnknown ? reachable : qxplatform::Less(reachable, givenBack);
    if (!qxplatform::Fits(bytes, reach, reserved)) return kMemoryOutOfReach;
    if (!qxplatform::gReserved.compare_exchange_weak(reserved, reserved + bytes)) continue;
    if (qxplatform::gGivenBack.load() - givenBackBefore == givenBack) break;
    reserved = qxplatform::gReserved.fetch_sub(bytes) - bytes;
  }
  reservation->taken = bytes;
  reservation->generation = generation;
  return 0;
}

// The blocks global memory keeps are not within reach, yet those the host touched hold pages
// that the usage counts: a need refused while blocks are kept is asked once more after they are
// given back, so that what the library keeps never refuses a read the machine can hold.
int ReserveMemoryGivingBackKept(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                                const char* procRoot) {
  const int answer = ReserveMemoryUnder(bytes, reservation, procRoot);
  if (answer != kMemoryOutOfReach || qxplatform::GiveBackKeptBlocks() == 0) return answer;
  return ReserveMemoryUnder(bytes, reservation, procRoot);
}

}  // namespace

int qxplatform_ReserveMemory(uint64_t bytes, qxplatform::MemoryReservation* reservation) {
  return ReserveMemoryGivingBackKept(bytes, reservation, "/proc");
}

#ifdef QXPLATFORM_TEST_HOOKS
int qxplatform_ReserveMemoryUnder(uint64_t bytes, qxplatform::MemoryReservation* reservation,
                                  const char* procRoot) {
  return ReserveMemoryGivingBackKept(bytes, reservation, procRoot);
}
#endif

void qxplatform_GiveBackMemory(qxplatform::MemoryReservation* reservation, uint64_t bytes) {
  const uint64_t part = std::min(bytes, reservation->taken);
  if (part == 0) return;
  reservation->taken -= part;
  if (reservation->generation != qxplatform::gGeneration.load()) return;
  qxplatform::gGivenBack.fetch_add(part);
  qxplatform::gReserved.fetch_sub(part);
}
