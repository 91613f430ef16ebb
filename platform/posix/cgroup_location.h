// Where the process's memory cgroups are in the file system: their paths in their hierarchies,
// from /proc/self/cgroup, and the mounts that show them, from /proc/self/mountinfo. Nothing here
// allocates.
#pragma once

#include <limits.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "posix/bounded_reader.h"

namespace qxplatform {

// What a small file of /proc or a cgroup may hold at most: a few KiB are written.
inline constexpr size_t kSmallFileBytes = size_t{64} << 10;

using PathBuffer = std::array<char, PATH_MAX>;

// `folder`/`file` into `out`; false when it does not fit.
bool JoinPath(PathBuffer& out, std::string_view folder, std::string_view file);

// One memory cgroup of the process (v2's, or v1's memory hierarchy's). v2 names the limits above
// a mount's root nowhere, so of its mounts the one with the highest root counts; v1's root names
// them in its memory.stat, so the first mount that shows the cgroup does.
struct MemoryCgroup {
  explicit MemoryCgroup(bool highestRootCounts) : wantsHighestRoot(highestRootCounts) {}
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  bool wantsHighestRoot;
  // /proc/self/cgroup lists the cgroup, at `path`.
  bool listed = false;
  // A mount shows it: `mountPoint`, and `folderBelowMount`, the rest of `path` below that
  // mount's root ("" for the root itself).
  bool mountFound = false;
  bool mountAtHierarchyTop = false;
  PathBuffer path{};
  PathBuffer mountPoint{};
  std::string_view folderBelowMount;
};

struct ProcessMemoryCgroups {
  MemoryCgroup v2{true};
  MemoryCgroup v1{false};
};

// Finds the process's memory cgroups from `procRoot`/self/cgroup and `procRoot`/self/mountinfo.
// What keeps a listed cgroup's limit from being known (a path the kernel may have cut, a mount
// line or path too long to follow) is recorded in `unreadLimit` as ENAMETOOLONG, as are failures
// to read either file.
void LocateMemoryCgroups(const char* procRoot, ProcessMemoryCgroups& cgroups,
                         FirstFileError& unreadLimit);

// One folder name of a cgroup path, with its NUL.
using FolderName = std::array<char, NAME_MAX + 1>;

// The next folder name of `path` from `at` into `name`, and `at` moved past it. False at the end
// of the path, and for a name longer than NAME_MAX, which sets `tooLong`.
inline bool NextFolderName(std::string_view path, size_t& at, FolderName& name, bool& tooLong) {
  tooLong = false;
  const size_t start = path.find_first_not_of('/', at);
  if (start == std::string_view::npos) return false;
  const size_t end = std::min(path.find('/', start), path.size());
  if (end - start >= name.size()) {
    tooLong = true;
    return false;
  }
  path.copy(name.data(), end - start, start);
  name[end - start] = '\0';
  at = end;
  return true;
}

}  // namespace qxplatform
