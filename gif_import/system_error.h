// The system error code a host is told, beside E_FAIL, for each reason a read fails: the
// thread's last-error value after the read. One code for each reason; a file that cannot be
// opened keeps the code of the open itself.
#pragma once

#include "gif_import/frame_assembly.h"
#include "qxplatform/windows_api.h"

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
    case ImportFailure::kBitmapTooLarge:
      return ERROR_ARITHMETIC_OVERFLOW;
    case ImportFailure::kCloseFailed:
      return ERROR_READ_FAULT;
  }
  return ERROR_INVALID_DATA;  // not reached: every reason has its case
}
