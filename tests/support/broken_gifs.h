// Files that break a well-formed GIF in one place each, one for every way a read can fail on
// what a file holds, with the reason each must fail for. Every read of one returns E_FAIL and
// stores nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "gif_import/frame_assembly.h"
#include "support/fixtures.h"
#include "support/gif_bytes.h"

namespace giftest {

struct BrokenGif {
  const char* name;
  std::vector<uint8_t> bytes;
  ImportFailure failure = ImportFailure::kNone;
  int32_t image = 0;  // as ImportOutcome::image
};

std::vector<BrokenGif> BrokenGifs();

// The system error code a host is told for each reason, with Windows' numbers, as the README
// lists them; a file that cannot be opened is told the open's own code instead.
constexpr DWORD ExpectedLastError(ImportFailure failure) {
  struct Row {
    ImportFailure failure;
    DWORD code;
  };
  constexpr Row kRows[] = {
      {ImportFailure::kNone, 0},
      {ImportFailure::kNotAGif, 11},           // ERROR_BAD_FORMAT
      {ImportFailure::kHeaderUnreadable, 38},  // ERROR_HANDLE_EOF
      {ImportFailure::kNoMemoryInDecoder, 8},  // ERROR_NOT_ENOUGH_MEMORY
      {ImportFailure::kZeroScreen, 13},        // ERROR_INVALID_DATA
      {ImportFailure::kNoMemoryForCanvas, 8},
      {ImportFailure::kMemoryOutOfReach, 8},
      {ImportFailure::kNotARecord, 13},
      {ImportFailure::kEndsBeforeTrailer, 38},
      {ImportFailure::kImageDescriptorUnreadable, 13},
      {ImportFailure::kNoMemoryForImageDescriptor, 8},
      {ImportFailure::kImageTooWide, 13},
      {ImportFailure::kImageTooHigh, 13},
      {ImportFailure::kNoMemoryForScratchRow, 8},
      {ImportFailure::kImageDataEndsEarly, 38},
      {ImportFailure::kImageDataCorrupt, 13},
      {ImportFailure::kExtensionUnreadable, 13},
      {ImportFailure::kNoColourTable, 13},
      {ImportFailure::kBitmapTooLarge, 534},  // ERROR_ARITHMETIC_OVERFLOW
      {ImportFailure::kNoMemoryForBitmap, 8},
      {ImportFailure::kCloseFailed, 30},  // ERROR_READ_FAULT
  };
  for (const Row& row : kRows) {
    if (row.failure == failure) return row.code;
  }
  return kStaleLastError;  // no code is expected for this reason
}

}  // namespace giftest
