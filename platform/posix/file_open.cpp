// Opens by UTF-16 name for builds without Windows: the name is converted to UTF-8 for the kernel.
#include "qxplatform/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "qxplatform/file_name.h"

namespace {

using KernelName = std::array<char, PATH_MAX>;

// Opens a regular file for reading, or gives -1. The open does not wait: a FIFO without a
// writer, or a device, would otherwise hold the caller in open() for as long as it likes. Only
// a regular file is kept, and its reads then block again as the decoder expects.
int OpenRegularFile(const WCHAR* path) {
  KernelName name;
  if (const int error = qxplatform::NarrowFileName(path, name); error != 0) {
    errno = error;
    return -1;
  }
  const int descriptor = open(name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor == -1) return -1;
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    close(descriptor);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    close(descriptor);
    errno = S_ISDIR(status.st_mode) ? EISDIR : 0;
    return -1;
  }
  // Of the status flags only O_NONBLOCK was asked for, so clearing them all clears just it; the
  // access mode and close-on-exec are not status flags.
  if (fcntl(descriptor, F_SETFL, 0) == -1) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

int OpenFileDescriptorForReadW(const WCHAR* path) { return OpenRegularFile(path); }

std::FILE* OpenReadStreamW(const WCHAR* path) {
  const int descriptor = OpenRegularFile(path);
  if (descriptor == -1) return nullptr;
  std::FILE* stream = fdopen(descriptor, "r");
  if (stream == nullptr) close(descriptor);
  return stream;
}
