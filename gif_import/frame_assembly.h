// One read: the file's first image drawn on a canvas of the logical-screen size, packed into a
// bitmap block. The read says why it failed and what it saw; the export keeps only whether it
// succeeded, and hosts such as gifdib, and the tests, read the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

struct FailureText {
  ImportFailure failure;
  // "{image}" stands for ImportOutcome::image, "{after}" for the same number said as where
  // between the images the failure came, "{1}" to "{3}" for ImportOutcome::figures.
  std::string_view text;
};

// One entry per reason, in the order of the enumeration.
inline constexpr std::array kFailureTexts{
    FailureText{ImportFailure::kNone, "the read succeeded"},
    FailureText{ImportFailure::kCannotOpen, "the file cannot be opened"},
    FailureText{ImportFailure::kNotAGif, "not a GIF file: it does not begin with \"GIF\""},
    FailureText{ImportFailure::kHeaderUnreadable,
                "the header, logical screen descriptor or global colour table is cut short or "
                "cannot be read"},
    FailureText{ImportFailure::kNoMemoryInDecoder, "giflib has no memory to open the file"},
    FailureText{ImportFailure::kZeroScreen, "the logical screen is {1} x {2}: it has no pixels"},
    FailureText{ImportFailure::kNoMemoryForCanvas, "no memory for the canvas of {1} x {2}"},
    FailureText{ImportFailure::kMemoryOutOfReach,
                "the canvas of {1} x {2} and its bitmap need {3} MiB, more than the process can "
                "be given"},
    FailureText{ImportFailure::kNotARecord, "a byte that starts no block where one must, {after}"},
    FailureText{ImportFailure::kEndsBeforeTrailer, "the file ends before its trailer, {after}"},
    FailureText{ImportFailure::kImageDescriptorUnreadable,
                "image {image}: its descriptor or local colour table is cut short, or its LZW "
                "minimum code size is above 8"},
    FailureText{ImportFailure::kNoMemoryForImageDescriptor,
                "giflib has no memory for image {image}'s descriptor"},
    FailureText{ImportFailure::kImageTooWide,
                "image {image} reaches beyond the logical screen (left {1} + width {2} > {3})"},
    FailureText{ImportFailure::kImageTooHigh,
                "image {image} reaches beyond the logical screen (top {1} + height {2} > {3})"},
    FailureText{ImportFailure::kNoMemoryForScratchRow,
                "no memory for a row of {1} bytes to decode image {image} into"},
    FailureText{ImportFailure::kImageDataEndsEarly, "the file ends inside image {image}'s data"},
    FailureText{ImportFailure::kImageDataCorrupt, "image {image}'s data is corrupt"},
    FailureText{ImportFailure::kExtensionUnreadable,
                "an extension is cut short or cannot be read, {after}"},
    FailureText{ImportFailure::kNoColourTable,
                "no colour table: the first image has no local one and the file no global one"},
    FailureText{ImportFailure::kBitmapTooLarge,
                "a bitmap of {1} x {2} at {3} bits per pixel is too large for the 32-bit sizes "
                "of its header"},
    FailureText{ImportFailure::kNoMemoryForBitmap,
                "no memory for the bitmap of {1} x {2} at {3} bits per pixel"},
    FailureText{ImportFailure::kCloseFailed, "closing the file failed after the bitmap was made"},
};

constexpr bool FailureTextsInOrder() {
  for (size_t i = 0; i < kFailureTexts.size(); ++i) {
    if (kFailureTexts[i].failure != static_cast<ImportFailure>(i)) return false;
  }
  return kFailureTexts.back().failure == ImportFailure::kCloseFailed;
}
static_assert(FailureTextsInOrder(), "kFailureTexts lists every reason once, in order");

constexpr std::string_view FailureTemplate(ImportFailure failure) {
  return kFailureTexts[static_cast<size_t>(failure)].text;
}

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
  std::array<int32_t, 3> figures{};
  GifDescription description;
  // The unlocked bitmap when the read succeeded, the caller's from then on; else null.
  HGLOBAL bitmap = nullptr;
};

// Opens `path`, reads its records to the trailer and packs the first image. Nothing it
// allocated outlives the call, except the bitmap of a read that succeeded.
ImportOutcome ReadFirstImage(const WCHAR* path);
