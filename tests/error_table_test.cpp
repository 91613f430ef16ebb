// The tables that give a failure below the read its second name: the errno or code an open did
// not give, and the code of a memory limit that could not be read. Each row is typed here as the
// host contract's page lists it, with the rows no file can bring about and some errno or code that
// no row names, so that a row changed, lost or added shows.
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
      {"EBADMSG", EBADMSG, 30},
  };
  for (const ErrnoAndCode& row : rows) {
    ImportOutcome outcome;
    outcome.failure = ImportFailure::kMemoryLimitUnreadable;
    outcome.memoryQuestionError = row.errorNumber;
    EXPECT_EQ(SystemErrorFor(outcome), row.code) << row.name;
  }
}

// The words and code of each reason that no file in gifdib's tests brings about, with its numbers
// filled in, as gifdib printed them before the words moved into the table: a row's words moved to
// another reason of the same code, a detail named wrongly, or the MiB rounded down would show.
struct WordsCase {
  const char* name = nullptr;
  ImportOutcome outcome;
  DWORD code = ERROR_SUCCESS;
  const char* words = nullptr;
};

ImportOutcome Failed(ImportFailure failure, int32_t image = 0, uint64_t bytes = 0,
                     int32_t transparent = -1, int errorNumber = 0, DWORD openCode = 0) {
  ImportOutcome outcome;
  outcome.failure = failure;
  outcome.image = image;
  outcome.bytesWanted = bytes;
  outcome.description.screenWidth = 65535;
  outcome.description.screenHeight = 480;
  outcome.description.transparentIndex = transparent;
  // The error number of the other failure that has one is another, so that words taken from
  // the wrong field show.
  const bool limitUnreadable = failure == ImportFailure::kMemoryLimitUnreadable;
  outcome.openErrorNumber = limitUnreadable ? EBADF : errorNumber;
  outcome.openSystemError = openCode;
  outcome.memoryQuestionError = limitUnreadable ? errorNumber : EBADF;
  return outcome;
}

TEST(ReadFailureTable, GivesEachReasonItsWordsAndCode) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const WordsCase cases[] = {
      // The errno, not the code, gives the words: both are ERROR_TOO_MANY_OPEN_FILES.
      {"CannotOpenNoDescriptorInTheSystem", Failed(ImportFailure::kCannotOpen, 0, 0, -1, ENFILE, 4),
       4, "the file cannot be opened: Too many open files in system"},
      {"CannotOpenNoDescriptorInTheProcess",
       Failed(ImportFailure::kCannotOpen, 0, 0, -1, EMFILE, 4), 4,
       "the file cannot be opened: Too many open files"},
      {"NoMemoryInDecoder", Failed(ImportFailure::kNoMemoryInDecoder), 8,
       "giflib has no memory to open the file"},
      {"NoMemoryForCanvas", Failed(ImportFailure::kNoMemoryForCanvas), 8,
       "no memory for the canvas of 65535 x 480"},
      {"OutOfReachJustOverAMiB", Failed(ImportFailure::kMemoryOutOfReach, 0, kMiB + 1), 8,
       "the canvas of 65535 x 480 and its bitmap need 2 MiB, more than the process can be given"},
      {"LimitUnreadable", Failed(ImportFailure::kMemoryLimitUnreadable, 0, kMiB, -1, EACCES), 5,
       "the canvas of 65535 x 480 and its bitmap need 1 MiB, and a limit on the memory the "
       "process can be given cannot be read: Permission denied"},
      {"NoMemoryForImageDescriptor", Failed(ImportFailure::kNoMemoryForImageDescriptor, 3), 8,
       "giflib has no memory for image 3's descriptor"},
      {"NoMemoryForScratchRow", Failed(ImportFailure::kNoMemoryForScratchRow, 2, 65535), 8,
       "no memory for a row of 65535 bytes to decode image 2 into"},
      {"BitmapTooLarge", Failed(ImportFailure::kBitmapTooLarge, 1, 0, 0), 534,
       "a bitmap of 65535 x 480 at 32 bits per pixel is too large for the 32-bit sizes of its "
       "header"},
      {"NoMemoryForBitmap", Failed(ImportFailure::kNoMemoryForBitmap, 1), 8,
       "no memory for the bitmap of 65535 x 480 at 8 bits per pixel"},
      {"CloseFailed", Failed(ImportFailure::kCloseFailed, 1), 30,
       "closing the file failed after the bitmap was made"},
  };
  for (const WordsCase& c : cases) {
    EXPECT_EQ(FailureMessage(c.outcome), c.words) << c.name;
    EXPECT_EQ(SystemErrorFor(c.outcome), c.code) << c.name;
  }
}

}  // namespace
