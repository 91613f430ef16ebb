#include "posix/cgroup_location.h"

#include <errno.h>
#include <fcntl.h>

#include <charconv>
#include <cstdio>

namespace qxplatform {
namespace {

// The mount table grows with the mounts: a host of containers has thousands, 150 bytes each.
constexpr size_t kMountTableBytes = size_t{16} << 20;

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

// Whether `cgroup` is the process's and a mount that would show it better may still be listed.
bool MayFindABetterMount(const MemoryCgroup& cgroup) {
  return cgroup.listed &&
         (!cgroup.mountFound || (cgroup.wantsHighestRoot && !cgroup.mountAtHierarchyTop));
}

// Takes the mount of `cgroup`'s hierarchy whose root is `root`, mounted at `mountPoint`, unless
// that mount cannot show it: its root is a cgroup that does not hold the process's, or the
// process's lies above it (paths outside the process's cgroup namespace begin with "/.." in both
// files, and a ".." left below the mount's root would lead out of the mount); or a mount taken
// already has a root as high (a longer folder below the root is a higher root).
void ConsiderMount(std::string_view root, std::string_view mountPoint, MemoryCgroup& cgroup) {
  const std::string_view path = cgroup.path.data();
  const std::string_view below =
      root == "/" ? path : path.substr(std::min(root.size(), path.size()));
  // A mount of a cgroup below the hierarchy's top shows that cgroup at its mount point.
  const bool holds = root == "/" || (path.starts_with(root) && (below.empty() || below[0] == '/'));
  const bool climbs = below == "/.." || below.starts_with("/../");
  if (!holds || climbs || mountPoint.size() >= cgroup.mountPoint.size()) return;
  if (cgroup.mountFound && below.size() <= cgroup.folderBelowMount.size()) return;
  mountPoint.copy(cgroup.mountPoint.data(), mountPoint.size());
  cgroup.mountPoint[mountPoint.size()] = '\0';
  cgroup.folderBelowMount = below;
  cgroup.mountFound = true;
  cgroup.mountAtHierarchyTop = root == "/";
}

// Finds where the hierarchies of v2 and v1 are mounted, in one pass over mountinfo, which ends
// once no better mount may be found, since the kernel takes long to write a table of thousands
// of mounts. A mountinfo line: id, parent, major:minor, root, mount point, options, optional
// fields, "-", file system type, source, super options.
void FindMounts(const char* mountinfo, ProcessMemoryCgroups& cgroups, FirstFileError& unreadLimit) {
  const auto stillLooking = [&] {
    return MayFindABetterMount(cgroups.v2) || MayFindABetterMount(cgroups.v1);
  };
  std::array<char, 2 * PATH_MAX + 512> buffer{};
  BoundedLineReader reader(AT_FDCWD, mountinfo, buffer, kMountTableBytes, unreadLimit);
  for (std::string_view line; stillLooking() && reader.Next(line);) {
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    size_t at = separator + 3;
    const std::string_view type = NextField(line, at);
    NextField(line, at);  // source
    const std::string_view superOptions = NextField(line, at);
    MemoryCgroup* cgroup = nullptr;
    if (type == "cgroup2") cgroup = &cgroups.v2;
    if (type == "cgroup" && ListsItem(superOptions, "memory")) cgroup = &cgroups.v1;
    if (cgroup == nullptr || !MayFindABetterMount(*cgroup)) continue;
    at = 0;
    for (int skipped = 0; skipped < 3; ++skipped) NextField(line, at);
    PathBuffer root;
    PathBuffer mountPoint;
    if (UnescapeMountPath(NextField(line, at), root) &&
        UnescapeMountPath(NextField(line, at), mountPoint)) {
      ConsiderMount(root.data(), mountPoint.data(), *cgroup);
    } else {
      unreadLimit.Record(ENAMETOOLONG);
    }
  }
  // A line too long for the buffer may be the mount that shows a cgroup: its limit may bind all
  // the same.
  if (stillLooking() && reader.skippedLongLine) unreadLimit.Record(ENAMETOOLONG);
}

// Each line of /proc/self/cgroup is "id:controllers:path": v2 has id 0 and no controllers, a v1
// hierarchy lists its controllers. The kernel cuts a path longer than PATH_MAX - 1 to that
// length, so a path of that length may name another cgroup, or none.
void ReadCgroupPaths(const char* file, ProcessMemoryCgroups& cgroups, FirstFileError& unreadLimit) {
  std::array<char, PATH_MAX + 256> buffer{};
  BoundedLineReader reader(AT_FDCWD, file, buffer, kSmallFileBytes, unreadLimit);
  for (std::string_view line; reader.Next(line);) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool version2 = line.substr(0, first) == "0" && controllers.empty();
    if (!version2 && !ListsItem(controllers, "memory")) continue;
    MemoryCgroup& cgroup = version2 ? cgroups.v2 : cgroups.v1;
    const std::string_view path = line.substr(second + 1);
    if (path.size() >= cgroup.path.size() - 1) {
      unreadLimit.Record(ENAMETOOLONG);
      continue;
    }
    path.copy(cgroup.path.data(), path.size());
    cgroup.path[path.size()] = '\0';
    cgroup.listed = true;
  }
}

}  // namespace

bool JoinPath(PathBuffer& out, std::string_view folder, std::string_view file) {
  const int length =
      std::snprintf(out.data(), out.size(), "%.*s/%.*s", static_cast<int>(folder.size()),
                    folder.data(), static_cast<int>(file.size()), file.data());
  return length > 0 && static_cast<size_t>(length) < out.size();
}

void LocateMemoryCgroups(const char* procRoot, ProcessMemoryCgroups& cgroups,
                         FirstFileError& unreadLimit) {
  PathBuffer file;
  if (!JoinPath(file, procRoot, "self/cgroup")) return;
  ReadCgroupPaths(file.data(), cgroups, unreadLimit);
  if (!cgroups.v2.listed && !cgroups.v1.listed) return;
  if (!JoinPath(file, procRoot, "self/mountinfo")) return;
  FindMounts(file.data(), cgroups, unreadLimit);
}

}  // namespace qxplatform
