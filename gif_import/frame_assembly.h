// One read: the file's first image drawn on a canvas of the logical-screen size, packed into a
// bitmap block. The read says why it failed and what it saw; the export passes on whether it
// succeeded and the system error code of the reason, and hosts such as gifdib, and the tests,
// read the rest.
#pragma once

#include <cstddef>
#include <cstdint>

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
  // Why the file could not be opened: errno and the system error code the open left.
  int openErrorNumber = 0;
  DWORD openSystemError = ERROR_SUCCESS;
  // The errno with which a file that holds a memory limit could not be read.
  int memoryQuestionError = 0;
  GifDescription description;
  // The unlocked bitmap when the read succeeded, the caller's from then on; else null.
  HGLOBAL bitmap = nullptr;
};

// Opens `path`, reads its records to the trailer and packs the first image. Nothing it
// allocated outlives the call, except the bitmap of a read that succeeded.
[[nodiscard]] ImportOutcome ReadFirstImage(const WCHAR* path);

// Reads the records of a file that reads, as ReadFirstImage does, for its description alone: the
// image data is passed over undecoded and no canvas or bitmap is made. On a file that does not
// read it may fail later than ReadFirstImage, or not at all, so it says why only what it found.
[[nodiscard]] ImportOutcome DescribeGif(const WCHAR* path);
