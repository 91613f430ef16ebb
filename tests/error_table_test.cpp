// The tables that give a failure below the read its second name: the errno or code an open did
// not give, and the code of a memory limit that could not be read. Each row is typed here as the
// README lists it, with the rows no file can bring about and some errno or code that no row
// names, so that a row changed, lost or added shows.
#include <errno.h>
#include <gtest/gtest.h>

#include "gif_import/read_failure.h"
#include "platform/common/open_errors.h"

namespace {

struct ErrnoAndCode {
  const char* name;
  int errorNumber;
  DWORD code;
};

#ifdef _WIN32
TEST(OpenErrorTable, GivesTheRuntimesErrnoForEachCode) {
  const ErrnoAndCode rows[] = {
      {"ERROR_FILE_NOT_FOUND", ENOENT, 2},
      {"ERROR_PATH_NOT_FOUND", ENOENT, 3},
      {"ERROR_INVALID_NAME", ENOENT, 123},
      {"ERROR_BAD_NETPATH", ENOENT, 53},
      {"ERROR_ACCESS_DENIED", EACCES, 5},
      {"ERROR_SHARING_VIOLATION", EACCES, 32},
      {"ERROR_LOCK_VIOLATION", EACCES, 33},
      {"ERROR_TOO_MANY_OPEN_FILES", EMFILE, 4},
      {"ERROR_FILENAME_EXCED_RANGE", ENAMETOOLONG, 206},
      // Codes of no row.
      {"ERROR_INVALID_HANDLE", EIO, 6},
      {"ERROR_PIPE_BUSY", EIO, 231},
      {"ERROR_OPEN_FAILED", EIO, 110},
  };
  for (const ErrnoAndCode& row : rows) {
    EXPECT_EQ(qxplatform::OpenErrorNumberFor(row.code), row.errorNumber) << row.name;
  }
}
#else
TEST(OpenErrorTable, GivesWindowsCodeForEachErrno) {
  const ErrnoAndCode rows[] = {
      {"ENOENT", ENOENT, 2},
      {"ENOTDIR", ENOTDIR, 3},
      {"EACCES", EACCES, 5},
      {"EPERM", EPERM, 5},
      {"EISDIR", EISDIR, 5},
      {"ENAMETOOLONG", ENAMETOOLONG, 206},
      {"EINVAL", EINVAL, 123},
      {"ELOOP", ELOOP, 1921},
      {"EMFILE", EMFILE, 4},
      {"ENFILE", ENFILE, 4},
      {"ENOMEM", ENOMEM, 8},
      {"ENXIO", ENXIO, 222},
      {"ENODEV", ENODEV, 222},
      // Error numbers of no row.
      {"EIO", EIO, 110},
      {"EBUSY", EBUSY, 110},
      {"EOVERFLOW", EOVERFLOW, 110},
  };
  for (const ErrnoAndCode& row : rows) {
    EXPECT_EQ(qxplatform::OpenErrorCodeFor(row.errorNumber), row.code) << row.name;
  }
}
#endif

// The read's code for a limit it could not read, as a host sees it after the read.
TEST(MemoryQuestionTable, GivesTheReadsCodeForEachErrno) {
  const ErrnoAndCode rows[] = {
      {"EMFILE", EMFILE, 4},
      {"ENFILE", ENFILE, 4},
      {"EACCES", EACCES, 5},
      {"EPERM", EPERM, 5},
      {"ENOMEM", ENOMEM, 8},
      // Error numbers of no row: the file could not be read.
      {"EIO", EIO, 30},
      {"ENXIO", ENXIO, 30},
      {"EFBIG", EFBIG, 30},
      {"ENAMETOOLONG", ENAMETOOLONG, 30},
      {"ENODEV", ENODEV, 30},
  };
  for (const ErrnoAndCode& row : rows) {
    ImportOutcome outcome;
    outcome.failure = ImportFailure::kMemoryLimitUnreadable;
    outcome.memoryQuestionError = row.errorNumber;
    EXPECT_EQ(SystemErrorFor(outcome), row.code) << row.name;
  }
}

}  // namespace
