/*
 * Keeps one in-memory file open for the life of the process and refills it for each input, so its
 * name and descriptor stay the same. Call MemoryFileWith before LowestFreeDescriptor: its first
 * call opens the lasting descriptor, which would otherwise look like a leak. Failed system calls
 * that matter to the contents abort through Require.
 */
#include "fuzz/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qxplatform/file_name.h"

namespace qxfuzz {

namespace {

struct MemoryFile {
  int descriptor = -1;
  qxplatform::WideString name;
};

MemoryFile OpenMemoryFile() {
  MemoryFile file;
  file.descriptor = memfd_create("qxgif-fuzz-input", MFD_CLOEXEC);
  Require(file.descriptor != -1, "memfd_create failed");
  const std::string name = "/proc/self/fd/" + std::to_string(file.descriptor);
  qxplatform::WideFileName(name, file.name);  // every Linux name has a UTF-16 form
  return file;
}

}  // namespace

const WCHAR* MemoryFileWith(const uint8_t* data, size_t size) {
  static const MemoryFile file = OpenMemoryFile();
  // Drops the tail of a longer earlier input: 4 bytes after 10 must leave 4.
  Require(ftruncate(file.descriptor, 0) == 0, "ftruncate failed");
  size_t written = 0;
  while (written < size) {
    // A short write continues where it stopped: 6 of 10 bytes written leaves 4 at offset 6.
    const ssize_t n =
        pwrite(file.descriptor, data + written, size - written, static_cast<off_t>(written));
    Require(n > 0, "pwrite failed");
    written += static_cast<size_t>(n);
  }
  return file.name.c_str();
}

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

int LowestFreeDescriptor() {
  const int lowest = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  Require(lowest != -1, "no descriptor left");
  close(lowest);
  // cppcheck-suppress deallocret ; the number is the answer, not the descriptor
  return lowest;
}

}  // namespace qxfuzz
