// Opens by UTF-16 name for builds without Windows: the name is converted to UTF-8 for the kernel.
#include "qxplatform/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "common/open_errors.h"
#include "qxplatform/file_name.h"

namespace {

using KernelName = std::array<char, PATH_MAX>;

// True when the folder that would hold `name` is missing, so that Windows would say the path,
// not the file, cannot be found.
bool FolderOnTheWayMissing(const char* name) {
  const std::string_view path(name);
  const size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return false;
  const size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return false;
  KernelName folder{};  // as long as `name`, which fits one
  path.copy(folder.data(), slash == 0 ? 1 : slash);
  struct stat status {};
  return stat(folder.data(), &status) != 0;
}

// The code Windows gives for an open that failed with `errorNumber`.
DWORD OpenErrorCode(int errorNumber, const char* name) {
  if (errorNumber == ENOENT && FolderOnTheWayMissing(name)) return ERROR_PATH_NOT_FOUND;
  return qxplatform::OpenErrorCodeFor(errorNumber);
}

// Gives -1, with errno and the thread's last-error value saying why.
int Refuse(int errorNumber, DWORD code) {
  errno = errorNumber;
  SetLastError(code);
  return -1;
}

// 0 when `descriptor` is a regular file; else the error number it is refused with.
int KeepRegularFile(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  return S_ISREG(status.st_mode) ? 0 : ENXIO;
}

// Opens a regular file for reading, or gives -1. The open does not wait: a FIFO without a
// writer, or a device, would otherwise hold the caller in open() for as long as it likes. Only
// a regular file is kept, and it stays non-blocking: that changes nothing for a file on a disk,
// and a file that only looks regular (a kernel trace pipe) then fails its read with EAGAIN at
// once, which is the answer for it, instead of holding the caller.
int OpenRegularFile(const WCHAR* path) {
  // Windows has no current file to open under an empty name, only a path that is not found.
  if (path != nullptr && path[0] == 0) return Refuse(ENOENT, ERROR_PATH_NOT_FOUND);
  KernelName name;
  if (const int error = qxplatform::NarrowFileName(path, name); error != 0) {
    return Refuse(error, OpenErrorCode(error, ""));
  }
  const int descriptor = open(name.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor == -1) return Refuse(errno, OpenErrorCode(errno, name.data()));
  const int error = KeepRegularFile(descriptor);
  if (error == 0) return descriptor;
  close(descriptor);
  return Refuse(error, OpenErrorCode(error, name.data()));
}

}  // namespace

int qxplatform_OpenFileDescriptorForReadW(const WCHAR* path) { return OpenRegularFile(path); }

std::FILE* qxplatform_OpenReadStreamW(const WCHAR* path) {
  const int descriptor = OpenRegularFile(path);
  if (descriptor == -1) return nullptr;
  std::FILE* stream = fdopen(descriptor, "r");
  if (stream != nullptr) return stream;
  close(descriptor);
  Refuse(qxplatform::kNoStream.errorNumber, qxplatform::kNoStream.code);
  return nullptr;
}
