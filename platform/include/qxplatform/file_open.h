// Opening a file by its UTF-16 name, read-only, as an existing file (never created or truncated),
// shared with other readers and writers.
#pragma once

#include <cstdio>

#include "qxplatform/windows_api.h"

// A read-only file descriptor for the file, or -1 (null or empty name, a name that is not valid
// UTF-16, a file that cannot be opened, or one that is not a regular file: a folder, FIFO,
// socket or device, refused without waiting for a writer). The caller owns the descriptor. On
// failure errno says why: the system's reason, EINVAL for a name that cannot be converted,
// EISDIR for a folder, and 0 for a FIFO, socket or device, for which the system has none.
QXPLATFORM_API int OpenFileDescriptorForReadW(const WCHAR* path);

// A buffered read stream opened with mode "r", or null in the same cases as above.
QXPLATFORM_API std::FILE* OpenReadStreamW(const WCHAR* path);
