// Opens by UTF-16 name for builds without Windows: the name is converted to UTF-8 for the kernel.
#include "qxplatform/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

constexpr bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// Lone low surrogates U+DC80 to U+DCFF carry the bytes 0x80 to 0xFF of names that are not UTF-8
// ("surrogateescape").
constexpr bool IsEscapedByte(uint32_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// Writes the UTF-8 form of a NUL-terminated UTF-16 string, NUL-terminated, into `out`, each
// escaped byte as that byte. 0, or the error number for why it cannot be done: EINVAL for a
// null name or an unpaired surrogate that carries no byte, ENAMETOOLONG for a name longer than
// the kernel accepts.
int Utf16NameToUtf8(const WCHAR* name, std::span<char> out) {
  if (name == nullptr) return EINVAL;
  size_t used = 0;
  auto put = [&](uint32_t byte) {
    if (used + 1 >= out.size()) return false;  // keep room for the terminating NUL
    out[used++] = static_cast<char>(byte);
    return true;
  };
  for (const WCHAR* unit = name; *unit != 0; ++unit) {
    uint32_t code = static_cast<uint16_t>(*unit);
    if (IsHighSurrogate(code)) {
      const uint32_t low = static_cast<uint16_t>(unit[1]);
      if (!IsLowSurrogate(low)) return EINVAL;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++unit;
    } else if (IsEscapedByte(code)) {
      // A host's stand-in for a byte of a name that is not UTF-8: the byte itself.
      if (!put(code - 0xDC00)) return ENAMETOOLONG;
      continue;
    } else if (IsLowSurrogate(code)) {
      return EINVAL;
    }
    bool fits;
    if (code < 0x80) {
      fits = put(code);
    } else if (code < 0x800) {
      fits = put(0xC0 | (code >> 6)) && put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      fits =
          put(0xE0 | (code >> 12)) && put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    } else {
      fits = put(0xF0 | (code >> 18)) && put(0x80 | ((code >> 12) & 0x3F)) &&
             put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
    }
    if (!fits) return ENAMETOOLONG;
  }
  out[used] = '\0';
  return 0;
}

using KernelName = std::array<char, PATH_MAX>;

struct SystemErrorFor {
  int errorNumber;
  DWORD code;
};

// The code Windows gives for the same failure of an open. A name that leads to something other
// than a regular file (a FIFO, socket or device, which the open refuses with ENXIO, as the kernel
// refuses a socket) is ERROR_BAD_FILE_TYPE; a folder is ERROR_ACCESS_DENIED, as on Windows.
constexpr std::array kOpenErrors{
    SystemErrorFor{ENOENT, ERROR_FILE_NOT_FOUND},
    SystemErrorFor{ENOTDIR, ERROR_PATH_NOT_FOUND},
    SystemErrorFor{EACCES, ERROR_ACCESS_DENIED},
    SystemErrorFor{EPERM, ERROR_ACCESS_DENIED},
    SystemErrorFor{EISDIR, ERROR_ACCESS_DENIED},
    SystemErrorFor{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    SystemErrorFor{EINVAL, ERROR_INVALID_NAME},
    SystemErrorFor{ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    SystemErrorFor{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    SystemErrorFor{ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    SystemErrorFor{ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    SystemErrorFor{ENXIO, ERROR_BAD_FILE_TYPE},
    SystemErrorFor{ENODEV, ERROR_BAD_FILE_TYPE},
};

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
  for (const SystemErrorFor& entry : kOpenErrors) {
    if (entry.errorNumber == errorNumber) return entry.code;
  }
  return ERROR_OPEN_FAILED;
}

// Gives -1, with errno and the thread's last-error value saying why.
int Refuse(int errorNumber, DWORD code) {
  errno = errorNumber;
  SetLastError(code);
  return -1;
}

// 0 when `descriptor` is a regular file, which then blocks on reads again; else the error number
// it is refused with.
int KeepRegularFile(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return ENXIO;
  // Of the status flags only O_NONBLOCK was asked for, so clearing them all clears just it; the
  // access mode and close-on-exec are not status flags.
  return fcntl(descriptor, F_SETFL, 0) == -1 ? errno : 0;
}

// Opens a regular file for reading, or gives -1. The open does not wait: a FIFO without a
// writer, or a device, would otherwise hold the caller in open() for as long as it likes. Only
// a regular file is kept, and its reads then block again as the decoder expects.
int OpenRegularFile(const WCHAR* path) {
  // Windows has no current file to open under an empty name, only a path that is not found.
  if (path != nullptr && path[0] == 0) return Refuse(ENOENT, ERROR_PATH_NOT_FOUND);
  KernelName name;
  if (const int error = Utf16NameToUtf8(path, name); error != 0) {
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

int OpenFileDescriptorForReadW(const WCHAR* path) { return OpenRegularFile(path); }

std::FILE* OpenReadStreamW(const WCHAR* path) {
  const int descriptor = OpenRegularFile(path);
  if (descriptor == -1) return nullptr;
  std::FILE* stream = fdopen(descriptor, "r");
  if (stream == nullptr) close(descriptor);
  return stream;
}
