// How much memory the process can still be given, from /proc/meminfo and the memory cgroups,
// and the reservations of reads in flight. A read asks before it allocates, so nothing here
// allocates: the small files are read with open and read into buffers on the stack, a line at a
// time, so a long file is read whole however long it is.
#include "qxplatform/memory_reach.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>

namespace qxplatform {
namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

using PathBuffer = std::array<char, PATH_MAX>;

// The lines of a file, read through a buffer of the caller's. A line longer than the buffer is
// skipped whole: no path in it could be opened anyway.
struct LineReader {
  LineReader(const char* path, std::span<char> space)
      : descriptor(open(path, O_RDONLY | O_CLOEXEC)), buffer(space) {}
  ~LineReader() {
    if (descriptor != -1) close(descriptor);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool Next(std::string_view& line) {
    for (;;) {
      const std::string_view held(buffer.data() + begin, end - begin);
      const size_t newline = held.find('\n');
      if (newline != std::string_view::npos) {
        begin += newline + 1;
        if (skipping) {
          skipping = false;
          continue;
        }
        line = held.substr(0, newline);
        return true;
      }
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (end == buffer.size()) {
        skipping = true;
        end = 0;
      }
      const ssize_t got =
          descriptor == -1 ? 0 : read(descriptor, buffer.data() + end, buffer.size() - end);
      if (got <= 0) {
        // A last line without its newline still counts.
        line = std::string_view(buffer.data(), end);
        const bool last = end != 0 && !skipping;
        end = 0;
        return last;
      }
      end += static_cast<size_t>(got);
    }
  }

  int descriptor;
  std::span<char> buffer;
  size_t begin = 0;
  size_t end = 0;
  bool skipping = false;
};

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

uint64_t NumberInFile(const char* path) {
  std::array<char, 64> buffer{};
  LineReader reader(path, buffer);
  std::string_view line;
  return reader.Next(line) ? LeadingNumber(line) : kUnknown;
}

// The number after `key` on the line that starts with it, in a file of "key value" lines.
template <size_t N>
std::array<uint64_t, N> KeyedNumbers(const char* path,
                                     const std::array<std::string_view, N>& keys) {
  std::array<uint64_t, N> values{};
  values.fill(kUnknown);
  std::array<char, 256> buffer{};
  LineReader reader(path, buffer);
  for (std::string_view line; reader.Next(line);) {
    for (size_t i = 0; i < N; ++i) {
      if (line.starts_with(keys[i])) values[i] = LeadingNumber(line.substr(keys[i].size()));
    }
  }
  return values;
}

uint64_t SystemMemory(const char* procRoot) {
  PathBuffer path;
  if (!JoinPath(path, procRoot, "", "meminfo")) return kUnknown;
  // "Key:   123 kB"
  const auto [availableKiB, swapKiB] = KeyedNumbers<2>(path.data(), {"MemAvailable:", "SwapFree:"});
  if (availableKiB == kUnknown) return kUnknown;
  return (availableKiB + (swapKiB == kUnknown ? 0 : swapKiB)) * 1024;
}

// One cgroup hierarchy's files: the limit, the usage, and the keys of memory.stat whose file
// cache the kernel can reclaim without writing: inactive + active - dirty - writeback.
struct CgroupFiles {
  const char* limit = nullptr;
  const char* usage = nullptr;
  std::array<std::string_view, 4> cacheKeys{};
};
constexpr CgroupFiles kV2Files{
    "memory.max",
    "memory.current",
    {"inactive_file ", "active_file ", "file_dirty ", "file_writeback "}};
constexpr CgroupFiles kV1Files{
    "memory.limit_in_bytes",
    "memory.usage_in_bytes",
    {"total_inactive_file ", "total_active_file ", "total_dirty ", "total_writeback "}};

uint64_t ReclaimableCache(const char* statPath, const CgroupFiles& files) {
  const auto [inactive, active, dirty, writeback] = KeyedNumbers<4>(statPath, files.cacheKeys);
  if (inactive == kUnknown || active == kUnknown) return 0;
  const uint64_t cache = inactive + active;
  const uint64_t unclean =
      (dirty == kUnknown ? 0 : dirty) + (writeback == kUnknown ? 0 : writeback);
  return cache > unclean ? cache - unclean : 0;
}

// Lowers `headroom` to what the cgroup at `folder` under `mount` and every cgroup above it still
// allow: the least of their limits less what they use beyond reclaimable cache. "max" (v2) is no
// limit; a level without the files adds nothing. memory.stat costs the kernel most to write, so
// it is read only where the level could bind.
void LowerToCgroupHeadroom(std::string_view mount, std::string_view folder,
                           const CgroupFiles& files, uint64_t& headroom) {
  for (;;) {
    PathBuffer limitPath;
    PathBuffer usagePath;
    PathBuffer statPath;
    if (JoinPath(limitPath, mount, folder, files.limit) &&
        JoinPath(usagePath, mount, folder, files.usage) &&
        JoinPath(statPath, mount, folder, "memory.stat")) {
      const uint64_t limit = NumberInFile(limitPath.data());
      uint64_t usage = NumberInFile(usagePath.data());
      if (limit != kUnknown && usage != kUnknown && (limit <= usage || limit - usage < headroom)) {
        usage -= std::min(usage, ReclaimableCache(statPath.data(), files));
        headroom = std::min(headroom, limit > usage ? limit - usage : 0);
      }
    }
    if (folder.empty() || folder == "/") return;
    const size_t slash = folder.rfind('/');
    folder = slash == std::string_view::npos ? std::string_view{} : folder.substr(0, slash);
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
// mount that shows it is found, the mount point and the cgroup's folder below it.
struct ProcessCgroup {
  bool listed = false;
  bool placed = false;
  PathBuffer path{};
  PathBuffer mount{};
  std::string_view folder;
};

// Places `cgroup` in the mount of its hierarchy whose root is `root`, mounted at `mountPoint`,
// unless that mount cannot show it: its root lies outside the process's cgroup namespace ("/.."
// in mountinfo), or is a cgroup that does not hold the process's.
void PlaceCgroup(std::string_view root, std::string_view mountPoint, ProcessCgroup& cgroup) {
  const std::string_view path = cgroup.path.data();
  if (root == "/.." || root.starts_with("/../")) return;
  const std::string_view below =
      root == "/" ? path : path.substr(std::min(root.size(), path.size()));
  // A mount of a cgroup below the hierarchy's top shows that cgroup at its mount point.
  const bool holds = root == "/" || (path.starts_with(root) && (below.empty() || below[0] == '/'));
  if (!holds || mountPoint.size() >= cgroup.mount.size()) return;
  mountPoint.copy(cgroup.mount.data(), mountPoint.size());
  cgroup.mount[mountPoint.size()] = '\0';
  cgroup.folder = below;
  cgroup.placed = true;
}

// Finds where the hierarchies of `v2` and `v1` are mounted, in one pass over mountinfo; the first
// mount that shows each counts. A mountinfo line: id, parent, major:minor, root, mount point,
// options, optional fields, "-", file system type, source, super options.
void PlaceCgroups(const char* procRoot, ProcessCgroup& v2, ProcessCgroup& v1) {
  PathBuffer path;
  if (!JoinPath(path, procRoot, "", "self/mountinfo")) return;
  std::array<char, 2 * PATH_MAX + 512> buffer{};
  LineReader reader(path.data(), buffer);
  for (std::string_view line; reader.Next(line);) {
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    size_t at = separator + 3;
    const std::string_view type = NextField(line, at);
    NextField(line, at);  // source
    const std::string_view superOptions = NextField(line, at);
    ProcessCgroup* cgroup = nullptr;
    if (type == "cgroup2") cgroup = &v2;
    if (type == "cgroup" && ListsItem(superOptions, "memory")) cgroup = &v1;
    if (cgroup == nullptr || !cgroup->listed || cgroup->placed) continue;
    at = 0;
    for (int skipped = 0; skipped < 3; ++skipped) NextField(line, at);
    PathBuffer root;
    PathBuffer mountPoint;
    if (UnescapeMountPath(NextField(line, at), root) &&
        UnescapeMountPath(NextField(line, at), mountPoint)) {
      PlaceCgroup(root.data(), mountPoint.data(), *cgroup);
    }
  }
}

// Lowers `headroom` to what the process's memory cgroups allow. Each line of /proc/self/cgroup is
// "id:controllers:path": v2 has id 0 and no controllers, a v1 hierarchy lists its controllers.
void LowerToCgroupMemory(const char* procRoot, uint64_t& headroom) {
  PathBuffer path;
  if (!JoinPath(path, procRoot, "", "self/cgroup")) return;
  ProcessCgroup v2;
  ProcessCgroup v1;
  {
    std::array<char, PATH_MAX + 256> buffer{};
    LineReader reader(path.data(), buffer);
    for (std::string_view line; reader.Next(line);) {
      const size_t first = line.find(':');
      const size_t second = line.find(':', first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos) continue;
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const bool version2 = line.substr(0, first) == "0" && controllers.empty();
      if (!version2 && !ListsItem(controllers, "memory")) continue;
      ProcessCgroup& cgroup = version2 ? v2 : v1;
      const std::string_view cgroupPath = line.substr(second + 1);
      if (cgroupPath.size() >= cgroup.path.size()) continue;
      cgroupPath.copy(cgroup.path.data(), cgroupPath.size());
      cgroup.path[cgroupPath.size()] = '\0';
      cgroup.listed = true;
    }
  }
  if (!v2.listed && !v1.listed) return;
  PlaceCgroups(procRoot, v2, v1);
  if (v2.placed) LowerToCgroupHeadroom(v2.mount.data(), v2.folder, kV2Files, headroom);
  if (v1.placed) LowerToCgroupHeadroom(v1.mount.data(), v1.folder, kV1Files, headroom);
}

// What reads in flight have been promised. The question and the taking are one step under the
// lock, so a read that ends meanwhile is counted either in the usage or in the reservation.
std::mutex gReservationLock;
uint64_t gReserved = 0;

}  // namespace

uint64_t ReachableMemory(const char* procRoot) {
  uint64_t headroom = SystemMemory(procRoot);
  LowerToCgroupMemory(procRoot, headroom);
  return headroom;
}

bool ReserveMemory(uint64_t bytes, uint64_t& taken, const char* procRoot) {
  taken = 0;
  if (bytes < kMemoryAskedFrom) return true;
  const std::lock_guard lock(gReservationLock);
  const uint64_t reachable = ReachableMemory(procRoot);
  const uint64_t margin = MemoryMargin(bytes);
  // In this order no sum can wrap.
  const bool fits = reachable == kUnknown || (bytes <= reachable && margin <= reachable - bytes &&
                                              gReserved <= reachable - bytes - margin);
  if (!fits) return false;
  gReserved += bytes;
  taken = bytes;
  return true;
}

void ReleaseMemory(uint64_t taken) {
  if (taken == 0) return;
  const std::lock_guard lock(gReservationLock);
  gReserved -= taken;
}

}  // namespace qxplatform
