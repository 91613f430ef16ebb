// The system error code a host is told, beside E_FAIL, for each reason a read fails: the
// thread's last-error value after the read. One code for each reason; a file that cannot be
// opened keeps the code of the open itself.
#pragma once

#include <cerrno>

#include "gif_import/frame_assembly.h"
#include "qxplatform/windows_api.h"

// Why a memory limit could not be read: no descriptor left, access denied, no memory in the
// kernel, or the file could not be read (an I/O error, not a regular file, too long).
[[nodiscard]] constexpr DWORD MemoryQuestionError(int errorNumber) {
  switch (errorNumber) {
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_READ_FAULT;
  }
}

[[nodiscard]] constexpr DWORD SystemErrorFor(const ImportOutcome& outcome) {
  switch (outcome.failure) {
    case ImportFailure::kNone:
      return ERROR_SUCCESS;
    case ImportFailure::kCannotOpen:
      return outcome.openSystemError;
    case ImportFailure::kNotAGif:
      return ERROR_BAD_FORMAT;
    case ImportFailure::kHeaderUnreadable:
    case ImportFailure::kEndsBeforeTrailer:
    case ImportFailure::kImageDataEndsEarly:
      return ERROR_HANDLE_EOF;
    case ImportFailure::kZeroScreen:
    case ImportFailure::kNotARecord:
    case ImportFailure::kImageDescriptorUnreadable:
    case ImportFailure::kImageTooWide:
    case ImportFailure::kImageTooHigh:
    case ImportFailure::kImageDataCorrupt:
    case ImportFailure::kExtensionUnreadable:
    case ImportFailure::kNoColourTable:
      return ERROR_INVALID_DATA;
    case ImportFailure::kNoMemoryInDecoder:
    case ImportFailure::kNoMemoryForCanvas:
    case ImportFailure::kMemoryOutOfReach:
    case ImportFailure::kNoMemoryForImageDescriptor:
    case ImportFailure::kNoMemoryForScratchRow:
    case ImportFailure::kNoMemoryForBitmap:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ImportFailure::kMemoryLimitUnreadable:
      return MemoryQuestionError(outcome.memoryQuestionError);
    case ImportFailure::kBitmapTooLarge:
      return ERROR_ARITHMETIC_OVERFLOW;
    case ImportFailure::kCloseFailed:
      return ERROR_READ_FAULT;
  }
  return ERROR_INVALID_DATA;  // not reached: every reason has its case
}
