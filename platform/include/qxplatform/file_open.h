// Opening a file by its UTF-16 name, read-only, as an existing file (never created or truncated),
// shared with other readers and writers.
#pragma once

#include <cstdio>

#include "qxplatform/windows_api.h"

// A read-only file descriptor for the file, or -1 (null or empty name, a name that is not valid
// UTF-16, a file that cannot be opened, or one that is not a regular file: a folder, FIFO,
// socket or device, refused without waiting for a writer). The caller owns the descriptor. On
// failure errno says why (the system's reason; ENOENT for an empty name, EINVAL for one that is
// null or cannot be converted, ENAMETOOLONG for one beyond the system's limit, EISDIR for a
// folder, ENXIO for a FIFO, socket or device), and the thread's last-error value is the code
// Windows gives for it (ERROR_BAD_FILE_TYPE for a FIFO, socket or device).
QXPLATFORM_API int OpenFileDescriptorForReadW(const WCHAR* path);

// A buffered read stream opened with mode "r", or null in the same cases as above.
QXPLATFORM_API std::FILE* OpenReadStreamW(const WCHAR* path);
