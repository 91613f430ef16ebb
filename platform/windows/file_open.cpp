// Opens by UTF-16 name with the system's CreateFileW, which takes the name unchanged, sharing
// the file with other readers and writers as _SH_DENYNO would. Only a disk file is kept: a
// device (NUL, COM1, also as com1.gif in any folder) or a pipe would hold a read for as long as
// nothing comes, so it is refused before the C runtime is handed the handle.
#include "qxplatform/file_open.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>

namespace {

// -1 unless `path` names a disk file; else a read-only descriptor in binary mode (the decoder
// reads raw bytes, with no newline or end-of-file-mark translation).
int OpenDiskFile(const WCHAR* path) {
  // The runtime treats a null name as a programming error and ends the process; an empty one
  // would only fail later.
  if (path == nullptr || path[0] == 0) return -1;
  // A name may lead to another program's pipe, which is refused below; until then that program
  // must not act as the caller, so it is given an anonymous identity only.
  HANDLE handle =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return -1;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (descriptor == -1) CloseHandle(handle);
  return descriptor;
}

}  // namespace

int OpenFileDescriptorForReadW(const WCHAR* path) { return OpenDiskFile(path); }

std::FILE* OpenReadStreamW(const WCHAR* path) {
  const int descriptor = OpenDiskFile(path);
  if (descriptor == -1) return nullptr;
  std::FILE* stream = _fdopen(descriptor, "rb");
  if (stream == nullptr) _close(descriptor);
  return stream;
}
