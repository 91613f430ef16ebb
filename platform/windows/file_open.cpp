// Opens by UTF-16 name through the C runtime's wide-character opens, which hand the name to the
// system unchanged. _SH_DENYNO lets other openers read and write the file meanwhile.
#include "qxplatform/file_open.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>

namespace {

// The runtime treats a null name as a programming error and ends the process, so it is refused
// here; an empty one would only fail later.
bool Usable(const WCHAR* path) { return path != nullptr && path[0] != 0; }

}  // namespace

int OpenFileDescriptorForReadW(const WCHAR* path) {
  if (!Usable(path)) return -1;
  int descriptor = -1;
  // Binary: the decoder reads raw bytes, with no newline or end-of-file-mark translation.
  if (_wsopen_s(&descriptor, path, _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) return -1;
  return descriptor;
}

std::FILE* OpenReadStreamW(const WCHAR* path) {
  if (!Usable(path)) return nullptr;
  return _wfsopen(path, L"r", _SH_DENYNO);
}
