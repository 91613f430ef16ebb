// Opens by UTF-16 name with the system's CreateFileW, which takes the name unchanged, sharing
// the file with other readers and writers as _SH_DENYNO would. Only a disk file is kept: a
// device (NUL, COM1, also as com1.gif in any folder) or a pipe would hold a read for as long as
// nothing comes, so it is refused before the C runtime is handed the handle.
#include "qxplatform/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "common/open_errors.h"

namespace {

// The C runtime's error number for why CreateFileW could not open `path`, as its own opens
// would set it. A folder is refused as access denied.
int OpenErrorNumber(const WCHAR* path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(path);
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder) return EISDIR;
  }
  return qxplatform::OpenErrorNumberFor(error);
}

int Refuse(int errorNumber, DWORD code) {
  errno = errorNumber;
  SetLastError(code);
  return -1;
}

// -1 unless `path` names a disk file; else a read-only descriptor in binary mode (the decoder
// reads raw bytes, with no newline or end-of-file-mark translation).
int OpenDiskFile(const WCHAR* path) {
  // The runtime treats a null name as a programming error and ends the process; an empty one
  // would only fail later.
  if (path == nullptr) return Refuse(EINVAL, ERROR_INVALID_NAME);
  if (path[0] == 0) return Refuse(ENOENT, ERROR_PATH_NOT_FOUND);
  // A name may lead to another program's pipe, which is refused below; until then that program
  // must not act as the caller, so it is given an anonymous identity only.
  HANDLE handle =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errno = OpenErrorNumber(path, error);
    SetLastError(error);  // the look at the attributes may have set another
    return -1;
  }
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return Refuse(ENXIO, ERROR_BAD_FILE_TYPE);
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (descriptor == -1) {
    CloseHandle(handle);
    return Refuse(EMFILE, ERROR_TOO_MANY_OPEN_FILES);
  }
  return descriptor;
}

}  // namespace

int qxplatform_OpenFileDescriptorForReadW(const WCHAR* path) { return OpenDiskFile(path); }

std::FILE* qxplatform_OpenReadStreamW(const WCHAR* path) {
  const int descriptor = OpenDiskFile(path);
  if (descriptor == -1) return nullptr;
  std::FILE* stream = _fdopen(descriptor, "rb");
  if (stream != nullptr) return stream;
  _close(descriptor);
  Refuse(qxplatform::kNoStream.errorNumber, qxplatform::kNoStream.code);
  return nullptr;
}
