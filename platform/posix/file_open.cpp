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

namespace {

constexpr bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// Lone low surrogates U+DC80 to U+DCFF carry the bytes 0x80 to 0xFF of names that are not UTF-8
// ("surrogateescape").
constexpr bool IsEscapedByte(uint32_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// Writes the UTF-8 form of a NUL-terminated UTF-16 string, NUL-terminated, into `out`, each
// escaped byte as that byte. False for an empty string, any other unpaired surrogate, or a name
// longer than the kernel accepts.
bool Utf16NameToUtf8(const WCHAR* name, std::span<char> out) {
  if (name == nullptr || name[0] == 0) return false;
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
      if (!IsLowSurrogate(low)) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++unit;
    } else if (IsEscapedByte(code)) {
      // A host's stand-in for a byte of a name that is not UTF-8: the byte itself.
      if (!put(code - 0xDC00)) return false;
      continue;
    } else if (IsLowSurrogate(code)) {
      return false;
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
    if (!fits) return false;
  }
  out[used] = '\0';
  return true;
}

using KernelName = std::array<char, PATH_MAX>;

// Opens a regular file for reading, or gives -1. The open does not wait: a FIFO without a
// writer, or a device, would otherwise hold the caller in open() for as long as it likes. Only
// a regular file is kept, and its reads then block again as the decoder expects.
int OpenRegularFile(const WCHAR* path) {
  KernelName name;
  if (!Utf16NameToUtf8(path, name)) {
    errno = EINVAL;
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
