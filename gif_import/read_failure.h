// Why a read fails, and what it saw on the way: the outcome of one read, and for each reason the
// system error code a host is told beside E_FAIL and the words that tell it. One row a reason,
// in the order of the reasons, so that the code and the words can never part.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gif_import/index_canvas.h"
#include "qxplatform/windows_api.h"

// Why a read failed. Reasons that giflib's error number refines stand apart; the no-memory
// reasons name what could not be made.
enum class ImportFailure : uint8_t {
  kNone,
  kCannotOpen,
  kNotAGif,
  kHeaderUnreadable,
  kNoMemoryInDecoder,
  kZeroScreen,
  kNoMemoryForCanvas,
  kMemoryOutOfReach,
  kMemoryLimitUnreadable,
  kNotARecord,
  kEndsBeforeTrailer,
  kImageDescriptorUnreadable,
  kNoMemoryForImageDescriptor,
  kImageTooWide,
  kImageTooHigh,
  kNoMemoryForScratchRow,
  kImageDataEndsEarly,
  kImageDataCorrupt,
  kExtensionUnreadable,
  kNoColourTable,
  kBitmapTooLarge,
  kNoMemoryForBitmap,
  kCloseFailed,
  kEnd,  // not a reason: one past the last, so that a reason added above it needs a row
};

enum class ColourTableSource : uint8_t { kNone, kFirstImagesLocal, kGlobal };

// What the records read so far say; complete when the read succeeds.
struct GifDescription {
  int32_t screenWidth = 0;
  int32_t screenHeight = 0;
  int32_t background = 0;
  int32_t imageCount = 0;  // images read to their last row
  CanvasRect firstImage{};
  bool firstImageInterlaced = false;
  // Known once the trailer is reached.
  ColourTableSource colourTable = ColourTableSource::kNone;
  int32_t colourTableEntries = 0;
  int32_t transparentIndex = -1;  // -1: none
};

struct ImportOutcome {
  ImportFailure failure = ImportFailure::kNone;
  // The 1-based number of the image the failure is in; for one between records, of the last
  // image before it. 0 for none.
  int32_t image = 0;
  // The failing image's rectangle as its descriptor gives it, for one beyond the logical screen.
  CanvasRect imageRect{};
  // What the memory that could not be had was to hold: canvas and bitmap together, or a row.
  uint64_t bytesWanted = 0;
  // Why the file could not be opened, both as the open left them: the code is what the host is
  // told, and errno is what gifdib's words come from. Neither is made from the other here: each
  // platform's open maps one to the other by a table that gives several errno values the same
  // code (EMFILE and ENFILE, ENXIO and ENODEV, and all it does not list), so the code alone
  // would lose the words.
  int openErrorNumber = 0;
  DWORD openSystemError = ERROR_SUCCESS;
  // The errno with which a file that holds a memory limit could not be read.
  int memoryQuestionError = 0;
  GifDescription description;
  // The unlocked bitmap when the read succeeded, the caller's from then on; else null.
  HGLOBAL bitmap = nullptr;
};

// Where a reason's system error code comes from: its row, or what failed below the read.
enum class CodeSource : uint8_t { kRow, kOpen, kMemoryQuestion };

// The words are one sentence, lower case, without a full stop; a name in braces stands for a
// number of the outcome (read_failure.cpp lists them).
struct ReadFailureRow {
  ImportFailure reason;
  CodeSource source;
  DWORD code;  // for CodeSource::kRow
  std::string_view words;
};

inline constexpr std::array kReadFailures{
    ReadFailureRow{ImportFailure::kNone, CodeSource::kRow, ERROR_SUCCESS, "the read succeeded"},
    ReadFailureRow{ImportFailure::kCannotOpen, CodeSource::kOpen, ERROR_SUCCESS,
                   "the file cannot be opened: {open error}"},
    ReadFailureRow{ImportFailure::kNotAGif, CodeSource::kRow, ERROR_BAD_FORMAT,
                   "not a GIF file: it does not begin with \"GIF\""},
    ReadFailureRow{ImportFailure::kHeaderUnreadable, CodeSource::kRow, ERROR_HANDLE_EOF,
                   "the header, logical screen descriptor or global colour table is cut short or "
                   "cannot be read"},
    ReadFailureRow{ImportFailure::kNoMemoryInDecoder, CodeSource::kRow, ERROR_NOT_ENOUGH_MEMORY,
                   "giflib has no memory to open the file"},
    ReadFailureRow{ImportFailure::kZeroScreen, CodeSource::kRow, ERROR_INVALID_DATA,
                   "the logical screen is {screen}: it has no pixels"},
    ReadFailureRow{ImportFailure::kNoMemoryForCanvas, CodeSource::kRow, ERROR_NOT_ENOUGH_MEMORY,
                   "no memory for the canvas of {screen}"},
    ReadFailureRow{ImportFailure::kMemoryOutOfReach, CodeSource::kRow, ERROR_NOT_ENOUGH_MEMORY,
                   "the canvas of {screen} and its bitmap need {MiB} MiB, more than the process "
                   "can be given"},
    ReadFailureRow{ImportFailure::kMemoryLimitUnreadable, CodeSource::kMemoryQuestion,
                   ERROR_SUCCESS,
                   "the canvas of {screen} and its bitmap need {MiB} MiB, and a limit on the "
                   "memory the process can be given cannot be read: {limit error}"},
    ReadFailureRow{ImportFailure::kNotARecord, CodeSource::kRow, ERROR_INVALID_DATA,
                   "a byte that starts no block where one must, {between}"},
    ReadFailureRow{ImportFailure::kEndsBeforeTrailer, CodeSource::kRow, ERROR_HANDLE_EOF,
                   "the file ends before its trailer, {between}"},
    ReadFailureRow{ImportFailure::kImageDescriptorUnreadable, CodeSource::kRow, ERROR_INVALID_DATA,
                   "{image}: its descriptor or local colour table is cut short, or its LZW "
                   "minimum code size is above 8"},
    ReadFailureRow{ImportFailure::kNoMemoryForImageDescriptor, CodeSource::kRow,
                   ERROR_NOT_ENOUGH_MEMORY, "giflib has no memory for {image}'s descriptor"},
    ReadFailureRow{ImportFailure::kImageTooWide, CodeSource::kRow, ERROR_INVALID_DATA,
                   "{image} reaches beyond the logical screen (left {left} + width {width} > "
                   "{screen width})"},
    ReadFailureRow{ImportFailure::kImageTooHigh, CodeSource::kRow, ERROR_INVALID_DATA,
                   "{image} reaches beyond the logical screen (top {top} + height {height} > "
                   "{screen height})"},
    ReadFailureRow{ImportFailure::kNoMemoryForScratchRow, CodeSource::kRow, ERROR_NOT_ENOUGH_MEMORY,
                   "no memory for a row of {bytes} bytes to decode {image} into"},
    ReadFailureRow{ImportFailure::kImageDataEndsEarly, CodeSource::kRow, ERROR_HANDLE_EOF,
                   "the file ends inside {image}'s data"},
    ReadFailureRow{ImportFailure::kImageDataCorrupt, CodeSource::kRow, ERROR_INVALID_DATA,
                   "{image}'s data is corrupt"},
    ReadFailureRow{ImportFailure::kExtensionUnreadable, CodeSource::kRow, ERROR_INVALID_DATA,
                   "an extension is cut short or cannot be read, {between}"},
    ReadFailureRow{ImportFailure::kNoColourTable, CodeSource::kRow, ERROR_INVALID_DATA,
                   "no colour table: the first image has no local one and the file no global one"},
    ReadFailureRow{ImportFailure::kBitmapTooLarge, CodeSource::kRow, ERROR_ARITHMETIC_OVERFLOW,
                   "a bitmap of {bitmap} is too large for the 32-bit sizes of its header"},
    ReadFailureRow{ImportFailure::kNoMemoryForBitmap, CodeSource::kRow, ERROR_NOT_ENOUGH_MEMORY,
                   "no memory for the bitmap of {bitmap}"},
    ReadFailureRow{ImportFailure::kCloseFailed, CodeSource::kRow, ERROR_READ_FAULT,
                   "closing the file failed after the bitmap was made"},
};

// Row i is reason i, and there is a row for every reason up to kEnd.
constexpr bool RowsFollowTheReasons() {
  for (size_t i = 0; i < kReadFailures.size(); ++i) {
    if (static_cast<size_t>(kReadFailures[i].reason) != i) return false;
  }
  return kReadFailures.size() == static_cast<size_t>(ImportFailure::kEnd);
}
static_assert(RowsFollowTheReasons(), "one row for each ImportFailure, in order");

// Why a memory limit could not be read, as a code: no descriptor left, access denied, no memory
// in the kernel; anything else is that the file could not be read (an I/O error, not a regular
// file, too long).
struct MemoryQuestionCode {
  int errorNumber;
  DWORD code;
};
inline constexpr std::array kMemoryQuestionCodes{
    MemoryQuestionCode{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    MemoryQuestionCode{ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    MemoryQuestionCode{EACCES, ERROR_ACCESS_DENIED},
    MemoryQuestionCode{EPERM, ERROR_ACCESS_DENIED},
    MemoryQuestionCode{ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
};

[[nodiscard]] constexpr DWORD MemoryQuestionError(int errorNumber) {
  for (const MemoryQuestionCode& row : kMemoryQuestionCodes) {
    if (row.errorNumber == errorNumber) return row.code;
  }
  return ERROR_READ_FAULT;
}

// The thread's last-error value after the read: one code for each reason, except that a file
// that cannot be opened keeps the code of the open itself.
[[nodiscard]] constexpr DWORD SystemErrorFor(const ImportOutcome& outcome) {
  const auto reason = static_cast<size_t>(outcome.failure);
  if (reason >= kReadFailures.size()) return ERROR_INVALID_DATA;  // no reason of the read's
  const ReadFailureRow& row = kReadFailures[reason];
  switch (row.source) {
    case CodeSource::kRow:
      return row.code;
    case CodeSource::kOpen:
      return outcome.openSystemError;
    case CodeSource::kMemoryQuestion:
      return MemoryQuestionError(outcome.memoryQuestionError);
  }
  return ERROR_INVALID_DATA;  // not reached: every source has its case
}

// The reason for the failure in `outcome`, as one sentence with its numbers filled in.
[[nodiscard]] std::string FailureMessage(const ImportOutcome& outcome);
