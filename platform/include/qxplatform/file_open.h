// Opening a file by its UTF-16 name, read-only, as an existing file (never created or truncated),
// shared with other readers and writers. Only the plug-in and gifdib call these: on Linux they
// are in the platform library's private symbol version, with C linkage and its prefix.
#pragma once

#include <cerrno>
#include <cstdio>

#include "qxplatform/windows_api.h"

extern "C" {

// A read-only file descriptor for the file, or -1 (null or empty name, a name that is not valid
// UTF-16, a file that cannot be opened, or one that is not a regular file: a folder, FIFO,
// socket or device, refused without waiting for a writer). The caller owns the descriptor. On
// failure errno says why (the system's reason; ENOENT for an empty name, EINVAL for one that is
// null or cannot be converted, ENAMETOOLONG for one beyond the system's limit, EISDIR for a
// folder, ENXIO for a FIFO, socket or device), and the thread's last-error value is the code
// Windows gives for it (ERROR_BAD_FILE_TYPE for a FIFO, socket or device). On Linux the
// descriptor is non-blocking: a regular file whose reads would wait fails them with EAGAIN.
QXPLATFORM_API int qxplatform_OpenFileDescriptorForReadW(const WCHAR* path);

// A buffered read stream opened with mode "r", or null in the same cases as above, and when the
// C library cannot make the stream over the descriptor, which is then closed: errno and the
// last-error value are those of qxplatform::kNoStream.
QXPLATFORM_API std::FILE* qxplatform_OpenReadStreamW(const WCHAR* path);

}  // extern "C"

namespace qxplatform {

struct StreamFailure {
  int errorNumber;
  DWORD code;
};

// Why fdopen cannot make a stream over a descriptor open for reading. The Windows C runtime has
// no stream to give, its table full (or no memory for more of it), which it tells as EMFILE,
// though Wine's leaves errno as it was; glibc fails only for want of memory.
#ifdef _WIN32
inline constexpr StreamFailure kNoStream{EMFILE, ERROR_TOO_MANY_OPEN_FILES};
#else
inline constexpr StreamFailure kNoStream{ENOMEM, ERROR_NOT_ENOUGH_MEMORY};
#endif

}  // namespace qxplatform
