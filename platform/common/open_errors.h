// The two names an open's failure has: the C runtime's errno, which gifdib's words come from, and
// the Windows system error code a host is told. Each platform's open has one and makes the other
// from this table, one row for each errno and code that it tells apart. Several rows share a code
// (EMFILE and ENFILE, ENXIO and ENODEV), and what no row lists shares the last answer, so a code
// does not give its errno back: the read keeps both (ImportOutcome).
#pragma once

#include <errno.h>

#include <array>

#include "qxplatform/windows_api.h"

namespace qxplatform {

struct OpenError {
  int errorNumber;
  DWORD code;
};

#ifdef _WIN32
// CreateFileW gives the code; errno is what the C runtime's own opens set for it. A folder, which
// CreateFileW refuses as access denied, is EISDIR before this table is asked.
inline constexpr std::array kOpenErrors{
    OpenError{ENOENT, ERROR_FILE_NOT_FOUND},
    OpenError{ENOENT, ERROR_PATH_NOT_FOUND},
    OpenError{ENOENT, ERROR_INVALID_NAME},
    OpenError{ENOENT, ERROR_BAD_NETPATH},
    OpenError{EACCES, ERROR_ACCESS_DENIED},
    OpenError{EACCES, ERROR_SHARING_VIOLATION},
    OpenError{EACCES, ERROR_LOCK_VIOLATION},
    OpenError{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    OpenError{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
};

constexpr int OpenErrorNumberFor(DWORD code) {
  for (const OpenError& row : kOpenErrors) {
    if (row.code == code) return row.errorNumber;
  }
  return EIO;
}
#else
// The kernel gives errno; the code is the one Windows gives for the same failure. A name that
// leads to something other than a regular file (a FIFO, socket or device, which the open refuses
// with ENXIO, as the kernel refuses a socket) is ERROR_BAD_FILE_TYPE; a folder is
// ERROR_ACCESS_DENIED, as on Windows. A missing folder on the way is ERROR_PATH_NOT_FOUND before
// this table is asked.
inline constexpr std::array kOpenErrors{
    OpenError{ENOENT, ERROR_FILE_NOT_FOUND},
    OpenError{ENOTDIR, ERROR_PATH_NOT_FOUND},
    OpenError{EACCES, ERROR_ACCESS_DENIED},
    OpenError{EPERM, ERROR_ACCESS_DENIED},
    OpenError{EISDIR, ERROR_ACCESS_DENIED},
    OpenError{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    OpenError{EINVAL, ERROR_INVALID_NAME},
    OpenError{ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    OpenError{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    OpenError{ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    OpenError{ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    OpenError{ENXIO, ERROR_BAD_FILE_TYPE},
    OpenError{ENODEV, ERROR_BAD_FILE_TYPE},
};

constexpr DWORD OpenErrorCodeFor(int errorNumber) {
  for (const OpenError& row : kOpenErrors) {
    if (row.errorNumber == errorNumber) return row.code;
  }
  return ERROR_OPEN_FAILED;
}
#endif

}  // namespace qxplatform
