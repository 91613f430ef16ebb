// How much memory the process can still be given, from /proc/meminfo and the memory cgroups.
// A read asks before it allocates, so nothing here allocates: the small files are read with
// open and read into buffers on the stack.
#include "qxplatform/memory_reach.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>

namespace qxplatform {
namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kAskFrom = uint64_t{32} << 20;

using PathBuffer = std::array<char, PATH_MAX>;

// The file's first bytes, up to the buffer's size; empty when it cannot be read.
std::string_view ReadSmallFile(const char* path, std::span<char> buffer) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return {};
  size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t got = read(descriptor, buffer.data() + used, buffer.size() - used);
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(descriptor);
  return {buffer.data(), used};
}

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
  return LeadingNumber(ReadSmallFile(path, buffer));
}

// A line of /proc/meminfo, "Key:   123 kB", as bytes.
uint64_t MeminfoBytes(std::string_view meminfo, std::string_view key) {
  for (size_t at = 0; at < meminfo.size();) {
    const size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, end - at);
    if (line.starts_with(key)) {
      const uint64_t kib = LeadingNumber(line.substr(key.size()));
      return kib == kUnknown ? kUnknown : kib * 1024;
    }
    at = end + 1;
  }
  return kUnknown;
}

uint64_t SystemMemory(const char* procRoot) {
  PathBuffer path;
  std::array<char, 8192> buffer{};
  if (!JoinPath(path, procRoot, "", "meminfo")) return kUnknown;
  const std::string_view meminfo = ReadSmallFile(path.data(), buffer);
  const uint64_t available = MeminfoBytes(meminfo, "MemAvailable:");
  if (available == kUnknown) return kUnknown;
  const uint64_t swap = MeminfoBytes(meminfo, "SwapFree:");
  return swap == kUnknown ? available : available + swap;
}

// What the cgroup at `folder` under `mount` and every cgroup above it still allow: the least of
// their limits less their usage. "max" (v2) is no limit; a level without the files adds nothing.
uint64_t CgroupHeadroom(std::string_view mount, std::string_view folder, const char* limitFile,
                        const char* usageFile) {
  uint64_t headroom = kUnknown;
  for (;;) {
    PathBuffer limitPath;
    PathBuffer usagePath;
    if (JoinPath(limitPath, mount, folder, limitFile) &&
        JoinPath(usagePath, mount, folder, usageFile)) {
      const uint64_t limit = NumberInFile(limitPath.data());
      const uint64_t usage = NumberInFile(usagePath.data());
      if (limit != kUnknown && usage != kUnknown) {
        headroom = std::min(headroom, limit > usage ? limit - usage : 0);
      }
    }
    if (folder.empty() || folder == "/") return headroom;
    const size_t slash = folder.rfind('/');
    folder = slash == std::string_view::npos ? std::string_view{} : folder.substr(0, slash);
  }
}

bool ListsMemory(std::string_view controllers) {
  for (size_t at = 0; at <= controllers.size();) {
    const size_t end = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, end - at) == "memory") return true;
    at = end + 1;
  }
  return false;
}

// Each line of /proc/self/cgroup is "id:controllers:path": v2 has id 0 and no controllers, a v1
// hierarchy lists its controllers.
uint64_t CgroupMemory(const char* procRoot, const char* cgroupRoot) {
  PathBuffer path;
  std::array<char, 4096> buffer{};
  if (!JoinPath(path, procRoot, "", "self/cgroup")) return kUnknown;
  const std::string_view lines = ReadSmallFile(path.data(), buffer);
  const std::string_view root = cgroupRoot;
  PathBuffer v1Mount;
  if (!JoinPath(v1Mount, root, "", "memory")) return kUnknown;
  uint64_t headroom = kUnknown;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) break;  // cut short by the buffer
    const std::string_view line = lines.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view folder = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      headroom = std::min(headroom, CgroupHeadroom(root, folder, "memory.max", "memory.current"));
    } else if (ListsMemory(controllers)) {
      headroom = std::min(headroom, CgroupHeadroom(v1Mount.data(), folder, "memory.limit_in_bytes",
                                                   "memory.usage_in_bytes"));
    }
  }
  return headroom;
}

}  // namespace

uint64_t ReachableMemory(const char* procRoot, const char* cgroupRoot) {
  return std::min(SystemMemory(procRoot), CgroupMemory(procRoot, cgroupRoot));
}

bool MemoryWithinReach(uint64_t bytes) {
  return bytes < kAskFrom || bytes <= ReachableMemory("/proc", "/sys/fs/cgroup");
}

}  // namespace qxplatform
